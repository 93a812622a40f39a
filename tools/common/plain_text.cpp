// SPDX-License-Identifier: MIT
#include "plain_text.h"

#include <cstdint>
#include <cstdio>
#include <string>

#include "utf8_text.h"

namespace kestrim::tooling {

namespace {

void appendEscaped(std::string *out, unsigned char c) {
  char escaped[8];
  std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
  out->append(escaped);
}

}  // namespace

std::string printable(std::string_view text, bool keepSpaces) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      uint32_t code = 0;
      size_t length = utf8SequenceLength(text, i, &code);
      // Some terminals act on a C1 control even when it comes as UTF-8.
      const bool keep = length != 0 && code > 0x9F;
      if (length == 0) length = 1;
      for (size_t k = i; k < i + length; ++k) {
        if (keep)
          out.push_back(text[k]);
        else
          appendEscaped(&out, static_cast<unsigned char>(text[k]));
      }
      i += length;
      continue;
    }
    if (c < 0x20 || c == 0x7F || c == '\\' || (c == ' ' && !keepSpaces))
      appendEscaped(&out, c);
    else
      out.push_back(static_cast<char>(c));
    ++i;
  }
  return out;
}

std::string clipped(std::string_view text, size_t most) {
  if (text.size() <= most) return std::string(text);
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  // The first byte left out may continue a sequence begun before it: the cut
  // goes back to that sequence's lead byte, three bytes at most.
  size_t cut = most;
  while (cut > 0 && most - cut < 3 && (byte(cut) & 0xC0) == 0x80) --cut;
  if ((byte(cut) & 0xC0) == 0x80) cut = most;
  return std::string(text.substr(0, cut)) + "... (" + std::to_string(text.size()) + " bytes)";
}

}  // namespace kestrim::tooling
