// SPDX-License-Identifier: MIT
// kestrim-server: publishes the boards of this machine to an MQTT broker.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/broker_options.h"
#include "common/command_line.h"
#include "kestrim21.h"
#include "server.h"
#include "server_options.h"

int main(int argc, char **argv) {
  ServerOptions options;
  std::string error;
  if (!parseServerOptions(argc, argv, &options, &error)) {
    std::fprintf(stderr, "kestrim-server: %s\n", error.c_str());
    return 2;
  }
  if (options.help) {
    std::fputs(SERVER_HELP, stdout);
    std::fputs(PANEL_HELP, stdout);
    return kestrim::tooling::finishOutput("kestrim-server", 0);
  }
  if (options.version) {
    kestrim::tooling::printVersion("kestrim-server");
    return kestrim::tooling::finishOutput("kestrim-server", 0);
  }
  // The library finds the board directory through the environment.
  if (!options.boardDir.empty()) ::setenv(KESTRIM_BOARD_DIR_VARIABLE, options.boardDir.c_str(), 1);
  std::string password;
  if (!options.passwordFile.empty() &&
      !kestrim::tooling::readPasswordFile(options.passwordFile, &password, &error)) {
    std::fprintf(stderr, "kestrim-server: %s\n", error.c_str());
    return 1;
  }

  // Blocked before any thread starts, so that only run() takes them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);  // taken and ignored: the server logs to stderr only
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::unique_ptr<Server> server = Server::create(options, password, &error);
  // The connection has its own copy for reconnecting; this one goes now.
  for (char &c : password) c = '\0';
  password.clear();
  if (server == nullptr) {
    std::fprintf(stderr, "kestrim-server: %s\n", error.c_str());
    return 1;
  }
  if (options.panel.enabled() && !server->startPanel(options.panel, &error)) {
    std::fprintf(stderr, "kestrim-server: %s\n", error.c_str());
    return 1;
  }
  return server->run(signals);
}
