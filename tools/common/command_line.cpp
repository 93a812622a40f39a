// SPDX-License-Identifier: MIT
#include "command_line.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "kestrim21.h"
#include "plain_text.h"

namespace kestrim::tooling {

// Turns argv into two stores, option values by name and positional arguments in order, which the
// lookups read once parse has run. The option table decides whether the argument after a name is
// its value. Mistakes and failures are reported as one line and come back as an exit status that
// the caller can return directly. tool_, synopsis_ and help_ are kept as bare pointers, so those
// texts must outlive the object.
CommandLine::CommandLine(const char *tool, const char *synopsis, const char *help,
                         std::vector<OptionDefinition> options)
    : tool_(tool), synopsis_(synopsis), help_(help), options_(std::move(options)) {}

const OptionDefinition *CommandLine::find(const std::string &name) const {
  for (const OptionDefinition &option : options_)
    if (name == option.name) return &option;
  return nullptr;
}

std::optional<int> CommandLine::parse(int argc, char **argv) {
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // A lone "-" and anything like "-5" are positional: apart from -h and -V, an option must begin
    // with "--".
    if (optionsEnded || arg.size() < 2 || arg[0] != '-' ||
        (arg[1] != '-' && arg != "-h" && arg != "-V")) {
      positional_.push_back(arg);
      continue;
    }
    // The first "--" is dropped; a second one is positional, because optionsEnded is tested before
    // it.
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    if (arg == "--help" || arg == "-h") {
      std::fputs(help_, stdout);
      return finish(0);
    }
    if (arg == "--version" || arg == "-V") {
      printVersion(tool_);
      if (!versionDetail_.empty()) std::printf("%s\n", versionDetail_.c_str());
      return finish(0);
    }
    const size_t equals = arg.find('=');
    // For "--json=1" equals is 6, so the name is the 4 characters from index 2; without '=' npos
    // takes the rest.
    const std::string name = arg.substr(2, equals == std::string::npos ? equals : equals - 2);
    const OptionDefinition *option = find(name);
    if (option == nullptr) return usageError("unknown option '--" + name + "'");
    std::string value;
    if (!option->takesValue) {
      if (equals != std::string::npos) return usageError("--" + name + " takes no value");
    } else if (equals != std::string::npos) {
      value = arg.substr(equals + 1);
    } else if (i + 1 < argc) {
      // The next argument is taken whatever it looks like: "--timeout --json" makes "--json" the
      // value.
      value = argv[++i];
    } else {
      return usageError("--" + name + " needs a value");
    }
    std::vector<std::string> &slot = values_[name];
    // A slot is never left empty, which value() relies on when it calls back(). A flag stores an
    // empty string, enough for has().
    if (!option->repeatable) slot.clear();
    slot.push_back(value);
  }
  return std::nullopt;
}

std::string CommandLine::value(const std::string &name, const std::string &fallback) const {
  const auto found = values_.find(name);
  return found == values_.end() ? fallback : found->second.back();
}

std::vector<std::string> CommandLine::values(const std::string &name) const {
  const auto found = values_.find(name);
  return found == values_.end() ? std::vector<std::string>() : found->second;
}

// Messages carry texts of boards and brokers (error texts, keys) and the
// user's own arguments: none reaches the terminal as a control.
int CommandLine::usageError(const std::string &message) const {
  std::fprintf(stderr, "%s: %s; usage: %s\n", tool_, printable(message, true).c_str(), synopsis_);
  return 2;
}

int CommandLine::failure(const std::string &message) const {
  std::fprintf(stderr, "%s: %s\n", tool_, printable(message, true).c_str());
  return 1;
}

int finishOutput(const char *tool, int status) {
  // The stream's error flag may stem from an earlier write whose errno is long gone; errno then
  // stays 0 here and the text is "write error".
  errno = 0;
  if (std::fflush(stdout) == 0 && std::ferror(stdout) == 0) return status;
  const char *why = errno != 0 ? std::strerror(errno) : "write error";
  std::fprintf(stderr, "%s: cannot write to standard output: %s\n", tool, why);
  return status != 0 ? status : 1;
}

SplitArguments::SplitArguments(int argc, char **argv) {
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    const size_t equals = arg.find('=');
    if (i > 0 && arg.rfind("--", 0) == 0 && arg.size() > 2 && equals != std::string::npos) {
      strings_.push_back(arg.substr(0, equals));
      strings_.push_back(arg.substr(equals + 1));
    } else {
      strings_.push_back(arg);
    }
  }
  // Pointers are taken once strings_ is complete, since its growth could move the characters they
  // point to. The null after them ends the list as in argv and is not counted by argc().
  for (std::string &s : strings_) pointers_.push_back(s.data());
  pointers_.push_back(nullptr);
}

void printVersion(const char *tool) {
  std::printf("%s %s\n", tool, CKestrim_getLibraryVersion());
}

}  // namespace kestrim::tooling
