// SPDX-License-Identifier: MIT
// An Input message as a server publishes it, for the tests' fake servers:
// the header with the given number (read time 0), then the packet.
#pragma once

#include <cstdint>
#include <string>

#include "network/board_topics.h"

inline std::string inputMessage(uint64_t sequence, const std::string &packet) {
  unsigned char bytes[64];
  const size_t length = kestrim::topics::encodeInput(
      {sequence, 0}, reinterpret_cast<const unsigned char *>(packet.data()), packet.size(), bytes,
      sizeof bytes);
  return std::string(reinterpret_cast<const char *>(bytes), length);
}
