// SPDX-License-Identifier: MIT
// kestrim-list: lists the local boards in the board directory, one a line,
// with what each says about itself.
#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "device/device_class.h"
#include "kestrim21.h"
#include "local/board_directory.h"
#include "local/board_protocol.h"
#include "local/local_connection.h"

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

// How long a board has to describe itself.
constexpr int ANSWER_MS = 1000;

std::string describe(const std::string &path) {
  if (kestrim::checkBoardSocket(path) != RESULT_OK) return "refused: belongs to another user";
  UniqueFd fd;
  kestrim::BoardFault fault;
  if (kestrim::connectBoard(path, &fd, &fault) != RESULT_OK) return "not answering";
  pollfd p{fd.get(), POLLIN, 0};
  if (::poll(&p, 1, ANSWER_MS) <= 0) return "not answering";
  unsigned char buffer[kestrim::BOARD_MESSAGE_MAX];
  const ssize_t received = ::recv(fd.get(), buffer, sizeof buffer, MSG_DONTWAIT);
  if (received <= 0) return "not answering";
  kestrim::BoardMessage message;
  char errorText[kestrim::BOARD_ERROR_TEXT_MAX];
  if (kestrim::decodeBoardMessage(buffer, static_cast<size_t>(received), &message, errorText) !=
      RESULT_OK)
    return std::string("malformed: ") + errorText;
  if (message.kind == kestrim::BoardMessageKind::Busy) return "busy";
  if (message.kind != kestrim::BoardMessageKind::Descriptor)
    return "malformed: first message is not a descriptor";
  const BoardDescriptor &d = message.descriptor;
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
  std::vector<std::string> names;
  while (const dirent *entry = ::readdir(dir))
    if (kestrim::parseBoardName(entry->d_name)) names.push_back(entry->d_name);
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  for (const std::string &name : names)
    std::printf("%s: %s\n", name.c_str(), describe(directory + "/" + name).c_str());
  return 0;
}
