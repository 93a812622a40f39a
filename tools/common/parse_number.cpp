// SPDX-License-Identifier: MIT
#include "parse_number.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace kestrim::tooling {

// Strict wrappers around strtol and strtod: the whole text must convert, and the output is written
// only on success.
bool parseInt(const char *text, long low, long high, int *out) {
  // strtol sets errno on overflow but does not clear it, so an old error would look like a
  // failure.
  errno = 0;
  char *end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < low || value > high) return false;
  *out = static_cast<int>(value);
  return true;
}

}  // namespace kestrim::tooling

namespace kestrim::tooling {

bool parseDouble(const char *text, double *out) {
  errno = 0;
  char *end = nullptr;
  const double value = std::strtod(text, &end);
  // strtod accepts "inf" and "nan" without an error, hence the isfinite test.
  if (errno != 0 || end == text || *end != '\0' || !std::isfinite(value)) return false;
  *out = value;
  return true;
}

bool parseSeconds(const char *text, double maxSeconds, int *milliseconds) {
  double seconds = 0;
  // maxSeconds must be small enough for its milliseconds to fit an int; "0.5" gives 500.
  if (!parseDouble(text, &seconds) || seconds < 0 || seconds > maxSeconds) return false;
  *milliseconds = static_cast<int>(std::lround(seconds * 1000.0));
  return true;
}

}  // namespace kestrim::tooling
