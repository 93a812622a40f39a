// SPDX-License-Identifier: MIT
// The board wire protocol: encoding and decoding round trips, and every way
// a message can be malformed.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "classes/portbank_protocol.h"
#include "device/device_attach.h"
#include "local/board_protocol.h"

namespace {

using kestrim::BoardMessage;
using kestrim::BoardMessageKind;

// A descriptor that passes kestrim_checkDescriptor, which the tests below encode, cut or spoil.
// The values test the encoding: a negative version shows a lost sign, and a serial number of
// 2000000000 needs 31 bits. counts[3] stays 0 from the initializer, and must, since the check
// refuses a port bank with a fourth count.
BoardDescriptor portBankDescriptor() {
  BoardDescriptor d{};
  d.deviceClass = PORTBANK_DEVICE_CLASS;
  d.deviceId = 0x1234;
  d.deviceVersion = -5;
  d.serialNumber = 2000000000;
  std::strcpy(d.deviceType, "KestrimPortBank");
  d.counts[0] = 8;
  d.counts[1] = 4;
  d.counts[2] = 16;
  return d;
}

// Encodes without announcing a state. The buffer starts at the largest message size and is then
// cut to the length encodeDescriptor returns, so size() is the exact message length that the tests
// compare and cut from.
std::vector<unsigned char> encode(const BoardDescriptor &d) {
  std::vector<unsigned char> bytes(kestrim::BOARD_MESSAGE_MAX);
  bytes.resize(kestrim::encodeDescriptor(d, bytes.data(), bytes.size()));
  return bytes;
}

// Copies the error text whatever the result, so errorText has to hold a terminated string after a
// successful decode too. The tests print it when a decode they expect to succeed does not.
int decode(const std::vector<unsigned char> &bytes, BoardMessage *message, std::string *text) {
  char errorText[kestrim::BOARD_ERROR_TEXT_MAX];
  const int rc = kestrim::decodeBoardMessage(bytes.data(), bytes.size(), message, errorText);
  *text = errorText;
  return rc;
}

TEST(BoardProtocol, DescriptorRoundTrip) {
  const BoardDescriptor original = portBankDescriptor();
  const std::vector<unsigned char> bytes = encode(original);
  // The name travels without its terminator: KestrimPortBank adds 15 bytes to the fixed part, not
  // 16.
  ASSERT_EQ(bytes.size(), kestrim::BOARD_DESCRIPTOR_FIXED_LENGTH + std::strlen("KestrimPortBank"));
  BoardMessage message;
  std::string text;
  ASSERT_EQ(decode(bytes, &message, &text), RESULT_OK) << text;
  ASSERT_EQ(message.kind, BoardMessageKind::Descriptor);
  const BoardDescriptor &d = message.descriptor;
  EXPECT_EQ(d.deviceClass, original.deviceClass);
  EXPECT_EQ(d.deviceId, original.deviceId);
  EXPECT_EQ(d.deviceVersion, original.deviceVersion);
  EXPECT_EQ(d.serialNumber, original.serialNumber);
  EXPECT_STREQ(d.deviceType, original.deviceType);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(d.counts[i], original.counts[i]);
  // Decoding and checking are separate steps, so the decoded copy is put through the check as
  // well.
  EXPECT_EQ(kestrim_checkDescriptor(d), RESULT_OK);
}

// A descriptor that announces a state carries one flags byte more; the state
// message then carries the class's state packet.
TEST(BoardProtocol, DescriptorAnnouncingAStateAndTheStateMessage) {
  const BoardDescriptor original = portBankDescriptor();
  std::vector<unsigned char> bytes(kestrim::BOARD_MESSAGE_MAX);
  bytes.resize(kestrim::encodeDescriptor(original, bytes.data(), bytes.size(), true));
  ASSERT_EQ(bytes.size(), encode(original).size() + 1);
  BoardMessage message;
  std::string text;
  ASSERT_EQ(decode(bytes, &message, &text), RESULT_OK) << text;
  EXPECT_TRUE(message.stateFollows);
  EXPECT_STREQ(message.descriptor.deviceType, original.deviceType);
  // Decodes into the same message, whose stateFollows is still true from the decode before: a
  // decoder that only ever set the flag would fail here.
  ASSERT_EQ(decode(encode(original), &message, &text), RESULT_OK) << text;
  EXPECT_FALSE(message.stateFollows);

  // The flags byte is the last one, after the name. Only its value changes here, so the refusal
  // comes from the flag bits and not from the length.
  bytes.back() = 0x02;
  EXPECT_EQ(decode(bytes, &message, &text), RESULT_PROTOCOL);
  EXPECT_NE(text.find("flags 0x02"), std::string::npos) << text;

  const unsigned char state[3] = {1, 2, 3};
  std::vector<unsigned char> stateBytes(8);
  stateBytes.resize(kestrim::encodeClassPacket(BoardMessageKind::State, state, sizeof state,
                                               stateBytes.data(), stateBytes.size()));
  ASSERT_EQ(decode(stateBytes, &message, &text), RESULT_OK) << text;
  EXPECT_EQ(message.kind, BoardMessageKind::State);
  // Has to stop the test on failure, because the next line reads the third payload byte.
  ASSERT_EQ(message.payloadLength, 3u);
  EXPECT_EQ(message.payload[2], 3);
}

TEST(BoardProtocol, ClassPacketsAndPortBankPayloads) {
  kestrim::PortBankReport report{};
  // Bits 0 and 31, the two ends of the 32-bit mask, so that a shift or a byte order gone wrong
  // shows. Sensors 0 and 15 do the same for the array, with 65535 as the largest value 16 bits
  // hold.
  report.inputs = 0x80000001u;
  report.outputs = 0x5u;
  report.sensors[0] = 1000;
  report.sensors[15] = 65535;
  unsigned char payload[kestrim::PORTBANK_REPORT_LENGTH];
  kestrim::encodePortBankReport(report, payload);
  std::vector<unsigned char> bytes(kestrim::BOARD_MESSAGE_MAX);
  bytes.resize(kestrim::encodeClassPacket(BoardMessageKind::Input, payload, sizeof payload,
                                          bytes.data(), bytes.size()));
  BoardMessage message;
  std::string text;
  ASSERT_EQ(decode(bytes, &message, &text), RESULT_OK) << text;
  ASSERT_EQ(message.kind, BoardMessageKind::Input);
  // decodePortBankReport takes a pointer and no length, so the payload's length must be settled
  // before the call.
  ASSERT_EQ(message.payloadLength, kestrim::PORTBANK_REPORT_LENGTH);
  const kestrim::PortBankReport back = kestrim::decodePortBankReport(message.payload);
  EXPECT_EQ(back.inputs, report.inputs);
  EXPECT_EQ(back.outputs, report.outputs);
  EXPECT_EQ(back.sensors[0], 1000);
  EXPECT_EQ(back.sensors[15], 65535);

  unsigned char command[kestrim::PORTBANK_COMMAND_LENGTH];
  // Index 31 matches the highest bit of a 32-bit mask.
  kestrim::encodePortBankCommand({31, 1}, command);
  const kestrim::PortBankCommand decoded = kestrim::decodePortBankCommand(command);
  EXPECT_EQ(decoded.index, 31);
  EXPECT_EQ(decoded.state, 1);
}

TEST(BoardProtocol, BusyAloneOrWithTheBoardsDescription) {
  unsigned char bytes[kestrim::BOARD_MESSAGE_MAX];
  const BoardDescriptor d = portBankDescriptor();
  BoardMessage message;
  std::string text;
  // Both ends of the range are evaluated before the vector copies it, so encodeBusy has filled
  // bytes by then. The length it returns marks the end.
  ASSERT_EQ(decode({bytes, bytes + kestrim::encodeBusy(bytes, sizeof bytes)}, &message, &text),
            RESULT_OK);
  EXPECT_EQ(message.kind, BoardMessageKind::Busy);
  EXPECT_FALSE(message.describedBusy);
  // With a descriptor the busy message also says which board is busy. It is decoded into the
  // message used above, so describedBusy has to change from false to true.
  const size_t length = kestrim::encodeBusy(bytes, sizeof bytes, &d);
  ASSERT_EQ(decode({bytes, bytes + length}, &message, &text), RESULT_OK) << text;
  EXPECT_EQ(message.kind, BoardMessageKind::Busy);
  ASSERT_TRUE(message.describedBusy);
  EXPECT_STREQ(message.descriptor.deviceType, d.deviceType);
  EXPECT_EQ(message.descriptor.serialNumber, d.serialNumber);
}

TEST(BoardProtocol, MalformedMessagesAreRefusedWithAReason) {
  std::vector<unsigned char> good = encode(portBankDescriptor());
  // The length byte still says 15 while 14 name bytes are left, so the fixed part is whole and
  // only the name's length is wrong.
  std::vector<unsigned char> truncated(good.begin(), good.end() - 1);
  std::vector<unsigned char> tooShort(good.begin(), good.begin() + 10);
  std::vector<unsigned char> noName = good;
  // Byte 21 holds the name's length. 0 here and 64 below are the nearest values outside 1..63.
  // Neither matches the 15 name bytes that follow, yet the expected reason is the range, so the
  // decoder has to check the range before it compares lengths.
  noName[21] = 0;
  std::vector<unsigned char> longName = good;
  longName[21] = 64;
  // One byte over the limit. The expected reason is the length, so that check has to come before
  // the contents are looked at.
  std::vector<unsigned char> oversized(kestrim::BOARD_MESSAGE_MAX + 1, 0x02);
  struct Case {
    const char *name;
    std::vector<unsigned char> bytes;
    // A part of the error text, not the whole, so the wording around it may change without
    // breaking the test.
    const char *reason;
  } const cases[] = {
      {"empty", {}, "empty"},
      {"unknown kind", {0x7f, 1, 2}, "unknown message kind 0x7f"},
      {"kind zero", {0x00}, "unknown message kind 0x00"},
      {"descriptor shorter than its fixed part", tooShort, "shorter than"},
      {"descriptor cut inside its name", truncated, "does not match"},
      {"descriptor with an empty name", noName, "outside 1..63"},
      {"descriptor name longer than 63", longName, "outside 1..63"},
      {"busy with a cut description", {0x04, 0}, "shorter than"},
      {"longer than any message", oversized, "longer than"},
  };
  // The expectations do not stop the loop, so one run shows every case that fails; the case's name
  // tells them apart.
  for (const Case &c : cases) {
    BoardMessage message;
    std::string text;
    EXPECT_EQ(decode(c.bytes, &message, &text), RESULT_PROTOCOL) << c.name;
    EXPECT_NE(text.find(c.reason), std::string::npos) << c.name << ": " << text;
  }
}

TEST(BoardProtocol, DescriptorChecks) {
  struct Case {
    const char *name;
    // A plain function pointer, which a lambda converts to only if it captures nothing: each
    // change works on its argument alone.
    void (*change)(BoardDescriptor &);
    int result;
  } const cases[] = {
      {"good", [](BoardDescriptor &) {}, RESULT_OK},
      {"unknown class", [](BoardDescriptor &d) { d.deviceClass = 99; }, RESULT_PROTOCOL},
      {"slash", [](BoardDescriptor &d) { std::strcpy(d.deviceType, "a/b"); }, RESULT_PROTOCOL},
      {"plus", [](BoardDescriptor &d) { std::strcpy(d.deviceType, "a+b"); }, RESULT_PROTOCOL},
      {"hash", [](BoardDescriptor &d) { std::strcpy(d.deviceType, "a#b"); }, RESULT_PROTOCOL},
      {"control", [](BoardDescriptor &d) { std::strcpy(d.deviceType, "a\tb"); }, RESULT_PROTOCOL},
      {"high byte", [](BoardDescriptor &d) { std::strcpy(d.deviceType, "a\xc3\xa9"); },
       RESULT_PROTOCOL},
      {"empty name", [](BoardDescriptor &d) { d.deviceType[0] = '\0'; }, RESULT_PROTOCOL},
      {"unterminated name",
       [](BoardDescriptor &d) { std::memset(d.deviceType, 'a', sizeof d.deviceType); },
       RESULT_PROTOCOL},
      {"space is printable", [](BoardDescriptor &d) { std::strcpy(d.deviceType, "Port Bank"); },
       RESULT_OK},
      {"63 bytes",
       [](BoardDescriptor &d) {
         // The longest name allowed: 63 characters, with the terminator in the last place. The
         // unterminated case above differs in filling the whole array, which leaves no end to
         // find.
         std::memset(d.deviceType, 'a', 63);
         d.deviceType[63] = '\0';
       },
       RESULT_OK},
      {"33 inputs", [](BoardDescriptor &d) { d.counts[0] = 33; }, RESULT_PROTOCOL},
      {"17 sensors", [](BoardDescriptor &d) { d.counts[2] = 17; }, RESULT_PROTOCOL},
      {"fourth count", [](BoardDescriptor &d) { d.counts[3] = 1; }, RESULT_PROTOCOL},
      {"4 gyroscope axes",
       [](BoardDescriptor &d) {
         // The port bank's other counts, 4 and 16, are cleared so that the four axes are the only
         // thing left to refuse.
         d.deviceClass = GYROSCOPE_DEVICE_CLASS;
         d.counts[0] = 4;
         d.counts[1] = d.counts[2] = 0;
       },
       RESULT_PROTOCOL},
  };
  for (const Case &c : cases) {
    // A new descriptor for each case, so that one case's change cannot be the cause of the next
    // one's result.
    BoardDescriptor d = portBankDescriptor();
    c.change(d);
    EXPECT_EQ(kestrim_checkDescriptor(d), c.result) << c.name;
  }
}

}  // namespace
