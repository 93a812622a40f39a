// SPDX-License-Identifier: MIT
#include "device/device_events.h"

#include <time.h>

#include <atomic>

#include "device/event_queue.h"
#include "device/whole_value.h"

namespace kestrim {

namespace detail {
__thread const EventScope *innermostScope __attribute__((tls_model("initial-exec"))) = nullptr;
}  // namespace detail

namespace {

constexpr int QUEUE_CAPACITY_MAX = 65536;

EventQueue *queueOf(CKestrimHandle device) {
  return std::atomic_ref(device->eventQueue).load(std::memory_order_acquire);
}

// Events of the packet being delivered on this thread, not yet pushed: all
// of one queue, in the order they were raised. And, while a delivery round
// is open, the queues it pushed to whose readers it has yet to wake, each
// held until then. A round over more queues than that wakes those it holds
// and starts again: it still wakes a reader at most once per UNWOKEN_MAX
// queues.
constexpr uint32_t GATHERED_MAX = 32;
constexpr uint32_t UNWOKEN_MAX = 64;
struct Gathered {
  EventQueue *queue = nullptr;
  uint32_t count = 0;
  int rounds = 0;  // delivery rounds open on this thread
  uint32_t unwokenCount = 0;
  EventQueue *unwoken[UNWOKEN_MAX] = {};
  CKestrimEvent events[GATHERED_MAX];
};
thread_local Gathered gathered;

void wakeUnwoken() {
  for (uint32_t i = 0; i < gathered.unwokenCount; ++i) {
    gathered.unwoken[i]->wake();
    gathered.unwoken[i]->release();
  }
  gathered.unwokenCount = 0;
}

// The queue just pushed to is most often the last one kept, as a board's
// packets come one after another.
void wakeWhenRoundEnds(EventQueue *queue) {
  for (uint32_t i = gathered.unwokenCount; i-- > 0;)
    if (gathered.unwoken[i] == queue) return;
  if (gathered.unwokenCount == UNWOKEN_MAX) wakeUnwoken();
  queue->hold();
  gathered.unwoken[gathered.unwokenCount++] = queue;
}

// The queue is alive: its handle's event is being delivered.
void flushGathered() {
  if (gathered.count == 0) return;
  EventQueue *queue = gathered.queue;
  const bool owed = queue->push(gathered.events, gathered.count);
  gathered.count = 0;
  if (!owed) return;
  if (gathered.rounds == 0)
    queue->wake();
  else
    wakeWhenRoundEnds(queue);
}

}  // namespace

int64_t monotonicNanoseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

// The handle cannot be deleted while one of its events is delivered, so its
// queue is still there.
EventScope::~EventScope() {
  detail::innermostScope = outer_;
  flushGathered();
}

DeliveryRound::DeliveryRound() {
  ++gathered.rounds;
}

DeliveryRound::~DeliveryRound() {
  if (--gathered.rounds > 0) return;
  flushGathered();
  wakeUnwoken();
}

EventStamp eventStampNow(CKestrimHandle device) {
  if (const EventScope *scope = currentEventScope(device)) return scope->stamp();
  return EventStamp{monotonicNanoseconds(), loadWhole(device->lastSequence)};
}

namespace {

// The event's fields are written where it is kept, one by one: building it
// whole on the stack and copying it made every load of the copy wait for the
// narrower stores before it.
void fillEvent(CKestrimEvent &event, int kind, int index, double value, int errorCode,
               const EventStamp &stamp) {
  event.kind = kind;
  event.index = index;
  event.value = value;
  event.errorCode = errorCode;
  event.dropped = 0;
  event.timestamp = stamp.nanoseconds;
  event.sequence = stamp.sequence;
}

}  // namespace

void queueEventSlow(CKestrimHandle device, EventQueue *queue, int kind, int index, double value,
                    int errorCode, bool now) {
  // A closing handle raises no event, as it runs no handler.
  if (CKestrim_isClosing(device)) return;
  // Most often a change event of the packet this thread is delivering: its
  // scope is the innermost, and its stamp is taken without a search.
  const EventScope *scope = detail::innermostScope;
  const EventStamp stamp =
      scope != nullptr && scope->device() == device ? scope->stamp() : eventStampNow(device);
  if (now || scope == nullptr) {
    flushGathered();
    CKestrimEvent event;
    fillEvent(event, kind, index, value, errorCode, stamp);
    if (queue->push(&event, 1)) queue->wake();
    return;
  }
  if (gathered.count > 0 && (gathered.queue != queue || gathered.count == GATHERED_MAX))
    flushGathered();
  gathered.queue = queue;
  fillEvent(gathered.events[gathered.count++], kind, index, value, errorCode, stamp);
}

void releaseEventQueue(CKestrimHandle device) {
  EventQueue *queue =
      std::atomic_ref(device->eventQueue).exchange(nullptr, std::memory_order_acq_rel);
  if (queue != nullptr) queue->retire();
}

}  // namespace kestrim

