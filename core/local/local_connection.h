// SPDX-License-Identifier: MIT
// One connection between a handle and a local board: connecting, reading and
// interpreting what the board sends, and sending it the class's output.
// Everything here runs on the core I/O thread, without the bus lock, while
// the bus has marked the handle busy; only the first connect may run on the
// thread that opens the handle, before the I/O thread has it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "device/device_attach.h"
#include "device/kestrim_device.h"
#include "device/unique_fd.h"
#include "local/board_directory.h"

namespace kestrim {

using Clock = std::chrono::steady_clock;

// A connected board must describe itself, and send the state its descriptor
// announces, within this time.
inline constexpr std::chrono::milliseconds DESCRIPTOR_TIMEOUT{2000};

enum class LinkPhase {
  Idle,        // no board
  Describing,  // connected, waiting for the descriptor
  Stating,     // descriptor accepted, waiting for the state it announced
  Attached,    // descriptor (and state) taken, input flowing
};

// Why a board could not be used; the bus reports each once to every handle
// waiting for such a board and goes on trying it quietly.
enum class BoardFault : uint8_t {
  None,
  Foreign,    // another user's socket, or not a socket
  Refused,    // nothing listens on it: a stale socket
  WrongType,  // a socket of another type than sequenced packets
  TooLong,    // its path does not fit in a socket address
  HungUp,     // it hung up before describing itself
  StateLost,  // it hung up between its descriptor and the state it announced
};

// What the bus does with the connection after a step.
struct LinkOutcome {
  bool disconnect = false;
  // How long the board is left alone after a disconnect.
  std::chrono::milliseconds retryAfter{0};
  BoardFault fault = BoardFault::None;
};

struct LocalConnection {
  CKestrimHandle device = nullptr;
  std::string board;  // socket name in the board directory
  BoardName expected{};
  UniqueFd fd;
  LinkPhase phase = LinkPhase::Idle;
  Clock::time_point describeDeadline{};
  // The descriptor accepted while waiting for the board's state.
  BoardDescriptor descriptor{};
  // When that descriptor was read: the attach event's time.
  int64_t descriptorReadTime = 0;
  // The wake-up of the I/O thread in which the board was last read, and how
  // many messages that read took (0 when it read just one, with no look at
  // what was left), to tell a board sending faster than it is read from one
  // that sends a packet now and then.
  uint64_t lastWake = 0;
  int lastCount = 0;
  // Wake-ups in a row still to be read with one recv after a batch read
  // found a single message: a board that answers each command with one
  // report is ready in every wake-up of a thread that serves only it, and
  // is no streaming board for that.
  int singleReadsLeft = 0;
  // Messages the board sent since it attached: the packet numbers.
  uint64_t packets = 0;
};

// Connects to a board socket without blocking. RESULT_OK, or RESULT_IO when
// the board does not accept, with the reason in *fault (None when it may
// accept soon: gone, or its queue is full).
int connectBoard(const std::string &path, UniqueFd *out, BoardFault *fault);

// Reads a batch of the board's messages and acts on each; wake numbers the
// I/O thread's wake-ups. Stops early once closing is set by a handler that
// closed the handle.
LinkOutcome receiveFromBoard(LocalConnection &connection, const std::atomic<bool> &closing,
                             uint64_t wake);

// One message a ring's receive brought in: result is its length (the whole
// length of a message longer than the buffer), 0 for an empty message or the
// end of the connection, -errno for a receive that failed or ran out of
// buffers (-ENOBUFS: the message is still in the socket).
struct RingMessage {
  const unsigned char *data;
  int result;
};

// Acts on the messages a ring's receive brought in for the board, in order,
// as receiveFromBoard acts on one read; stops early in the same way.
LinkOutcome takeRingMessages(LocalConnection &connection, const std::atomic<bool> &closing,
                             const RingMessage *messages, size_t count);

// What one round of sending the class's output did: output left over for
// another round, or the errno of a send that failed (its packet is dropped).
struct OutputRound {
  bool leftOver = false;
  int error = 0;
};

// Fetches the class's pending output through fptrGetPacket and sends it on
// the board socket fd, one round of packets; calls no handler, so that an
// application's thread may run it.
OutputRound sendOutputRound(CKestrimHandle device, int fd);

// Reports to the error handler that a send to the board failed.
void reportSendFailure(LocalConnection &connection, int error);

// The board connected but never described itself: reports it.
LinkOutcome descriptorTimedOut(LocalConnection &connection);

}  // namespace kestrim
