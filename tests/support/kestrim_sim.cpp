// SPDX-License-Identifier: MIT
#include "kestrim_sim.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

std::string binPath(const std::string &name) {
  return std::string(KESTRIM_BIN_DIR) + "/" + name;
}

TempDir::TempDir() {
  char pattern[] = "/tmp/kestrim-test-XXXXXX";
  // mkdtemp() writes the chosen name into pattern itself. On failure path_ stays empty, which
  // callers must check and which tells the destructor to remove nothing.
  if (::mkdtemp(pattern) != nullptr) path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

std::unique_ptr<SimProcess> SimProcess::start(const std::vector<std::string> &argv,
                                              const std::string &runtimeDir,
                                              const std::string &readyLine, std::string *error,
                                              std::chrono::milliseconds timeout) {
  kestrim::tooling::ChildOptions options;
  options.runtimeDir = runtimeDir;
  options.readyLine = readyLine;
  options.readyTimeout = timeout;
  // The constructor is private, so std::make_unique cannot reach it. If launch() fails, the
  // returned null also destroys this object.
  std::unique_ptr<SimProcess> process(new SimProcess);
  if (!process->launch(argv, options, error)) return nullptr;
  return process;
}

void KestrimSimTest::SetUp() {
  runtime_ = std::make_unique<TempDir>();
  ASSERT_FALSE(runtime_->path().empty()) << "mkdtemp failed";
  const char *saved = std::getenv("XDG_RUNTIME_DIR");
  hadRuntime_ = saved != nullptr;
  // Copied because a later setenv() may invalidate the pointer from getenv(). hadRuntime_ is kept
  // apart so that a variable set to an empty string is not confused with one that was unset.
  if (saved != nullptr) savedRuntime_ = saved;
  ::setenv("XDG_RUNTIME_DIR", runtime_->path().c_str(), 1);
}

// The I/O threads end by themselves once no handle is open, and when the
// last close came from a handler they do so a moment after the test saw it
// return: one still running when the next test opens a handle (in the same
// process, under --gtest_repeat) would serve it, on this test's directory.
void KestrimSimTest::TearDown() {
  sims_.clear();
  waitUntil([] { return ioThreads() == 0; });
  if (hadRuntime_)
    ::setenv("XDG_RUNTIME_DIR", savedRuntime_.c_str(), 1);
  else
    ::unsetenv("XDG_RUNTIME_DIR");
  runtime_.reset();
}

SimProcess *KestrimSimTest::startSim(const std::vector<std::string> &args) {
  std::vector<std::string> argv{binPath("kestrim-sim")};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string error;
  std::unique_ptr<SimProcess> sim = SimProcess::start(argv, runtimeDir(), "ready", &error);
  if (!sim) {
    // ADD_FAILURE records the failure but does not end the test, so a caller that uses the pointer
    // must check it for null.
    ADD_FAILURE() << "kestrim-sim: " << error;
    return nullptr;
  }
  sims_.push_back(std::move(sim));
  // The fixture keeps ownership. The pointer stays good until TearDown, even as sims_ grows,
  // because only the unique_ptrs move.
  return sims_.back().get();
}

std::string KestrimSimTest::boardDirectory() const {
  return runtime_->path() + "/kestrim21/boards";
}

void EventLog::add(std::string event) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(event));
  }
  // Notifies after the lock is released, so a woken waiter need not block on the mutex again.
  changed_.notify_all();
}

std::vector<std::string> EventLog::events() const {
  // Returns a copy, so a test can walk it while handlers go on adding events.
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

size_t EventLog::count(const std::string &event) const {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t n = 0;
  for (const std::string &e : events_) n += e == event;
  return n;
}

bool EventLog::waitFor(const std::function<bool(const std::vector<std::string> &)> &predicate,
                       std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate is tried before any waiting, so events already logged count. It runs with mutex_
  // held and must not call this log's own methods, which would lock the mutex again.
  return changed_.wait_for(lock, timeout, [&] { return predicate(events_); });
}

bool EventLog::waitForCount(const std::string &event, size_t count,
                            std::chrono::milliseconds timeout) const {
  return waitFor(
      [&](const std::vector<std::string> &events) {
        // Counts here because count() would lock mutex_ a second time. The test is "at least":
        // with attach, detach, attach logged, waiting for two attach events succeeds at once.
        size_t n = 0;
        for (const std::string &e : events) n += e == event;
        return n >= count;
      },
      timeout);
}

void EventLog::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  events_.clear();
}

ProgramResult runProgram(const std::vector<std::string> &argv, const std::string &runtimeDir,
                         std::chrono::milliseconds timeout) {
  kestrim::tooling::ChildOptions options;
  options.runtimeDir = runtimeDir;
  return kestrim::tooling::ChildProcess::run(argv, options, timeout);
}

size_t ioThreads() {
  size_t count = 0;
  for (const auto &task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    count += name == "kestrim-io" ? 1 : 0;
  }
  return count;
}

bool waitUntil(const std::function<bool()> &condition, std::chrono::milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    // The condition comes before the clock, so it is tried at least once even with a zero timeout,
    // and once more after the last sleep.
    if (condition()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool waitForDetached(CKestrimHandle device, std::chrono::milliseconds timeout) {
  return waitUntil(
      [device] {
        int status = 1;
        CKestrim_getDeviceStatus(device, &status);
        return status == 0;
      },
      timeout);
}
