// SPDX-License-Identifier: MIT
// The options that send a tool to a broker, as kestrim-server takes them:
// --broker HOST:PORT, --username USER, --password-file FILE, TLS with
// --cafile FILE or --capath DIR (and a client certificate with --cert FILE
// --key FILE), and --keepalive SECONDS. The password
// comes from that file or from $KESTRIM_PASSWORD, never from the command
// line, and is never printed.
#pragma once

#include <cstddef>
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
// And of the TLS options and the keep-alive.
#define KESTRIM_TLS_HELP                                                             \
  "  --cafile FILE         connect with TLS, verifying the broker with these CAs\n"  \
  "  --capath DIR          connect with TLS, verifying with this directory of CAs\n" \
  "  --cert FILE           client certificate (PEM), with --key\n"                   \
  "  --key FILE            its private key (PEM, not encrypted)\n"                   \
  "  --keepalive SECONDS   notice a broker that stops answering within this time\n"  \
  "                        (5 to 65535, default 10)\n"

struct BrokerOptions {
  std::string host;  // empty: local boards
  int port = 0;
  std::string username;
  std::string password;
  std::string caFile, caPath, certFile, keyFile;  // empty: no TLS
  int keepAliveSeconds = 0;                       // 0: the library's default
  bool remote() const { return !host.empty(); }
  // HOST:PORT as the user wrote it, with an IPv6 address in brackets.
  std::string address() const {
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
  }
};

// The options to add to a tool's own; with tls, the TLS options and the
// keep-alive as well.
std::vector<OptionDefinition> brokerOptionDefinitions(bool tls = true);

// HOST:PORT, [IPv6]:PORT; false with a reason in *error.
bool parseHostPort(const std::string &text, std::string *host, int *port, std::string *error);

// Fills *out from the parsed options. 0, or the exit status after the
// mistake was reported: 2 for a usage mistake, 1 for an unreadable file.
int readBrokerOptions(const CommandLine &line, BrokerOptions *out);

// The longest password a file may hold.
inline constexpr size_t PASSWORD_MAX = 4096;

// The password: the file's first line without its line end; false with a
// reason (never the password) in *error: the file cannot be opened, is a
// directory, or its first line is empty, longer than PASSWORD_MAX or holds a
// NUL byte. A pipe is read as a pipe: the call waits for its writer.
bool readPasswordFile(const std::string &path, std::string *password, std::string *error);

}  // namespace kestrim::tooling
