// SPDX-License-Identifier: MIT
// An io_uring that an I/O thread waits on: one multishot receive per board
// socket, drawing on a ring of buffers the ring owns, and one-shot polls of
// other descriptors. The ring serves the thread that made it and no other
// (it is set up for a single issuer, with its task work run when that
// thread waits), so every call but the destructor's checks comes from that
// thread.
//
// A receive posts one completion a message: a message longer than a buffer
// is not cut silently, its completion says how long it was. A receive ends,
// with a completion that says it has no more to come, at the end of the
// connection, after a message of no bytes, on an error, and when the
// buffers ran out (-ENOBUFS): its owner arms it again where the connection
// goes on. Closing a board's socket does not end its receive, which holds
// the socket: shut it down first, so that the receive ends and the board
// sees the hang-up at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "local/board_protocol.h"

namespace kestrim {

struct RingCompletion {
  uint64_t tag;    // the tag the receive or poll was armed with
  int32_t result;  // bytes received, poll events, or -errno
  uint32_t flags;

  // Whether the receive or poll goes on after this completion.
  bool more() const;
  // The buffer holding the message, which goes back with recycle().
  bool hasBuffer() const;
  unsigned buffer() const;
};

class BoardRing {
 public:
  // Every buffer holds the longest message a board may send.
  static constexpr size_t BUFFER_SIZE = BOARD_MESSAGE_MAX;

  // Tries, once in the calling thread, what a ring of the I/O thread needs:
  // a ring, a buffer ring, and a multishot receive on a sequenced-packet
  // socket pair that gets a message.
  static bool probe();

  // A ring of `buffers` buffers (a power of two) and room for as many
  // completions as they can fill, four times over; null when the kernel
  // refuses one or the library was built without io_uring.
  static std::unique_ptr<BoardRing> create(unsigned buffers);
  ~BoardRing();
  BoardRing(const BoardRing &) = delete;
  BoardRing &operator=(const BoardRing &) = delete;

  // A multishot receive on a board socket, handed to the kernel at once:
  // the descriptor is resolved while the caller knows what it is. False
  // when the kernel takes no more requests.
  bool armReceive(int fd, uint64_t tag);
  // A one-shot poll for input, handed to the kernel with the next wait.
  bool armPoll(int fd, uint64_t tag);

  // Hands the queued requests to the kernel and waits until at least
  // `wanted` completions are there or timeoutNs has passed (negative: no
  // limit; 0: none), then moves every completion there is into *out.
  void wait(unsigned wanted, long long timeoutNs, std::vector<RingCompletion> *out);

  // The message of a completion with a buffer, valid until it is recycled.
  const unsigned char *data(unsigned buffer) const;
  // Gives a completion's buffer back; the kernel has it again from the
  // next wait or receive armed on.
  void recycle(unsigned buffer);

 private:
  struct State;
  explicit BoardRing(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace kestrim
