// SPDX-License-Identifier: MIT
// Inputs the fuzz targets under fuzz/ found wrong, kept as cases so that the
// fault cannot come back unnoticed.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "local/board_protocol.h"

namespace {

using kestrim::BoardMessage;

// A descriptor whose type name holds a NUL byte used to be accepted with the
// name cut at the NUL: the board attached as "KestrimGyroscop" while its
// descriptor said something else. It is malformed and refused.
TEST(FuzzFindings, DescriptorTypeNameWithANulIsRefused) {
  BoardDescriptor descriptor{};
  descriptor.deviceClass = GYROSCOPE_DEVICE_CLASS;
  descriptor.deviceId = 40;
  descriptor.deviceVersion = 100;
  descriptor.serialNumber = 42;
  descriptor.counts[0] = 3;
  std::strcpy(descriptor.deviceType, "KestrimGyroscope");
  unsigned char bytes[kestrim::BOARD_MESSAGE_MAX];
  const size_t length = kestrim::encodeDescriptor(descriptor, bytes, sizeof bytes);
  ASSERT_EQ(length, kestrim::BOARD_DESCRIPTOR_FIXED_LENGTH + 16);

  for (const size_t at : {size_t{0}, size_t{7}, size_t{15}}) {
    SCOPED_TRACE(at);
    unsigned char broken[kestrim::BOARD_MESSAGE_MAX];
    std::memcpy(broken, bytes, length);
    broken[kestrim::BOARD_DESCRIPTOR_FIXED_LENGTH + at] = '\0';
    BoardMessage message;
    char errorText[kestrim::BOARD_ERROR_TEXT_MAX];
    EXPECT_EQ(kestrim::decodeBoardMessage(broken, length, &message, errorText), RESULT_PROTOCOL);
    EXPECT_NE(std::string(errorText).find("NUL"), std::string::npos) << errorText;
  }
  BoardMessage message;
  char errorText[kestrim::BOARD_ERROR_TEXT_MAX];
  EXPECT_EQ(kestrim::decodeBoardMessage(bytes, length, &message, errorText), RESULT_OK);
}

}  // namespace
