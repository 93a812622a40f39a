// SPDX-License-Identifier: MIT
#include "device/device_events.h"

#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>

#include "device/whole_value.h"

// A ring of events with a lock and an eventfd. The lock is held for a copy
// of one event by the thread that raises it and for a batch by the reader;
// the eventfd is written only when the queue turns non-empty and read only
// when a reader empties it, so that a queue that keeps events waiting costs
// no system call per event.
struct EventQueue {
  std::mutex mutex;
  int fd = -1;
  CKestrimEvent *ring = nullptr;
  uint32_t capacity = 0;
  uint32_t head = 0;
  uint32_t count = 0;
  // Dropped since the last read, all just before the oldest waiting event.
  uint64_t dropped = 0;
  bool signalled = false;

  ~EventQueue() {
    if (fd >= 0) ::close(fd);
    delete[] ring;
  }
};

namespace kestrim {

namespace {

constexpr int QUEUE_CAPACITY_MAX = 65536;

thread_local const EventScope *innermost = nullptr;

EventQueue *queueOf(CKestrimHandle device) {
  return std::atomic_ref(device->eventQueue).load(std::memory_order_acquire);
}

void signal(EventQueue &queue) {
  if (queue.signalled) return;
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(queue.fd, &one, sizeof one);
  queue.signalled = true;
}

void unsignal(EventQueue &queue) {
  if (!queue.signalled) return;
  uint64_t value = 0;
  [[maybe_unused]] const ssize_t n = ::read(queue.fd, &value, sizeof value);
  queue.signalled = false;
}

// Events of the packet being delivered on this thread, not yet pushed: all
// of one queue, in the order they were raised.
constexpr uint32_t GATHERED_MAX = 32;
struct Gathered {
  EventQueue *queue = nullptr;
  uint32_t count = 0;
  CKestrimEvent events[GATHERED_MAX];
};
thread_local Gathered gathered;

// Ring positions wrap by comparison, not division: this runs per event.
uint32_t wrapped(const EventQueue &queue, uint32_t position) {
  return position >= queue.capacity ? position - queue.capacity : position;
}

// Field by field, as the events were written a moment ago: a copy in wider
// loads would wait for those stores to retire instead of taking their values.
inline void copyEvent(CKestrimEvent &to, const CKestrimEvent &from) {
  to.kind = from.kind;
  to.index = from.index;
  to.value = from.value;
  to.errorCode = from.errorCode;
  to.dropped = from.dropped;
  to.timestamp = from.timestamp;
  to.sequence = from.sequence;
}

void push(EventQueue &queue, const CKestrimEvent *events, uint32_t count) {
  std::lock_guard<std::mutex> lock(queue.mutex);
  for (uint32_t i = 0; i < count; ++i) {
    if (queue.count == queue.capacity) {
      queue.head = wrapped(queue, queue.head + 1);
      --queue.count;
      ++queue.dropped;
    }
    copyEvent(queue.ring[wrapped(queue, queue.head + queue.count)], events[i]);
    ++queue.count;
  }
  signal(queue);
}

void flushGathered() {
  if (gathered.count == 0) return;
  push(*gathered.queue, gathered.events, gathered.count);
  gathered.count = 0;
}

}  // namespace

int64_t monotonicNanoseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

EventScope::EventScope(CKestrimHandle device, const EventStamp &stamp)
    : device_(device), stamp_(stamp), outer_(innermost) {
  innermost = this;
}

// The handle cannot be deleted while one of its events is delivered, so its
// queue is still there.
EventScope::~EventScope() {
  innermost = outer_;
  flushGathered();
}

const EventScope *currentEventScope(CKestrimHandle device) {
  for (const EventScope *scope = innermost; scope != nullptr; scope = scope->outer())
    if (scope->device() == device) return scope;
  return nullptr;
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
  const EventStamp stamp = eventStampNow(device);
  if (now || innermost == nullptr) {
    flushGathered();
    CKestrimEvent event;
    fillEvent(event, kind, index, value, errorCode, stamp);
    push(*queue, &event, 1);
    return;
  }
  if (gathered.count > 0 && (gathered.queue != queue || gathered.count == GATHERED_MAX))
    flushGathered();
  gathered.queue = queue;
  fillEvent(gathered.events[gathered.count++], kind, index, value, errorCode, stamp);
}

void releaseEventQueue(CKestrimHandle device) {
  delete std::atomic_ref(device->eventQueue).exchange(nullptr, std::memory_order_acq_rel);
}

}  // namespace kestrim

