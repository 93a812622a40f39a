// SPDX-License-Identifier: MIT
// The ring behind a handle's event queue (CKestrim_enableEventQueue).
//
// Events are pushed by the thread that delivers the handle's packets, and
// now and then by another (an error raised elsewhere); they are read by any
// number of application threads. The two sides share no lock, and a push
// costs one locked instruction: it reserves its positions with one fetch_add
// on reserved_, writes the slots, and marks each slot written with the
// position it holds. Readers take a mutex of their own and copy out the
// slots marked for the positions they expect, in order, stopping at the
// first one still being written. A push waits only for the push one lap
// before it to finish the same slot, which happens when a full ring is
// written round faster than a push completes.
//
// A full ring is never blocked on: a push writes over the oldest event, and
// the reader counts what it missed. The reservation is also the
// announcement: a reader that copied a slot checks reserved_ afterwards, and
// what a later lap may have written over is thrown away and counted, as a
// sequence lock does.
//
// The descriptor is an eventfd, readable while events wait. The top bit of
// reserved_ (QUIET) says that it is not readable: set by the reader that
// empties the ring, in the same compare-and-swap that proves nothing more
// was reserved. The push that comes next sees the bit in its own fetch_add
// and writes the descriptor; every other push, with a reader not yet done,
// makes no system call and takes no lock.
//
// The handle's record owns the queue, and the thread delivering its packets
// may hold it a little longer, to wake its reader after a whole wake-up's
// deliveries (DeliveryRound): a queue lives while either holds it. Its
// descriptor is closed when the handle is deleted, so that an application's
// poll or epoll sees no more of it from then on, even while the queue lives.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "kestrim21.h"

// Named outside the library's namespace, as the device record declares it.
struct EventQueue {
 public:
  // A queue of capacity events (at least 1) and its descriptor, or null
  // with *result set.
  static EventQueue *create(uint32_t capacity, int *result);
  EventQueue(const EventQueue &) = delete;
  EventQueue &operator=(const EventQueue &) = delete;

  // The descriptor, as created; read before the queue is shared.
  int fd() const { return fd_; }

  // Appends count events, in order, dropping the oldest ones the ring has
  // no room for. Safe from any thread. True when the descriptor was not
  // readable as the push began: the caller then owes the queue a wake(),
  // which may follow several pushes. A push that returns false needs none:
  // the descriptor is readable, or the reader that empties the ring takes
  // this push's events too.
  bool push(const CKestrimEvent *events, uint32_t count);
  // A plain load while the reader has not emptied the ring: the push's
  // fetch_add ordered it after any reader's setting of QUIET.
  void wake() {
    if ((reserved_.load(std::memory_order_acquire) & QUIET) != 0) signal();
  }

  // One more holder, which must be one already: the delivering thread
  // holds the queue it has yet to wake, beside the record.
  void hold() { holders_.fetch_add(1, std::memory_order_relaxed); }
  // Lets go of the queue; the last holder frees it.
  void release();
  // The record lets go: the descriptor is closed, and no wake() writes to
  // it from now on, before the queue is released.
  void retire();

  // Takes up to capacity waiting events, oldest first; the first says in
  // dropped how many went since the last read. Safe from any thread.
  uint32_t read(CKestrimEvent *events, uint32_t capacity);

 private:
  static constexpr uint64_t QUIET = uint64_t{1} << 63;

  struct Slot {
    CKestrimEvent event;
    uint64_t written;  // the position it holds, plus one; 0 before the first
  };

  EventQueue() = default;
  ~EventQueue();
  uint64_t oldestIntact() const;
  void signal();
  void quietIfEmpty(uint64_t head);

  // Positions below it are reserved by pushes, written or being written;
  // with QUIET while the descriptor is not readable.
  alignas(64) std::atomic<uint64_t> reserved_{QUIET};

  // The readers' side.
  alignas(64) std::mutex reading_;
  std::atomic<uint64_t> head_{0};  // the next position to read; also read by signal()
  uint64_t dropped_ = 0;           // lost since the last read that returned events

  // Taken for each change of QUIET with the descriptor: once each time a
  // reader empties the ring and the next push comes; and to retire.
  alignas(64) std::mutex signalling_;
  int fd_ = -1;  // set by create; -1 once retired, under signalling_

  std::atomic<uint32_t> holders_{1};

  // Set once by create.
  alignas(64) Slot *ring_ = nullptr;
  uint64_t capacity_ = 0;  // events kept; the ring has mask_ + 1 >= capacity_ slots
  uint64_t mask_ = 0;
};
