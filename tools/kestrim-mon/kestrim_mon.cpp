// SPDX-License-Identifier: MIT
// kestrim-mon: prints the events of boards as they come, until SIGINT,
// SIGTERM or --count events. With no board named it follows every board of
// every class it can take, as boards come and go: one spare handle per class
// waits for any free board, and once it attaches another one waits.
#include <signal.h>
#include <time.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/board.h"
#include "common/command_line.h"
#include "common/parse_number.h"
#include "event_printer.h"

namespace {

using namespace kestrim::tooling;

const char SYNOPSIS[] =
    "kestrim-mon [--broker HOST:PORT] [--json] [--format FMT] [--count N] [CLASS SERIAL ...]";

const char HELP[] =
    "Usage: kestrim-mon [--broker HOST:PORT [--username USER] [--password-file FILE]]\n"
    "                   [--json] [--format FMT] [--count N] [--board-dir DIR]\n"
    "                   [CLASS SERIAL ...]\n"
    "\n"
    "Prints the events of the boards named (CLASS is portbank or gyroscope), or of\n"
    "every board it can take, until interrupted or N events: one line an event,\n"
    "\n"
    "  TIME TYPE SERIAL EVENT [INDEX VALUE]\n"
    "\n"
    "TIME in seconds of CLOCK_MONOTONIC, EVENT one of attach, detach, error, input,\n"
    "output, sensor, rate. At attach the board's values follow as one event each.\n"
    "\n" KESTRIM_BROKER_HELP
    "  --json                one JSON object a line: time (ns), type, serial,\n"
    "                        event, index, value, sequence, and error and code\n"
    "  --format FMT          each line as FMT: %t time (s), %n time (ns), %T type,\n"
    "                        %s serial, %c class, %e event, %i index, %v value,\n"
    "                        %q sequence, %E error text, %C error code, %% a %\n"
    "  --count N             stop after N events\n"
    "  --board-dir DIR       the local boards' directory\n"
    "  --help, --version\n";

long long monotonicNow() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

class Monitor;

// One handle and what its handlers need: the board's identity is kept from
// its attach, since a detached handle no longer tells it.
struct Watched {
  Monitor *monitor = nullptr;
  int deviceClass = 0;
  std::mutex mutex;
  std::string type;
  int serial = 0;
  // Declared last, so that it goes first: deleting the handle waits for
  // its handlers, which use the fields above.
  std::unique_ptr<Board> board;
};

class Monitor {
 public:
  explicit Monitor(EventPrinter *printer, BrokerOptions broker)
      : printer_(printer), broker_(std::move(broker)) {}

  // Opens a handle for the board (serial -1: any free board of the class).
  int watch(int deviceClass, int serial, std::string *why);
  // Opens a new spare handle for each class whose spare has attached.
  int keepSpares(std::string *why);

 private:
  static int onAttach(CKestrimHandle device, void *context);
  static int onDetach(CKestrimHandle device, void *context);
  static int onError(CKestrimHandle device, void *context, int code, const char *text);
  static int onInput(CKestrimPortBankHandle device, void *context, int index, int value);
  static int onOutput(CKestrimPortBankHandle device, void *context, int index, int value);
  static int onSensor(CKestrimPortBankHandle device, void *context, int index, int value);
  static int onRate(CKestrimGyroscopeHandle device, void *context, int axis, double rate);

  void emit(Watched &watched, const char *event, int index, const std::string &value,
            const std::string &error = "", int code = 0);
  void change(void *context, const char *event, ValueKind kind, int index, double value);

