// SPDX-License-Identifier: MIT
// kestrim-set: sets a PortBank output or a gyroscope's change trigger and
// returns once the board (or, for a remote board, its server) has taken it.
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/board.h"
#include "common/command_line.h"
#include "common/parse_number.h"

namespace {

using namespace kestrim::tooling;
using Clock = std::chrono::steady_clock;

// Sends one value to one board and exits with success only once there is evidence that the board
// has it. The arguments are checked in full before the board is opened, and the index once more
// against the board itself. From there the two kinds part: an output is confirmed by a change
// event, which OutputWatch passes from the handler to the waiting main, while a trigger is read
// back in a loop. Both waits end at one deadline.
const char SYNOPSIS[] =
    "kestrim-set [--broker HOST:PORT] [--timeout SECONDS] CLASS SERIAL WHAT INDEX VALUE";

const char HELP[] =
    "Usage: kestrim-set [--broker HOST:PORT [--username USER] [--password-file FILE]\n"
    "                    [--cafile FILE | --capath DIR] [--cert FILE --key FILE]]\n"
    "                   [--timeout SECONDS] [--board-dir DIR]\n"
    "                   CLASS SERIAL WHAT INDEX VALUE\n"
    "\n"
    "Sets a value of a board: WHAT output (portbank; VALUE 0 or 1) or trigger\n"
    "(gyroscope; the change trigger of axis INDEX, a number 0 or above). Returns\n"
    "once the board has reported the new output, or once the trigger is applied\n"
    "(by the server, for a remote board).\n"
    "\n" KESTRIM_BROKER_HELP KESTRIM_TLS_HELP
    "  --timeout SECONDS     how long the board may take (default 2)\n"
    "  --board-dir DIR       the local boards' directory\n"
    "  --help, --version\n"
    "\n"
    "Exit status: 0, 1 when the board is not there or does not take the value in\n"
    "time, 2 for a mistake in the arguments.\n";

// One command line after checking. value holds either kind: exactly 0 or 1 for an output, a number
// 0 or above for a trigger.
struct Request {
  int deviceClass = 0;
  int serial = 0;
  ValueKind kind = ValueKind::Output;
  int index = 0;
  double value = 0;
};

// Returns 0 when the request is complete, otherwise the exit status to leave with.
// readBoardRequest comes first, as the class it fills in decides which WHAT and which values are
// accepted.
int parseRequest(const CommandLine &line, Request *request) {
  const std::vector<std::string> &args = line.positional();
  if (const int status = readBoardRequest(line, 5, 5, "CLASS, SERIAL, WHAT, INDEX and VALUE",
                                          &request->deviceClass, &request->serial))
    return status;
  const bool portBank = request->deviceClass == PORTBANK_DEVICE_CLASS;
  const std::string settable = portBank ? "output" : "trigger";
  if (args[2] != settable)
    return line.usageError("a " + args[0] + " sets only its " + settable + ", not '" + args[2] +
                           "'");
  request->kind = portBank ? ValueKind::Output : ValueKind::Trigger;
  // Only a coarse bound, since the board is not open yet; checkIndex in main tests the index
  // against the board.
  if (!parseInt(args[3].c_str(), 0, 65535, &request->index))
    return line.usageError("invalid index '" + args[3] + "'");
  if (portBank) {
    // Compared as text, so "01" and "1.0" are refused.
    if (args[4] != "0" && args[4] != "1")
      return line.usageError("an output is set to 0 or 1, not '" + args[4] + "'");
    request->value = args[4] == "1" ? 1 : 0;
  } else if (!parseDouble(args[4].c_str(), &request->value) || request->value < 0) {
    return line.usageError("a trigger is a number 0 or above, not '" + args[4] + "'");
  }
  return 0;
}

// Waits for the output-change event that reports the commanded state.
struct OutputWatch {
  // The index and state to wait for; the handler only compares against them. done is what changes
  // while waiting, under mutex, and it is never reset.
  int index = 0;
  int state = 0;
  std::mutex mutex;
  std::condition_variable reported;
  bool done = false;

