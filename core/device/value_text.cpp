// SPDX-License-Identifier: MIT
#include "device/value_text.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace kestrim {

// On failure neither text nor *out is changed. On success the digits are removed and the rest is
// left for the caller: "12,5" gives 12 and leaves ",5".
bool takeInt(std::string_view &text, long long low, long long high, long long *out) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && text[i] == '-') {
    negative = true;
    ++i;
  }
  const size_t firstDigit = i;
  long long value = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    value = value * 10 + (text[i] - '0');
    // Stops a long run of digits before value can overflow. The limit, about 1.0995e12, lies above
    // the largest 12-digit number, so it rejects nothing that the digit count below would accept.
    if (value > (1ll << 40)) return false;
    ++i;
  }
  if (i == firstDigit || i - firstDigit > 12) return false;
  // One spelling per number: no leading zeros, no "-0".
  if (text[firstDigit] == '0' && (i - firstDigit > 1 || negative)) return false;
  if (negative) value = -value;
  if (value < low || value > high) return false;
  text.remove_prefix(i);
  *out = value;
  return true;
}

// The largest double has 309 digits before the point, so sign, point and six decimals fit easily
// in the buffer.
std::string encodeDouble(double value) {
  char text[1024];
  std::snprintf(text, sizeof text, "%lf", value);
  return text;
}

bool decodeDouble(std::string_view text, double *out) {
  if (text.empty() || text.size() > 1023) return false;
  // strtod needs a terminated string, which a string_view does not promise, hence the copy.
  char buffer[1024];
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  if (std::strlen(buffer) != text.size()) return false;  // an inner NUL
  char *end = nullptr;
  const double value = std::strtod(buffer, &end);
  if (end == buffer || *end != '\0') return false;
  *out = value;
  return true;
}

bool decodeBit(std::string_view text, int *out) {
  if (text != "0" && text != "1") return false;
  *out = text == "1";
  return true;
}

bool decodeInt(std::string_view text, int *out) {
  long long value = 0;
  // Text left after the number, as in "7x", makes the whole value invalid.
  if (!takeInt(text, std::numeric_limits<int>::min(), std::numeric_limits<int>::max(), &value) ||
      !text.empty())
    return false;
  *out = static_cast<int>(value);
  return true;
}

}  // namespace kestrim
