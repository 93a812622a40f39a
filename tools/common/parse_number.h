// SPDX-License-Identifier: MIT
// Whole numbers from command lines.
#pragma once

namespace kestrim::tooling {

// text as a decimal number from low to high, the whole of it; false (and
// *out untouched) for anything else, overflow included.
bool parseInt(const char *text, long low, long high, int *out);

}  // namespace kestrim::tooling

namespace kestrim::tooling {

// text as a decimal number of seconds, 0 to maxSeconds (fractions allowed:
// "0.5"), in whole milliseconds; false for anything else.
bool parseSeconds(const char *text, double maxSeconds, int *milliseconds);

// text as a finite decimal number, the whole of it.
bool parseDouble(const char *text, double *out);

}  // namespace kestrim::tooling
