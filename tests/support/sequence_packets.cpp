// SPDX-License-Identifier: MIT
#include "sequence_packets.h"

#include <cmath>
#include <cstdio>

// Writes numbered packets as lines of hex, low byte first, and turns a pair of rates back into the
// number: packet 65537 is written as 010001000080.
bool writeSequencePackets(const std::string &path, uint32_t count) {
  std::FILE *file = std::fopen(path.c_str(), "w");
  if (file == nullptr) return false;
  for (uint32_t i = 0; i < count; ++i) {
    const unsigned low = i & 0xffffu, high = i >> 16;
    std::fprintf(file, "%02x%02x%02x%02x0080\n", low & 0xff, low >> 8, high & 0xff, high >> 8);
  }
  return std::fclose(file) == 0;
}

namespace {

uint32_t rawOf(double rate) {
  // Rounding absorbs the error of the decoded fraction: 16 / 196.605 gives 16 + 32768 = 0x8010.
  return static_cast<uint32_t>(std::lround(rate * 196.605) + 32768) & 0xffffu;
}

}  // namespace

uint32_t sequenceOf(double axis0Rate, double axis1Rate) {
  return rawOf(axis0Rate) | (rawOf(axis1Rate) << 16);
}
