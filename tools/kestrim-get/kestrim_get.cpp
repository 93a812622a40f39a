// SPDX-License-Identifier: MIT
// kestrim-get: prints a board's current values, or what it is.
#include <cstdio>
#include <string>
#include <vector>

#include "common/board.h"
#include "common/command_line.h"
#include "common/json_writer.h"
#include "common/parse_number.h"
#include "common/plain_text.h"

namespace {

using namespace kestrim::tooling;

// Reads one board and prints either its description or its values, as plain text or JSON. main
// checks the arguments first, then attaches to the board, then hands it to printInfo or
// printValues. Each step returns an exit status that ends the program when it is not 0, with the
// shared CommandLine doing the reporting.
const char SYNOPSIS[] =
    "kestrim-get [--broker HOST:PORT] [--json] [--timeout SECONDS] CLASS SERIAL WHAT [INDEX]";

const char HELP[] =
    "Usage: kestrim-get [--broker HOST:PORT [--username USER] [--password-file FILE]\n"
    "                    [--cafile FILE | --capath DIR] [--cert FILE --key FILE]]\n"
    "                   [--json] [--timeout SECONDS] [--board-dir DIR]\n"
    "                   CLASS SERIAL WHAT [INDEX]\n"
    "\n"
    "Prints the current values of a board, or with WHAT info what the board is.\n"
    "CLASS is portbank or gyroscope. WHAT is input, output or sensor (portbank),\n"
    "rate or trigger (gyroscope), or info. Without INDEX every value is printed,\n"
    "on one line, lowest index first.\n"
    "\n" KESTRIM_BROKER_HELP KESTRIM_TLS_HELP
    "  --json                one JSON object\n"
    "  --timeout SECONDS     how long the board may take to be there (default 2)\n"
    "  --board-dir DIR       the local boards' directory\n"
    "  --help, --version\n"
    "\n"
    "Exit status: 0, 1 when the board is not there in time or has no such\n"
    "value, 2 for a mistake in the arguments.\n";

// What the positional arguments ask for. kind has a meaning only while info is false.
struct Request {
  int deviceClass = 0;
  int serial = 0;
  bool info = false;
  ValueKind kind = ValueKind::Input;
  int index = -1;  // -1: every value
};

// Returns 0 to go on, or the status to exit with. It reads positional(), so line.parse must have
// run.
int parseRequest(const CommandLine &line, Request *request) {
  const std::vector<std::string> &args = line.positional();
  if (const int status = readBoardRequest(line, 3, 4, "CLASS, SERIAL and WHAT",
                                          &request->deviceClass, &request->serial))
    return status;
  request->info = args[2] == "info";
  if (!request->info) {
    bool known = parseValueKind(args[2], &request->kind);
    // parseValueKind knows the kinds of both classes, so the kind must also be in this class's own
    // list: "rate" is a known word, but a portbank has none.
    if (known) {
      known = false;
      for (const ValueKind kind : valueKinds(request->deviceClass))
        known = known || kind == request->kind;
    }
    if (!known) return line.usageError("a " + args[0] + " has no '" + args[2] + "'");
  } else if (args.size() == 4) {
    return line.usageError("info takes no index");
  }
  // This bounds the number itself. Whether the board has such an index is known after attaching,
  // and printValues checks it then.
  if (args.size() == 4 && !parseInt(args[3].c_str(), 0, 65535, &request->index))
    return line.usageError("invalid index '" + args[3] + "'");
  return 0;
}

std::string deviceType(const Board &board) {
  // Starts as an empty string, so that a call that leaves it unset does not build the result from
  // a null pointer.
  const char *type = "";
  CKestrim_getDeviceType(board.handle(), &type);
  return type;
}

int printInfo(const Board &board, bool json) {
  int version = 0, serial = 0;
  CKestrim_getDeviceVersion(board.handle(), &version);
  CKestrim_getSerialNumber(board.handle(), &serial);
  const std::string type = deviceType(board);
  // One list feeds both output forms, which keeps names and order the same in them.
  std::vector<std::pair<std::string, int>> counts;
  if (board.deviceClass() == PORTBANK_DEVICE_CLASS) {
    counts = {{"inputs", board.count(ValueKind::Input)},
              {"outputs", board.count(ValueKind::Output)},
              {"sensors", board.count(ValueKind::Sensor)}};
  } else {
    counts = {{"axes", board.count(ValueKind::Rate)}};
  }
  if (json) {
    JsonObject object;
    object.text("class", boardClassName(board.deviceClass()))
        .text("type", type)
        .integer("serial", serial)
        .integer("version", version);
    for (const auto &[name, count] : counts) object.integer(name, count);
    std::printf("%s\n", object.str().c_str());
    return 0;
  }
  // Spaces in the type are escaped too, so that it stays one field: "A B" prints as A\x20B. The
  // JSON form above relies on jsonString instead.
  std::printf("class %s\ntype %s\nserial %d\nversion %d\n", boardClassName(board.deviceClass()),
              printable(type).c_str(), serial, version);
  for (const auto &[name, count] : counts) std::printf("%s %d\n", name.c_str(), count);
  return 0;
}

int printValues(const CommandLine &line, const Board &board, const Request &request, bool json) {
  const int count = board.count(request.kind);
  const char *what = valueKindName(request.kind);
  std::string why;
  // A true result means the index is refused, with the reason in why. That ends with status 1, not
  // 2, because the argument was well formed and the board lacks the value.
  if (request.index >= 0 && board.checkIndex(request.kind, request.index, request.serial, &why))
    return line.failure(why);
  const int first = request.index < 0 ? 0 : request.index;
  // The range is half open: INDEX 3 gives 3 to 4, one value; no INDEX gives 0 to count.
  const int last = request.index < 0 ? count : request.index + 1;
  // Values are gathered before anything is printed, so a read that fails halfway leaves standard
  // output empty.
  std::vector<std::string> values;
  for (int index = first; index < last; ++index) {
    double value = 0;
    const int rc = board.read(request.kind, index, &value);
    if (rc != RESULT_OK)
      return line.failure(std::string("cannot read ") + what + " " + std::to_string(index) + ": " +
                          CKestrim_getErrorText(rc));
    values.push_back(formatValue(request.kind, value));
  }
  if (!json) {
    std::string text;
    // The separator depends on text being empty, so no space leads the line. With no values an
    // empty line is printed.
    for (const std::string &value : values) text += (text.empty() ? "" : " ") + value;
    std::printf("%s\n", text.c_str());
    return 0;
  }
  JsonObject object;
  object.text("type", deviceType(board)).integer("serial", request.serial).text("what", what);
  // The formatted values go in unquoted, so formatValue must give valid JSON. values[0] exists,
  // because the range held one index and a failed read has already returned.
  if (request.index >= 0)
    object.integer("index", request.index).raw("value", values[0]);
  else
    object.raw("values", jsonArray(values));
  std::printf("%s\n", object.str().c_str());
  return 0;
}

}  // namespace

// Arguments and options are checked before the board is attached, so that a mistake in them is
// reported without waiting for a board.
int main(int argc, char **argv) {
  CommandLine line("kestrim-get", SYNOPSIS, HELP, boardToolOptions({{"json", false}}));
  if (const auto status = line.parse(argc, argv)) return *status;
  Request request;
  if (const int status = parseRequest(line, &request)) return status;
  BoardToolOptions where;
  if (const int status = readBoardOptions(line, &where)) return status;
  int status = 0;
  const std::unique_ptr<Board> board =
      Board::attached(line, request.deviceClass, request.serial, where, nullptr, &status);
  if (board == nullptr) return status;
  const bool json = line.has("json");
  // finish flushes standard output and turns a 0 into 1 when the output could not be written.
  return line.finish(request.info ? printInfo(*board, json)
                                  : printValues(line, *board, request, json));
}
