// SPDX-License-Identifier: MIT
#include "broker_options.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "parse_number.h"

namespace kestrim::tooling {

// These names must stay the same as those that readBrokerOptions looks up.
std::vector<OptionDefinition> brokerOptionDefinitions(bool tls) {
  std::vector<OptionDefinition> definitions = {
      {"broker", true}, {"username", true}, {"password-file", true}};
  if (tls)
    definitions.insert(
        definitions.end(),
        {{"cafile", true}, {"capath", true}, {"cert", true}, {"key", true}, {"keepalive", true}});
  return definitions;
}

bool parseHostPort(const std::string &text, std::string *host, int *port, std::string *error) {
  // The last colon splits the text, since an IPv6 address has colons of its own: "[::1]:1883"
  // splits at index 5 into "[::1]" and "1883", and the brackets come off below.
  const size_t colon = text.rfind(':');
  // Refuses a text with no colon, with no host (":1883") or with no port ("host:").
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) {
    *error = "--broker wants HOST:PORT, got '" + text + "'";
    return false;
  }
  std::string name = text.substr(0, colon);
  // [::1]:1883 names an IPv6 host.
  if (name.size() > 2 && name.front() == '[' && name.back() == ']')
    name = name.substr(1, name.size() - 2);
  // The port is parsed into a local, and *host and *port are written only once both parts are
  // good.
  int value = 0;
  if (!parseInt(text.c_str() + colon + 1, 1, 65535, &value)) {
    *error = "--broker port must be 1 to 65535, got '" + text.substr(colon + 1) + "'";
    return false;
  }
  *host = name;
  *port = value;
  return true;
}

int readBrokerOptions(const CommandLine &line, BrokerOptions *out) {
  // An option that only makes sense with a broker is refused, not ignored, so that a forgotten
  // --broker does not quietly turn to local boards.
  for (const char *option :
       {"username", "password-file", "cafile", "capath", "cert", "key", "keepalive"})
    if (!line.has("broker") && line.has(option))
      return line.usageError(std::string("--") + option + " needs --broker");
  // The host stays as it was, empty in a fresh BrokerOptions, and remote() is then false.
  if (!line.has("broker")) return 0;
  std::string error;
  if (!parseHostPort(line.value("broker"), &out->host, &out->port, &error))
    return line.usageError(error);
  out->username = line.value("username");
  out->caFile = line.value("cafile");
  out->caPath = line.value("capath");
  out->certFile = line.value("cert");
  out->keyFile = line.value("key");
  // True when just one of the two was given.
  if (out->certFile.empty() != out->keyFile.empty())
    return line.usageError("--cert and --key go together");
  // The CA options are what ask for TLS, and a client certificate has no use without it.
  if (!out->certFile.empty() && out->caFile.empty() && out->caPath.empty())
    return line.usageError("--cert needs --cafile or --capath");
  if (line.has("keepalive") &&
      !parseInt(line.value("keepalive").c_str(), 5, 65535, &out->keepAliveSeconds))
    return line.usageError("--keepalive must be 5 to 65535 seconds, got '" +
                           line.value("keepalive") + "'");
  // The file wins over the environment variable, which is not even read when the option is given.
  // Without a user name the option is a mistake, while the variable is merely passed over.
  if (line.has("password-file")) {
    if (out->username.empty()) return line.usageError("--password-file needs --username");
    if (!readPasswordFile(line.value("password-file"), &out->password, &error))
      return line.failure(error);
  } else if (const char *password = std::getenv(PASSWORD_VARIABLE);
             password != nullptr && *password != '\0' && !out->username.empty()) {
    out->password = password;
  }
  return 0;
}

bool readPasswordFile(const std::string &path, std::string *password, std::string *error) {
  const auto fail = [&](const std::string &why) {
    *error = "the password file " + path + " " + why;
    return false;
  };
  // Opened blocking, so that a pipe (--password-file <(command)) waits for
  // its writer as any reader of a pipe does.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = "cannot read the password file " + path + ": " + std::strerror(errno);
    return false;
  }
  // Only the first line is read, and no more than a password can hold, so
  // that a file without a line end (a device such as /dev/zero) cannot hold
  // the tool for ever or fill its memory.
  std::string line;
  bool ended = false;
  int readError = 0;
  char buffer[256];
  // The limit is checked with <= so that a line of exactly PASSWORD_MAX bytes is read on until its
  // end or a byte too many shows up. The line grows to at most 4096 + 256 = 4352 bytes.
  while (readError == 0 && !ended && line.size() <= PASSWORD_MAX) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    // A signal can interrupt a read that waits on a pipe; nothing was lost, so it is tried again.
    if (got < 0 && errno == EINTR) continue;
    // errno is kept now because the close after the loop may change it.
    if (got < 0) readError = errno;
    // Zero is the end of the file: a last line without a line end still counts as the password.
    if (got <= 0) break;
    const char *end =
        static_cast<const char *>(std::memchr(buffer, '\n', static_cast<size_t>(got)));
    // Bytes after the line end are dropped, though they were read into the buffer.
    line.append(buffer,
                end != nullptr ? static_cast<size_t>(end - buffer) : static_cast<size_t>(got));
    ended = end != nullptr;
  }
  ::close(fd);
  // A directory opens without an error and fails only at the read, so it is reported here.
  if (readError != 0) return fail(std::string("cannot be read: ") + std::strerror(readError));
  // Takes off the carriage return of a CRLF line end. This comes before the checks below, so that
  // it neither counts towards the length nor makes an empty line look like a password.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.size() > PASSWORD_MAX)
    return fail("has a first line longer than " + std::to_string(PASSWORD_MAX) + " bytes");
  // A NUL would cut the password short: the broker would be sent another
  // one than the file holds.
  if (line.find('\0') != std::string::npos) return fail("holds a NUL byte on its first line");
  if (line.empty()) return fail("has no password on its first line");
  *password = std::move(line);
  return true;
}

}  // namespace kestrim::tooling
