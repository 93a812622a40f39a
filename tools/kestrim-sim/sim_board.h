// SPDX-License-Identifier: MIT
// What one virtual board says: its descriptor, its greeting to a new client,
// its stream of input packets and its answers to output packets. The event
// loop in kestrim_sim.cpp carries the bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "classes/portbank_protocol.h"
#include "local/board_protocol.h"
#include "sim_options.h"

using SimMessage = std::vector<unsigned char>;

class SimBoard {
 public:
  SimBoard(const SimOptions &options, int serial);

  const BoardDescriptor &descriptor() const { return descriptor_; }
  bool isGyroscope() const { return descriptor_.deviceClass == GYROSCOPE_DEVICE_CLASS; }

  // The messages a new client receives first: the descriptor and the
  // board's state (unless --no-state), then a PortBank's report; empty for a
  // silent board.
  std::vector<SimMessage> greet();
  void clientLeft();

  // Gyroscope: the next packet of the stream, or nothing once a replay has
  // ended. streamed() moves past it once it has been sent.
  std::optional<SimMessage> nextStreamPacket() const;
  void streamed();

  // PortBank: one input toggles and one sensor moves; returns the report.
  std::optional<SimMessage> change();
  // Answers a message from the client: a report after an output command.
  // Sets complaint for a message the board cannot use.
  std::optional<SimMessage> answer(const unsigned char *data, size_t length,
                                   std::string *complaint);

 private:
  SimMessage report() const;
  SimMessage statePacket() const;

  const SimOptions &options_;
  BoardDescriptor descriptor_{};
  // Gyroscope stream position for the current client.
  uint64_t streamIndex_ = 0;
  // PortBank state.
  kestrim::PortBankReport state_{};
  uint64_t changes_ = 0;
  uint32_t random_;
};
