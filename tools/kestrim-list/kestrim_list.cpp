// SPDX-License-Identifier: MIT
// kestrim-list: lists the local boards in the board directory, one a line,
// with what each says about itself.
#include <dirent.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "device/device_class.h"
#include "kestrim21.h"
#include "local/board_directory.h"
#include "local/board_listing.h"

namespace {

const char HELP[] =
    "Usage: kestrim-list [--board-dir DIR] [--help]\n"
    "\n"
    "Lists the boards in the board directory (--board-dir, else $KESTRIM_BOARD_DIR,\n"
    "else $XDG_RUNTIME_DIR/kestrim21/boards, else /tmp/kestrim21-<uid>/boards), one\n"
    "a line:\n"
    "\n"
    "  <board>: class <id> <class>, type <name>, serial <n>, version <v>, <counts>\n"
    "\n"
    "A board held by another program is shown as busy.\n";

// How long the boards have to describe themselves.
constexpr std::chrono::milliseconds ANSWER{1000};

std::string describe(const kestrim::BoardProbe &probe) {
  using State = kestrim::BoardProbe::State;
  switch (probe.state) {
    case State::Refused:
      return "refused: belongs to another user";
    case State::Silent:
      return "not answering";
    case State::Malformed:
      return "malformed: " + probe.fault;
    case State::Busy:
      return "busy";
    case State::Free:
      break;
  }
  const BoardDescriptor &d = probe.descriptor;
  const kestrim::DeviceClassInfo *info = kestrim::findDeviceClass(d.deviceClass);
  std::string line = "class " + std::to_string(d.deviceClass) + " " +
                     (info != nullptr ? info->name : "unknown") + ", type " + d.deviceType +
                     ", serial " + std::to_string(d.serialNumber) + ", version " +
                     std::to_string(d.deviceVersion);
  for (int i = 0; info != nullptr && i < 4 && info->countNames[i] != nullptr; ++i)
    line += ", " + std::to_string(d.counts[i]) + " " + info->countNames[i];
  return line;
}

}  // namespace

int main(int argc, char **argv) {
  std::string boardDir;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(HELP, stdout);
      return 0;
    }
    if (arg == "--board-dir" && i + 1 < argc) {
      boardDir = argv[++i];
    } else if (arg.rfind("--board-dir=", 0) == 0) {
      boardDir = arg.substr(std::strlen("--board-dir="));
    } else {
      std::fprintf(stderr, "kestrim-list: %s %s; see --help\n",
                   arg == "--board-dir" ? "a directory must follow" : "unknown argument",
                   arg.c_str());
      return 2;
    }
    if (boardDir.empty()) {
      std::fputs("kestrim-list: --board-dir needs a directory; see --help\n", stderr);
      return 2;
    }
  }
  // The library finds the board directory through the environment.
  if (!boardDir.empty()) ::setenv(KESTRIM_BOARD_DIR_VARIABLE, boardDir.c_str(), 1);
  const kestrim::BoardDirectory board = kestrim::currentBoardDirectory();
  const std::string &directory = board.path;
  struct stat st {};
  if (::lstat(directory.c_str(), &st) != 0) return 0;  // no board has ever been listed
  std::string errorText;
  if (kestrim::prepareBoardDirectory(board, &errorText) != RESULT_OK) {
    std::fprintf(stderr, "kestrim-list: %s\n", errorText.c_str());
    return 1;
  }
  DIR *dir = ::opendir(directory.c_str());
  if (dir == nullptr) {
    std::fprintf(stderr, "kestrim-list: cannot read %s: %s\n", directory.c_str(),
                 std::strerror(errno));
    return 1;
  }
  ::closedir(dir);
  for (const kestrim::BoardProbe &probe : kestrim::probeBoards(directory, ANSWER))
    std::printf("%s: %s\n", probe.name.c_str(), describe(probe).c_str());
  return 0;
}
