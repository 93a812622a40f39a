// SPDX-License-Identifier: MIT
// The PortBank's own packets, carried by a board's input and output messages
// (local/board_protocol.h) and by a remote board's Input key. All integers
// are little-endian.
//
//   input   a state report, PORTBANK_REPORT_LENGTH bytes:
//           0..3 input bits, 4..7 output bits (bit i is channel i),
//           8.. 16 sensor values, 16-bit each
//   output  a command, 2 bytes: output index, state (0 or 1)
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrim {

inline constexpr int PORTBANK_MAX_INPUTS = 32;
inline constexpr int PORTBANK_MAX_OUTPUTS = 32;
inline constexpr int PORTBANK_MAX_SENSORS = 16;
inline constexpr size_t PORTBANK_REPORT_LENGTH = 8 + 2 * PORTBANK_MAX_SENSORS;
inline constexpr size_t PORTBANK_COMMAND_LENGTH = 2;

struct PortBankReport {
  uint32_t inputs;   // bit i: input i
  uint32_t outputs;  // bit i: output i
  uint16_t sensors[PORTBANK_MAX_SENSORS];
};

void encodePortBankReport(const PortBankReport &report,
                          unsigned char (&out)[PORTBANK_REPORT_LENGTH]);
PortBankReport decodePortBankReport(const unsigned char *packet);

struct PortBankCommand {
  uint8_t index;
  uint8_t state;
};

void encodePortBankCommand(const PortBankCommand &command,
                           unsigned char (&out)[PORTBANK_COMMAND_LENGTH]);
PortBankCommand decodePortBankCommand(const unsigned char *packet);

}  // namespace kestrim
