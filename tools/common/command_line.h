// SPDX-License-Identifier: MIT
// The command line of the board tools: long options as "--name value" or
// "--name=value", flags, positional arguments, "--" ending the options, and
// the options every tool has: --help (the help on standard output, status 0)
// and --version (the library's version, status 0). A mistake is one line on
// standard error, "<tool>: <what is wrong>; usage: <synopsis>", and status 2.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kestrim::tooling {

struct OptionDefinition {
  const char *name;  // without the leading "--"
  bool takesValue;
  bool repeatable = false;
};

// The status to end with once a tool has written its output: status, or 1
// with "<tool>: cannot write to standard output: <why>" when standard output
// did not take all of it (a full disk).
int finishOutput(const char *tool, int status);

class CommandLine {
 public:
  // synopsis: the usage line without "Usage: "; help: the whole --help text.
  CommandLine(const char *tool, const char *synopsis, const char *help,
              std::vector<OptionDefinition> options);

  // Parses argv. Returns an exit status when the tool is done (0 after
  // --help or --version, 2 after a mistake, reported), nothing to go on.
  std::optional<int> parse(int argc, char **argv);

  bool has(const std::string &name) const { return values_.count(name) != 0; }
  // The option's value (the last one given), or fallback.
  std::string value(const std::string &name, const std::string &fallback = "") const;
  // Every value of a repeatable option, in order.
  std::vector<std::string> values(const std::string &name) const;
  const std::vector<std::string> &positional() const { return positional_; }

  // Reports a mistake in the arguments; returns 2, the status to exit with.
  // Both write the message through printable() (plain_text.h), spaces kept.
  int usageError(const std::string &message) const;
  // Reports a failure, "<tool>: <message>"; returns 1.
  int failure(const std::string &message) const;
  // finishOutput for this tool.
  int finish(int status) const { return finishOutput(tool_, status); }
  const char *tool() const { return tool_; }
  // A line --version prints after the version.
  void setVersionDetail(std::string detail) { versionDetail_ = std::move(detail); }

 private:
  const OptionDefinition *find(const std::string &name) const;

  const char *tool_;
  const char *synopsis_;
  const char *help_;
  std::vector<OptionDefinition> options_;
  std::string versionDetail_;
  std::map<std::string, std::vector<std::string>> values_;
  std::vector<std::string> positional_;
};

// argv with every "--name=value" split into "--name" "value", for a tool
// with a parser of its own that takes only "--name value".
class SplitArguments {
 public:
  SplitArguments(int argc, char **argv);
  SplitArguments(const SplitArguments &) = delete;
  SplitArguments &operator=(const SplitArguments &) = delete;
  int argc() const { return static_cast<int>(strings_.size()); }
  char **argv() { return pointers_.data(); }

 private:
  std::vector<std::string> strings_;
  std::vector<char *> pointers_;
};

// "<tool> <version>" on standard output, the library's version.
void printVersion(const char *tool);

}  // namespace kestrim::tooling
