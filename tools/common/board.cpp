// SPDX-License-Identifier: MIT
#include "board.h"

#include <climits>
#include <cmath>
#include <cstdlib>

#include "json_writer.h"
#include "parse_number.h"

namespace kestrim::tooling {

namespace {

// One row ties a value kind to the name the tools use for it and to the device class whose boards
// have it. valueKindName hands out the name pointer itself, so a name must be a string literal or
// live as long.
struct KindName {
  ValueKind kind;
  const char *name;
  int deviceClass;
};

// valueKindName, parseValueKind and valueKinds all scan this table from the top, and valueKinds
// keeps the row order, so moving a row changes the order in which the tools show values. A new
// kind needs a row here and a case in both valueCount and readValue.
constexpr KindName KINDS[] = {
    {ValueKind::Input, "input", PORTBANK_DEVICE_CLASS},
    {ValueKind::Output, "output", PORTBANK_DEVICE_CLASS},
    {ValueKind::Sensor, "sensor", PORTBANK_DEVICE_CLASS},
    {ValueKind::Rate, "rate", GYROSCOPE_DEVICE_CLASS},
    {ValueKind::Trigger, "trigger", GYROSCOPE_DEVICE_CLASS},
};

}  // namespace

// The match is exact, so "Portbank" is refused. *deviceClass is written only on a match.
bool parseBoardClass(std::string_view name, int *deviceClass) {
  if (name == "portbank") {
    *deviceClass = PORTBANK_DEVICE_CLASS;
    return true;
  }
  if (name == "gyroscope") {
    *deviceClass = GYROSCOPE_DEVICE_CLASS;
    return true;
  }
  return false;
}

const char *boardClassName(int deviceClass) {
  switch (deviceClass) {
    case PORTBANK_DEVICE_CLASS:
      return "portbank";
    case GYROSCOPE_DEVICE_CLASS:
      return "gyroscope";
    default:
      return "unknown";
  }
}

// The lower bound of 0 keeps out -1, which the open functions take to mean any board.
bool parseSerial(const std::string &text, int *serial) {
  return parseInt(text.c_str(), 0, INT_MAX, serial);
}

const char *valueKindName(ValueKind kind) {
  for (const KindName &k : KINDS)
    if (k.kind == kind) return k.name;
  return "unknown";
}

bool parseValueKind(std::string_view name, ValueKind *kind) {
  for (const KindName &k : KINDS)
    if (name == k.name) {
      *kind = k.kind;
      return true;
    }
  return false;
}

// A class number that no row carries gives an empty list, not an error.
std::vector<ValueKind> valueKinds(int deviceClass) {
  std::vector<ValueKind> kinds;
  for (const KindName &k : KINDS)
    if (k.deviceClass == deviceClass) kinds.push_back(k.kind);
  return kinds;
}

std::string formatValue(ValueKind kind, double value) {
  if (kind == ValueKind::Rate || kind == ValueKind::Trigger) return jsonNumber(value);
  // readValue fills these values from an int, so rounding only drops the decimals that a double
  // would print: 3.0 gives "3", not "3.000000".
  return std::to_string(std::llround(value));
}

int useBoardDirectory(const CommandLine &line) {
  // Without the option the environment is left alone, so a directory already set there still
  // counts; with it, the earlier setting is overwritten.
  if (!line.has("board-dir")) return 0;
  const std::string directory = line.value("board-dir");
  if (directory.empty()) return line.usageError("--board-dir needs a directory");
  ::setenv(KESTRIM_BOARD_DIR_VARIABLE, directory.c_str(), 1);
  return 0;
}

// The arguments are indexed without a look at their number, so the caller must make sure that
// first + 1 exists. The class is read before the serial number, so when both are wrong only the
// class is reported.
int readBoardArguments(const CommandLine &line, size_t first, int *deviceClass, int *serial) {
  const std::vector<std::string> &args = line.positional();
  if (!parseBoardClass(args[first], deviceClass))
    return line.usageError("unknown class '" + args[first] + "', expected portbank or gyroscope");
  if (!parseSerial(args[first + 1], serial))
    return line.usageError("invalid serial number '" + args[first + 1] + "'");
  return 0;
}

// least must be 2 or more, since that check is what lets readBoardArguments index the first two
// arguments.
int readBoardRequest(const CommandLine &line, size_t least, size_t most, const char *needed,
                     int *deviceClass, int *serial) {
  const std::vector<std::string> &args = line.positional();
  if (args.size() < least) return line.usageError(std::string(needed) + " are needed");
  // args[most] is the first argument too many: with most 3 and four arguments given, it names
  // args[3], the fourth.
  if (args.size() > most) return line.usageError("unexpected argument '" + args[most] + "'");
  return readBoardArguments(line, 0, deviceClass, serial);
}

std::vector<OptionDefinition> boardToolOptions(const std::vector<OptionDefinition> &own) {
  std::vector<OptionDefinition> options = brokerOptionDefinitions();
  options.insert(options.end(), {{"timeout", true}, {"board-dir", true}});
  options.insert(options.end(), own.begin(), own.end());
  return options;
}

// Stops at the first mistake, so that one message is reported. Without --timeout, timeoutMs keeps
// the value the caller's struct came with.
int readBoardOptions(const CommandLine &line, BoardToolOptions *options) {
  if (line.has("timeout") &&
      !parseSeconds(line.value("timeout").c_str(), 3600, &options->timeoutMs))
    return line.usageError("invalid --timeout '" + line.value("timeout") + "', expected seconds");
  if (const int status = readBrokerOptions(line, &options->broker)) return status;
  return useBoardDirectory(line);
}

std::unique_ptr<Board> Board::create(int deviceClass, int *rc) {
  // The constructor is private, which make_unique could not call. The object owns its handle from
  // here on, so the early return below cleans up through the destructor.
  std::unique_ptr<Board> board(new Board());
  board->deviceClass_ = deviceClass;
  if (deviceClass == PORTBANK_DEVICE_CLASS) {
    CKestrimPortBankHandle bank = nullptr;
    *rc = CKestrimPortBank_create(&bank);
    board->handle_ = reinterpret_cast<CKestrimHandle>(bank);
  } else if (deviceClass == GYROSCOPE_DEVICE_CLASS) {
    CKestrimGyroscopeHandle gyro = nullptr;
    *rc = CKestrimGyroscope_create(&gyro);
    board->handle_ = reinterpret_cast<CKestrimHandle>(gyro);
  } else {
    *rc = RESULT_UNSUPPORTED;
  }
  if (*rc != RESULT_OK) return nullptr;
  // The library keeps this raw pointer as the handler's context. It stays valid while the
  // unique_ptr is moved about, because the Board itself never moves, and the destructor deletes
  // the handle before the members go.
  CKestrim_set_OnError_Handler(board->handle_, recordError, board.get());
  return board;
}

// The text is copied under the mutex, since lastError() may be reading on another thread. A null
// text is stored as empty, which openAndWait takes as no error to tell of.
int Board::recordError(CKestrimHandle, void *context, int, const char *text) {
  auto *board = static_cast<Board *>(context);
  std::lock_guard<std::mutex> lock(board->mutex_);
  board->lastError_ = text != nullptr ? text : "";
  return 0;
}

std::string Board::lastError() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lastError_;
}

