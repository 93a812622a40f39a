// SPDX-License-Identifier: MIT
// kestrim-server's pacing of State documents, on its own: a last document
// that cannot go is kept until it can, and boards that come and go under
// ever new names are forgotten once their documents are out.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "broker.h"
#include "state_throttle.h"

namespace {

using namespace std::chrono_literals;

// What the throttle sent, and whether its sends go through now.
struct Sink {
  std::mutex mutex;
  std::map<std::string, std::string> sent;  // the last document of each path
  std::atomic<bool> up{true};
  std::atomic<int> tries{0};

  bool send(const std::string &path, const std::string &document) {
    ++tries;
    if (!up) return false;
    std::lock_guard<std::mutex> lock(mutex);
    sent[path] = document;
    return true;
  }
  std::optional<std::string> last(const std::string &path) {
    std::lock_guard<std::mutex> lock(mutex);
    const auto found = sent.find(path);
    if (found == sent.end()) return std::nullopt;
    return found->second;
  }
};

// A throttle with a short interval whose documents go to sink; a fresh one
// is "fresh " and the board's path.
class StateThrottleTest : public ::testing::Test {
 protected:
  Sink sink;
  StateThrottle throttle{
      10ms, [](const std::string &path) { return std::optional<std::string>("fresh " + path); },
      [this](const std::string &path, const std::string &document) {
        return sink.send(path, document);
      }};
};

TEST_F(StateThrottleTest, ALastDocumentThatCannotGoIsSentOnceItCan) {
  sink.up = false;
  throttle.finished("/KCK/B/1", "gone");
  // Tried, and tried again, while the sends fail.
  ASSERT_TRUE(pollUntil([&] { return sink.tries.load() >= 3; }, 5000));
  EXPECT_EQ(sink.last("/KCK/B/1"), std::nullopt);
  sink.up = true;
  EXPECT_TRUE(pollUntil([&] { return sink.last("/KCK/B/1") == "gone"; }, 5000));

  // A fresh document that cannot go is not kept: the next change asks for
  // another.
  sink.up = false;
  throttle.changed("/KCK/B/2");
  ASSERT_TRUE(pollUntil([&] { return throttle.boards() == 0; }, 5000));
  sink.up = true;
  EXPECT_EQ(sink.last("/KCK/B/2"), std::nullopt);
  throttle.changed("/KCK/B/2");
  EXPECT_TRUE(pollUntil([&] { return sink.last("/KCK/B/2") == "fresh /KCK/B/2"; }, 5000));
}

TEST_F(StateThrottleTest, BoardsThatComeAndGoAreForgottenOnceTheirDocumentsAreOut) {
  for (int i = 0; i < 2000; ++i) {
    const std::string path = "/KCK/Name" + std::to_string(i) + "/1";
    throttle.changed(path);
    throttle.finished(path, "gone");
  }
  EXPECT_TRUE(pollUntil([&] { return throttle.boards() == 0; }, 10000)) << throttle.boards();
  EXPECT_EQ(sink.last("/KCK/Name1999/1"), "gone");
}

}  // namespace
