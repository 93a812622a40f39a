// SPDX-License-Identifier: MIT
// Who holds a local board: the processes at the other end of the board's
// accepted connections. The kernel's socket diagnostics name each connection
// accepted on the board's socket and its peer socket; /proc tells which
// process has that peer open. Works for any board host, and sees the
// processes this user may look into (all of them for root).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

struct BoardHolder {
  pid_t pid = 0;
  std::string command;  // /proc/<pid>/comm, empty when unreadable
};

// The processes holding the board whose socket is at path; empty when none
// can be seen.
std::vector<BoardHolder> findBoardHolders(const std::string &path);
