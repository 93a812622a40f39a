// SPDX-License-Identifier: MIT
#include "json_text.h"

#include <charconv>
#include <cmath>
#include <cstdint>

#include "utf8_text.h"

namespace kestrim::tooling {

// Writes strings and numbers as JSON at the end of a buffer the caller owns. Text is walked once:
// bytes from 0x80 up go through utf8SequenceLength, whose answer decides between copying, escaping
// and replacing, while ASCII goes through the switch.
void appendJsonString(std::string *out, std::string_view text) {
  static const char HEX[] = "0123456789abcdef";
  out->push_back('"');
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      uint32_t code = 0;
      const size_t length = utf8SequenceLength(text, i, &code);
      if (length == 0) {
        out->append("\\ufffd");
        ++i;
      } else if (code <= 0x9F) {
        // A C1 control, which some terminals act on: escaped like the C0 ones.
        out->append("\\u00");
        out->push_back(HEX[code >> 4]);
        out->push_back(HEX[code & 0xF]);
        i += length;
      } else {
        out->append(text.substr(i, length));
        i += length;
      }
      continue;
    }
    switch (c) {
      case '"':
        out->append("\\\"");
        break;
      case '\\':
        out->append("\\\\");
        break;
      case '\n':
        out->append("\\n");
        break;
      case '\r':
        out->append("\\r");
        break;
      case '\t':
        out->append("\\t");
        break;
      default:
        if (c < 0x20 || c == 0x7F || c == '<' || c == '>' || c == '&' || c == '\'') {
          out->append("\\u00");
          out->push_back(HEX[c >> 4]);
          out->push_back(HEX[c & 0xF]);
        } else {
          out->push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out->push_back('"');
}

std::string jsonString(std::string_view text) {
  std::string out;
  appendJsonString(&out, text);
  return out;
}

void appendJsonNumber(std::string *out, double value) {
  if (!std::isfinite(value)) {
    out->append("null");
    return;
  }
  char buffer[32];
  // The shortest form of a double has at most 24 characters, so 32 suffice. to_chars writes no
  // terminating null; result.ptr marks the end.
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out->append(buffer, result.ptr);
}

}  // namespace kestrim::tooling