using kestrim::EventScope;

extern "C" {

// Every scope has a handle, so a null device finds none. Handlers call these
// once an event or more: a read of this thread's scope, nothing saved on the
// stack, no lock.
KESTRIM21_API int CKestrim_getEventTimestamp(CKestrimHandle device, long long *nanoseconds) {
  const EventScope *scope = kestrim::currentEventScope(device);
  if (scope == nullptr || nanoseconds == nullptr) return RESULT_INVALID_ARGUMENT;
  *nanoseconds = scope->stamp().nanoseconds;
  return RESULT_OK;
}

KESTRIM21_API int CKestrim_getEventSequence(CKestrimHandle device, unsigned long long *sequence) {
  const EventScope *scope = kestrim::currentEventScope(device);
  if (scope == nullptr || sequence == nullptr) return RESULT_INVALID_ARGUMENT;
  *sequence = scope->stamp().sequence;
  return RESULT_OK;
}

KESTRIM21_API int CKestrim_getEventStamp(CKestrimHandle device, long long *nanoseconds,
                                         unsigned long long *sequence) {
  const EventScope *scope = kestrim::currentEventScope(device);
  if (scope == nullptr || nanoseconds == nullptr || sequence == nullptr)
    return RESULT_INVALID_ARGUMENT;
  *nanoseconds = scope->stamp().nanoseconds;
  *sequence = scope->stamp().sequence;
  return RESULT_OK;
}

KESTRIM21_API int CKestrim_enableEventQueue(CKestrimHandle device, int capacity, int *fd) {
  if (device == nullptr || fd == nullptr || capacity < 1 || capacity > kestrim::QUEUE_CAPACITY_MAX)
    return RESULT_INVALID_ARGUMENT;
  if (kestrim::queueOf(device) != nullptr) return RESULT_DUPLICATE;
  int rc = RESULT_OK;
  EventQueue *queue = EventQueue::create(static_cast<uint32_t>(capacity), &rc);
  if (queue == nullptr) return rc;
  // Taken before the queue is shared, as a delete may retire it from then on.
  const int descriptor = queue->fd();
  // Two threads enabling at once: one queue wins, the other is freed.
  EventQueue *expected = nullptr;
  if (!std::atomic_ref(device->eventQueue)
           .compare_exchange_strong(expected, queue, std::memory_order_acq_rel)) {
    queue->retire();
    return RESULT_DUPLICATE;
  }
  *fd = descriptor;
  return RESULT_OK;
}

KESTRIM21_API int CKestrim_readEvents(CKestrimHandle device, CKestrimEvent *events, int capacity,
                                      int *count) {
  if (device == nullptr || events == nullptr || count == nullptr || capacity < 1)
    return RESULT_INVALID_ARGUMENT;
  EventQueue *queue = kestrim::queueOf(device);
  if (queue == nullptr) return RESULT_INVALID_ARGUMENT;
  const uint32_t taken = queue->read(events, static_cast<uint32_t>(capacity));
  *count = static_cast<int>(taken);
  return RESULT_OK;
}

}  // extern "C"
