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
// wrote also sees the push's announcement in writing_, stored before it.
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

// Pushers hold it for a copy of a packet's events at most; one that finds
// it taken is rare (an error raised on another thread while a packet is
// delivered) and gives way to it.
class SpinGuard {
 public:
  explicit SpinGuard(std::atomic<bool> &flag) : flag_(flag) {
    while (flag_.exchange(true, std::memory_order_acquire)) {
      while (flag_.load(std::memory_order_relaxed)) std::this_thread::yield();
    }
  }
  ~SpinGuard() { flag_.store(false, std::memory_order_release); }
  SpinGuard(const SpinGuard &) = delete;
  SpinGuard &operator=(const SpinGuard &) = delete;

 private:
  std::atomic<bool> &flag_;
};

}  // namespace

EventQueue *EventQueue::create(uint32_t capacity, int *result) {
  auto *queue = new (std::nothrow) EventQueue;
  if (queue == nullptr) {
    *result = RESULT_NO_MEMORY;
    return nullptr;
  }
  queue->capacity_ = std::max<uint32_t>(capacity, 1);
  queue->mask_ = roundUpToPowerOfTwo(queue->capacity_) - 1;
  queue->ring_ = new (std::nothrow) CKestrimEvent[queue->mask_ + 1]();
  queue->fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (queue->ring_ == nullptr || queue->fd_ < 0) {
    *result = queue->ring_ == nullptr ? RESULT_NO_MEMORY : RESULT_UNEXPECTED;
    delete queue;
    return nullptr;
  }
  *result = RESULT_OK;
  return queue;
}

EventQueue::~EventQueue() {
  if (fd_ >= 0) ::close(fd_);
  delete[] ring_;
}

void EventQueue::push(const CKestrimEvent *events, uint32_t count) {
  if (count == 0) return;
  const uint64_t slots = mask_ + 1;
  {
    SpinGuard guard(pushing_);
    const uint64_t tail = tail_.load(std::memory_order_relaxed);
    // Of a batch longer than the ring, only the newest events would stay.
    const uint64_t skipped = count > slots ? count - slots : 0;
    writing_.store(tail + count, std::memory_order_relaxed);
    for (uint64_t i = skipped; i < count; ++i) storeEvent(ring_[(tail + i) & mask_], events[i]);
    // Ordered before wake()'s load of signalled_, as a reader's store of
    // signalled_ is before its load of tail_: one of the two sees the other.
    tail_.store(tail + count, std::memory_order_seq_cst);
  }
}

// Nothing to signal when a reader took the events before the wake-up came.
void EventQueue::signal() {
  std::lock_guard<std::mutex> lock(signalling_);
  if (signalled_.load(std::memory_order_relaxed)) return;
  if (head_.load(std::memory_order_relaxed) == tail_.load(std::memory_order_relaxed)) return;
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(fd_, &one, sizeof one);
  signalled_.store(true, std::memory_order_seq_cst);
}

// Slots below this position may have been written over by a later lap.
uint64_t EventQueue::oldestIntact() const {
  const uint64_t writing = writing_.load(std::memory_order_relaxed);
  return writing > mask_ + 1 ? writing - (mask_ + 1) : 0;
}

uint32_t EventQueue::read(CKestrimEvent *events, uint32_t capacity) {
  std::lock_guard<std::mutex> lock(reading_);
  uint64_t head = head_.load(std::memory_order_relaxed);
  uint32_t taken = 0;
  for (;;) {
    const uint64_t tail = tail_.load(std::memory_order_acquire);
    // Beyond capacity_, the oldest were dropped whether or not their slots
    // still hold them.
    const uint64_t start = std::max(head, tail > capacity_ ? tail - capacity_ : 0);
    dropped_ += start - head;
    head = start;
    taken = static_cast<uint32_t>(std::min<uint64_t>(tail - start, capacity));
    for (uint32_t i = 0; i < taken; ++i) loadEvent(events[i], ring_[(start + i) & mask_]);
    const uint64_t intact = oldestIntact();
    // A push wrote over the oldest of what was copied: those are lost too.
    const uint64_t lost = intact > start ? std::min<uint64_t>(intact - start, taken) : 0;
    if (lost == 0) break;
    std::copy(events + lost, events + taken, events);
    taken -= static_cast<uint32_t>(lost);
    dropped_ += lost;
    head = start + lost;
    if (taken > 0) break;
  }
  head += taken;
  head_.store(head, std::memory_order_relaxed);
  if (taken > 0) {
    events[0].dropped =
        static_cast<unsigned int>(std::min<uint64_t>(dropped_, static_cast<uint64_t>(~0u)));
    dropped_ = 0;
  }
  unsignalIfEmpty(head);
  return taken;
}

// A push checks signalled_ after it stored tail_, and this checks tail_
// after it cleared signalled_: of a push racing an emptying read, one of the
// two sees the other, and the event is signalled. Under signalling_, a
// wake-up that found events this read has since taken is undone here.
void EventQueue::unsignalIfEmpty(uint64_t head) {
  if (head != tail_.load(std::memory_order_acquire)) return;
  {
    std::lock_guard<std::mutex> lock(signalling_);
    if (!signalled_.load(std::memory_order_relaxed)) return;
    uint64_t value = 0;
    [[maybe_unused]] const ssize_t n = ::read(fd_, &value, sizeof value);
    signalled_.store(false, std::memory_order_seq_cst);
  }
  if (head != tail_.load(std::memory_order_seq_cst)) signal();
}
