// SPDX-License-Identifier: MIT
// Whole numbers from command lines.
#pragma once

namespace kestrim::tooling {

// text as a decimal number from low to high, the whole of it; false (and
// *out untouched) for anything else, overflow included.
bool parseInt(const char *text, long low, long high, int *out);

}  // namespace kestrim::tooling
