// SPDX-License-Identifier: MIT
#include "device/event_queue.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <thread>

namespace {

// A slot may be read while a pusher writes over it; the reader then finds
// out and throws its copy away. Each field is therefore copied as an atomic
// of its own width (a plain move on the machines we run on), which also lets
// a push read the events it was handed just after they were written field by
// field without waiting for those stores. A reader that takes a value a push
// wrote also sees the push's reservation, made before it.
template <typename T>
void put(T &to, T value) {
  std::atomic_ref(to).store(value, std::memory_order_release);
}
template <typename T>
T take(T &from) {
  return std::atomic_ref(from).load(std::memory_order_acquire);
}

void storeEvent(CKestrimEvent &slot, const CKestrimEvent &event) {
  put(slot.kind, event.kind);
  put(slot.index, event.index);
  put(slot.value, event.value);
  put(slot.errorCode, event.errorCode);
  put(slot.timestamp, event.timestamp);
  put(slot.sequence, event.sequence);
}

void loadEvent(CKestrimEvent &event, CKestrimEvent &slot) {
  event.kind = take(slot.kind);
  event.index = take(slot.index);
  event.value = take(slot.value);
  event.errorCode = take(slot.errorCode);
  event.dropped = 0;
  event.timestamp = take(slot.timestamp);
  event.sequence = take(slot.sequence);
}

uint64_t roundUpToPowerOfTwo(uint64_t value) {
  uint64_t power = 1;
  while (power < value) power <<= 1;
  return power;
}

}  // namespace

EventQueue *EventQueue::create(uint32_t capacity, int *result) {
  auto *queue = new (std::nothrow) EventQueue;
  if (queue == nullptr) {
    *result = RESULT_NO_MEMORY;
    return nullptr;
  }
  queue->capacity_ = std::max<uint32_t>(capacity, 1);
  queue->mask_ = roundUpToPowerOfTwo(queue->capacity_) - 1;
  queue->ring_ = new (std::nothrow) Slot[queue->mask_ + 1]();
  queue->fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (queue->ring_ == nullptr || queue->fd_ < 0) {
    *result = queue->ring_ == nullptr ? RESULT_NO_MEMORY : RESULT_UNEXPECTED;
    queue->release();
    return nullptr;
  }
  *result = RESULT_OK;
  return queue;
}

EventQueue::~EventQueue() {
  if (fd_ >= 0) ::close(fd_);
  delete[] ring_;
}

void EventQueue::release() {
  if (holders_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

void EventQueue::retire() {
  {
    std::lock_guard<std::mutex> lock(signalling_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  release();
}

// Every position is written, even of a batch longer than the ring, so that
// the push of the next lap finds each slot's previous occupant marked.
bool EventQueue::push(const CKestrimEvent *events, uint32_t count) {
  if (count == 0) return false;
  const uint64_t slots = mask_ + 1;
  const uint64_t reserved = reserved_.fetch_add(count, std::memory_order_acq_rel);
  const uint64_t start = reserved & ~QUIET;
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t position = start + i;
    Slot &slot = ring_[position & mask_];
    std::atomic_ref written(slot.written);
    // The push one lap before may not have written this slot yet: it must
    // go first, or its older event would land over this one.
    while (written.load(std::memory_order_acquire) + slots < position + 1)
      std::this_thread::yield();
    storeEvent(slot.event, events[i]);
    written.store(position + 1, std::memory_order_release);
  }
  return (reserved & QUIET) != 0;
}

// Nothing to signal when a reader took the events before the wake-up came,
// when another push signalled first, or once the handle is deleted.
void EventQueue::signal() {
  std::lock_guard<std::mutex> lock(signalling_);
  if (fd_ < 0) return;
  const uint64_t reserved = reserved_.load(std::memory_order_acquire);
  if ((reserved & QUIET) == 0) return;
  if ((reserved & ~QUIET) == head_.load(std::memory_order_acquire)) return;
  reserved_.fetch_and(~QUIET, std::memory_order_acq_rel);
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(fd_, &one, sizeof one);
}

// Slots below this position may have been written over by a later lap.
uint64_t EventQueue::oldestIntact() const {
  const uint64_t reserved = reserved_.load(std::memory_order_acquire) & ~QUIET;
  return reserved > mask_ + 1 ? reserved - (mask_ + 1) : 0;
}

uint32_t EventQueue::read(CKestrimEvent *events, uint32_t capacity) {
  std::lock_guard<std::mutex> lock(reading_);
  uint64_t head = head_.load(std::memory_order_relaxed);
  uint32_t taken = 0;
  for (;;) {
    const uint64_t reserved = reserved_.load(std::memory_order_acquire) & ~QUIET;
    // Beyond capacity_, the oldest were dropped whether or not their slots
    // still hold them.
    const uint64_t start = std::max(head, reserved > capacity_ ? reserved - capacity_ : 0);
    dropped_ += start - head;
    head = start;
    const uint64_t want = std::min<uint64_t>(reserved - start, capacity);
    bool overtaken = false;
    taken = 0;
    while (taken < want) {
      Slot &slot = ring_[(start + taken) & mask_];
      const uint64_t written = std::atomic_ref(slot.written).load(std::memory_order_acquire);
      // Not written yet: the events from here on are still being pushed.
      if (written < start + taken + 1) break;
      // A later lap's: this one and the rest were written over.
      if (written > start + taken + 1) {
        overtaken = true;
        break;
      }
      loadEvent(events[taken], slot.event);
      ++taken;
    }
    const uint64_t intact = oldestIntact();
    // A push wrote over the oldest of what was copied: those are lost too.
    const uint64_t lost = intact > start ? std::min<uint64_t>(intact - start, taken) : 0;
    if (lost > 0) {
      std::copy(events + lost, events + taken, events);
      taken -= static_cast<uint32_t>(lost);
      dropped_ += lost;
      head = start + lost;
    }
    // Once overtaken, a fresh look at reserved_ starts further on.
    if (taken > 0 || (lost == 0 && !overtaken)) break;
  }
  head += taken;
  head_.store(head, std::memory_order_release);
  if (taken > 0) {
    events[0].dropped =
        static_cast<unsigned int>(std::min<uint64_t>(dropped_, static_cast<uint64_t>(~0u)));
    dropped_ = 0;
  }
  quietIfEmpty(head);
  return taken;
}

// Quiet only when nothing was reserved beyond what this read took: the
// compare-and-swap fails if a push reserved since, and that push, or the
// read that empties the ring after it, is left to it. A push that reserved
// after it sees QUIET and signals, under signalling_, once the descriptor
// has been read here.
void EventQueue::quietIfEmpty(uint64_t head) {
  if (reserved_.load(std::memory_order_acquire) != head) return;
  std::lock_guard<std::mutex> lock(signalling_);
  uint64_t expected = head;
  if (!reserved_.compare_exchange_strong(expected, head | QUIET, std::memory_order_acq_rel)) return;
  uint64_t value = 0;
  [[maybe_unused]] const ssize_t n = ::read(fd_, &value, sizeof value);
}
