// SPDX-License-Identifier: MIT
// The ring behind a handle's event queue (CKestrim_enableEventQueue).
//
// Events are pushed by the thread that delivers the handle's packets, and
// now and then by another (an error raised elsewhere); they are read by any
// number of application threads. The two sides share no lock: pushers take a
// short spin lock of their own, readers a mutex of theirs, and a push never
// waits for a reader however many events it copies out.
//
// A full ring is never blocked on: a push writes over the oldest event, and
// the reader counts what it missed. To know that a slot it copied was not
// written over meanwhile, a pusher announces how far it is about to write
// (writing_) before it writes, and the reader checks that figure after its
// copy, as a sequence lock does.
//
// The descriptor is an eventfd, readable while events wait: a wake-up after
// pushes writes it only when the ring had been emptied (signalled_ false) and
// still holds events, and the reader that empties the ring reads it, so that
// a ring that keeps events waiting costs no system call and no lock per
// event.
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
  ~EventQueue();
  EventQueue(const EventQueue &) = delete;
  EventQueue &operator=(const EventQueue &) = delete;

  int fd() const { return fd_; }

  // Appends count events, in order, dropping the oldest ones the ring has
  // no room for. Safe from any thread. The descriptor turns readable at the
  // next wake(), which may follow several pushes.
  void push(const CKestrimEvent *events, uint32_t count);
  void wake() {
    if (!signalled_.load(std::memory_order_seq_cst)) signal();
  }

  // Takes up to capacity waiting events, oldest first; the first says in
  // dropped how many went since the last read. Safe from any thread.
  uint32_t read(CKestrimEvent *events, uint32_t capacity);

 private:
  EventQueue() = default;
  uint64_t oldestIntact() const;
  void signal();
  void unsignalIfEmpty(uint64_t head);

  // The pushers' side.
  alignas(64) std::atomic<bool> pushing_{false};
  std::atomic<uint64_t> writing_{0};  // positions below it may be written already
  std::atomic<uint64_t> tail_{0};     // positions below it are complete

  // The readers' side.
  alignas(64) std::mutex reading_;
  std::atomic<uint64_t> head_{0};  // the next position to read; also read by signal()
  uint64_t dropped_ = 0;           // lost since the last read that returned events

  // Whether the descriptor has been written since a reader last emptied it.
  // It changes, with the descriptor, under signalling_: once each time a
  // reader empties the ring and the next push comes.
  alignas(64) std::atomic<bool> signalled_{false};
  std::mutex signalling_;

  // Set once by create.
  alignas(64) int fd_ = -1;
  CKestrimEvent *ring_ = nullptr;
  uint64_t capacity_ = 0;  // events kept; the ring has mask_ + 1 >= capacity_ slots
  uint64_t mask_ = 0;
};
