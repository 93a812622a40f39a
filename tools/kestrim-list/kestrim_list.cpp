// SPDX-License-Identifier: MIT
// kestrim-list: lists the local boards in the board directory, one a line,
// with what each says about itself, and who holds the ones that are busy.
#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "board_holder.h"
#include "common/board.h"
#include "common/command_line.h"
#include "common/json_writer.h"
#include "device/device_class.h"
#include "kestrim21.h"
#include "local/board_directory.h"
#include "local/board_protocol.h"
#include "local/local_connection.h"

namespace {

using namespace kestrim::tooling;

const char SYNOPSIS[] = "kestrim-list [--json] [--board-dir DIR]";

const char HELP[] =
    "Usage: kestrim-list [--json] [--board-dir DIR]\n"
    "\n"
    "Lists the boards in the board directory (--board-dir, else $KESTRIM_BOARD_DIR,\n"
    "else $XDG_RUNTIME_DIR/kestrim21/boards, else /tmp/kestrim21-<uid>/boards), one\n"
    "a line:\n"
    "\n"
    "  <board>: class <id> <class>, type <name>, serial <n>, version <v>, <counts>\n"
    "\n"
    "A board held by another program is shown as busy, with the process that\n"
    "holds it when this user may see it: busy, held by process <pid> (<name>).\n"
    "\n"
    "  --json            one JSON object a board: name, state (free, busy,\n"
    "                    refused, silent or malformed), class, type, serial,\n"
    "                    version, counts, holders [{pid, command}], fault\n"
    "  --board-dir DIR   the local boards' directory\n"
    "  --help, --version\n";

// How long a board has to describe itself.
constexpr int ANSWER_MS = 1000;

struct Listed {
  std::string name;
  const char *state = "silent";
  bool described = false;
  BoardDescriptor descriptor{};
  std::string fault;
  std::vector<BoardHolder> holders;
};

Listed probe(const std::string &directory, const std::string &name) {
  Listed listed;
  listed.name = name;
  const std::string path = directory + "/" + name;
  if (kestrim::checkBoardSocket(path) != RESULT_OK) {
    listed.state = "refused";
    listed.fault = "belongs to another user";
    return listed;
  }
  UniqueFd fd;
  if (kestrim::connectBoard(path, &fd) != RESULT_OK) return listed;
  pollfd p{fd.get(), POLLIN, 0};
  if (::poll(&p, 1, ANSWER_MS) <= 0) return listed;
  unsigned char buffer[kestrim::BOARD_MESSAGE_MAX];
  const ssize_t received = ::recv(fd.get(), buffer, sizeof buffer, MSG_DONTWAIT);
  fd.reset();
  if (received <= 0) return listed;
  kestrim::BoardMessage message;
  char errorText[kestrim::BOARD_ERROR_TEXT_MAX];
  if (kestrim::decodeBoardMessage(buffer, static_cast<size_t>(received), &message, errorText) !=
      RESULT_OK) {
    listed.state = "malformed";
    listed.fault = errorText;
  } else if (message.kind == kestrim::BoardMessageKind::Busy) {
    listed.state = "busy";
    // Looked up once this listing's own connection is closed.
    listed.holders = findBoardHolders(path);
  } else if (message.kind != kestrim::BoardMessageKind::Descriptor) {
    listed.state = "malformed";
    listed.fault = "first message is not a descriptor";
  } else {
    listed.state = "free";
    listed.described = true;
    listed.descriptor = message.descriptor;
  }
  return listed;
}

std::string holderText(const std::vector<BoardHolder> &holders) {
  std::string text;
  for (const BoardHolder &holder : holders) {
    text += text.empty() ? ", held by process " : ", ";
    text += std::to_string(holder.pid);
    if (!holder.command.empty()) text += " (" + printable(holder.command, true) + ")";
  }
  return text;
}

std::string plainLine(const Listed &listed) {
  std::string line = listed.name + ": ";
  if (std::strcmp(listed.state, "busy") == 0) return line + "busy" + holderText(listed.holders);
  if (std::strcmp(listed.state, "refused") == 0) return line + "refused: " + listed.fault;
  if (std::strcmp(listed.state, "silent") == 0) return line + "not answering";
  if (std::strcmp(listed.state, "malformed") == 0) return line + "malformed: " + listed.fault;
  const BoardDescriptor &d = listed.descriptor;
  const kestrim::DeviceClassInfo *info = kestrim::findDeviceClass(d.deviceClass);
  line += "class " + std::to_string(d.deviceClass) + " " +
          (info != nullptr ? info->name : "unknown") + ", type " + printable(d.deviceType, true) +
          ", serial " + std::to_string(d.serialNumber) + ", version " +
          std::to_string(d.deviceVersion);
  for (int i = 0; info != nullptr && i < 4 && info->countNames[i] != nullptr; ++i)
    line += ", " + std::to_string(d.counts[i]) + " " + info->countNames[i];
  return line;
}

std::string jsonLine(const Listed &listed) {
  JsonObject object;
  object.text("name", listed.name).text("state", listed.state);
  if (listed.described) {
    const BoardDescriptor &d = listed.descriptor;
    const kestrim::DeviceClassInfo *info = kestrim::findDeviceClass(d.deviceClass);
    JsonObject counts;
    for (int i = 0; info != nullptr && i < 4 && info->countNames[i] != nullptr; ++i)
      counts.integer(info->countNames[i], d.counts[i]);
    object.text("class", boardClassName(d.deviceClass))
        .text("type", d.deviceType)
        .integer("serial", d.serialNumber)
        .integer("version", d.deviceVersion)
        .raw("counts", counts.str());
  }
  if (!listed.holders.empty()) {
    std::vector<std::string> holders;
    for (const BoardHolder &holder : listed.holders)
      holders.push_back(
          JsonObject().integer("pid", holder.pid).text("command", holder.command).str());
    object.raw("holders", jsonArray(holders));
  }
  if (!listed.fault.empty()) object.text("fault", listed.fault);
  return object.str();
}

}  // namespace

int main(int argc, char **argv) {
  CommandLine line("kestrim-list", SYNOPSIS, HELP, {{"json", false}, {"board-dir", true}});
  if (const auto status = line.parse(argc, argv)) return *status;
  if (!line.positional().empty())
    return line.usageError("unexpected argument '" + line.positional().front() + "'");
  if (const int status = useBoardDirectory(line)) return status;
  const bool json = line.has("json");

  const kestrim::BoardDirectory board = kestrim::currentBoardDirectory();
  const std::string &directory = board.path;
  struct stat st {};
  if (::lstat(directory.c_str(), &st) != 0) return 0;  // no board has ever been listed
  std::string errorText;
  if (kestrim::prepareBoardDirectory(board, &errorText) != RESULT_OK)
    return line.failure(errorText);
  DIR *dir = ::opendir(directory.c_str());
  if (dir == nullptr) return line.failure("cannot read " + directory + ": " + std::strerror(errno));
  std::vector<std::string> names;
  while (const dirent *entry = ::readdir(dir))
    if (kestrim::parseBoardName(entry->d_name)) names.push_back(entry->d_name);
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  for (const std::string &name : names) {
    const Listed listed = probe(directory, name);
    std::printf("%s\n", (json ? jsonLine(listed) : plainLine(listed)).c_str());
  }
  return 0;
}
