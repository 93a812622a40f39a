// SPDX-License-Identifier: MIT
// The command line of kestrim-server.
#pragma once

#include <string>

struct ServerOptions {
  std::string host;
  int port = 0;
  std::string username;
  std::string passwordFile;
  std::string boardDir;  // empty: the library's own lookup
  bool help = false;
};

extern const char SERVER_HELP[];

// Parses argv; false with a one-line reason in *error.
bool parseServerOptions(int argc, char **argv, ServerOptions *options, std::string *error);

// Reads the password: the file's first line, without its line end. false with
// a reason in *error, which never holds the password.
bool readPasswordFile(const std::string &path, std::string *password, std::string *error);
