// SPDX-License-Identifier: MIT
#include "sim_board.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>

namespace {

using kestrim::BoardMessageKind;

// Builds the messages one virtual board sends and applies the commands it receives. A new client
// first gets the greet() sequence. After that a gyroscope's packets come from nextStreamPacket(),
// which leaves the position alone until streamed() moves it, while a PortBank's reports come from
// change() and answer(). The PortBank values live in state_, which carries over from one client to
// the next. streamIndex_ belongs to the current client and goes back to 0 in greet() and
// clientLeft().
SimMessage classPacket(BoardMessageKind kind, const unsigned char *payload, size_t length) {
  SimMessage message(length + 1);
  // The buffer has one byte more than the payload, and the length the encoder returns then trims
  // it.
  message.resize(kestrim::encodeClassPacket(kind, payload, length, message.data(), message.size()));
  return message;
}

SimMessage descriptorMessage(const BoardDescriptor &descriptor, bool stateFollows) {
  SimMessage message(kestrim::BOARD_MESSAGE_MAX);
  message.resize(
      kestrim::encodeDescriptor(descriptor, message.data(), message.size(), stateFollows));
  return message;
}

// A slow wobble on each axis, a different phase per axis, about 15 units
// either way.
void syntheticRates(uint64_t index, unsigned char (&packet)[6]) {
  const double t = static_cast<double>(index) / 125.0;
  for (int axis = 0; axis < 3; ++axis) {
    const double wave = std::sin(2.0 * std::numbers::pi * (0.5 * t + axis / 3.0));
    // The result stays within 29768 to 35768, so it fits two bytes, low byte first. Index 0 on
    // axis 0 gives a wave of 0 and raw 0x8000, sent as 0x00 0x80. The pattern repeats after 250
    // packets.
    const int raw = 32768 + static_cast<int>(std::lround(3000.0 * wave));
    packet[2 * axis] = static_cast<unsigned char>(raw & 0xff);
    packet[2 * axis + 1] = static_cast<unsigned char>(raw >> 8);
  }
}

}  // namespace

// The options are kept by reference and must outlive the board. The seed depends on the serial
// number alone, so a board repeats its sensor movements from run to run while its neighbours move
// differently.
SimBoard::SimBoard(const SimOptions &options, int serial)
    : options_(options), random_(static_cast<uint32_t>(serial) * 2654435761u + 1u) {
  descriptor_.deviceClass = static_cast<uint16_t>(options.deviceClass);
  descriptor_.deviceId = static_cast<uint16_t>(options.deviceId);
  descriptor_.deviceVersion = options.version;
  descriptor_.serialNumber = serial;
  std::snprintf(descriptor_.deviceType, sizeof descriptor_.deviceType, "%s",
                options.typeName.c_str());
  if (isGyroscope()) {
    descriptor_.counts[0] = static_cast<uint16_t>(options.axes);
  } else {
    descriptor_.counts[0] = static_cast<uint16_t>(options.inputs);
    descriptor_.counts[1] = static_cast<uint16_t>(options.outputs);
    descriptor_.counts[2] = static_cast<uint16_t>(options.sensors);
    // Start with every other input on and sensors spread out, so that a first
    // report already shows values.
    const uint32_t present = options.inputs >= 32 ? ~0u : ((1u << options.inputs) - 1);
    // Eight inputs give a mask of 0xff and a start of 0x55, so inputs 0, 2, 4 and 6 are on.
    // Thirty-two has its own case because shifting a 32-bit value by 32 is undefined.
    state_.inputs = (options.inputsFixed ? options.fixedInputs : 0x55555555u) & present;
    for (int i = 0; i < options.sensors; ++i)
      state_.sensors[i] = static_cast<uint16_t>(100 + 50 * i);
  }
}

std::vector<SimMessage> SimBoard::greet() {
  streamIndex_ = 0;
  std::vector<SimMessage> messages;
  if (options_.silent) return messages;
  const std::string &malformed = options_.malformed;
  if (malformed == "descriptor") {
    BoardDescriptor bad = descriptor_;
    std::snprintf(bad.deviceType, sizeof bad.deviceType, "bad/name");
    messages.push_back(descriptorMessage(bad, false));
  }
  // The flag and the push below test the same option, so the descriptor announces a state exactly
  // when one follows.
  messages.push_back(descriptorMessage(descriptor_, !options_.noState));
  if (!options_.noState) messages.push_back(statePacket());
  if (malformed == "kind") {
    messages.push_back(SimMessage{0x7f, 0x01, 0x02, 0x03});
  } else if (malformed == "short") {
    // Three bytes, half of what a gyroscope packet takes.
    const unsigned char bytes[3] = {0x00, 0x80, 0x00};
    messages.push_back(classPacket(BoardMessageKind::Input, bytes, sizeof bytes));
  } else if (malformed == "oversized") {
    SimMessage big(kestrim::BOARD_MESSAGE_MAX + 100, 0);
    big[0] = static_cast<unsigned char>(BoardMessageKind::Input);
    messages.push_back(big);
  }
  if (!isGyroscope()) messages.push_back(report());
  return messages;
}

