// SPDX-License-Identifier: MIT
// kestrim-list: lists the local boards in the board directory, one a line,
// with what each says about itself, and who holds the ones that are busy.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "board_holder.h"
#include "common/board.h"
#include "common/broker_options.h"
#include "common/command_line.h"
#include "common/json_writer.h"
#include "common/plain_text.h"
#include "device/device_class.h"
#include "kestrim21.h"
#include "local/board_directory.h"
#include "local/board_listing.h"

namespace {

using namespace kestrim::tooling;

// Lists boards from one of two sources, the local board directory or a broker, and prints one line
// for each. listLocal and listRemote both fill Listed records, so plainLine and jsonLine serve
// either source. main picks the source after reading the options; with a broker the local
// directory is not looked at. The list is complete before its first line is printed.
const char SYNOPSIS[] = "kestrim-list [--broker HOST:PORT] [--json] [--board-dir DIR]";

const char HELP[] =
    "Usage: kestrim-list [--broker HOST:PORT [--username USER] [--password-file FILE]]\n"
    "                    [--timeout SECONDS] [--json] [--board-dir DIR]\n"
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
    "With --broker, the boards that kestrim-server publishes on that broker, one a\n"
    "line as <type>/<serial>: class <id> <class>, type <name>, serial <n>, version <v>.\n"
    "\n" KESTRIM_BROKER_HELP
    "  --timeout SECONDS     how long the broker may take to answer (default 5)\n"
    "  --json                one JSON object a board: name, state (free, busy,\n"
    "                        refused, silent or malformed), class, type, serial,\n"
    "                        version, counts, holders [{pid, command}], fault\n"
    "  --board-dir DIR       the local boards' directory\n"
    "  --help, --version     --version also says how local boards are read\n"
    "                        (local I/O: io_uring or epoll)\n";

// How long the boards have to describe themselves.
constexpr std::chrono::milliseconds ANSWER{1000};

// One board in the form both sources share. descriptor holds real data only when described is
// true. state points to a string literal, so copies of the record can share it; plainLine compares
// its text.
struct Listed {
  std::string name;
  const char *state = "silent";
  bool described = false;
  BoardDescriptor descriptor{};
  std::string fault;
  std::vector<BoardHolder> holders;
  bool remote = false;  // counts unknown
};

// Probes the whole directory in one call, then turns each result into a record. Looking for
// holders is left to the busy boards, as a free one has none to show.
std::vector<Listed> listLocal(const std::string &directory) {
  using State = kestrim::BoardProbe::State;
  std::vector<Listed> boards;
  for (const kestrim::BoardProbe &probe : kestrim::probeBoards(directory, ANSWER)) {
    Listed listed;
    listed.name = probe.name;
    listed.described = probe.described;
    listed.descriptor = probe.descriptor;
    listed.fault = probe.fault;
    switch (probe.state) {
      case State::Free:
        listed.state = "free";
        break;
      case State::Busy:
        listed.state = "busy";
        // The probe's own connections are closed by now.
        listed.holders = findBoardHolders(directory + "/" + probe.name);
        break;
      case State::Refused:
        listed.state = "refused";
        // Replaces whatever fault the probe gave, so that plainLine has a reason to print after
        // "refused: ".
        listed.fault = "belongs to another user";
        break;
      case State::Silent:
        listed.state = "silent";
        break;
      case State::Malformed:
        listed.state = "malformed";
        break;
    }
    boards.push_back(std::move(listed));
  }
  return boards;
}

// The boards a broker publishes; a failure is reported and gives status 1.
int listRemote(const CommandLine &line, const BrokerOptions &broker, int timeoutMs,
               std::vector<Listed> *boards) {
  // An empty name or password is passed as null, which tells the library that none was given.
  const char *username = broker.username.empty() ? nullptr : broker.username.c_str();
  const char *password = broker.password.empty() ? nullptr : broker.password.c_str();
  const CKestrimRemoteOptions options = remoteOptionsOf(broker);
  std::vector<CKestrimBoardInfo> infos(16);
  // The library reports how many boards there are even when the array is too small. With 20 boards
  // the first call finds 20 over 16, the array grows to 20 and the second call fits. If more
  // boards appear in between, the loop goes round again.
  for (;;) {
    int count = 0;
    const int rc = CKestrim_listRemoteBoardsWithOptions(broker.host.c_str(), broker.port, username,
                                                        password, &options, timeoutMs, infos.data(),
                                                        static_cast<int>(infos.size()), &count);
    if (rc != RESULT_OK)
      return line.failure("cannot list the boards at " + broker.address() + ": " +
                          CKestrim_getErrorText(rc));
    if (static_cast<size_t>(count) <= infos.size()) {
      // Drops the unused entries: 3 boards leave 3 of the 16, so the loop below meets no blank
      // ones.
      infos.resize(static_cast<size_t>(count));
      break;
    }
    infos.resize(static_cast<size_t>(count));
  }
  for (const CKestrimBoardInfo &info : infos) {
    Listed listed;
    listed.remote = true;
    listed.described = true;
    // The broker's list carries no state. "free" lets plainLine go past its early returns to the
    // full description.
    listed.state = "free";
    listed.descriptor.deviceClass = static_cast<uint16_t>(info.deviceClass);
    listed.descriptor.serialNumber = info.serialNumber;
    listed.descriptor.deviceVersion = info.deviceVersion;
    // Cuts a type that is too long for the descriptor and still ends it with a null.
    std::snprintf(listed.descriptor.deviceType, sizeof listed.descriptor.deviceType, "%s",
                  info.deviceType);
    listed.name = std::string(info.deviceType) + "/" + std::to_string(info.serialNumber);
    boards->push_back(std::move(listed));
  }
  return 0;
}

// Gives text to put right after "busy": ", held by process 12 (a), 34 (b)" for two holders. With
// no holder seen it is empty and the line just says busy.
std::string holderText(const std::vector<BoardHolder> &holders) {
  std::string text;
  for (const BoardHolder &holder : holders) {
    // The first holder gets the introduction, later ones a comma; an empty text tells them apart.
    text += text.empty() ? ", held by process " : ", ";
    text += std::to_string(holder.pid);
    if (!holder.command.empty()) text += " (" + printable(holder.command, true) + ")";
  }
  return text;
}

// States without a usable descriptor return early with a short text. The order matters: what
// reaches the descriptor below is a free board or a busy one that has described itself.
std::string plainLine(const Listed &listed) {
  std::string line = listed.name + ": ";
  const bool busy = std::strcmp(listed.state, "busy") == 0;
  // A busy board may not have described itself, and then its holders are all there is to say.
  if (busy && !listed.described) return line + "busy" + holderText(listed.holders);
  if (std::strcmp(listed.state, "refused") == 0)
    return line + "refused: " + printable(listed.fault, true);
  if (std::strcmp(listed.state, "silent") == 0) return line + "not answering";
  if (std::strcmp(listed.state, "malformed") == 0)
    return line + "malformed: " + printable(listed.fault, true);
  const BoardDescriptor &d = listed.descriptor;
  const kestrim::DeviceClassInfo *info = kestrim::findDeviceClass(d.deviceClass);
  // A busy board that did describe itself gets both: "busy, held by process 12 (a): class ...".
  if (busy) line += "busy" + holderText(listed.holders) + ": ";
  line += "class " + std::to_string(d.deviceClass) + " " +
          (info != nullptr ? info->name : "unknown") + ", type " + printable(d.deviceType, true) +
          ", serial " + std::to_string(d.serialNumber) + ", version " +
          std::to_string(d.deviceVersion);
  // A class names up to four counts, and the first null name ends them. Remote boards are left out
  // because their counts were never filled in and would print as 0. An unknown class has no names,
  // so it prints no counts.
  for (int i = 0; !listed.remote && info != nullptr && i < 4 && info->countNames[i] != nullptr; ++i)
    line += ", " + std::to_string(d.counts[i]) + " " + info->countNames[i];
  return line;
}

// Members that do not apply are left out rather than written as null: no class, type or serial
// without a description, no holders or fault when there are none.
std::string jsonLine(const Listed &listed) {
  JsonObject object;
  object.text("name", listed.name).text("state", listed.state);
  if (listed.described) {
    const BoardDescriptor &d = listed.descriptor;
    const kestrim::DeviceClassInfo *info = kestrim::findDeviceClass(d.deviceClass);
    // Stays empty for a class that is not known, and str() then gives {}, so a described local
    // board has a counts member in either case.
    JsonObject counts;
    for (int i = 0; info != nullptr && i < 4 && info->countNames[i] != nullptr; ++i)
      counts.integer(info->countNames[i], d.counts[i]);
    object.text("class", boardClassName(d.deviceClass))
        .text("type", d.deviceType)
        .integer("serial", d.serialNumber)
        .integer("version", d.deviceVersion);
    // A remote board's zeros would read as real counts, so the member is left out.
    if (!listed.remote) object.raw("counts", counts.str());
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

// Options are settled first, then one of the two sources is listed. The status is 0 even when no
// board is found; an empty list prints nothing.
int main(int argc, char **argv) {
  // The library lists a broker's boards over a plain connection only.
  std::vector<OptionDefinition> options = brokerOptionDefinitions();
  options.insert(options.end(), {{"json", false}, {"timeout", true}, {"board-dir", true}});
  CommandLine line("kestrim-list", SYNOPSIS, HELP, options);
  // Must come before parse, which prints the version itself and is then done.
  line.setVersionDetail(std::string("local I/O: ") + CKestrim_getLocalIoMethod());
  if (const auto status = line.parse(argc, argv)) return *status;
  if (!line.positional().empty())
    return line.usageError("unexpected argument '" + line.positional().front() + "'");
  // The broker may take 5 s to answer, where a board has 2 s to attach.
  BoardToolOptions where;
  where.timeoutMs = 5000;
  // The 5 s are in where before this call, so that a --timeout read here can replace them.
  if (const int status = readBoardOptions(line, &where)) return status;
  const bool json = line.has("json");
  // A broker leads to its own listing and return, so nothing below runs and a missing board
  // directory does not matter.
  if (where.broker.remote()) {
    std::vector<Listed> boards;
    if (const int status = listRemote(line, where.broker, where.timeoutMs, &boards)) return status;
    for (const Listed &listed : boards)
      std::printf("%s\n", (json ? jsonLine(listed) : plainLine(listed)).c_str());
    return line.finish(0);
  }

  // Takes no argument, so --board-dir has to take effect through readBoardOptions; keep this call
  // after it.
  const kestrim::BoardDirectory board = kestrim::currentBoardDirectory();
  const std::string &directory = board.path;
  struct stat st {};
  // lstat does not follow a symbolic link, so a link to nowhere counts as present and is left to
  // prepareBoardDirectory. The test comes first so that a plain listing ends here when there is no
  // directory.
  if (::lstat(directory.c_str(), &st) != 0) return 0;  // no board has ever been listed
  std::string errorText;
  // On failure nothing is probed, and the program ends with status 1 and the reason.
  if (kestrim::prepareBoardDirectory(board, &errorText) != RESULT_OK)
    return line.failure(errorText);
  // Every board is probed, and holders are looked up, before the first line appears.
  for (const Listed &listed : listLocal(directory))
    std::printf("%s\n", (json ? jsonLine(listed) : plainLine(listed)).c_str());
  return line.finish(0);
}
