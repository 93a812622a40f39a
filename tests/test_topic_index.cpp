// SPDX-License-Identifier: MIT
// The index a link finds a message's followers with: it must find exactly
// the followers the broker's own matching rules name, and forget a pattern
// once its last follower lets go.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "network/mqtt_client.h"
#include "network/topic_index.h"

namespace {

using kestrim::TopicIndex;

// Distinct follower addresses; never dereferenced.
LinkSubscriber *follower(int n) {
  static char storage[64];
  return reinterpret_cast<LinkSubscriber *>(storage + n);
}

std::vector<LinkSubscriber *> matched(const TopicIndex &index, const std::string &topic) {
  std::vector<LinkSubscriber *> out;
  index.match(topic, out);
  std::sort(out.begin(), out.end());
  return out;
}

const std::vector<std::string> PATTERNS = {
    "/KCK/+/Online",
    "/KCK/+/42/Attached",
    "/KCK/+/+/Descriptor",
    "/KCK/Gyro/42/Input",
    "/KCK/Gyro/42/Applied/#",
    "#",
    "+",
    "/+",
    "+/+",
    "a/#",
    "a/+/c",
    "a/b/c",
    "a/",
    "a/+",
    "$SYS/#",
    "$SYS/+/x",
    "+/b/#",
    "a/b+",
    "a/#/c",
    "",
};

const std::vector<std::string> TOPICS = {
    "/KCK/s1/Online",
    "/KCK/Gyro/42/Attached",
    "/KCK/Gyro/43/Attached",
    "/KCK/Gyro/42/Descriptor",
    "/KCK/Gyro/42/Input",
    "/KCK/Gyro/42/Applied/Trigger/0",
    "/KCK/Gyro/42/Applied",
    "a",
    "a/",
    "a/b",
    "a/b/c",
    "a/x/c",
    "a/b/c/d",
    "/",
    "//",
    "x",
    "$SYS/broker/x",
    "$SYS",
    "a/b+",
};

// Each pattern followed by its own follower, one also by a second follower:
// every topic finds the followers whose pattern the broker says it matches.
TEST(TopicIndex, FindsTheFollowersTheBrokerRulesName) {
  TopicIndex index;
  std::vector<std::pair<std::string, LinkSubscriber *>> follows;
  for (size_t i = 0; i < PATTERNS.size(); ++i) follows.emplace_back(PATTERNS[i], follower(i));
  follows.emplace_back("/KCK/+/Online", follower(40));
  for (const auto &[pattern, who] : follows) index.add(pattern, who);
  for (const std::string &topic : TOPICS) {
    std::vector<LinkSubscriber *> expected;
    for (const auto &[pattern, who] : follows)
      if (MqttClient::topicMatches(pattern.c_str(), topic.c_str())) expected.push_back(who);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(matched(index, topic), expected) << topic;
  }
}

TEST(TopicIndex, AFollowerIsFoundOnceAndLetsGoFollowByFollow) {
  TopicIndex index;
  // Two patterns of one follower that both match, and one pattern twice.
  EXPECT_TRUE(index.add("a/+", follower(1)));
  EXPECT_TRUE(index.add("a/#", follower(1)));
  EXPECT_FALSE(index.add("a/+", follower(1)));
  EXPECT_FALSE(index.add("a/+", follower(2)));
  EXPECT_EQ(matched(index, "a/b").size(), 2u);

  EXPECT_FALSE(index.remove("a/+", follower(3)));  // not a follower
  EXPECT_FALSE(index.remove("a/+", follower(1)));
  EXPECT_FALSE(index.remove("a/+", follower(1)));  // follower 2 still follows
  EXPECT_TRUE(index.followed("a/+"));
  EXPECT_TRUE(index.remove("a/+", follower(2)));
  EXPECT_FALSE(index.followed("a/+"));
  EXPECT_EQ(matched(index, "a/b"), std::vector<LinkSubscriber *>{follower(1)});
  EXPECT_TRUE(index.remove("a/#", follower(1)));
  EXPECT_TRUE(matched(index, "a/b").empty());

  // A pattern let go of and followed again is found again; an invalid one
  // is held but never found.
  EXPECT_TRUE(index.add("a/+", follower(4)));
  EXPECT_TRUE(index.add("a/b#", follower(5)));
  EXPECT_EQ(matched(index, "a/b"), std::vector<LinkSubscriber *>{follower(4)});
  std::vector<std::string> patterns;
  index.forEachPattern([&](const std::string &p) { patterns.push_back(p); });
  std::sort(patterns.begin(), patterns.end());
  EXPECT_EQ(patterns, (std::vector<std::string>{"a/+", "a/b#"}));
  EXPECT_FALSE(index.remove("a/#", follower(1)));
  EXPECT_TRUE(index.remove("a/b#", follower(5)));
}

}  // namespace
