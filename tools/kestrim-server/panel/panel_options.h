// SPDX-License-Identifier: MIT
// The web panel's command-line options, which kestrim-server passes on:
//   --http [ADDR:]PORT        serve the panel (ADDR defaults to 127.0.0.1)
//   --http-password-file FILE the panel's password, on FILE's first line
//   --http-cert FILE, --http-key FILE  serve it over TLS (PEM files)
#pragma once

#include <string>
#include <string_view>

struct PanelOptions {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: no panel
  std::string passwordFile;
  std::string certFile, keyFile;
  bool enabled() const { return port != 0; }
};

extern const char PANEL_HELP[];

// Whether name is one of the panel's options.
bool isPanelOption(std::string_view name);
// Takes one option's value; false with a one-line reason in *error.
bool setPanelOption(std::string_view name, const std::string &value, PanelOptions *options,
                    std::string *error);
// Checks the options together: any address but a loopback one needs a
// password, a password off loopback needs TLS, and a certificate needs its key.
bool checkPanelOptions(const PanelOptions &options, std::string *error);
// Whether host is a loopback address (127.0.0.0/8, ::1) or "localhost".
bool isLoopbackHost(const std::string &host);