void SimBoard::clientLeft() {
  streamIndex_ = 0;
}

std::optional<SimMessage> SimBoard::nextStreamPacket() const {
  if (!isGyroscope() || options_.silent) return std::nullopt;
  if (options_.replay) {
    // A finished replay stays at its end until the position is reset; the synthetic stream has no
    // end.
    if (streamIndex_ >= options_.packets.size()) return std::nullopt;
    const std::vector<unsigned char> &packet = options_.packets[streamIndex_];
    return classPacket(BoardMessageKind::Input, packet.data(), packet.size());
  }
  unsigned char packet[6];
  syntheticRates(streamIndex_, packet);
  return classPacket(BoardMessageKind::Input, packet, sizeof packet);
}

void SimBoard::streamed() {
  ++streamIndex_;
}

std::optional<SimMessage> SimBoard::change() {
  if (isGyroscope()) return std::nullopt;
  const uint64_t step = changes_++;
  // With 8 inputs, steps 0 to 7 toggle inputs 0 to 7 and step 8 returns to input 0. The test for
  // zero also keeps the remainder from dividing by zero.
  if (options_.inputs > 0 && !options_.inputsFixed) state_.inputs ^= 1u << (step % options_.inputs);
  if (options_.sensors > 0) {
    random_ = random_ * 1103515245u + 12345u;
    const int delta = static_cast<int>((random_ >> 16) % 41) - 20;
    uint16_t &value = state_.sensors[step % options_.sensors];
    // The delta runs from -20 to 20, and 0 becomes 1 so that the sensor moves unless a limit holds
    // it. A value of 990 with a delta of 15 reaches 1005 and is stored as 1000.
    const int moved = value + (delta == 0 ? 1 : delta);
    value = static_cast<uint16_t>(moved < 0 ? 0 : moved > 1000 ? 1000 : moved);
  }
  return report();
}

std::optional<SimMessage> SimBoard::answer(const unsigned char *data, size_t length,
                                           std::string *complaint) {
  kestrim::BoardMessage message;
  char errorText[kestrim::BOARD_ERROR_TEXT_MAX];
  if (kestrim::decodeBoardMessage(data, length, &message, errorText) != RESULT_OK) {
    *complaint = errorText;
    return std::nullopt;
  }
  if (message.kind != BoardMessageKind::Output || isGyroscope()) {
    *complaint = "unexpected message";
    return std::nullopt;
  }
  if (message.payloadLength < kestrim::PORTBANK_COMMAND_LENGTH) {
    *complaint = "short output command";
    return std::nullopt;
  }
  const kestrim::PortBankCommand command = kestrim::decodePortBankCommand(message.payload);
  // With at most 32 outputs this check also keeps the shifts below within 32 bits. A refused
  // command leaves the outputs as they were.
  if (command.index >= options_.outputs || command.state > 1) {
    *complaint = "output command out of range";
    return std::nullopt;
  }
  if (command.state != 0)
    state_.outputs |= 1u << command.index;
  else
    state_.outputs &= ~(1u << command.index);
  // The board reports its state after every command, changed or not.
  return report();
}

// What the board holds when a client connects: a PortBank's report, a
// gyroscope's rates as the stream's first packet gives them.
SimMessage SimBoard::statePacket() const {
  if (!isGyroscope()) {
    unsigned char bytes[kestrim::PORTBANK_REPORT_LENGTH];
    kestrim::encodePortBankReport(state_, bytes);
    return classPacket(BoardMessageKind::State, bytes, sizeof bytes);
  }
  // These middle values remain only for a replay without packets. readPackets() admits packets of
  // exactly six bytes, so the copy fits.
  unsigned char packet[6] = {0x00, 0x80, 0x00, 0x80, 0x00, 0x80};
  if (!options_.replay)
    syntheticRates(0, packet);
  else if (!options_.packets.empty())
    std::copy(options_.packets[0].begin(), options_.packets[0].end(), packet);
  return classPacket(BoardMessageKind::State, packet, sizeof packet);
}

// Encodes the same bytes as statePacket() does for a PortBank, but under the Input kind.
SimMessage SimBoard::report() const {
  unsigned char bytes[kestrim::PORTBANK_REPORT_LENGTH];
  kestrim::encodePortBankReport(state_, bytes);
  return classPacket(BoardMessageKind::Input, bytes, sizeof bytes);
}
