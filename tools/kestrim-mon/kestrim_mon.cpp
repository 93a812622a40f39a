// SPDX-License-Identifier: MIT
// kestrim-mon: prints the events of boards as they come, until SIGINT,
// SIGTERM or --count events. With no board named it follows every board of
// every class it can take, as boards come and go: one spare handle per class
// waits for any free board, and once it attaches another one waits.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/board.h"
#include "common/command_line.h"
#include "common/parse_number.h"
#include "event_printer.h"
#include "kestrim21.hpp"

namespace {

using namespace kestrim::tooling;

const char SYNOPSIS[] =
    "kestrim-mon [--broker HOST:PORT] [--json] [--format FMT] [--count N] [CLASS SERIAL ...]";

const char HELP[] =
    "Usage: kestrim-mon [--broker HOST:PORT [--username USER] [--password-file FILE]\n"
    "                    [--cafile FILE | --capath DIR] [--cert FILE --key FILE]]\n"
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
    "A gap in a board's packet numbers prints an error line: N packets lost.\n"
    "\n" KESTRIM_BROKER_HELP KESTRIM_TLS_HELP
    "  --json                one JSON object a line: time (ns), type, serial,\n"
    "                        event, index, value, sequence, and error and code\n"
    "                        (and lost, the count, for lost packets)\n"
    "  --format FMT          each line as FMT: %t time (s), %n time (ns), %T type,\n"
    "                        %s serial, %c class, %e event, %i index, %v value,\n"
    "                        %q sequence, %E error text, %C error code, %% a %\n"
    "  --count N             stop after N events\n"
    "  --board-dir DIR       the local boards' directory\n"
    "  --help, --version\n";

class Monitor;

// One board handle and what its handlers need: the board's identity is kept
// from its attach, since a detached handle no longer tells it.
struct Watched {
  Monitor *monitor = nullptr;
  int deviceClass = 0;
  std::mutex mutex;
  std::string type;
  int serial = 0;
  // The number of the last packet an event came from; 0 since the attach.
  unsigned long long lastSequence = 0;
  // The value last shown for each (event, index) since the attach: a board
  // that attaches holding values that differ from the handle's raises their
  // change events after the attach, which show nothing new.
  std::map<std::pair<std::string, int>, std::string> shown;
  // The C handle, for the handlers: the C++ object clears its own copy as
  // it goes, while a last handler may still run.
  CKestrimHandle handle = nullptr;
  // Declared last, so that they go first: deleting the handle waits for
  // its handlers, which use the fields above. One of the two is set.
  std::unique_ptr<kestrim::PortBank> bank;
  std::unique_ptr<kestrim::Gyroscope> gyro;
  kestrim::Device &device() {
    return bank != nullptr ? static_cast<kestrim::Device &>(*bank) : *gyro;
  }
};

class Monitor {
 public:
  explicit Monitor(EventPrinter *printer, BrokerOptions broker)
      : printer_(printer), broker_(std::move(broker)) {}

  // Opens a handle for the board (serial -1: any free board of the class).
  int watch(int deviceClass, int serial, std::string *why);
  // Opens a new spare handle for each class whose spare has attached; *opened
  // says whether it did.
  int keepSpares(std::string *why, bool *opened);

 private:
  void attached(Watched &watched, const kestrim::Event &event);
  // Prints one event, after a line for the packets lost before it.
  void emit(Watched &watched, const kestrim::Event &stamp, const char *event, int index,
            const std::string &value, const std::string &error = "", int code = 0);

  // Whether an error of a handle that has no board yet was shown already by
  // another such handle: the spare handles of both classes see the same
  // broker keys and board sockets, so each would report the same fault.
  bool shownByAnother(const Watched &watched, const std::string &error);

