// SPDX-License-Identifier: MIT
// The wire protocol between a local board and the library. A board is a
// SOCK_SEQPACKET Unix socket, so one message is one packet: a kind byte, then
// its payload. All integers are little-endian.
//
//   descriptor  (board -> library, first message)
//     0      kind 0x01
//     1..2   device class        3..4   device id
//     5..8   device version      9..12  serial number
//     13..20 four class counts (gyroscope: axes; PortBank: inputs, outputs,
//            sensors)
//     21     type name length n, 1..63
//     22..   type name, n bytes, no terminator
//     22+n   flags, optional: 0x01 when a state message follows; a
//            descriptor without this byte announces none
//   state       (board -> library, right after a descriptor whose flags say
//               so) kind 0x05, then the class's state packet: the board's
//               complete current state, so that the handle attaches holding
//               the board's own values
//   input       (board -> library) kind 0x02, then the class's input packet
//   output      (library -> board) kind 0x03, then the class's output packet
//   busy        (board -> library) kind 0x04: another client holds the
//               board; the board closes the connection after it. Alone, or
//               followed by bytes 1.. of the board's descriptor (its flags
//               byte too, if it has one), so that a listing learns what a
//               held board is.
//
// The class packets that input and output messages carry belong to their
// classes (ckestrimgyroscope.h, classes/portbank_protocol.h): this layer
// carries them without reading them.
//
// Decoding is a pure function of the bytes so that it can be fuzzed: it checks
// the kind and the length before it reads anything else.
#pragma once

#include <cstddef>
#include <cstdint>

#include "device/device_attach.h"

namespace kestrim {

enum class BoardMessageKind : uint8_t {
  Descriptor = 0x01,
  Input = 0x02,
  Output = 0x03,
  Busy = 0x04,
  State = 0x05,
};

// Descriptor flag: a state message follows the descriptor.
inline constexpr uint8_t BOARD_FLAG_STATE_FOLLOWS = 0x01;

// No message is longer; a longer one is malformed.
inline constexpr size_t BOARD_MESSAGE_MAX = 512;
inline constexpr size_t BOARD_DESCRIPTOR_FIXED_LENGTH = 22;
inline constexpr size_t BOARD_ERROR_TEXT_MAX = 128;

struct BoardMessage {
  BoardMessageKind kind;
  // Input, output and state: the class packet, pointing into the decoded
  // bytes.
  const unsigned char *payload;
  size_t payloadLength;
  // Descriptor, and busy when describedBusy is set.
  BoardDescriptor descriptor;
  // Descriptor: whether a state message follows. Busy: whether the held
  // board's descriptor announced one (nothing follows a busy message).
  bool stateFollows;
  bool describedBusy;
};

// Decodes one message. RESULT_OK, or RESULT_PROTOCOL with a sentence in
// errorText (always terminated) saying what is wrong. A descriptor is decoded
// but not judged: kestrim_checkDescriptor does that.
int decodeBoardMessage(const unsigned char *data, size_t length, BoardMessage *out,
                       char (&errorText)[BOARD_ERROR_TEXT_MAX]);

// Encoders return the message length, or 0 when it does not fit in capacity
// or the descriptor's type name is empty or too long. A descriptor that
// announces a state message carries the flags byte; one that does not is
// written without it, as boards that send no state write it.
size_t encodeDescriptor(const BoardDescriptor &descriptor, unsigned char *out, size_t capacity,
                        bool stateFollows = false);
size_t encodeClassPacket(BoardMessageKind kind, const unsigned char *payload, size_t length,
                         unsigned char *out, size_t capacity);
// A busy message, carrying the descriptor when it is not null, with the
// flags byte when stateFollows is set.
size_t encodeBusy(unsigned char *out, size_t capacity, const BoardDescriptor *descriptor = nullptr,
                  bool stateFollows = false);

}  // namespace kestrim
