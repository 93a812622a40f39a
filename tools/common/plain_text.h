// SPDX-License-Identifier: MIT
// Text from a board or a broker (type names, error texts, keys) as the tools
// print it in plain lines on a terminal, where it could otherwise move the
// cursor, rewrite the screen or forge a line of its own.
#pragma once

#include <string>
#include <string_view>

namespace kestrim::tooling {

// text with every byte that a terminal could take for a control written as
// \xNN: the C0 controls (below 0x20, CR and LF among them), DEL, the C1
// controls (U+0080 to U+009F, each of their two bytes) and any byte that is
// not part of valid UTF-8; also the backslash, so that an escape always reads
// back to one byte, and unless keepSpaces the space, so that a name stays
// one field of its line. Valid UTF-8 beyond them is kept as it is.
std::string printable(std::string_view text, bool keepSpaces = false);

// text as it is when it has at most `most` bytes; otherwise its start, cut
// before a UTF-8 sequence rather than inside one, then "..." and its whole
// length: "Output/AAAA... (60007 bytes)". For text a client may make as long
// as the broker takes, so that one line of a log stays a line.
std::string clipped(std::string_view text, size_t most);

}  // namespace kestrim::tooling
