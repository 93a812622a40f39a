// SPDX-License-Identifier: MIT
// The text the tools make of a board's or a broker's words for a terminal:
// nothing in it acts as a control, and every escape reads back to its byte.
#include <gtest/gtest.h>

#include <string>

#include "common/plain_text.h"

namespace {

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

}  // namespace
