// SPDX-License-Identifier: MIT
// The ring behind a handle's event queue, driven directly: pushers on several
// threads lapping a small ring while readers take from it.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "device/event_queue.h"

namespace {

// Each event carries its pusher in index and the pusher's own count in
// sequence; value and timestamp are derived from both, so that an event
// torn by a write over it, or one pusher's older event landing over
// another's newer one, shows.
CKestrimEvent numbered(int pusher, uint64_t count) {
  CKestrimEvent event{};
  event.kind = KESTRIM_EVENT_ANGULAR_RATE;
  event.index = pusher;
  event.sequence = count;
  event.value = static_cast<double>(count) * 0.5 + pusher;
  event.timestamp = -static_cast<long long>(count) - pusher;
  return event;
}

bool whole(const CKestrimEvent &e) {
  return e.kind == KESTRIM_EVENT_ANGULAR_RATE &&
         e.value == static_cast<double>(e.sequence) * 0.5 + e.index &&
         e.timestamp == -static_cast<long long>(e.sequence) - e.index;
}

// The handle's record lets go of its queue by retiring it.
struct Retire {
  void operator()(EventQueue *queue) const { queue->retire(); }
};

bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) == 1;
}

// Every event read is whole and in its pusher's order, every event pushed is
// read once or counted as dropped, the descriptor is readable while events
// wait and quiet once they are all read.
TEST(EventQueueRing, PushersLappingASmallRingLoseNothingUncounted) {
  int rc = -1;
  std::unique_ptr<EventQueue, Retire> queue(EventQueue::create(8, &rc));
  ASSERT_EQ(rc, RESULT_OK);
  ASSERT_NE(queue, nullptr);
  EXPECT_FALSE(readable(queue->fd()));

  constexpr int PUSHERS = 3;
  constexpr int BATCHES = 20000;
  std::atomic<int> pushing{PUSHERS};
  std::atomic<uint64_t> read{0}, dropped{0}, broken{0};
  uint64_t last[PUSHERS] = {};
  const auto take = [&](int capacity) {
    CKestrimEvent events[16];
    const uint32_t count = queue->read(events, static_cast<uint32_t>(capacity));
    for (uint32_t i = 0; i < count; ++i) {
      const CKestrimEvent &e = events[i];
      dropped += e.dropped;
      if (i > 0 && e.dropped != 0) ++broken;
      if (e.index < 0 || e.index >= PUSHERS || !whole(e) || e.sequence <= last[e.index]) {
        ++broken;
        continue;
      }
      last[e.index] = e.sequence;
    }
    read += count;
    return count;
  };

  std::thread reader([&] {
    while (pushing.load() > 0) {
      pollfd p{queue->fd(), POLLIN, 0};
      poll(&p, 1, 5);
      take(5);
    }
  });
  std::vector<std::thread> pushers;
  for (int pusher = 0; pusher < PUSHERS; ++pusher) {
    pushers.emplace_back([&, pusher] {
      uint64_t count = 0;
      for (int batch = 0; batch < BATCHES; ++batch) {
        CKestrimEvent events[5];
        const uint32_t length = 1 + static_cast<uint32_t>(batch % 5);
        for (uint32_t i = 0; i < length; ++i) events[i] = numbered(pusher, ++count);
        // Only a push that found the descriptor quiet owes it a wake.
        if (queue->push(events, length)) queue->wake();
      }
      --pushing;
    });
  }
  for (std::thread &pusher : pushers) pusher.join();
  reader.join();

  // Whatever is left waits, and the descriptor says so.
  const bool waiting = readable(queue->fd());
  if (take(16) > 0) {
    EXPECT_TRUE(waiting);
  }
  while (take(16) > 0) {
  }
  EXPECT_EQ(broken.load(), 0u);
  EXPECT_EQ(read.load() + dropped.load(), uint64_t{PUSHERS} * (BATCHES / 5) * (1 + 2 + 3 + 4 + 5));
  EXPECT_FALSE(readable(queue->fd())) << "an emptied queue is not readable";
}

// A drop is counted only when more events wait than the queue keeps: pushers
// and a reader racing on a ring that never holds more than its capacity lose
// nothing, and an idle reader finds exactly the overflow counted, also for a
// capacity below the ring's power-of-two size.
TEST(EventQueueRing, DropsOnlyWhatDidNotFit) {
  constexpr uint32_t CAPACITY = 1000;
  int rc = -1;
  std::unique_ptr<EventQueue, Retire> queue(EventQueue::create(CAPACITY, &rc));
  ASSERT_EQ(rc, RESULT_OK);

  constexpr int PUSHERS = 3;
  constexpr int BATCHES = 110;  // 330 events of 3 a pusher: never over CAPACITY
  std::atomic<int> pushing{PUSHERS};
  uint64_t read = 0, dropped = 0;
  CKestrimEvent events[64];
  const auto drain = [&] {
    for (uint32_t n; (n = queue->read(events, 64)) > 0;) {
      read += n;
      dropped += events[0].dropped;
    }
  };
  std::thread reader([&] {
    while (pushing.load() > 0) drain();
  });
  std::vector<std::thread> pushers;
  for (int pusher = 0; pusher < PUSHERS; ++pusher)
    pushers.emplace_back([&, pusher] {
      uint64_t count = 0;
      for (int batch = 0; batch < BATCHES; ++batch) {
        CKestrimEvent three[3];
        for (CKestrimEvent &e : three) e = numbered(pusher, ++count);
        if (queue->push(three, 3)) queue->wake();
      }
      --pushing;
    });
  for (std::thread &pusher : pushers) pusher.join();
  reader.join();
  drain();
  EXPECT_EQ(dropped, 0u);
  EXPECT_EQ(read, uint64_t{PUSHERS} * BATCHES * 3);

  struct Case {
    uint32_t pushed;
    uint64_t dropped;
  };
  for (const Case c : {Case{CAPACITY, 0}, Case{CAPACITY + 1, 1}, Case{CAPACITY + 24, 24}}) {
    read = dropped = 0;
    for (uint32_t i = 0; i < c.pushed; ++i) {
      const CKestrimEvent e = numbered(0, i + 1);
      if (queue->push(&e, 1)) queue->wake();
    }
    drain();
    EXPECT_EQ(dropped, c.dropped) << c.pushed << " pushed";
    EXPECT_EQ(read, c.pushed - c.dropped) << c.pushed << " pushed";
  }
}

}  // namespace