std::string Board::name(int serial) const {
  return std::string(boardClassName(deviceClass_)) + " " + std::to_string(serial);
}

// With 8 inputs, index 8 gives "portbank 1000 has 8 inputs, none numbered 8". A kind of another
// class counts 0 values, so index 0 is refused as well.
int Board::checkIndex(ValueKind kind, int index, int serial, std::string *why) const {
  const int values = count(kind);
  if (index < values) return RESULT_OK;
  *why = name(serial) + " has " + std::to_string(values) + " " + valueKindName(kind) +
         (values == 1 ? "" : "s") + ", none numbered " + std::to_string(index);
  return RESULT_INVALID_ARGUMENT;
}

// A failed wait does not close the handle: it stays open until the Board is destroyed or the
// caller acts on it.
int Board::openAndWait(int serial, const BrokerOptions &broker, int timeoutMs, std::string *why) {
  const std::string name = this->name(serial);
  int rc = open(serial, broker);
  if (rc != RESULT_OK) {
    *why = "cannot open " + name + ": " + CKestrim_getErrorText(rc);
    return rc;
  }
  // 0 would wait for ever.
  rc = CKestrim_waitForAttachment(handle_, timeoutMs > 0 ? timeoutMs : 1);
  if (rc == RESULT_OK) return rc;
  const std::string where = broker.remote() ? " at " + broker.address() : "";
  *why = name + " is not there" + where;
  // Only a timeout tells how long it waited; another failure may have come back sooner.
  if (rc == RESULT_TIMEOUT) *why += " (waited " + std::to_string(timeoutMs) + " ms)";
  // The wait's result code says little of the cause, so the text that recordError kept, if any,
  // ends the sentence.
  const std::string error = lastError();
  if (!error.empty()) *why += ": " + error;
  return rc;
}

