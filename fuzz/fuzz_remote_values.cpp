// SPDX-License-Identifier: MIT
// Feeds what a broker could hand a remote record (a topic and a payload) to
// the parsers of the board topic layout and its values, and checks each
// against a plain model: which topics name a board or a server and what
// their parts are, that every accepted descriptor, attach state and number
// has exactly one spelling (it encodes back to the same text), that values
// parse as strtod parses them, and that an applied key changes a record's
// trigger exactly when it names an axis and carries a number.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "ckestrimgyroscope.h"
#include "classes/portbank.h"
#include "network/board_topics.h"
#include "network/remote_applied.h"

namespace {

namespace topics = kestrim::topics;

#define check(condition) ((condition) ? void() : fail(__LINE__, #condition))

[[noreturn]] void fail(int line, const char *condition) {
  std::fprintf(stderr, "fuzz_remote_values.cpp:%d: invariant broken: %s\n", line, condition);
  std::abort();
}

bool sameDouble(double a, double b) {
  return (std::isnan(a) && std::isnan(b)) || a == b;
}

// A decimal int in range with one spelling: no sign but '-', no leading zero,
// no "-0".
bool modelInt(std::string_view text, long long *out) {
  size_t i = text.substr(0, 1) == "-" ? 1 : 0;
  const std::string_view digits = text.substr(i);
  if (digits.empty() || digits.size() > 10) return false;
  for (char c : digits)
    if (c < '0' || c > '9') return false;
  if (digits[0] == '0' && (digits.size() > 1 || i == 1)) return false;
  const long long value = std::stoll(std::string(text));
  if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max())
    return false;
  *out = value;
  return true;
}

void checkTopic(std::string_view topic) {
  topics::Topic parsed;
  const bool ok = topics::parseTopic(topic, &parsed);

  // The model: "/KCK/<level1>/Online" names a server, "/KCK/<type>/<serial>/<leaf>"
  // a board, where no level is empty and the serial number is a decimal int.
  bool modelOk = false;
  std::string_view rest = topic;
  if (rest.substr(0, 5) == "/KCK/") {
    rest.remove_prefix(5);
    const size_t slash = rest.find('/');
    if (slash != std::string_view::npos && slash > 0) {
      const std::string_view level1 = rest.substr(0, slash);
      const std::string_view after = rest.substr(slash + 1);
      if (after == "Online") {
        modelOk = topics::isValidServerId(level1);
        if (ok) check(parsed.kind == topics::Topic::Server && parsed.serverId == level1);
      } else {
        const size_t next = after.find('/');
        long long serial = 0;
        modelOk = next != std::string_view::npos && next + 1 < after.size() &&
                  modelInt(after.substr(0, next), &serial);
        if (ok && modelOk) {
          check(parsed.kind == topics::Topic::Board);
          check(parsed.type == level1 && parsed.serialNumber == serial);
          check(parsed.leaf == after.substr(next + 1));
          check(parsed.boardPath == topics::boardPath(level1, static_cast<int>(serial)));
        }
      }
    }
  }
  check(ok == modelOk);
  if (ok && parsed.kind == topics::Topic::Server)
    check(topics::serverOnlineTopic(parsed.serverId) == topic);
}

void checkValues(std::string_view text) {
  BoardDescriptor d;
  const char *why = nullptr;
  if (topics::decodeDescriptor(text, &d, &why)) {
    check(topics::encodeDescriptor(d) == text);
  } else {
    check(why != nullptr && why[0] != '\0');
  }

  std::string server = "unchanged";
  if (topics::decodeAttached(text, &server))
    check(text == "0" ? server.empty()
                      : topics::isValidServerId(server) && topics::encodeAttached(server) == text);

  // A number, whole, as strtod reads it.
  double value = 0.0;
  const bool ok = topics::decodeDouble(text, &value);
  const std::string copy(text);
  bool modelOk = !text.empty() && text.size() < 1024 && copy.find('\0') == std::string::npos;
  double expected = 0.0;
  if (modelOk) {
    char *end = nullptr;
    expected = std::strtod(copy.c_str(), &end);
    modelOk = end != copy.c_str() && *end == '\0';
  }
  check(ok == modelOk);
  if (ok) check(sameDouble(value, expected));

  int bit = -1;
  check(topics::decodeBit(text, &bit) == (text == "0" || text == "1"));

  int number = 0;
  long long modelNumber = 0;
  const bool intOk = topics::decodeInt(text, &number);
  check(intOk == modelInt(text, &modelNumber));
  if (intOk) check(number == modelNumber && std::to_string(number) == text);
}