  EventPrinter *printer_;
  const BrokerOptions broker_;
  std::mutex errorsMutex_;
  // The text of each such error shown, and the handle that showed it.
  std::map<std::string, const Watched *> unboundErrors_;
  // Declared last, so that the handles go first: their handlers use the
  // fields above until each handle is deleted.
  std::vector<std::unique_ptr<Watched>> watched_;
};

int Monitor::watch(int deviceClass, int serial, std::string *why) {
  auto watched = std::make_unique<Watched>();
  Watched *w = watched.get();
  w->monitor = this;
  w->deviceClass = deviceClass;
  try {
    if (deviceClass == PORTBANK_DEVICE_CLASS) {
      auto bank = std::make_unique<kestrim::PortBank>();
      bank->onInputChange([w](int index, int value, const kestrim::Event &event) {
        w->monitor->emit(*w, event, "input", index, std::to_string(value));
      });
      bank->onOutputChange([w](int index, int value, const kestrim::Event &event) {
        w->monitor->emit(*w, event, "output", index, std::to_string(value));
      });
      bank->onSensorChange([w](int index, int value, const kestrim::Event &event) {
        w->monitor->emit(*w, event, "sensor", index, std::to_string(value));
      });
      w->bank = std::move(bank);
    } else {
      auto gyro = std::make_unique<kestrim::Gyroscope>();
      gyro->onAngularRateChange([w](int axis, double rate, const kestrim::Event &event) {
        w->monitor->emit(*w, event, "rate", axis, formatValue(ValueKind::Rate, rate));
      });
      w->gyro = std::move(gyro);
    }
    w->device().onAttach([w](const kestrim::Event &event) { w->monitor->attached(*w, event); });
    w->device().onDetach(
        [w](const kestrim::Event &event) { w->monitor->emit(*w, event, "detach", -1, ""); });
    w->device().onError([w](int code, const char *text, const kestrim::Event &event) {
      w->monitor->emit(*w, event, "error", -1, "",
                       text != nullptr && *text != '\0' ? text : "error", code);
    });
  } catch (const kestrim::Error &error) {
    *why = error.what();
    return error.code().value();
  }
  // The broker's options, TLS among them, are set on the C handle.
  w->handle = w->device().handle();
  const int rc = openBoard(w->handle, serial, broker_);
  if (rc != RESULT_OK) {
    *why = std::string("cannot open a ") + boardClassName(deviceClass) + ": " +
           CKestrim_getErrorText(rc);
    return rc;
  }
  watched_.push_back(std::move(watched));
  return RESULT_OK;
}

int Monitor::keepSpares(std::string *why, bool *opened) {
  *opened = false;
  for (const int deviceClass : {PORTBANK_DEVICE_CLASS, GYROSCOPE_DEVICE_CLASS}) {
    bool spare = false;
    for (const auto &watched : watched_)
      spare = spare || (watched->deviceClass == deviceClass && !watched->device().attached());
    if (!spare) {
      const int rc = watch(deviceClass, -1, why);
      if (rc != RESULT_OK) return rc;
      *opened = true;
    }
  }
  return RESULT_OK;
}

bool Monitor::shownByAnother(const Watched &watched, const std::string &error) {
  // A hostile broker may publish any number of distinct faults: the memory
  // of them is bounded, at the cost of a repeated line now and then.
  constexpr size_t REMEMBERED = 1024;
  std::lock_guard<std::mutex> lock(errorsMutex_);
  if (unboundErrors_.size() >= REMEMBERED) unboundErrors_.clear();
  const auto [it, added] = unboundErrors_.emplace(error, &watched);
  return !added && it->second != &watched;
}

void Monitor::emit(Watched &watched, const kestrim::Event &stamp, const char *event, int index,
                   const std::string &value, const std::string &error, int code) {
  MonEvent line;
  line.time = stamp.nanoseconds();
  line.hasSequence = true;
  line.sequence = stamp.sequence;
  line.deviceClass = watched.deviceClass;
  unsigned long long lost = 0;
  bool repeated = false;
  bool unbound = false;
  {
    std::lock_guard<std::mutex> lock(watched.mutex);
    unbound = watched.type.empty();
    line.type = watched.type;
    line.serial = watched.serial;
    const bool attach = stamp.kind == kestrim::Event::Kind::Attach;
    // A packet's events share its number, and the first number a remote
    // handle sees may be past 1: only a gap after a seen packet is a loss.
    // (Compared as a difference, so that a last number at the top of the
    // range does not wrap round.)
    if (!attach && watched.lastSequence != 0 && line.sequence > watched.lastSequence &&
        line.sequence - watched.lastSequence > 1)
      lost = line.sequence - watched.lastSequence - 1;
    if (attach || line.sequence > watched.lastSequence) watched.lastSequence = line.sequence;
    if (attach && index < 0) watched.shown.clear();
    if (!value.empty()) {
      std::string &last = watched.shown[{event, index}];
      repeated = !attach && last == value;
      last = value;
    }
  }
  if (lost != 0) {
    MonEvent gap = line;
    gap.event = "error";
    gap.error = std::to_string(lost) + (lost == 1 ? " packet" : " packets") + " lost";
    gap.code = RESULT_OVERFLOW;
    gap.lost = lost;
    printer_->print(gap);
  }
  if (repeated) return;
  if (unbound && !error.empty() && shownByAnother(watched, error)) return;
  line.event = event;
  line.index = index;
  line.value = value;
  line.error = error;
  line.code = code;
  printer_->print(line);
}

// The attach, then the board's state as it attached: one event a value,
// all with the attach's stamp.
void Monitor::attached(Watched &watched, const kestrim::Event &event) {
  const CKestrimHandle handle = watched.handle;
  const char *type = "";
  int serial = 0;
  CKestrim_getDeviceType(handle, &type);
  CKestrim_getSerialNumber(handle, &serial);
  {
    std::lock_guard<std::mutex> lock(watched.mutex);
    watched.type = type != nullptr ? type : "";
    watched.serial = serial;
  }
  emit(watched, event, "attach", -1, "");
  for (const ValueKind kind : valueKinds(watched.deviceClass)) {
    if (kind == ValueKind::Trigger) continue;  // a setting, not an event
    for (int index = 0; index < valueCount(handle, kind); ++index) {
      double value = 0;
      if (readValue(handle, kind, index, &value) == RESULT_OK)
        emit(watched, event, valueKindName(kind), index, formatValue(kind, value));
    }
  }
}

}  // namespace

