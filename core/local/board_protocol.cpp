// SPDX-License-Identifier: MIT
#include "local/board_protocol.h"

#include <cstdio>
#include <cstring>

#include "device/little_endian.h"

namespace kestrim {

namespace {

// Writes the reason into errorText, cut to fit and always terminated, and returns RESULT_PROTOCOL
// so that a check can fail in one statement. The array is taken by reference, so sizeof gives its
// whole size and not a pointer's.
template <typename... Args>
int fault(char (&errorText)[BOARD_ERROR_TEXT_MAX], const char *format, Args... args) {
  std::snprintf(errorText, sizeof errorText, format, args...);
  return RESULT_PROTOCOL;
}

// Serves descriptor and busy messages alike, so it never looks at the kind byte in data[0]. *out
// and *stateFollows are written only once every check has passed.
int decodeDescriptor(const unsigned char *data, size_t length, BoardDescriptor *out,
                     bool *stateFollows, char (&errorText)[BOARD_ERROR_TEXT_MAX]) {
  if (length < BOARD_DESCRIPTOR_FIXED_LENGTH)
    return fault(errorText, "descriptor of %zu bytes is shorter than %zu", length,
                 BOARD_DESCRIPTOR_FIXED_LENGTH);
  // Byte 21 is the last of the fixed part, so the length check above has to come before this read.
  const size_t nameLength = data[21];
  if (nameLength == 0 || nameLength > static_cast<size_t>(KESTRIM_TYPE_NAME_MAX))
    return fault(errorText, "descriptor type name length %zu is outside 1..%d", nameLength,
                 KESTRIM_TYPE_NAME_MAX);
  // With an 8-byte name, nameEnd is 22 + 8 = 30: a message of 30 bytes has no flags, one of 31 has
  // them, and any other length is refused.
  const size_t nameEnd = BOARD_DESCRIPTOR_FIXED_LENGTH + nameLength;
  if (length != nameEnd && length != nameEnd + 1)
    return fault(errorText, "descriptor of %zu bytes does not match its type name length %zu",
                 length, nameLength);
  // One form per meaning, so that a descriptor encodes back to its bytes.
  const uint8_t flags = length > nameEnd ? data[nameEnd] : 0;
  // A flags byte of 0x00 is refused too, since the encoder would leave it out and give back one
  // byte less.
  if (length > nameEnd && flags != BOARD_FLAG_STATE_FOLLOWS)
    return fault(errorText, "descriptor flags 0x%02x, expected 0x01 or none", flags);
  // A NUL would cut the name short, and the board would attach under a name
  // other than the one it sent.
  if (std::memchr(data + BOARD_DESCRIPTOR_FIXED_LENGTH, '\0', nameLength) != nullptr)
    return fault(errorText, "%s", "descriptor type name holds a NUL byte");
  BoardDescriptor d{};
  d.deviceClass = readLittle16(data + 1);
  d.deviceId = readLittle16(data + 3);
  // The signed fields travel as their 32-bit patterns: 0xffffffff reads back as -1.
  d.deviceVersion = static_cast<int32_t>(readLittle32(data + 5));
  d.serialNumber = static_cast<int32_t>(readLittle32(data + 9));
  for (int i = 0; i < 4; ++i) d.counts[i] = readLittle16(data + 13 + 2 * i);
  std::memcpy(d.deviceType, data + BOARD_DESCRIPTOR_FIXED_LENGTH, nameLength);
  d.deviceType[nameLength] = '\0';
  *out = d;
  *stateFollows = (flags & BOARD_FLAG_STATE_FOLLOWS) != 0;
  return RESULT_OK;
}

}  // namespace

// Decodes into a local message and copies it out at the end, so *out is untouched on failure. The
// payload is not copied: data must outlive every use of it.
int decodeBoardMessage(const unsigned char *data, size_t length, BoardMessage *out,
                       char (&errorText)[BOARD_ERROR_TEXT_MAX]) {
  errorText[0] = '\0';
  if (length == 0) return fault(errorText, "%s", "empty message");
  if (length > BOARD_MESSAGE_MAX)
    return fault(errorText, "message of %zu bytes is longer than %zu", length, BOARD_MESSAGE_MAX);
  BoardMessage message{};
  // Any byte value may be cast here; one that names no kind reaches the default case.
  message.kind = static_cast<BoardMessageKind>(data[0]);
  switch (message.kind) {
    case BoardMessageKind::Descriptor: {
      const int rc =
          decodeDescriptor(data, length, &message.descriptor, &message.stateFollows, errorText);
      if (rc != RESULT_OK) return rc;
      break;
    }
    case BoardMessageKind::Input:
    case BoardMessageKind::Output:
    case BoardMessageKind::State:
      // A message of the kind byte alone gives a payload length of 0, and the pointer must then
      // not be read.
      message.payload = data + 1;
      message.payloadLength = length - 1;
      break;
    case BoardMessageKind::Busy:
      // Beyond the kind byte, a busy message must hold a whole descriptor: one of 2 bytes is
      // refused as too short.
      if (length > 1) {
        const int rc =
            decodeDescriptor(data, length, &message.descriptor, &message.stateFollows, errorText);
        if (rc != RESULT_OK) return rc;
        message.describedBusy = true;
      }
      break;
    default:
      return fault(errorText, "unknown message kind 0x%02x", data[0]);
  }
  *out = message;
  return RESULT_OK;
}

// Every check comes before the first write, so out is unchanged when this returns 0.
size_t encodeDescriptor(const BoardDescriptor &descriptor, unsigned char *out, size_t capacity,
                        bool stateFollows) {
  // The bound keeps a name without a terminator from being read past its array.
  const size_t nameLength = strnlen(descriptor.deviceType, sizeof descriptor.deviceType);
  if (nameLength == 0 || nameLength > static_cast<size_t>(KESTRIM_TYPE_NAME_MAX)) return 0;
  const size_t length = BOARD_DESCRIPTOR_FIXED_LENGTH + nameLength + (stateFollows ? 1 : 0);
  if (capacity < length) return 0;
  out[0] = static_cast<unsigned char>(BoardMessageKind::Descriptor);
  writeLittle16(out + 1, descriptor.deviceClass);
  writeLittle16(out + 3, descriptor.deviceId);
  writeLittle32(out + 5, static_cast<uint32_t>(descriptor.deviceVersion));
  writeLittle32(out + 9, static_cast<uint32_t>(descriptor.serialNumber));
  for (int i = 0; i < 4; ++i) writeLittle16(out + 13 + 2 * i, descriptor.counts[i]);
  out[21] = static_cast<unsigned char>(nameLength);
  std::memcpy(out + BOARD_DESCRIPTOR_FIXED_LENGTH, descriptor.deviceType, nameLength);
  if (stateFollows) out[BOARD_DESCRIPTOR_FIXED_LENGTH + nameLength] = BOARD_FLAG_STATE_FOLLOWS;
  return length;
}

size_t encodeClassPacket(BoardMessageKind kind, const unsigned char *payload, size_t length,
                         unsigned char *out, size_t capacity) {
  // The kind byte counts towards the limit: a payload of 511 bytes fits, one of 512 does not.
  if (capacity < length + 1 || length + 1 > BOARD_MESSAGE_MAX) return 0;
  out[0] = static_cast<unsigned char>(kind);
  if (length > 0) std::memcpy(out + 1, payload, length);
  return length + 1;
}

size_t encodeBusy(unsigned char *out, size_t capacity, const BoardDescriptor *descriptor,
                  bool stateFollows) {
  if (capacity < 1) return 0;
  const size_t length =
      descriptor != nullptr ? encodeDescriptor(*descriptor, out, capacity, stateFollows) : 1;
  // A descriptor that cannot be encoded fails the whole message; there is no fallback to a bare
  // busy byte.
  if (length == 0) return 0;
  // Has to follow encodeDescriptor, which puts the descriptor kind in this byte.
  out[0] = static_cast<unsigned char>(BoardMessageKind::Busy);
  return length;
}

}  // namespace kestrim
