// SPDX-License-Identifier: MIT
// kestrim-server started by a test with its standard error in a file, so
// that the test reads the server's lines while it runs.
//
//   ServerProcess server(runtimeDir(), {"--broker", "127.0.0.1:1883"}, "ready");
//   ASSERT_TRUE(server.started());
//   EXPECT_TRUE(server.says("is published by", 10s));
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/child_process.h"

class ServerProcess {
 public:
  // Starts KESTRIM_BIN_DIR/kestrim-server with args, XDG_RUNTIME_DIR set to
  // runtimeDir; waits for readyLine unless it is empty.
  ServerProcess(const std::string &runtimeDir, std::vector<std::string> args,
                const std::string &readyLine = "");
  bool started() const { return process != nullptr; }
  // Everything it has written to standard error so far.
  std::string errors() const;
  // Waits until its standard error holds words.
  bool says(const std::string &words, std::chrono::milliseconds timeout) const;

  std::unique_ptr<kestrim::tooling::ChildProcess> process;

 private:
  std::string errorPath_;
};
