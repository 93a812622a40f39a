// SPDX-License-Identifier: MIT
// The text the tools make of a board's or a broker's words for a terminal:
// nothing in it acts as a control, and every escape reads back to its byte.
#include <gtest/gtest.h>

#include <string>

#include "common/plain_text.h"

namespace {

using kestrim::tooling::clipped;
using kestrim::tooling::printable;

TEST(PlainText, WritesEveryControlAndStrayByteAsAnEscape) {
  const struct {
    const char *name;
    std::string in, out;
    bool keepSpaces;
  } cases[] = {
      {"plain", "KestrimPortBank", "KestrimPortBank", false},
      {"space splits no field", "Port Bank", "Port\\x20Bank", false},
      {"space kept in a message", "Port Bank", "Port Bank", true},
      {"backslash", "a\\x41", "a\\x5cx41", true},
      {"escape sequence", "\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07", true},
      {"forged line", "ok\r\nkestrim-get: forged", "ok\\x0d\\x0akestrim-get: forged", true},
      {"nul and del", std::string("a\0b\x7f", 4), "a\\x00b\\x7f", true},
      {"utf-8 kept", "caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac", true},
      {"c1 control as utf-8",
       "\xc2\x9b"
       "2J\xc2\x85",
       "\\xc2\\x9b2J\\xc2\\x85", true},
      {"lone c1 byte",
       "\x9b"
       "2J",
       "\\x9b2J", true},
      {"truncated sequence", "\xe2\x82", "\\xe2\\x82", true},
      {"overlong slash", "\xc0\xaf", "\\xc0\\xaf", true},
  };
  for (const auto &c : cases) EXPECT_EQ(printable(c.in, c.keepSpaces), c.out) << c.name;
}

// A text a client makes as long as it likes keeps its start and says its
// length; a cut never splits a UTF-8 sequence, which would read as stray
// bytes.
TEST(PlainText, ClippedTextKeepsItsStartWholeAndSaysItsLength) {
  const std::string euro =
      "ab\xe2\x82\xac"
      "cd";  // a three-byte sequence in the middle
  const struct {
    const char *name;
    std::string in;
    size_t most;
    std::string out;
  } cases[] = {
      {"short", "Output/0", 10, "Output/0"},
      {"exactly the most", "abcd", 4, "abcd"},
      {"longer", "abcdef", 4, "abcd... (6 bytes)"},
      {"cut after the lead byte", euro, 3, "ab... (7 bytes)"},
      {"cut before the last byte", euro, 4, "ab... (7 bytes)"},
      {"cut after the sequence", euro, 5, "ab\xe2\x82\xac... (7 bytes)"},
      {"stray continuation bytes", std::string(5, '\x80'), 2, "\x80\x80... (5 bytes)"},
  };
  for (const auto &c : cases) EXPECT_EQ(clipped(c.in, c.most), c.out) << c.name;
}

}  // namespace
