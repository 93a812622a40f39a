// SPDX-License-Identifier: MIT
// Test support for anything that needs local boards: a private board
// directory, kestrim-sim processes serving it, and a log that handlers write
// to and tests wait on.
//
// Typical use:
//
//   class PortBankTest : public KestrimSimTest {};
//
//   TEST_F(PortBankTest, Attaches) {
//     startSim({"portbank", "--serial", "1000"});     // returns once "ready"
//     CKestrimPortBankHandle bank = nullptr;
//     ASSERT_EQ(CKestrimPortBank_create(&bank), RESULT_OK);
//     ASSERT_EQ(CKestrim_open(asHandle(bank), 1000), RESULT_OK);
//     EXPECT_EQ(CKestrim_waitForAttachment(asHandle(bank), 5000), RESULT_OK);
//     CKestrim_delete(asHandle(bank));
//   }
//
// SetUp makes a fresh directory with mkdtemp and sets XDG_RUNTIME_DIR to it,
// so the library in the test process and every simulator the test starts
// share a bus no other test sees. startSim runs KESTRIM_BIN_DIR/kestrim-sim
// with the given arguments and that environment and waits until it prints
// "ready". TearDown stops every simulator still running (SIGTERM, SIGKILL
// after two seconds), waits for the library's I/O threads to end, removes
// the directory and restores the environment. Close or delete every handle
// before the test ends: a handle left open keeps the library's I/O thread on
// the removed directory.
//
// Programs other than the simulator (iodemo, kestrim-server, kestrim-list)
// run the same way through SimProcess::start / runProgram with the same
// runtime directory.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/child_process.h"
#include "kestrim21.h"

template <typename Handle>
CKestrimHandle asHandle(Handle handle) {
  return reinterpret_cast<CKestrimHandle>(handle);
}

// KESTRIM_BIN_DIR/name: where the build puts tools and example programs.
std::string binPath(const std::string &name);

// A fresh directory from mkdtemp, removed with its contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

// A running program whose standard output the test can read line by line;
// see kestrim::tooling::ChildProcess for stopping, waiting and reading.
class SimProcess : public kestrim::tooling::ChildProcess {
 public:
  // Starts argv[0] (a path) with argv and XDG_RUNTIME_DIR=runtimeDir. When
  // readyLine is not empty, waits up to timeout for that line on standard
  // output and fails (null, with a reason in *error) if it does not come.
  static std::unique_ptr<SimProcess> start(
      const std::vector<std::string> &argv, const std::string &runtimeDir,
      const std::string &readyLine, std::string *error,
      std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  SimProcess() = default;
};

// Base fixture: private runtime directory and simulators, see above.
class KestrimSimTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts kestrim-sim with args; fails the test (and returns null) if it
  // does not become ready.
  SimProcess *startSim(const std::vector<std::string> &args);
  const std::string &runtimeDir() const { return runtime_->path(); }
  // Where the simulators put their sockets.
  std::string boardDirectory() const;

 private:
  std::unique_ptr<TempDir> runtime_;
  std::vector<std::unique_ptr<SimProcess>> sims_;
  std::string savedRuntime_;
  bool hadRuntime_ = false;
};

// A thread-safe list of events that handlers append to and tests wait on.
class EventLog {
 public:
  void add(std::string event);
  std::vector<std::string> events() const;
  size_t count(const std::string &event) const;
  // Waits until predicate(events) holds; returns whether it did in time.
  bool waitFor(const std::function<bool(const std::vector<std::string> &)> &predicate,
               std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  bool waitForCount(const std::string &event, size_t count,
                    std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> events_;
};

// Runs a program to its end with XDG_RUNTIME_DIR=runtimeDir, capturing its
// output. status is the exit status, 128 + signal if killed, or -1 when it
// did not end within timeout (it is then killed).
using ProgramResult = kestrim::tooling::RunResult;
ProgramResult runProgram(const std::vector<std::string> &argv, const std::string &runtimeDir,
                         std::chrono::milliseconds timeout = std::chrono::seconds(30));

// The library's local I/O threads running in this process now.
size_t ioThreads();

// Polls condition every few milliseconds until it holds or timeout passes.
bool waitUntil(const std::function<bool()> &condition,
               std::chrono::milliseconds timeout = std::chrono::seconds(5));
// Waits until the handle reports its board detached (status 0).
bool waitForDetached(CKestrimHandle device,
                     std::chrono::milliseconds timeout = std::chrono::seconds(5));