int main(int argc, char **argv) {
  std::vector<OptionDefinition> options = brokerOptionDefinitions();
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

  // Checked before any descriptor is made, which would take its number.
  if (::fcntl(STDOUT_FILENO, F_GETFD) < 0)
    return line.failure("cannot write the events: standard output is closed");
  // Blocked before the library starts a thread, so that only the loop
  // below takes them, through a descriptor it polls beside the output.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  const int signalFd = ::signalfd(-1, &signals, SFD_CLOEXEC);
  if (signalFd < 0) return line.failure(std::string("cannot take signals: ") + strerror(errno));

  EventPrinter printer(line.has("json"), format, static_cast<uint64_t>(count));
  int status = 0;
  {
    Monitor monitor(&printer, broker);
    // Before the handles go, whose handlers may wait for room in the
    // printer: they are let go.
    const struct StopPrinter {
      EventPrinter &printer;
      ~StopPrinter() { printer.stop(); }
    } stopPrinter{printer};
    for (const auto &[deviceClass, serial] : named)
      if (monitor.watch(deviceClass, serial, &why) != RESULT_OK) return line.failure(why);
    // Until --count events are out, a signal, or a reader that went away,
    // which shows here and not only at the next write, which a quiet board
    // may never bring.
    while (!printer.done() || printer.pending()) {
      bool opened = false;
      if (named.empty() && !printer.done() && monitor.keepSpares(&why, &opened) != RESULT_OK) {
        status = line.failure(why);
        break;
      }
      const bool pending = printer.pending();
      pollfd fds[3] = {{signalFd, POLLIN, 0},
                       {STDOUT_FILENO, static_cast<short>(pending ? POLLOUT : 0), 0},
                       {printer.readyFd(), static_cast<short>(pending ? 0 : POLLIN), 0}};
      // While boards are being taken, one after another, a new spare is
      // looked at soon: many boards that are there at the start all show
      // within moments, not one a tick.
      if (::poll(fds, 3, opened ? 2 : 50) < 0 && errno != EINTR) break;
      if (fds[0].revents != 0) break;
      if ((fds[1].revents & (POLLERR | POLLHUP)) != 0) break;
      if ((fds[2].revents & POLLIN) != 0) printer.takeReady();
      if ((fds[1].revents & (POLLOUT | POLLNVAL)) != 0) printer.write();
    }
  }
  ::close(signalFd);
  if (printer.failed()) return line.failure("cannot write the events");
  return status;
}
