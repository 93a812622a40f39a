// SPDX-License-Identifier: MIT
// A board as the command-line tools name it, CLASS SERIAL (CLASS is
// portbank or gyroscope, as kestrim-sim calls them), and a handle of the
// public API that opens it locally or through a broker.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "broker_options.h"
#include "kestrim21.h"

namespace kestrim::tooling {

// The class's device class number; false for another name.
bool parseBoardClass(std::string_view name, int *deviceClass);
// "portbank", "gyroscope", or "unknown".
const char *boardClassName(int deviceClass);
// A serial number as the tools take it: 0 to INT_MAX.
bool parseSerial(const std::string &text, int *serial);

// The values a board has, by what the tools call them.
enum class ValueKind { Input, Output, Sensor, Rate, Trigger };
const char *valueKindName(ValueKind kind);  // "input", ..., "trigger"
bool parseValueKind(std::string_view name, ValueKind *kind);
// The kinds a class has, in the order the tools show them.
std::vector<ValueKind> valueKinds(int deviceClass);

// How many values of kind the handle's board has (0 for a kind of another
// class), and one of them as the library holds it.
int valueCount(CKestrimHandle handle, ValueKind kind);
int readValue(CKestrimHandle handle, ValueKind kind, int index, double *value);

// The value as the tools print it: a whole number for a PortBank's, the
// shortest decimal that reads back for a gyroscope's.
std::string formatValue(ValueKind kind, double value);

// --board-dir DIR: the tools hand it to the library as $KESTRIM_BOARD_DIR.
// 0, or 2 after reporting an empty one.
int useBoardDirectory(const CommandLine &line);

// CLASS SERIAL from the positional arguments at first. 0, or 2 after
// reporting the mistake.
int readBoardArguments(const CommandLine &line, size_t first, int *deviceClass, int *serial);

// The arguments of kestrim-get and kestrim-set, CLASS SERIAL and more:
// least to most of them (needed names the least, for the message), the
// first two read into *deviceClass and *serial. 0, or 2 after reporting the
// mistake.
int readBoardRequest(const CommandLine &line, size_t least, size_t most, const char *needed,
                     int *deviceClass, int *serial);

// The options of kestrim-get and kestrim-set: the broker options, --timeout
// and --board-dir, then the tool's own.
std::vector<OptionDefinition> boardToolOptions(const std::vector<OptionDefinition> &own);

// Where kestrim-get and kestrim-set look for their board, and how long.
struct BoardToolOptions {
  BrokerOptions broker;
  int timeoutMs = 2000;
};

// --timeout SECONDS (default 2 s), the broker options and --board-dir. 0, or
// the exit status after the mistake was reported.
int readBoardOptions(const CommandLine &line, BoardToolOptions *options);

// Opens handle's board with serial (-1: any), locally or through the broker.
// The TLS options and keep-alive of *broker as the library takes them; its
// texts point into *broker.
CKestrimRemoteOptions remoteOptionsOf(const BrokerOptions &broker);

int openBoard(CKestrimHandle handle, int serial, const BrokerOptions &broker);

// An owned handle; deleted (and so closed) with the object.
class Board {
 public:
  // A closed handle of deviceClass; null with the result code in *rc.
  static std::unique_ptr<Board> create(int deviceClass, int *rc);
  ~Board();
  Board(const Board &) = delete;
  Board &operator=(const Board &) = delete;

  int deviceClass() const { return deviceClass_; }
  CKestrimHandle handle() const { return handle_; }
  CKestrimPortBankHandle portBank() const {
    return reinterpret_cast<CKestrimPortBankHandle>(handle_);
  }
  CKestrimGyroscopeHandle gyroscope() const {
    return reinterpret_cast<CKestrimGyroscopeHandle>(handle_);
  }

  // Opens the board with serial (-1: any), locally or through the broker.
  int open(int serial, const BrokerOptions &broker);
  // Opens it and waits up to timeoutMs for it to attach. RESULT_OK, or the
  // failure with a sentence for the user in *why.
  int openAndWait(int serial, const BrokerOptions &broker, int timeoutMs, std::string *why);
  // "portbank 1000", as the tools name the board in messages.
  std::string name(int serial) const;
  // Checks that the board has a value of kind at index: RESULT_OK, or
  // RESULT_INVALID_ARGUMENT with a sentence in *why.
  int checkIndex(ValueKind kind, int index, int serial, std::string *why) const;

  // The text of the last error event, while the handle's error handler is
  // the one create() set; empty when none came.
  std::string lastError() const;

  int count(ValueKind kind) const { return valueCount(handle_, kind); }
  int read(ValueKind kind, int index, double *value) const {
    return readValue(handle_, kind, index, value);
  }

  // A handle of deviceClass on the board with serial, where options say,
  // attached within their timeout; prepare, when given, sets its handlers before it opens. Null
  // once the failure is reported through line, with the exit status in
  // *status.
  static std::unique_ptr<Board> attached(const CommandLine &line, int deviceClass, int serial,
                                         const BoardToolOptions &options,
                                         const std::function<void(Board &)> &prepare, int *status);

 private:
  Board() = default;
  static int recordError(CKestrimHandle device, void *context, int code, const char *text);

  int deviceClass_ = 0;
  CKestrimHandle handle_ = nullptr;
  mutable std::mutex mutex_;
  std::string lastError_;
};

}  // namespace kestrim::tooling
