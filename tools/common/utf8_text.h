// SPDX-License-Identifier: MIT
// UTF-8 as the tools check it in text that comes from a board or a broker,
// which may hold any bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kestrim::tooling {

// The length of the valid UTF-8 sequence of a code point above U+007F that
// starts at text[at], with the code point in *code; 0 for a byte that starts
// none (an ASCII byte included). Overlong forms, surrogates and code points
// past U+10FFFF are not valid.
size_t utf8SequenceLength(std::string_view text, size_t at, uint32_t *code);

}  // namespace kestrim::tooling
