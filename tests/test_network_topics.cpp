// SPDX-License-Identifier: MIT
// The topic layout and value texts of published boards: what a remote record
// accepts from the broker and what it turns away.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "network/board_topics.h"

namespace topics = kestrim::topics;

namespace {

// Builds the sample board for the descriptor tests. The braces zero everything first, which gives
// the counts 3,0,0,0 and clears the bytes behind the type name.
BoardDescriptor gyroscope42() {
  BoardDescriptor d{};
  d.deviceClass = 20;
  d.deviceId = 40;
  d.deviceVersion = 100;
  d.serialNumber = 42;
  std::strcpy(d.deviceType, "Kestrim Gyro 3");
  d.counts[0] = 3;
  return d;
}

TEST(BoardTopics, DescriptorRoundTripsThroughItsText) {
  const BoardDescriptor d = gyroscope42();
  const std::string text = topics::encodeDescriptor(d);
  // The type stands last and runs to the end of the text, so its spaces need no quoting. The input
  // field has no counterpart among the values set above.
  EXPECT_EQ(text,
            "class=20 id=40 version=100 serial=42 counts=3,0,0,0 input=1 type=Kestrim Gyro 3");
  BoardDescriptor back{};
  ASSERT_TRUE(topics::decodeDescriptor(text, &back, nullptr));
  // Compares every byte, also those behind the end of the type name, so both descriptors have to
  // start zeroed.
  EXPECT_EQ(std::memcmp(&back, &d, sizeof d), 0);

  BoardDescriptor extremes = d;
  // Written as a subtraction because 2147483648 does not fit an int, and the minus sign would be
  // applied only afterwards.
  extremes.deviceVersion = -2147483647 - 1;
  extremes.serialNumber = 2147483647;
  extremes.counts[3] = 65535;
  ASSERT_TRUE(topics::decodeDescriptor(topics::encodeDescriptor(extremes), &back, nullptr));
  EXPECT_EQ(back.deviceVersion, extremes.deviceVersion);
  EXPECT_EQ(back.serialNumber, extremes.serialNumber);
  EXPECT_EQ(back.counts[3], 65535);
}

TEST(BoardTopics, MalformedDescriptorsAreRefused) {
  const std::string longType(64, 'x');
  // Apart from the first two, each text departs from a valid one in a single point. Numbers break
  // at their limits: 65536 is one too many for the class, 2147483648 one too many for the version.
  // A leading zero, a doubled space or swapped fields are refused too, so a descriptor cannot be
  // spelled in several ways.
  const char *cases[] = {
      "",
      "class=20",
      "class=20 id=40 version=100 serial=42 counts=3,0,0,0 input=1 type=",
      "class=20 id=40 version=100 serial=42 counts=3,0,0 input=1 type=G",
      "class=65536 id=40 version=100 serial=42 counts=3,0,0,0 input=1 type=G",
      "class=20 id=40 version=2147483648 serial=42 counts=3,0,0,0 input=1 type=G",
      "class=20 id=40 version=100 serial=042 counts=3,0,0,0 input=1 type=G",
      "class=20 id=-1 version=100 serial=42 counts=3,0,0,0 input=1 type=G",
      "class=20  id=40 version=100 serial=42 counts=3,0,0,0 input=1 type=G",
      "id=40 class=20 version=100 serial=42 counts=3,0,0,0 input=1 type=G",
      "class=20 id=40 version=100 serial=99999999999999999999 counts=3,0,0,0 input=1 type=G",
  };
  for (const char *text : cases) {
    SCOPED_TRACE(text);
    BoardDescriptor out{};
    const char *why = nullptr;
    EXPECT_FALSE(topics::decodeDescriptor(text, &out, &why));
    // Each refusal must give a reason, though callers may pass null when they do not want it.
    EXPECT_NE(why, nullptr);
  }
  // A server of another version says so through the input format.
  const struct {
    const char *text, *reason;
  } formats[] = {
      {"class=20 id=40 version=100 serial=42 counts=3,0,0,0 type=G", "older"},
      {"class=20 id=40 version=100 serial=42 counts=3,0,0,0 input=2 type=G", "newer"},
  };
  // Input 1 is the accepted format; a text without the field is called older, one with 2 newer.
  for (const auto &f : formats) {
    BoardDescriptor out{};
    const char *why = nullptr;
    EXPECT_FALSE(topics::decodeDescriptor(f.text, &out, &why));
    // Must stop the test here, since a std::string cannot be built from a null pointer.
    ASSERT_NE(why, nullptr);
    EXPECT_NE(std::string(why).find(f.reason), std::string::npos) << why;
  }
  const std::string tooLong =
      "class=20 id=40 version=100 serial=42 counts=3,0,0,0 input=1 type=" + longType;
  BoardDescriptor out{};
  EXPECT_FALSE(topics::decodeDescriptor(tooLong, &out, nullptr));
  // The length of 64 covers the 63 characters up to "type=G" and the NUL after them. Without it
  // the string would end before the NUL, the very byte under test.
  const std::string withNul("class=20 id=40 version=1 serial=4 counts=3,0,0,0 input=1 type=G\0x",
                            64);
  EXPECT_FALSE(topics::decodeDescriptor(withNul, &out, nullptr));
}

TEST(BoardTopics, TopicsParseIntoBoardAndServerKeys) {
  topics::Topic t;
  // The board path is everything up to the serial number, and the leaf is all that follows,
  // including its own slash: "Trigger/2".
  ASSERT_TRUE(topics::parseTopic("/KCK/G/42/Trigger/2", &t));
  EXPECT_EQ(t.kind, topics::Topic::Board);
  EXPECT_EQ(t.type, "G");
  EXPECT_EQ(t.serialNumber, 42);
  EXPECT_EQ(t.boardPath, "/KCK/G/42");
  EXPECT_EQ(t.leaf, "Trigger/2");
  EXPECT_EQ(topics::boardPath("G", 42), "/KCK/G/42");

  ASSERT_TRUE(topics::parseTopic("/KCK/My Board/-5/Input", &t));
  EXPECT_EQ(t.serialNumber, -5);
  EXPECT_EQ(t.leaf, "Input");

  ASSERT_TRUE(topics::parseTopic("/KCK/server-1.a_b/Online", &t));
  EXPECT_EQ(t.kind, topics::Topic::Server);
  EXPECT_EQ(t.serverId, "server-1.a_b");
  EXPECT_EQ(topics::serverOnlineTopic("server-1.a_b"), "/KCK/server-1.a_b/Online");

  // A board topic needs a leaf after its serial number, and that number must fit an int and have
  // no leading zero. A space is refused in a server id, although the board type "My Board" may
  // have one.
  const char *refused[] = {
      "/KCK",
      "/KCK/",
      "/KCK/G",
      "/KCK/G/42",
      "/KCK/G/42/",
      "/KCK//42/Input",
      "/KCK/G/x/Input",
      "/KCK/G/042/Input",
      "/KCK/G/4 2/Input",
      "/KCK/bad id/Online",
      "/KCK/s/Offline",
      "KCK/G/42/Input",
      "/OTHER/G/42/Input",
      "/KCK/G/99999999999/Input",
  };
  for (const char *topic : refused) {
    SCOPED_TRACE(topic);
    EXPECT_FALSE(topics::parseTopic(topic, &t));
  }
}

TEST(BoardTopics, AttachStatesAndValues) {
  std::string server;
  ASSERT_TRUE(topics::decodeAttached(topics::encodeAttached("srv-1"), &server));
  EXPECT_EQ(server, "srv-1");
  ASSERT_TRUE(topics::decodeAttached(topics::DETACHED, &server));
  // The string still held "srv-1", so this shows that decoding a detached state clears it.
  EXPECT_TRUE(server.empty());
  // An attached state must name its server, and with a valid id: "1" alone is not enough.
  for (const char *bad : {"", "1", "1 ", "2 srv", "1 bad/id", "yes"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(topics::decodeAttached(bad, &server));
  }

  EXPECT_EQ(topics::encodeDouble(2.5), "2.500000");
  EXPECT_EQ(topics::encodeDouble(-0.25), "-0.250000");
  double value = 0.0;
  ASSERT_TRUE(topics::decodeDouble("2.500000", &value));
  // 2.5 has an exact binary form, so comparing for equality is sound.
  EXPECT_EQ(value, 2.5);
  ASSERT_TRUE(topics::decodeDouble("inf", &value));
  EXPECT_TRUE(std::isinf(value));
  ASSERT_TRUE(topics::decodeDouble("1e999", &value));  // overflows to infinity, as strtod does
  // The whole text has to be a number; strtod alone would accept "1.0x" and stop at the x.
  for (const char *bad : {"", "abc", "1.0x", "1.0 ", "--1"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(topics::decodeDouble(bad, &value));
  }
  // The explicit length keeps the NUL in the string, where a check that stops at the first NUL
  // would see just "1".
  EXPECT_FALSE(topics::decodeDouble(std::string("1\0", 2), &value));

  // Starts at -1 so that the 1 checked below must come from decodeBit().
  int bit = -1;
  ASSERT_TRUE(topics::decodeBit("1", &bit));
  EXPECT_EQ(bit, 1);
  for (const char *bad : {"", "2", "01", "true"}) EXPECT_FALSE(topics::decodeBit(bad, &bit)) << bad;
}

}  // namespace
