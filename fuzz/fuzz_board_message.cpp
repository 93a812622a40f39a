// SPDX-License-Identifier: MIT
// Drives the board wire protocol with a byte stream, as a board would, and
// checks every decoded message against a plain model of the format:
// which messages are accepted, what their fields say, that a descriptor
// encodes back to the same bytes, and that the descriptor check accepts
// exactly the descriptors the model does. Accepted descriptors attach a
// record of their class; inputs then reach it, a short one as one error
// event, a PortBank report as the state and change events the model expects.
// A second pass builds a descriptor from the bytes and round-trips it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ckestrimgyroscope.h"
#include "classes/portbank.h"
#include "device/device_attach.h"
#include "local/board_protocol.h"

namespace {

using kestrim::BOARD_DESCRIPTOR_FIXED_LENGTH;
using kestrim::BOARD_ERROR_TEXT_MAX;
using kestrim::BOARD_MESSAGE_MAX;
using kestrim::BoardMessage;
using kestrim::BoardMessageKind;

// Says which invariant broke before stopping, so that a crash file explains
// itself.
#define check(condition) ((condition) ? void() : fail(__LINE__, #condition))

[[noreturn]] void fail(int line, const char *condition) {
  std::fprintf(stderr, "fuzz_board_message.cpp:%d: invariant broken: %s\n", line, condition);
  std::abort();
}

uint16_t read16(const uint8_t *p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t read32(const uint8_t *p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// What the format accepts, judged from the bytes alone.
bool modelAccepts(const uint8_t *data, size_t size) {
  if (size == 0 || size > BOARD_MESSAGE_MAX) return false;
  const auto describes = [&] {
    if (size < BOARD_DESCRIPTOR_FIXED_LENGTH) return false;
    const size_t name = data[21];
    if (name < 1 || name > 63) return false;
    const size_t end = BOARD_DESCRIPTOR_FIXED_LENGTH + name;
    // An optional flags byte, 0x01: a state message follows.
    if (size != end && !(size == end + 1 && data[end] == 0x01)) return false;
    return std::memchr(data + BOARD_DESCRIPTOR_FIXED_LENGTH, '\0', name) == nullptr;
  };
  switch (data[0]) {
    case 0x01:
      return describes();
    case 0x02:
    case 0x03:
    case 0x05:
      return true;
    case 0x04:  // alone, or with the board's description
      return size == 1 || describes();
    default:
      return false;
  }
}

// Whether a board may attach with this descriptor: a class the core knows,
// counts within its limits, a type name that can stand as one level of a
// network key.
bool modelValid(const BoardDescriptor &d) {
  uint16_t max[4];
  if (d.deviceClass == GYROSCOPE_DEVICE_CLASS) {
    const uint16_t limits[4] = {3, 0, 0, 0};
    std::memcpy(max, limits, sizeof max);
  } else if (d.deviceClass == PORTBANK_DEVICE_CLASS) {
    const uint16_t limits[4] = {32, 32, 16, 0};
    std::memcpy(max, limits, sizeof max);
  } else {
    return false;
  }
  for (int i = 0; i < 4; ++i)
    if (d.counts[i] > max[i]) return false;
  const size_t length = strnlen(d.deviceType, sizeof d.deviceType);
  if (length == 0 || length > 63) return false;
  for (size_t i = 0; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(d.deviceType[i]);
    if (c < 0x20 || c > 0x7e || c == '/' || c == '+' || c == '#') return false;
  }
  return true;
}

void checkDescriptorJudgement(const BoardDescriptor &d) {
  char text[128];
  const char *fault = kestrim_describeDescriptorFault(d, text);
  const bool valid = modelValid(d);
  check((fault == nullptr) == valid);
  check((kestrim_checkDescriptor(d) == RESULT_OK) == valid);
  if (fault != nullptr) check(fault[0] != '\0' && strnlen(fault, 128) < 128);
}

struct Events {
  int attaches = 0;
  int errors = 0;
  std::vector<int> changes;  // kind * 1000 + index, in order
};

int onAttach(CKestrimHandle, void *context) {
  ++static_cast<Events *>(context)->attaches;
  return 0;
}

int onError(CKestrimHandle, void *context, int code, const char *text) {
  check(code == RESULT_PROTOCOL && text != nullptr && text[0] != '\0');
  ++static_cast<Events *>(context)->errors;
  return 0;
}

template <int Kind>
int onChange(CKestrimPortBankHandle, void *context, int index, int) {
  static_cast<Events *>(context)->changes.push_back(Kind * 1000 + index);
  return 0;
}

// The library side of one board connection: a record once a descriptor is
// accepted, and the state a PortBank is expected to hold.
struct Board {
  CKestrimHandle record = nullptr;
  uint64_t packets = 0;
  BoardDescriptor descriptor{};
  Events events;
  int32_t inputs[32] = {}, outputs[32] = {}, sensors[16] = {};

  ~Board() {
    if (record != nullptr) CKestrim_delete(record);
  }

  void describe(const BoardDescriptor &d) {
    if (record != nullptr || !modelValid(d)) return;
    if (d.deviceClass == GYROSCOPE_DEVICE_CLASS) {
      CKestrimGyroscopeHandle gyro = nullptr;
      check(CKestrimGyroscope_create(&gyro) == RESULT_OK);
      record = &gyro->generic;
    } else {
      CKestrimPortBankHandle bank = nullptr;
      check(CKestrimPortBank_create(&bank) == RESULT_OK);
      record = &bank->generic;
      CKestrimPortBank_set_OnInputChange_Handler(bank, onChange<0>, &events);
      CKestrimPortBank_set_OnOutputChange_Handler(bank, onChange<1>, &events);
      CKestrimPortBank_set_OnSensorChange_Handler(bank, onChange<2>, &events);
    }
    CKestrim_set_OnAttach_Handler(record, onAttach, &events);
    CKestrim_set_OnError_Handler(record, onError, &events);
    check(kestrim_attach(record, d, nullptr) == RESULT_OK);
    descriptor = d;

    check(events.attaches == 1);
    int status = 0, serial = 0, version = 0, deviceClass = 0;
    const char *type = nullptr;
    check(CKestrim_getDeviceStatus(record, &status) == RESULT_OK && status == 1);
    check(CKestrim_getSerialNumber(record, &serial) == RESULT_OK && serial == d.serialNumber);
    check(CKestrim_getDeviceVersion(record, &version) == RESULT_OK && version == d.deviceVersion);
    check(CKestrim_getDeviceClass(record, &deviceClass) == RESULT_OK &&
          deviceClass == d.deviceClass);
    check(CKestrim_getDeviceType(record, &type) == RESULT_OK &&
          std::strcmp(type, d.deviceType) == 0);
    check(record->deviceId == d.deviceId);
    if (d.deviceClass == GYROSCOPE_DEVICE_CLASS) {
      int axes = -1;
      CKestrimGyroscope_getNumAxis(reinterpret_cast<CKestrimGyroscopeHandle>(record), &axes);
      check(axes == d.counts[0]);
    } else {
      auto *bank = reinterpret_cast<CKestrimPortBankHandle>(record);
      int n = -1;
      CKestrimPortBank_getNumInputs(bank, &n);
      check(n == d.counts[0]);
      CKestrimPortBank_getNumOutputs(bank, &n);
      check(n == d.counts[1]);
      CKestrimPortBank_getNumSensors(bank, &n);
      check(n == d.counts[2]);
    }
  }

  void input(const unsigned char *payload, size_t length) {
    if (record == nullptr) return;
    const bool gyroscope = descriptor.deviceClass == GYROSCOPE_DEVICE_CLASS;
    const size_t needed =
        gyroscope ? GYROSCOPE_INPUT_PACKET_LENGTH : kestrim::PORTBANK_REPORT_LENGTH;
    const int errorsBefore = events.errors;
    events.changes.clear();
    const int rc = kestrim_deliverInput(record, payload, length, kestrim::EventStamp{0, ++packets});
    if (length < needed) {
      check(rc == RESULT_PROTOCOL && events.errors == errorsBefore + 1 && events.changes.empty());
      return;
    }
    check(rc == RESULT_OK && events.errors == errorsBefore);
    if (!gyroscope) expectReport(payload);
  }

  void expectReport(const unsigned char *p) {
    auto *bank = reinterpret_cast<CKestrimPortBankHandle>(record);
    std::vector<int> expected;
    const auto update = [&](int32_t &stored, int32_t value, int kind, int index) {
      if (stored == value) return;
      stored = value;
      expected.push_back(kind * 1000 + index);
    };
    for (int i = 0; i < descriptor.counts[0]; ++i) update(inputs[i], (read32(p) >> i) & 1, 0, i);
    for (int i = 0; i < descriptor.counts[1]; ++i)
      update(outputs[i], (read32(p + 4) >> i) & 1, 1, i);
    for (int i = 0; i < descriptor.counts[2]; ++i) update(sensors[i], read16(p + 8 + 2 * i), 2, i);
    check(events.changes == expected);
    for (int i = 0; i < descriptor.counts[0]; ++i) {
      int v = -1;
      check(CKestrimPortBank_getInputState(bank, i, &v) == RESULT_OK && v == inputs[i]);
    }
    for (int i = 0; i < descriptor.counts[1]; ++i) {
      int v = -1;
      check(CKestrimPortBank_getOutputState(bank, i, &v) == RESULT_OK && v == outputs[i]);
    }
    for (int i = 0; i < descriptor.counts[2]; ++i) {
      int v = -1;
      check(CKestrimPortBank_getSensorValue(bank, i, &v) == RESULT_OK && v == sensors[i]);
    }
  }
};

void checkMessage(const uint8_t *data, size_t size, Board &board) {
  BoardMessage message;
  char errorText[BOARD_ERROR_TEXT_MAX];
  std::memset(errorText, 'x', sizeof errorText);
  const int rc = kestrim::decodeBoardMessage(data, size, &message, errorText);
  check(strnlen(errorText, sizeof errorText) < sizeof errorText);
  check(rc == (modelAccepts(data, size) ? RESULT_OK : RESULT_PROTOCOL));
  if (rc != RESULT_OK) {
    check(errorText[0] != '\0');
    return;
  }
  check(errorText[0] == '\0');
  check(static_cast<uint8_t>(message.kind) == data[0]);
  switch (message.kind) {
    case BoardMessageKind::Descriptor: {
      const BoardDescriptor &d = message.descriptor;
      check(d.deviceClass == read16(data + 1) && d.deviceId == read16(data + 3));
      check(static_cast<uint32_t>(d.deviceVersion) == read32(data + 5));
      check(static_cast<uint32_t>(d.serialNumber) == read32(data + 9));
      for (int i = 0; i < 4; ++i) check(d.counts[i] == read16(data + 13 + 2 * i));
      check(d.deviceType[data[21]] == '\0');
      checkDescriptorJudgement(d);
      // Whatever attaches describes itself exactly as its bytes did.
      if (modelValid(d)) {
        unsigned char again[BOARD_MESSAGE_MAX];
        check(message.stateFollows == (size > BOARD_DESCRIPTOR_FIXED_LENGTH + data[21]));
        check(kestrim::encodeDescriptor(d, again, sizeof again, message.stateFollows) == size);
        check(std::memcmp(again, data, size) == 0);
      }
      board.describe(d);
      break;
    }
    case BoardMessageKind::Input:
      check(message.payload == data + 1 && message.payloadLength == size - 1);
      board.input(message.payload, message.payloadLength);
      break;
    case BoardMessageKind::Output:
    case BoardMessageKind::State:
      check(message.payload == data + 1 && message.payloadLength == size - 1);
      break;
    case BoardMessageKind::Busy:
      check(message.describedBusy == (size > 1));
      if (message.describedBusy) {
        check(message.descriptor.serialNumber == static_cast<int32_t>(read32(data + 9)));
        check(message.stateFollows == (size > BOARD_DESCRIPTOR_FIXED_LENGTH + data[21]));
        unsigned char again[BOARD_MESSAGE_MAX];
        check(kestrim::encodeBusy(again, sizeof again, &message.descriptor, message.stateFollows) ==
              size);
        check(std::memcmp(again, data, size) == 0);
      }
      break;
  }
}

// A descriptor made of the bytes as fields: the encoder and the decoder agree
// on every one, and the encoder refuses a name it cannot carry.
void checkRoundTrip(const uint8_t *data, size_t size) {
  if (size < 22) return;
  BoardDescriptor d{};
  d.deviceClass = read16(data);
  d.deviceId = read16(data + 2);
  d.deviceVersion = static_cast<int32_t>(read32(data + 4));
  d.serialNumber = static_cast<int32_t>(read32(data + 8));
  for (int i = 0; i < 4; ++i) d.counts[i] = read16(data + 12 + 2 * i);
  const size_t nameLength = std::min<size_t>(data[20] % 80, size - 21);
  std::memset(d.deviceType, 0, sizeof d.deviceType);
  std::memcpy(d.deviceType, data + 21, std::min<size_t>(nameLength, sizeof d.deviceType));
  checkDescriptorJudgement(d);

  const size_t length = strnlen(d.deviceType, sizeof d.deviceType);
  unsigned char bytes[BOARD_MESSAGE_MAX];
  const size_t capacity = (data[21] & 1) ? sizeof bytes : BOARD_DESCRIPTOR_FIXED_LENGTH + 8;
  const size_t encoded = kestrim::encodeDescriptor(d, bytes, capacity);
  if (length == 0 || length > 63 || BOARD_DESCRIPTOR_FIXED_LENGTH + length > capacity) {
    check(encoded == 0);
    return;
  }
  check(encoded == BOARD_DESCRIPTOR_FIXED_LENGTH + length);
  BoardMessage message;
  char errorText[BOARD_ERROR_TEXT_MAX];
  check(kestrim::decodeBoardMessage(bytes, encoded, &message, errorText) == RESULT_OK);
  check(message.kind == BoardMessageKind::Descriptor);
  const BoardDescriptor &back = message.descriptor;
  check(back.deviceClass == d.deviceClass && back.deviceId == d.deviceId &&
        back.deviceVersion == d.deviceVersion && back.serialNumber == d.serialNumber &&
        std::memcmp(back.counts, d.counts, sizeof d.counts) == 0 &&
        std::strcmp(back.deviceType, d.deviceType) == 0);

  // Class packets and PortBank payloads come back as they went.
  const size_t payloadLength = std::min<size_t>(size, BOARD_MESSAGE_MAX);
  unsigned char packet[BOARD_MESSAGE_MAX + 1];
  const size_t packed = kestrim::encodeClassPacket(BoardMessageKind::Input, data, payloadLength,
                                                   packet, sizeof packet);
  if (payloadLength + 1 > BOARD_MESSAGE_MAX) {
    check(packed == 0);
  } else {
    check(packed == payloadLength + 1);
    check(kestrim::decodeBoardMessage(packet, packed, &message, errorText) == RESULT_OK);
    check(message.payloadLength == payloadLength &&
          std::memcmp(message.payload, data, payloadLength) == 0);
  }
  if (size >= kestrim::PORTBANK_REPORT_LENGTH) {
    const kestrim::PortBankReport report = kestrim::decodePortBankReport(data);
    unsigned char again[kestrim::PORTBANK_REPORT_LENGTH];
    kestrim::encodePortBankReport(report, again);
    check(std::memcmp(again, data, sizeof again) == 0);
  }
  const kestrim::PortBankCommand command = kestrim::decodePortBankCommand(data);
  unsigned char commandBytes[kestrim::PORTBANK_COMMAND_LENGTH];
  kestrim::encodePortBankCommand(command, commandBytes);
  check(std::memcmp(commandBytes, data, sizeof commandBytes) == 0);
}

}  // namespace

// The input is a stream of messages, each a two-byte little-endian length
// (up to a little over the longest message) and then that many bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Board board;
  size_t i = 0;
  while (size - i >= 2) {
    const size_t wanted = read16(data + i) % (BOARD_MESSAGE_MAX + 64);
    i += 2;
    const size_t length = std::min(wanted, size - i);
    // A copy of exactly the message, so that reading past it is caught.
    std::vector<uint8_t> message(data + i, data + i + length);
    checkMessage(message.data(), message.size(), board);
    i += length;
  }
  checkRoundTrip(data, size);
  return 0;
}
