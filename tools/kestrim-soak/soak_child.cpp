// SPDX-License-Identifier: MIT
#include "soak_child.h"

// Gathers the arguments into launch options, with PATH lookup and the stop grace fixed, and gives
// the caller the child only once launch has succeeded; after a failure it is destroyed here.
std::unique_ptr<SoakChild> SoakChild::start(const std::vector<std::string> &argv,
                                            const std::string &runtimeDir,
                                            const std::string &readyLine, std::string *error,
                                            std::chrono::milliseconds timeout,
                                            const std::string &errorPath) {
  kestrim::tooling::ChildOptions options;
  options.runtimeDir = runtimeDir;
  options.readyLine = readyLine;
  options.readyTimeout = timeout;
  options.errorPath = errorPath;
  options.searchPath = true;
  options.stopGrace = std::chrono::seconds(5);
  // The constructor is private, so std::make_unique could not reach it.
  std::unique_ptr<SoakChild> child(new SoakChild);
  if (!child->launch(argv, options, error)) return nullptr;
  return child;
}
