// SPDX-License-Identifier: MIT
#include "classes/portbank_protocol.h"

#include "device/little_endian.h"

namespace kestrim {

// Converts PortBank reports and commands between structs and fixed little-endian byte layouts,
// with an encoder and decoder for each. The decoders get a bare pointer and check no length, so
// callers must supply at least 40 bytes for a report and 2 for a command.
void encodePortBankReport(const PortBankReport &report,
                          unsigned char (&out)[PORTBANK_REPORT_LENGTH]) {
  writeLittle32(out, report.inputs);
  writeLittle32(out + 4, report.outputs);
  for (int i = 0; i < PORTBANK_MAX_SENSORS; ++i) writeLittle16(out + 8 + 2 * i, report.sensors[i]);
}

PortBankReport decodePortBankReport(const unsigned char *packet) {
  PortBankReport report{};
  report.inputs = readLittle32(packet);
  report.outputs = readLittle32(packet + 4);
  // Sensor i starts at byte 8 + 2 * i, so sensor 15 fills bytes 38 and 39.
  for (int i = 0; i < PORTBANK_MAX_SENSORS; ++i)
    report.sensors[i] = readLittle16(packet + 8 + 2 * i);
  return report;
}

void encodePortBankCommand(const PortBankCommand &command,
                           unsigned char (&out)[PORTBANK_COMMAND_LENGTH]) {
  out[0] = command.index;
  out[1] = command.state;
}

PortBankCommand decodePortBankCommand(const unsigned char *packet) {
  return PortBankCommand{packet[0], packet[1]};
}

}  // namespace kestrim
