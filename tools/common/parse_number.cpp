// SPDX-License-Identifier: MIT
#include "parse_number.h"

#include <cerrno>
#include <cstdlib>

namespace kestrim::tooling {

bool parseInt(const char *text, long low, long high, int *out) {
  errno = 0;
  char *end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < low || value > high) return false;
  *out = static_cast<int>(value);
  return true;
}

}  // namespace kestrim::tooling
