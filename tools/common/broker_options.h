// SPDX-License-Identifier: MIT
// The options that send a tool to a broker, as kestrim-server takes them:
// --broker HOST:PORT, --username USER and --password-file FILE. The password
// comes from that file or from $KESTRIM_PASSWORD, never from the command
// line, and is never printed.
#pragma once

#include <string>
#include <vector>

#include "command_line.h"

namespace kestrim::tooling {

inline constexpr const char *PASSWORD_VARIABLE = "KESTRIM_PASSWORD";

// The lines of a tool's --help that describe the broker options.
#define KESTRIM_BROKER_HELP                                                       \
  "  --broker HOST:PORT    boards that kestrim-server publishes on this broker\n" \
  "  --username USER       log in as USER\n"                                      \
  "  --password-file FILE  the password, on the first line of FILE (else\n"       \
  "                        $KESTRIM_PASSWORD)\n"

struct BrokerOptions {
  std::string host;  // empty: local boards
  int port = 0;
  std::string username;
  std::string password;
  bool remote() const { return !host.empty(); }
};

// The specs to add to a tool's options.
std::vector<OptionSpec> brokerOptionSpecs();

// HOST:PORT, [IPv6]:PORT; false with a reason in *error.
bool parseHostPort(const std::string &text, std::string *host, int *port, std::string *error);

// Fills *out from the parsed options. 0, or the exit status after the
// mistake was reported: 2 for a usage mistake, 1 for an unreadable file.
int readBrokerOptions(const CommandLine &line, BrokerOptions *out);

// The password: the file's first line without its line end; false with a
// reason (never the password) in *error.
bool readPasswordFile(const std::string &path, std::string *password, std::string *error);

}  // namespace kestrim::tooling
