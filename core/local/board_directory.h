// SPDX-License-Identifier: MIT
// Where local boards appear: $XDG_RUNTIME_DIR/kestrim21/boards/, or
// /tmp/kestrim21-<uid>/boards/ without XDG_RUNTIME_DIR. The directory and
// every socket in it must belong to the user, so that no other user can put
// a board in front of the library.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrim {

// The board directory for the current environment.
std::string boardDirectoryPath();

// Creates the board directory (and its parent) with mode 0700 when missing.
// RESULT_OK; RESULT_ACCESS_DENIED when it or its parent belongs to another
// user or is not a directory; RESULT_IO when it cannot be created. errorText
// receives a sentence on failure.
int prepareBoardDirectory(const std::string &path, std::string *errorText);

// Checks a board socket before connecting: RESULT_OK for a socket of the
// user, RESULT_ACCESS_DENIED for one of another user or a non-socket,
// RESULT_NOT_FOUND when it is gone.
int checkBoardSocket(const std::string &path);

// A board socket is named "<class name>-<serial number>", as "portbank-1000".
struct BoardName {
  int deviceClass;
  int serialNumber;
};
std::optional<BoardName> parseBoardName(std::string_view name);
std::string formatBoardName(int deviceClass, int serialNumber);

}  // namespace kestrim
