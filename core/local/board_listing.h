// SPDX-License-Identifier: MIT
// Listing the boards of the board directory without opening them: each board
// socket is connected to and its first message read, which is its
// descriptor, or a busy message (with the descriptor, from boards that send
// it) when another client holds it. All boards are asked at once, so a
// board that does not answer costs the listing one timeout, not one each.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "device/device_attach.h"

namespace kestrim {

struct BoardProbe {
  std::string name;  // socket name, as "portbank-1000"
  enum class State {
    Free,       // answered with its descriptor
    Busy,       // held by another client
    Refused,    // the socket belongs to another user
    Silent,     // did not answer in time, or hung up
    Malformed,  // answered with something else; fault says what
  } state = State::Silent;
  bool described = false;  // descriptor holds what the board said
  BoardDescriptor descriptor{};
  std::string fault;
};

// Probes every board socket in directory, sorted by name.
std::vector<BoardProbe> probeBoards(const std::string &directory,
                                    std::chrono::milliseconds timeout);

}  // namespace kestrim
