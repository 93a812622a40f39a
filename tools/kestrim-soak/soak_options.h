// SPDX-License-Identifier: MIT
// The soak's command line.
#pragma once

#include <string>

struct SoakOptions {
  int localBoards = 256;
  int boardsPerRemote = 16;  // one remote client per this many local boards
  int rate = 250;            // packets a second, each board
  int seconds = 600;         // measured run, after the warm-up
  int warmupSeconds = -1;    // -1: a tenth of the run, 2 to 30 seconds
  int simProcesses = 4;      // kestrim-sim processes sharing the local boards
  std::string binDir;        // kestrim-sim and kestrim-server; empty: beside this program
  std::string mosquitto;     // empty: /usr/sbin/mosquitto, or mosquitto in PATH
  std::string boardDir;      // the local boards' directory; empty: a private one
};

// Fills options from argv. 0 to run, 1 after printing the help, -1 after a
// one-line message on standard error.
int parseSoakOptions(int argc, char **argv, SoakOptions *options);
