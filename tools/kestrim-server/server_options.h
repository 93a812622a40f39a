// SPDX-License-Identifier: MIT
// The command line of kestrim-server.
#pragma once

#include <string>

#include "panel/panel_options.h"

struct ServerOptions {
  std::string host;
  int port = 0;
  std::string username;
  std::string passwordFile;
  std::string caFile, caPath, certFile, keyFile;
  int keepAliveSeconds = 10;
  std::string boardDir;  // empty: the library's own lookup
  PanelOptions panel;    // the web panel, off unless --http is given
  bool help = false;
  bool version = false;
};

extern const char SERVER_HELP[];

// Parses argv; false with a one-line reason in *error.
bool parseServerOptions(int argc, char **argv, ServerOptions *options, std::string *error);
