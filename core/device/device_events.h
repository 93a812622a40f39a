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

class EventScope {
 public:
  EventScope(CKestrimHandle device, const EventStamp &stamp);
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

// The innermost scope of device on this thread, or null.
const EventScope *currentEventScope(CKestrimHandle device);

// The stamp an event of device raised now takes: its open scope's, or the
// time now with the number of the board's last packet.
EventStamp eventStampNow(CKestrimHandle device);

void queueEventSlow(CKestrimHandle device, EventQueue *queue, int kind, int index, double value,
                    int errorCode);

// Queues an event of the handle when it has a queue; a single atomic load
// otherwise. The stamp is the current one (eventStampNow). Events queued
// inside a scope are gathered and pushed to the queue together when the
// scope ends, so that a packet's events take its lock once.
inline void queueEvent(CKestrimHandle device, int kind, int index, double value,
                       int errorCode = 0) {
  EventQueue *queue = std::atomic_ref(device->eventQueue).load(std::memory_order_acquire);
  if (queue != nullptr) queueEventSlow(device, queue, kind, index, value, errorCode);
}

// Frees the handle's queue and its descriptor; delete calls it.
void releaseEventQueue(CKestrimHandle device);

}  // namespace kestrim
