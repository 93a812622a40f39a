// SPDX-License-Identifier: MIT
// Where local boards appear: the directory named by KESTRIM_BOARD_DIR, or
// else $XDG_RUNTIME_DIR/kestrim21/boards/, or /tmp/kestrim21-<uid>/boards/
// without XDG_RUNTIME_DIR. Nobody but the user, root and, for a directory
// shared with one of the user's groups, that group may put a board in front
// of the library: the directory and every socket in it are checked.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrim {

struct BoardDirectory {
  std::string path;
  // Named by KESTRIM_BOARD_DIR: used as it is found, and it may be shared
  // with a group. The default directories are the user's alone.
  bool given = false;
};

// The board directory for the current environment.
BoardDirectory currentBoardDirectory();
std::string boardDirectoryPath();

// Makes sure the board directory can be trusted. A default one is created
// (with its parent) with mode 0700 when missing; it must belong to the user,
// and its mode is narrowed to 0700. A given one is created with mode 0700
// when missing (its parent must exist) and otherwise left as it is: it must
// belong to the user or root, nobody else may write in it, a group may only
// if the user is in that group, and its parent may not be writable by every
// user unless it is sticky.
// RESULT_OK; RESULT_ACCESS_DENIED when it or its parent fails that or is not
// a directory; RESULT_IO when it cannot be created. errorText receives a
// sentence on failure.
int prepareBoardDirectory(const BoardDirectory &directory, std::string *errorText);

// Checks a board socket before connecting: RESULT_OK for a socket of the
// user, or of the directory's group in a directory shared with that group;
// RESULT_ACCESS_DENIED for one of another user or a non-socket;
// RESULT_NOT_FOUND when it is gone.
int checkBoardSocket(const std::string &path);

// For a program that serves boards: in a directory shared with a group,
// gives the socket at path that group and mode 0660, so that the group's
// members may open the board; elsewhere leaves it alone. RESULT_OK, or
// RESULT_IO with a sentence in errorText.
int shareBoardSocket(const std::string &path, std::string *errorText);

// A board socket is named "<class name>-<serial number>", as "portbank-1000".
struct BoardName {
  int deviceClass;
  int serialNumber;
};
std::optional<BoardName> parseBoardName(std::string_view name);
std::string formatBoardName(int deviceClass, int serialNumber);

}  // namespace kestrim