// Values the server writes always read back.
void checkEncoders(const uint8_t *data, size_t size) {
  if (size < 8) return;
  double value;
  std::memcpy(&value, data, sizeof value);
  double back = 0.0;
  check(topics::decodeDouble(topics::encodeDouble(value), &back));
  if (std::isfinite(value))
    check(std::fabs(back - value) <= 5e-7 + std::fabs(value) * 1e-15);
  else
    check(sameDouble(back, value));

  if (size < 22) return;
  BoardDescriptor d{};
  d.deviceClass = static_cast<uint16_t>(data[8] | (data[9] << 8));
  d.deviceId = static_cast<uint16_t>(data[10] | (data[11] << 8));
  std::memcpy(&d.deviceVersion, data + 12, 4);
  std::memcpy(&d.serialNumber, data + 16, 4);
  d.counts[0] = data[20];
  d.counts[3] = data[21];
  const size_t nameLength = std::min<size_t>(size - 22, KESTRIM_TYPE_NAME_MAX);
  for (size_t i = 0; i < nameLength; ++i)
    d.deviceType[i] = static_cast<char>(0x20 + data[22 + i] % 0x5f);
  if (nameLength == 0) return;
  BoardDescriptor again;
  check(topics::decodeDescriptor(topics::encodeDescriptor(d), &again, nullptr));
  check(again.deviceClass == d.deviceClass && again.deviceId == d.deviceId &&
        again.deviceVersion == d.deviceVersion && again.serialNumber == d.serialNumber &&
        std::memcmp(again.counts, d.counts, sizeof d.counts) == 0 &&
        std::strcmp(again.deviceType, d.deviceType) == 0);
}

// An applied key reaches a gyroscope's trigger only as "Trigger/<axis>" with
// an axis of the record and a number; anything else leaves every trigger as
// it was. A PortBank has no applied keys.
void checkApplied(std::string_view name, std::string_view value) {
  CKestrimGyroscopeHandle gyro = nullptr;
  if (CKestrimGyroscope_create(&gyro) != RESULT_OK) return;
  const double before[3] = {1.5, 2.5, 3.5};
  for (int a = 0; a < 3; ++a) gyro->angularRateChangeTrigger[a] = before[a];
  const int rc = kestrim::applyRemoteState(&gyro->generic, name, value);

  int expectedRc = RESULT_UNSUPPORTED;
  long long axis = -1;
  double trigger = 0.0;
  if (name.substr(0, 8) == "Trigger/") {
    const bool parsed = modelInt(name.substr(8), &axis) && axis >= 0 && axis < 3 &&
                        topics::decodeDouble(value, &trigger);
    expectedRc = parsed ? RESULT_OK : RESULT_PROTOCOL;
  }
  check(rc == expectedRc);
  for (int a = 0; a < 3; ++a)
    check(sameDouble(gyro->angularRateChangeTrigger[a],
                     rc == RESULT_OK && a == axis ? trigger : before[a]));
  CKestrim_delete(&gyro->generic);

  CKestrimPortBankHandle bank = nullptr;
  if (CKestrimPortBank_create(&bank) != RESULT_OK) return;
  check(kestrim::applyRemoteState(&bank->generic, name, value) == RESULT_UNSUPPORTED);
  CKestrim_delete(&bank->generic);
}

}  // namespace

// The first byte splits the rest into a topic and a payload.
// An Input message: decoded only with the header and format it must have,
// the packet is what follows the header, and encoding the decoded header
// with that packet gives the same bytes.
void checkInput(const uint8_t *data, size_t size) {
  topics::InputHeader header{};
  const unsigned char *packet = nullptr;
  size_t length = 0;
  const char *why = nullptr;
  const bool decoded = topics::decodeInput(data, size, &header, &packet, &length, &why);
  const bool expected = size >= topics::INPUT_HEADER_LENGTH && data[0] == 'K' && data[1] == 'I' &&
                        data[2] == topics::INPUT_FORMAT;
  check(decoded == expected);
  if (!decoded) {
    check(why != nullptr);
    return;
  }
  check(packet == data + topics::INPUT_HEADER_LENGTH &&
        length == size - topics::INPUT_HEADER_LENGTH);
  std::string again(size, '\0');
  check(topics::encodeInput(header, packet, length, reinterpret_cast<unsigned char *>(again.data()),
                            again.size()) == size);
  check(std::memcmp(again.data(), data, size) == 0);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char *>(data + 1), size - 1);
  const size_t split = std::min<size_t>(data[0], rest.size());
  const std::string_view topic = rest.substr(0, split);
  const std::string_view payload = rest.substr(split);
  checkTopic(topic);
  checkValues(payload);
  checkApplied(topic, payload);
  checkEncoders(data, size);
  checkInput(data, size);
  return 0;
}
