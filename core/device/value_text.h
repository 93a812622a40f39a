// SPDX-License-Identifier: MIT
// The text forms of single values that keys carry (numbers, bits), shared by
// the network transport and the classes that read their own keys.
#pragma once

#include <string>
#include <string_view>

namespace kestrim {

// Consumes a decimal integer in [low, high] from the front of text: one
// spelling per number (no leading zeros, no "-0", no '+'), at most 12 digits.
bool takeInt(std::string_view &text, long long low, long long high, long long *out);

// "%lf" of a value, as set keys and applied keys carry it.
std::string encodeDouble(double value);
// The whole text must be one number (strtod's forms, "inf" and "nan" too).
bool decodeDouble(std::string_view text, double *out);
// "0" or "1".
bool decodeBit(std::string_view text, int *out);
// A decimal int in range, the whole text.
bool decodeInt(std::string_view text, int *out);

}  // namespace kestrim
