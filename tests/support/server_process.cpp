// SPDX-License-Identifier: MIT
#include "server_process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>

#include "kestrim_sim.h"

// Starts the server with its standard error going to a file, which errors reads afresh on each
// call and says polls until the words appear or time runs out. A failed start is recorded as a
// test failure but leaves process null, so a test checks started before going on.
ServerProcess::ServerProcess(const std::string &runtimeDir, std::vector<std::string> args,
                             const std::string &readyLine) {
  static std::atomic<int> count{0};
  args.insert(args.begin(), binPath("kestrim-server"));
  kestrim::tooling::ChildOptions options;
  options.runtimeDir = runtimeDir;
  options.readyLine = readyLine;
  options.readyTimeout = std::chrono::seconds(20);
  // The counter runs across the whole test program, so servers sharing a directory get
  // server-1.err, server-2.err and so on.
  errorPath_ = runtimeDir + "/server-" + std::to_string(++count) + ".err";
  options.errorPath = errorPath_;
  std::string error;
  process = kestrim::tooling::ChildProcess::start(args, options, &error);
  EXPECT_NE(process, nullptr) << error << "\n" << errors();
}

std::string ServerProcess::errors() const {
  std::ifstream in(errorPath_);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool ServerProcess::says(const std::string &words, std::chrono::milliseconds timeout) const {
  return waitUntil([&] { return errors().find(words) != std::string::npos; }, timeout);
}