  // Events for other outputs, or for this one in the other state, are passed over: when waiting
  // for output 3 to become 1, (3, 0) and (2, 1) change nothing.
  static int onChange(CKestrimPortBankHandle, void *context, int index, int value) {
    auto *watch = static_cast<OutputWatch *>(context);
    std::lock_guard<std::mutex> lock(watch->mutex);
    if (index == watch->index && value == watch->state) {
      watch->done = true;
      watch->reported.notify_all();
    }
    return 0;
  }
};

// The server stores a trigger as text with six decimals.
bool sameTrigger(double a, double b) {
  // Rounding to six decimals moves a value by at most 5e-7, which the fixed part covers: 0.1234567
  // comes back as 0.123457, about 3e-7 away. The relative part matters for large values, where a
  // double is coarser: at 1e9 it allows another 1e-3.
  return std::fabs(a - b) <= 1e-6 + 1e-12 * std::fabs(b);
}

}  // namespace

int main(int argc, char **argv) {
  CommandLine line("kestrim-set", SYNOPSIS, HELP, boardToolOptions({}));
  if (const auto status = line.parse(argc, argv)) return *status;
  Request request;
  if (const int status = parseRequest(line, &request)) return status;
  BoardToolOptions where;
  if (const int status = readBoardOptions(line, &where)) return status;

  // Declared first, so that it outlives the handle whose handler uses it.
  OutputWatch watch;
  watch.index = request.index;
  watch.state = static_cast<int>(request.value);
  // Handed to Board::attached instead of being called here, since there is no board yet. A trigger
  // needs no handler, as it is confirmed by reading.
  const auto watchOutput = [&](Board &board) {
    if (request.kind == ValueKind::Output)
      CKestrimPortBank_set_OnOutputChange_Handler(board.portBank(), OutputWatch::onChange, &watch);
  };
  // Taken before the board is opened, so attaching uses up the same time: with 2 seconds allowed
  // and 0.5 spent attaching, 1.5 remain for the confirmation.
  const auto deadline = Clock::now() + std::chrono::milliseconds(where.timeoutMs);
  int status = 0;
  const std::unique_ptr<Board> board =
      Board::attached(line, request.deviceClass, request.serial, where, watchOutput, &status);
  if (board == nullptr) return status;
  std::string why;
  const std::string name = board->name(request.serial);
  const char *what = valueKindName(request.kind);
  if (board->checkIndex(request.kind, request.index, request.serial, &why) != RESULT_OK)
    return line.failure(why);

  const std::string target = std::string(what) + " " + std::to_string(request.index);
  if (request.kind == ValueKind::Output) {
    // Read before the command goes out. Read afterwards, it could already show the new state, and
    // the wait for the event would be skipped.
    double before = 0;
    board->read(ValueKind::Output, request.index, &before);
    const int rc = CKestrimPortBank_setOutputState(board->portBank(), request.index, watch.state);
    if (rc != RESULT_OK)
      return line.failure("cannot set " + target + " of " + name + ": " +
                          CKestrim_getErrorText(rc));
    // An output in that state already raises no change: the command is sent
    // and the board keeps the state asked for.
    if (static_cast<int>(before) == watch.state) return 0;
    std::unique_lock<std::mutex> lock(watch.mutex);
    // The event may arrive before this wait begins. wait_until tests done first, under the lock,
    // so such an early event still counts and a spurious wakeup does not.
    if (watch.reported.wait_until(lock, deadline, [&] { return watch.done; })) return 0;
  } else {
    const int rc = CKestrimGyroscope_setAngularRateChangeTrigger(board->gyroscope(), request.index,
                                                                 request.value);
    if (rc != RESULT_OK)
      return line.failure("cannot set " + target + " of " + name + ": " +
                          CKestrim_getErrorText(rc));
    // A remote board's trigger follows once its server has applied it.
    for (;;) {
      double now = 0;
      board->read(ValueKind::Trigger, request.index, &now);
      if (sameTrigger(now, request.value)) return 0;
      // Tested after the read, so the trigger is read at least once even if attaching used up all
      // the time.
      if (Clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // Reached only when the deadline passed in one of the two waits; the calls that set the value
  // have succeeded by then. The board's last error, if it has one, is added because it may explain
  // the silence.
  std::string message = name + " did not report " + target + " as " +
                        formatValue(request.kind, request.value) + " within " +
                        std::to_string(where.timeoutMs) + " ms";
  const std::string error = board->lastError();
  if (!error.empty()) message += ": " + error;
  return line.failure(message);
}
