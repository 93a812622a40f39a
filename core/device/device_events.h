// SPDX-License-Identifier: MIT
// Event stamps and the event queue of a handle.
//
// Whoever raises an event of a handle (a transport delivering a packet, the
// attach and detach steps, the error event) opens an EventScope for it on the
// thread that runs the handlers. Inside it, CKestrim_getEventTimestamp and
// CKestrim_getEventSequence answer for that handle, and every event queued
// for the handle takes the scope's stamp. Scopes nest: an error raised while
// a packet is delivered carries that packet's stamp.
#pragma once

#include <atomic>
#include <cstdint>

#include "device/kestrim_device.h"

namespace kestrim {

struct EventStamp {
  int64_t nanoseconds;  // CLOCK_MONOTONIC
  uint64_t sequence;
};

// CLOCK_MONOTONIC now, in nanoseconds.
int64_t monotonicNanoseconds();

class EventScope;

namespace detail {
// The innermost scope open on this thread. A plain thread-local pointer
// (never dynamically initialised, so no TLS wrapper), in the initial-exec
// model: one load from the thread pointer, with no __tls_get_addr call, for
// every scope and every stamp a handler reads. Eight bytes of the static TLS
// block, which a library loaded by dlopen still finds room in.
extern __thread const EventScope *innermostScope __attribute__((tls_model("initial-exec")));
}  // namespace detail

class EventScope {
 public:
  // Inline, so that a stamp the caller just computed is taken from
  // registers rather than reloaded from the stores that made it.
  EventScope(CKestrimHandle device, const EventStamp &stamp)
      : device_(device), stamp_{stamp.nanoseconds, stamp.sequence}, outer_(detail::innermostScope) {
    detail::innermostScope = this;
  }
  ~EventScope();
  EventScope(const EventScope &) = delete;
  EventScope &operator=(const EventScope &) = delete;

  CKestrimHandle device() const { return device_; }
  const EventStamp &stamp() const { return stamp_; }
  const EventScope *outer() const { return outer_; }

 private:
  CKestrimHandle device_;
  EventStamp stamp_;
  const EventScope *outer_;
};

// Opened by a transport around everything one wake-up of its thread brought
// in: each packet's events still reach the queue once its handlers ran, but
// each queue's reader is woken once, when the round ends, rather than for
// each packet or each read of a board. The round holds every queue it has
// yet to wake, so that a handle deleted meanwhile (by a handler of another)
// leaves it nothing dangling; the deleted handle's descriptor is closed at
// once and not written to. Rounds nest; the outermost one wakes.
class DeliveryRound {
 public:
  DeliveryRound();
  ~DeliveryRound();
  DeliveryRound(const DeliveryRound &) = delete;
  DeliveryRound &operator=(const DeliveryRound &) = delete;
};

// The innermost scope of device on this thread, or null. Outside nested
// deliveries the first scope looked at is the one.
inline const EventScope *currentEventScope(CKestrimHandle device) {
  const EventScope *scope = detail::innermostScope;
  while (scope != nullptr && scope->device() != device) scope = scope->outer();
  return scope;
}

// The stamp an event of device raised now takes: its open scope's, or the
// time now with the number of the board's last packet.
EventStamp eventStampNow(CKestrimHandle device);

void queueEventSlow(CKestrimHandle device, EventQueue *queue, int kind, int index, double value,
                    int errorCode, bool now);

// Queues an event of the handle when it has a queue; a single atomic load
// otherwise. The stamp is the current one (eventStampNow). Events a class
// queues while a packet is delivered are gathered and pushed to the queue
// together when the packet's scope ends, so that a packet costs the queue one
// push; they reach the queue after the packet's handlers ran.
inline void queueEvent(CKestrimHandle device, int kind, int index, double value) {
  EventQueue *queue = std::atomic_ref(device->eventQueue).load(std::memory_order_acquire);
  if (queue != nullptr) queueEventSlow(device, queue, kind, index, value, 0, false);
}

// The same for attach, detach and error events: pushed at once, after what
// was gathered, so that they are in the queue before their handler runs.
inline void queueEventNow(CKestrimHandle device, int kind, int errorCode = 0) {
  EventQueue *queue = std::atomic_ref(device->eventQueue).load(std::memory_order_acquire);
  if (queue != nullptr) queueEventSlow(device, queue, kind, -1, 0.0, errorCode, true);
}

// Frees the handle's queue and its descriptor; delete calls it.
void releaseEventQueue(CKestrimHandle device);

}  // namespace kestrim
