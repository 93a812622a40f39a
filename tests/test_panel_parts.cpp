// SPDX-License-Identifier: MIT
// The panel's pieces that need no server: JSON text of what boards say, the
// password check, the command line and the event queue of a page.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "common/json_text.h"
#include "event_hub.h"
#include "panel_auth.h"
#include "panel_options.h"

namespace {

using kestrim::tooling::jsonString;
using namespace std::chrono_literals;

TEST(PanelJson, EscapesWhatCouldBreakJsonOrHtml) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"KestrimPortBank", "\"KestrimPortBank\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"<script>&'", "\"\\u003cscript\\u003e\\u0026\\u0027\""},
      {std::string("\x01\n\x7f", 3), "\"\\u0001\\n\\u007f\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},  // UTF-8 stays
      {"\xc2\x9b"
       "2J",
       "\"\\u009b2J\""},                              // but not a C1 control
      {"\xff\xc3", "\"\\ufffd\\ufffd\""},             // bytes that are not
      {"\xc0\xaf", "\"\\ufffd\\ufffd\""},             // an overlong '/'
      {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},  // a surrogate
  };
  for (const auto &c : cases) EXPECT_EQ(jsonString(c.in), c.out) << c.in;
}

TEST(PanelAuth, AcceptsThePasswordOnlyInBasicAuthentication) {
  PanelAuth auth("s3cret:pw");
  const struct {
    const char *header;
    bool accepted;
  } cases[] = {
      {"Basic dXNlcjpzM2NyZXQ6cHc=", true},    // user:s3cret:pw
      {"basic   dXNlcjpzM2NyZXQ6cHc=", true},  // scheme in any case
      {"Basic OnMzY3JldDpwdw==", true},        // no user name
      {"Basic dXNlcjpzM2NyZXQ=", false},       // user:s3cret
      {"Basic dXNlcjpzM2NyZXQ6cHd4", false},   // user:s3cret:pwx
      {"Basic dXNlcnMzY3JldA==", false},       // no colon at all
      {"Basic dXNlcjpzM2NyZXQ6cHc", false},    // padding missing
      {"Basic dXNlcjpzM2Ny*XQ6cHc=", false},   // not base64
      {"Bearer dXNlcjpzM2NyZXQ6cHc=", false}, {"", false},
  };
  for (const auto &c : cases) EXPECT_EQ(auth.accepts(c.header), c.accepted) << c.header;
  EXPECT_TRUE(PanelAuth("").accepts(""));
}

TEST(PanelAuth, ComparesWholeTexts) {
  EXPECT_TRUE(constantTimeEquals("abc", "abc"));
  EXPECT_FALSE(constantTimeEquals("abcabc", "abc"));  // the repeat of a shorter one
  EXPECT_FALSE(constantTimeEquals("ab", "abc"));
  EXPECT_FALSE(constantTimeEquals("", "abc"));
  EXPECT_FALSE(constantTimeEquals("abd", "abc"));
}

TEST(PanelOptions, LoopbackAloneGoesWithoutPasswordAndTls) {
  const struct {
    std::string address;
    bool password, tls, ok;
  } cases[] = {
      {"8080", false, false, true},           {"127.0.0.1:8080", false, false, true},
      {"127.8.9.1:8080", false, false, true}, {"[::1]:8080", false, false, true},
      {"localhost:8080", false, false, true}, {"127.0.0.1:8080", true, false, true},
      {"0.0.0.0:8080", false, false, false},  {"0.0.0.0:8080", true, false, false},
      {"0.0.0.0:8080", true, true, true},     {"[::]:8080", false, true, false},
      {"192.0.2.1:8080", false, true, false}, {"example.org:8080", true, false, false},
  };
  for (const auto &c : cases) {
    PanelOptions options;
    std::string error;
    ASSERT_TRUE(setPanelOption("--http", c.address, &options, &error)) << error;
    if (c.password) options.passwordFile = "pw";
    if (c.tls) options.certFile = options.keyFile = "pem";
    EXPECT_EQ(checkPanelOptions(options, &error), c.ok) << c.address << ": " << error;
  }
  PanelOptions options;
  std::string error;
  for (const char *bad : {"", "0", "65536", "host:", "x:8o", "1:-1"})
    EXPECT_FALSE(setPanelOption("--http", bad, &options, &error)) << bad;
}

TEST(PanelEvents, APageGetsEveryBoardFirstAndASlowOneIsCutOff) {
  EventHub hub(2, 3);
  hub.retain("/KCK/A/1", "a1 ");
  hub.retain("/KCK/B/2", "b2 ");
  hub.retain("/KCK/A/1", "a1' ");
  auto page = hub.subscribe();
  ASSERT_NE(page, nullptr);
  std::string got;
  ASSERT_TRUE(hub.take(page, 0ms, &got));
  EXPECT_EQ(got, "a1' b2 ");  // the last state of each board, nothing older

  hub.forget("/KCK/B/2", "gone-b2 ");
  hub.forget("/KCK/B/2", "gone-b2 ");  // once gone, it goes no more
  got.clear();
  ASSERT_TRUE(hub.take(page, 0ms, &got));
  EXPECT_EQ(got, "gone-b2 ");

  auto second = hub.subscribe();
  EXPECT_EQ(hub.subscribe(), nullptr);  // two pages at most
  for (int i = 0; i < 4; ++i) hub.retain("/KCK/A/1", "x ");
  got.clear();
  EXPECT_FALSE(hub.take(second, 0ms, &got));  // four queued is over three
  hub.unsubscribe(second);
  EXPECT_NE(hub.subscribe(), nullptr);
  hub.close();
  EXPECT_FALSE(hub.take(page, 1s, &got));
}

}  // namespace
