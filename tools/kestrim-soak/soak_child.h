// SPDX-License-Identifier: MIT
// The programs a soak runs beside the library: simulators, a broker and the
// network server, each with its own environment and its standard output on a
// pipe that the soak reads line by line.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/child_process.h"

class SoakChild : public kestrim::tooling::ChildProcess {
 public:
  // Starts argv (argv[0] a path, or a name looked up in PATH) with
  // XDG_RUNTIME_DIR=runtimeDir added to the environment (unless empty) and,
  // when readyLine is not empty, waits for that line. Standard error goes to
  // errorPath, unless empty. Null on failure, with a reason in *error. Stop
  // allows five seconds between SIGTERM and SIGKILL.
  static std::unique_ptr<SoakChild> start(const std::vector<std::string> &argv,
                                          const std::string &runtimeDir,
                                          const std::string &readyLine, std::string *error,
                                          std::chrono::milliseconds timeout,
                                          const std::string &errorPath = "");

 private:
  SoakChild() = default;
};