std::unique_ptr<Board> Board::attached(const CommandLine &line, int deviceClass, int serial,
                                       const BoardToolOptions &options,
                                       const std::function<void(Board &)> &prepare, int *status) {
  int rc = RESULT_OK;
  std::unique_ptr<Board> board = create(deviceClass, &rc);
  if (board == nullptr) {
    *status = line.failure(CKestrim_getErrorText(rc));
    return nullptr;
  }
  // Handlers must be set between create and open, or they could miss the first events. If prepare
  // sets its own error handler, it replaces recordError and the message below loses its cause.
  if (prepare) prepare(*board);
  std::string why;
  // On failure the return drops board, which deletes the handle. *status is written only when null
  // is returned, so callers should read it only then.
  if (board->openAndWait(serial, options.broker, options.timeoutMs, &why) != RESULT_OK) {
    *status = line.failure(why);
    return nullptr;
  }
  return board;
}

// The handle is still null when create() failed before making one.
Board::~Board() {
  if (handle_ != nullptr) CKestrim_delete(handle_);
}

CKestrimRemoteOptions remoteOptionsOf(const BrokerOptions &broker) {
  // The text is taken by reference so that the pointer leads into broker's own string; a copy
  // would be gone when the lambda returns. Do not pass it a temporary.
  const auto orNull = [](const std::string &text) { return text.empty() ? nullptr : text.c_str(); };
  // The braces zero each field that is not set below.
  CKestrimRemoteOptions options{};
  options.size = sizeof options;
  options.caFile = orNull(broker.caFile);
  options.caPath = orNull(broker.caPath);
  options.certFile = orNull(broker.certFile);
  options.keyFile = orNull(broker.keyFile);
  options.keepAliveSeconds = broker.keepAliveSeconds;
  return options;
}

int openBoard(CKestrimHandle handle, int serial, const BrokerOptions &broker) {
  if (!broker.remote()) return CKestrim_open(handle, serial);
  const CKestrimRemoteOptions options = remoteOptionsOf(broker);
  // The options go in before the open that connects with them; if they are refused, nothing is
  // opened.
  if (const int rc = CKestrim_setRemoteOptions(handle, &options); rc != RESULT_OK) return rc;
  const char *username = broker.username.empty() ? nullptr : broker.username.c_str();
  const char *password = broker.password.empty() ? nullptr : broker.password.c_str();
  return CKestrim_openRemote(handle, serial, broker.host.c_str(), broker.port, username, password);
}

int Board::open(int serial, const BrokerOptions &broker) {
  return openBoard(handle_, serial, broker);
}

// Both casts only change the pointer's type. The kind decides which one is used, so it has to suit
// the handle's real class.
int valueCount(CKestrimHandle handle, ValueKind kind) {
  auto *bank = reinterpret_cast<CKestrimPortBankHandle>(handle);
  auto *gyro = reinterpret_cast<CKestrimGyroscopeHandle>(handle);
  // The result codes below are not looked at, so a call that leaves count alone yields 0.
  int count = 0;
  switch (kind) {
    case ValueKind::Input:
      CKestrimPortBank_getNumInputs(bank, &count);
      break;
    case ValueKind::Output:
      CKestrimPortBank_getNumOutputs(bank, &count);
      break;
    case ValueKind::Sensor:
      CKestrimPortBank_getNumSensors(bank, &count);
      break;
    // A gyroscope has one rate and one trigger for each axis, so both kinds share the axis count.
    case ValueKind::Rate:
    case ValueKind::Trigger:
      CKestrimGyroscope_getNumAxis(gyro, &count);
      break;
  }
  return count;
}

int readValue(CKestrimHandle handle, ValueKind kind, int index, double *value) {
  auto *bank = reinterpret_cast<CKestrimPortBankHandle>(handle);
  auto *gyro = reinterpret_cast<CKestrimGyroscopeHandle>(handle);
  int state = 0;
  int rc = RESULT_OK;
  switch (kind) {
    case ValueKind::Input:
      rc = CKestrimPortBank_getInputState(bank, index, &state);
      break;
    case ValueKind::Output:
      rc = CKestrimPortBank_getOutputState(bank, index, &state);
      break;
    case ValueKind::Sensor:
      rc = CKestrimPortBank_getSensorValue(bank, index, &state);
      break;
    // The gyroscope calls write a double straight into *value; the PortBank calls above need an
    // int, which is copied at the end.
    case ValueKind::Rate:
      return CKestrimGyroscope_getAngularRate(gyro, index, value);
    case ValueKind::Trigger:
      return CKestrimGyroscope_getAngularRateChangeTrigger(gyro, index, value);
  }
  // After a failed PortBank call *value keeps what it held, so check the result code before using
  // it.
  if (rc == RESULT_OK) *value = state;
  return rc;
}

}  // namespace kestrim::tooling
