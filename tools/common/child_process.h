// SPDX-License-Identifier: MIT
// Programs that tests, benchmarks and the soak start beside the library:
// simulators, the network server, a broker. Each runs with its standard
// output on a pipe that the starter reads line by line, and optionally with
// a board directory of its own through XDG_RUNTIME_DIR.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace kestrim::tooling {

struct ChildOptions {
  // When not empty, the child's XDG_RUNTIME_DIR, in place of any it would
  // inherit, and no KESTRIM_BOARD_DIR, which would take the board directory
  // elsewhere; when empty the environment passes unchanged.
  std::string runtimeDir;
  // When not empty, start waits up to readyTimeout for this line on
  // standard output (other lines before it are passed over).
  std::string readyLine;
  std::chrono::milliseconds readyTimeout = std::chrono::seconds(10);
  // When not empty, standard error is appended to this file; otherwise it is
  // inherited, or kept on a pipe of its own with captureErrors (see run).
  std::string errorPath;
  bool captureErrors = false;
  // Whether an argv[0] without a slash is looked up in PATH.
  bool searchPath = false;
  // Whether the child gets SIGTERM when the thread that started it ends, so
  // that a starter killed on a timeout takes its programs with it.
  bool endWithStarter = true;
  // How long stop waits after SIGTERM before it sends SIGKILL.
  std::chrono::milliseconds stopGrace = std::chrono::seconds(2);
};

// A program run to its end with both outputs captured. status is the exit
// status, 128 + signal if it was killed, or -1 when it did not end within
// the timeout (it is then killed).
struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

class ChildProcess {
 public:
  // Starts argv (argv[0] the program) as options say. Null on failure, with
  // the reason in *error.
  static std::unique_ptr<ChildProcess> start(const std::vector<std::string> &argv,
                                             const ChildOptions &options, std::string *error);
  // Runs argv to its end as options say (captureErrors is implied).
  static RunResult run(const std::vector<std::string> &argv, ChildOptions options,
                       std::chrono::milliseconds timeout);
  virtual ~ChildProcess();
  ChildProcess(const ChildProcess &) = delete;
  ChildProcess &operator=(const ChildProcess &) = delete;

  pid_t pid() const { return pid_; }
  // Whether the program has not been seen to end.
  bool running() const { return pid_ > 0; }
  // Whether the program still runs, reaping it if it has ended.
  bool alive();
  void signal(int number) const;
  // SIGTERM, SIGKILL after the grace period; waits for the end. The exit
  // status, 128 + signal for a killed program, or -1 if it never ran.
  int stop();
  // SIGKILL, as a crash: the program cleans nothing up.
  void kill();
  // Waits for the program to end by itself: its status, or -1 on timeout.
  int wait(std::chrono::milliseconds timeout);
  // The next line of standard output that starts with prefix, or "" when
  // none comes within timeout.
  std::string waitLine(const std::string &prefix, std::chrono::milliseconds timeout);
  // What the program has written to standard output and not yet been read,
  // waiting up to timeout for the pipe to close.
  std::string readOutput(std::chrono::milliseconds timeout);

 protected:
  ChildProcess() = default;
  // Runs argv in this object; false with *error on failure.
  bool launch(const std::vector<std::string> &argv, const ChildOptions &options,
              std::string *error);

 private:
  enum class Read { Line, Timeout, Ended };
  Read nextLine(std::string *line, std::chrono::steady_clock::time_point deadline);
  int reap(int options);

  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  int status_ = -1;
  std::chrono::milliseconds stopGrace_{0};
  std::string pending_;
};

}  // namespace kestrim::tooling