using kestrim::EventScope;

extern "C" {

KESTRIM21_API int CKestrim_getEventTimestamp(CKestrimHandle device, long long *nanoseconds) {
  if (device == nullptr || nanoseconds == nullptr) return RESULT_INVALID_ARGUMENT;
  const EventScope *scope = kestrim::currentEventScope(device);
  if (scope == nullptr) return RESULT_INVALID_ARGUMENT;
  *nanoseconds = scope->stamp().nanoseconds;
  return RESULT_OK;
}

KESTRIM21_API int CKestrim_getEventSequence(CKestrimHandle device, unsigned long long *sequence) {
  if (device == nullptr || sequence == nullptr) return RESULT_INVALID_ARGUMENT;
  const EventScope *scope = kestrim::currentEventScope(device);
  if (scope == nullptr) return RESULT_INVALID_ARGUMENT;
  *sequence = scope->stamp().sequence;
  return RESULT_OK;
}

KESTRIM21_API int CKestrim_enableEventQueue(CKestrimHandle device, int capacity, int *fd) {
  if (device == nullptr || fd == nullptr || capacity < 1 || capacity > kestrim::QUEUE_CAPACITY_MAX)
    return RESULT_INVALID_ARGUMENT;
  if (kestrim::queueOf(device) != nullptr) return RESULT_DUPLICATE;
  auto *queue = new (std::nothrow) EventQueue;
  if (queue == nullptr) return RESULT_NO_MEMORY;
  queue->ring = new (std::nothrow) CKestrimEvent[capacity];
  queue->capacity = static_cast<uint32_t>(capacity);
  queue->fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (queue->ring == nullptr || queue->fd < 0) {
    const int rc = queue->ring == nullptr ? RESULT_NO_MEMORY : RESULT_UNEXPECTED;
    delete queue;
    return rc;
  }
  // Two threads enabling at once: one queue wins, the other is freed.
  EventQueue *expected = nullptr;
  if (!std::atomic_ref(device->eventQueue)
           .compare_exchange_strong(expected, queue, std::memory_order_acq_rel)) {
    delete queue;
    return RESULT_DUPLICATE;
  }
  *fd = queue->fd;
  return RESULT_OK;
}

KESTRIM21_API int CKestrim_readEvents(CKestrimHandle device, CKestrimEvent *events, int capacity,
                                      int *count) {
  if (device == nullptr || events == nullptr || count == nullptr || capacity < 1)
    return RESULT_INVALID_ARGUMENT;
  EventQueue *queue = kestrim::queueOf(device);
  if (queue == nullptr) return RESULT_INVALID_ARGUMENT;
  std::lock_guard<std::mutex> lock(queue->mutex);
  const uint32_t taken = std::min(queue->count, static_cast<uint32_t>(capacity));
  // At most two runs: up to the ring's end, then from its start.
  const uint32_t first = std::min(taken, queue->capacity - queue->head);
  std::copy_n(queue->ring + queue->head, first, events);
  std::copy_n(queue->ring, taken - first, events + first);
  if (taken > 0) {
    events[0].dropped =
        static_cast<unsigned int>(std::min<uint64_t>(queue->dropped, static_cast<uint64_t>(~0u)));
    queue->dropped = 0;
  }
  queue->head = kestrim::wrapped(*queue, queue->head + taken);
  queue->count -= taken;
  if (queue->count == 0) kestrim::unsignal(*queue);
  *count = static_cast<int>(taken);
  return RESULT_OK;
}

}  // extern "C"