  EventPrinter *printer_;
  const BrokerOptions broker_;
  std::vector<std::unique_ptr<Watched>> watched_;
};

int Monitor::watch(int deviceClass, int serial, std::string *why) {
  auto watched = std::make_unique<Watched>();
  watched->monitor = this;
  watched->deviceClass = deviceClass;
  int rc = RESULT_OK;
  watched->board = Board::create(deviceClass, &rc);
  if (watched->board == nullptr) {
    *why = CKestrim_getErrorText(rc);
    return rc;
  }
  CKestrimHandle handle = watched->board->handle();
  void *context = watched.get();
  CKestrim_set_OnAttach_Handler(handle, onAttach, context);
  CKestrim_set_OnDetach_Handler(handle, onDetach, context);
  CKestrim_set_OnError_Handler(handle, onError, context);
  if (deviceClass == PORTBANK_DEVICE_CLASS) {
    CKestrimPortBankHandle bank = watched->board->portBank();
    CKestrimPortBank_set_OnInputChange_Handler(bank, onInput, context);
    CKestrimPortBank_set_OnOutputChange_Handler(bank, onOutput, context);
    CKestrimPortBank_set_OnSensorChange_Handler(bank, onSensor, context);
  } else {
    CKestrimGyroscope_set_OnAngularRateChange_Handler(watched->board->gyroscope(), onRate, context);
  }
  rc = watched->board->open(serial, broker_);
  if (rc != RESULT_OK) {
    *why = std::string("cannot open a ") + boardClassName(deviceClass) + ": " +
           CKestrim_getErrorText(rc);
    return rc;
  }
  watched_.push_back(std::move(watched));
  return RESULT_OK;
}

int Monitor::keepSpares(std::string *why) {
  for (const int deviceClass : {PORTBANK_DEVICE_CLASS, GYROSCOPE_DEVICE_CLASS}) {
    bool spare = false;
    for (const auto &watched : watched_) {
      int status = 0;
      CKestrim_getDeviceStatus(watched->board->handle(), &status);
      spare = spare || (watched->deviceClass == deviceClass && status == 0);
    }
    if (!spare) {
      const int rc = watch(deviceClass, -1, why);
      if (rc != RESULT_OK) return rc;
    }
  }
  return RESULT_OK;
}

void Monitor::emit(Watched &watched, const char *event, int index, const std::string &value,
                   const std::string &error, int code) {
  MonEvent line;
  line.time = monotonicNow();
  line.deviceClass = watched.deviceClass;
  {
    std::lock_guard<std::mutex> lock(watched.mutex);
    line.type = watched.type;
    line.serial = watched.serial;
  }
  line.event = event;
  line.index = index;
  line.value = value;
  line.error = error;
  line.code = code;
  printer_->print(line);
}

int Monitor::onAttach(CKestrimHandle device, void *context) {
  auto &watched = *static_cast<Watched *>(context);
  const char *type = "";
  int serial = 0;
  CKestrim_getDeviceType(device, &type);
  CKestrim_getSerialNumber(device, &serial);
  {
    std::lock_guard<std::mutex> lock(watched.mutex);
    watched.type = type;
    watched.serial = serial;
  }
  Monitor &monitor = *watched.monitor;
  monitor.emit(watched, "attach", -1, "");
  // The board's state as it attached: one event a value.
  const Board &board = *watched.board;
  for (const ValueKind kind : valueKinds(watched.deviceClass)) {
    if (kind == ValueKind::Trigger) continue;  // a setting, not an event
    for (int index = 0; index < board.count(kind); ++index) {
      double value = 0;
      if (board.read(kind, index, &value) == RESULT_OK)
        monitor.emit(watched, valueKindName(kind), index, formatValue(kind, value));
    }
  }
  return 0;
}

int Monitor::onDetach(CKestrimHandle, void *context) {
  auto &watched = *static_cast<Watched *>(context);
  watched.monitor->emit(watched, "detach", -1, "");
  return 0;
}

int Monitor::onError(CKestrimHandle, void *context, int code, const char *text) {
  auto &watched = *static_cast<Watched *>(context);
  watched.monitor->emit(watched, "error", -1, "", text != nullptr && *text != '\0' ? text : "error",
                        code);
  return 0;
}

void Monitor::change(void *context, const char *event, ValueKind kind, int index, double value) {
  auto &watched = *static_cast<Watched *>(context);
  watched.monitor->emit(watched, event, index, formatValue(kind, value));
}

int Monitor::onInput(CKestrimPortBankHandle, void *context, int index, int value) {
  static_cast<Watched *>(context)->monitor->change(context, "input", ValueKind::Input, index,
                                                   value);
  return 0;
}

int Monitor::onOutput(CKestrimPortBankHandle, void *context, int index, int value) {
  static_cast<Watched *>(context)->monitor->change(context, "output", ValueKind::Output, index,
                                                   value);
  return 0;
}

int Monitor::onSensor(CKestrimPortBankHandle, void *context, int index, int value) {
  static_cast<Watched *>(context)->monitor->change(context, "sensor", ValueKind::Sensor, index,
                                                   value);
  return 0;
}

int Monitor::onRate(CKestrimGyroscopeHandle, void *context, int axis, double rate) {
  static_cast<Watched *>(context)->monitor->change(context, "rate", ValueKind::Rate, axis, rate);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  std::vector<OptionSpec> options = brokerOptionSpecs();
  options.insert(options.end(),
                 {{"json", false}, {"format", true}, {"count", true}, {"board-dir", true}});
  CommandLine line("kestrim-mon", SYNOPSIS, HELP, options);
  if (const auto status = line.parse(argc, argv)) return *status;
  const std::vector<std::string> &args = line.positional();
  if (args.size() % 2 != 0)
    return line.usageError("boards are named as CLASS SERIAL, '" + args.back() +
                           "' has no serial number");
  std::vector<std::pair<int, int>> named;
  for (size_t i = 0; i < args.size(); i += 2) {
    int deviceClass = 0, serial = 0;
    if (const int status = readBoardArguments(line, i, &deviceClass, &serial)) return status;
    named.emplace_back(deviceClass, serial);
  }
  int count = 0;
  if (line.has("count") && !parseInt(line.value("count").c_str(), 1, 2147483647, &count))
    return line.usageError("invalid --count '" + line.value("count") + "', expected 1 or more");
  const std::string format = line.value("format");
  std::string why;
  if (line.has("json") && line.has("format"))
    return line.usageError("--json and --format exclude each other");
  if (line.has("format") && (format.empty() || !checkFormat(format, &why)))
    return line.usageError(format.empty() ? "--format needs a text" : why);
  BrokerOptions broker;
  if (const int status = readBrokerOptions(line, &broker)) return status;
  if (const int status = useBoardDirectory(line)) return status;

  // Blocked before the library starts a thread, so that only the loop
  // below takes them. A closed output ends the tool like --count does.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  EventPrinter printer(line.has("json"), format, static_cast<uint64_t>(count));
  int status = 0;
  {
    Monitor monitor(&printer, broker);
    for (const auto &[deviceClass, serial] : named)
      if (monitor.watch(deviceClass, serial, &why) != RESULT_OK) return line.failure(why);
    while (!printer.done()) {
      if (named.empty() && monitor.keepSpares(&why) != RESULT_OK) {
        status = line.failure(why);
        break;
      }
      const timespec tick = {0, 50 * 1000 * 1000};
      if (sigtimedwait(&signals, nullptr, &tick) > 0) break;
    }
  }
  if (printer.failed()) return line.failure("cannot write the events");
  return status;
}
