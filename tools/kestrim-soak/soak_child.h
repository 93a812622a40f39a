// The programs a soak runs beside the library: simulators, a broker and the
// network server, each with its own environment and its standard output on a
// pipe that the soak reads line by line.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

class SoakChild {
 public:
  // Starts argv (argv[0] a path, or a name looked up in PATH) with
  // XDG_RUNTIME_DIR=runtimeDir added to the environment (unless empty) and,
  // when readyLine is not empty, waits for that line. Standard error goes to
  // errorPath, unless empty. Null on failure, with a reason in *error.
  static std::unique_ptr<SoakChild> start(const std::vector<std::string> &argv,
                                          const std::string &runtimeDir,
                                          const std::string &readyLine, std::string *error,
                                          std::chrono::milliseconds timeout,
                                          const std::string &errorPath = "");
  ~SoakChild();
  SoakChild(const SoakChild &) = delete;
  SoakChild &operator=(const SoakChild &) = delete;

  pid_t pid() const { return pid_; }
  // Whether the program still runs.
  bool alive();
  // The next line of standard output starting with prefix, or "" if none
  // came within timeout.
  std::string waitLine(const std::string &prefix, std::chrono::milliseconds timeout);
  // SIGTERM, SIGKILL after five seconds; waits for the end.
  void stop();

 private:
  SoakChild() = default;
  pid_t pid_ = -1;
  int out_ = -1;
  std::string pending_;
};

// A port on 127.0.0.1 that nothing listens on right now, or 0.
int freeLoopbackPort();
// Whether something accepts TCP connections on 127.0.0.1:port.
bool acceptsConnections(int port);
