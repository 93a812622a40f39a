// SPDX-License-Identifier: MIT
// JSON text for what a board says: strings escaped so that the result is
// valid JSON whatever bytes come in, and safe to place inside HTML.
#pragma once

#include <string>
#include <string_view>

namespace kestrim::tooling {

// Appends text as a quoted JSON string. Quotes, backslashes and control
// characters (C0, DEL and C1) are escaped, and so are '<', '>', '&' and '\'' (as \u00XX), so
// that the string never closes a script or an attribute around it. Bytes that
// are not valid UTF-8 become U+FFFD.
void appendJsonString(std::string *out, std::string_view text);
std::string jsonString(std::string_view text);
// A finite double in the shortest form that reads back the same, "null"
// otherwise (JSON has no NaN or infinity).
void appendJsonNumber(std::string *out, double value);

}  // namespace kestrim::tooling
