// SPDX-License-Identifier: MIT
// The web panel in a real browser: the system Chromium, driven by
// playwright-core (tests/panel/panel.test.mjs), against kestrim-sim boards
// behind kestrim-server and a loopback broker. The script clicks and looks;
// this side starts everything, reads the switched output back through the
// broker as a remote application does, and unplugs a board when asked.
#include <gtest/gtest.h>

#include <string>

#include "broker.h"
#include "common/loopback.h"
#include "kestrim_sim.h"

namespace {

using namespace std::chrono_literals;

// A type name that is markup, quotes and an ampersand, as a hostile board
// could call itself.
const char HOSTILE_TYPE[] = "<img src=x onerror=alert(1)>\"&'";

class PanelBrowserTest : public KestrimSimTest {};

TEST_F(PanelBrowserTest, ShowsBoardsLiveSwitchesAnOutputAndPlotsRates) {
  Broker broker;
  ASSERT_TRUE(broker.start(BrokerConfig{})) << broker.error();
  ASSERT_NE(startSim({"portbank", "--serial", "1000", "--inputs", "4", "--outputs", "4",
                      "--sensors", "2", "--change-ms", "200"}),
            nullptr);
  ASSERT_NE(startSim({"gyroscope", "--serial", "2000", "--rate", "50"}), nullptr);
  SimProcess *hostile = startSim({"portbank", "--serial", "3000", "--type", HOSTILE_TYPE});
  ASSERT_NE(hostile, nullptr);

  const int httpPort = kestrim::tooling::freeLoopbackPort();
  ASSERT_NE(httpPort, 0);
  std::string error;
  auto server = SimProcess::start(
      {binPath("kestrim-server"), "--broker", "127.0.0.1:" + std::to_string(broker.port()),
       "--http", "127.0.0.1:" + std::to_string(httpPort)},
      runtimeDir(), "ready", &error);
  ASSERT_NE(server, nullptr) << error;
  ASSERT_TRUE(waitUntil([&] { return kestrim::tooling::acceptsConnections(httpPort); }, 10s));

  const std::string url = "http://127.0.0.1:" + std::to_string(httpPort) + "/";
  auto browser = SimProcess::start({KESTRIM_NODE, KESTRIM_PANEL_TEST_DIR "/panel.test.mjs", url,
                                    KESTRIM_CHROMIUM, KESTRIM_PANEL_SCREENSHOT, HOSTILE_TYPE},
                                   runtimeDir(), "clicked 1000 2 1", &error, 90s);
  ASSERT_NE(browser, nullptr) << error;

  // The board itself reports the output the page switched on.
  CKestrimPortBankHandle bank = nullptr;
  ASSERT_EQ(CKestrimPortBank_create(&bank), RESULT_OK);
  ASSERT_EQ(CKestrim_openRemote(asHandle(bank), 1000, "127.0.0.1", broker.port(), nullptr, nullptr),
            RESULT_OK);
  EXPECT_EQ(CKestrim_waitForAttachment(asHandle(bank), 10000), RESULT_OK);
  int state = -1;
  EXPECT_TRUE(waitUntil(
      [&] { return CKestrimPortBank_getOutputState(bank, 2, &state) == RESULT_OK && state == 1; },
      10s))
      << "output 2 is " << state;
  CKestrim_delete(asHandle(bank));

  ASSERT_EQ(browser->waitLine("unplug 3000", 90s), "unplug 3000");
  hostile->stop();
  EXPECT_EQ(browser->waitLine("passed", 60s), "passed");
  EXPECT_EQ(browser->wait(30s), 0);
}

}  // namespace
