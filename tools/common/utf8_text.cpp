// SPDX-License-Identifier: MIT
#include "utf8_text.h"

namespace kestrim::tooling {

// Takes the length and the smallest code point allowed for it from the lead byte, then adds six
// bits per continuation byte. *code is written on success alone, and at must lie inside text.
size_t utf8SequenceLength(std::string_view text, size_t at, uint32_t *code) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(at);
  size_t length = 0;
  uint32_t minimum = 0, value = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, minimum = 0x80, value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, minimum = 0x800, value = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, minimum = 0x10000, value = lead & 0x07;
  } else {
    return 0;
  }
  if (at + length > text.size()) return 0;
  for (size_t k = 1; k < length; ++k) {
    if ((byte(at + k) & 0xC0) != 0x80) return 0;
    value = (value << 6) | (byte(at + k) & 0x3F);
  }
  // E0 80 80 gives 0, below 0x800, so it is overlong; ED A0 80 gives the surrogate 0xD800.
  if (value < minimum || (value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) return 0;
  *code = value;
  return length;
}

}  // namespace kestrim::tooling
