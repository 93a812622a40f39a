// SPDX-License-Identifier: MIT
// Event stamps, the event queue and the local board listing, against boards
// the test serves itself (to control every packet) and kestrim-sim.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "fake_board.h"
#include "kestrim21.h"
#include "kestrim_sim.h"
#include "local/board_protocol.h"

namespace {

using namespace std::chrono_literals;

long long monotonicNow() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000000000LL + now.tv_nsec;
}

// What a handler saw: the event's name, its stamp, and when it ran.
struct Seen {
  std::string what;
  int stampResult;
  long long timestamp;
  unsigned long long sequence;
  long long ranAt;
};

struct Recorder {
  std::mutex mutex;
  std::vector<Seen> seen;
  EventLog log;

  void record(CKestrimHandle device, const std::string &what) {
    Seen s{what, RESULT_OK, 0, 0, 0};
    s.stampResult = CKestrim_getEventTimestamp(device, &s.timestamp);
    if (s.stampResult == RESULT_OK) s.stampResult = CKestrim_getEventSequence(device, &s.sequence);
    // The one call for both must give the same stamp.
    long long ns = 0;
    unsigned long long sequence = 0;
    const int both = CKestrim_getEventStamp(device, &ns, &sequence);
    if (both != s.stampResult ||
        (both == RESULT_OK && (ns != s.timestamp || sequence != s.sequence)))
      s.stampResult = RESULT_UNEXPECTED;
    s.ranAt = monotonicNow();
    {
      std::lock_guard<std::mutex> lock(mutex);
      seen.push_back(s);
    }
    log.add(what);
  }
  std::vector<Seen> all() {
    std::lock_guard<std::mutex> lock(mutex);
    return seen;
  }
};

int onAttach(CKestrimHandle device, void *context) {
  static_cast<Recorder *>(context)->record(device, "attach");
  return 0;
}
int onDetach(CKestrimHandle device, void *context) {
  static_cast<Recorder *>(context)->record(device, "detach");
  return 0;
}
int onError(CKestrimHandle device, void *context, int, const char *) {
  static_cast<Recorder *>(context)->record(device, "error");
  return 0;
}
int onRate(CKestrimGyroscopeHandle device, void *context, int axis, double) {
  static_cast<Recorder *>(context)->record(asHandle(device), "rate " + std::to_string(axis));
  return 0;
}

// A packet whose axis 0 differs from the one before, so that every packet
// raises exactly one rate event (the other axes stay at zero).
std::vector<unsigned char> ratePacket(int step) {
  return {static_cast<unsigned char>(step), 0x81, 0x00, 0x80, 0x00, 0x80};
}

class EventStamps : public KestrimSimTest {
 protected:
  void TearDown() override {
    if (gyro_ != nullptr) CKestrim_delete(asHandle(gyro_));
    KestrimSimTest::TearDown();
  }

  CKestrimHandle openGyroscope(int serial) {
    EXPECT_EQ(CKestrimGyroscope_create(&gyro_), RESULT_OK);
    CKestrimHandle device = asHandle(gyro_);
    CKestrim_set_OnAttach_Handler(device, onAttach, &recorder_);
    CKestrim_set_OnDetach_Handler(device, onDetach, &recorder_);
    CKestrim_set_OnError_Handler(device, onError, &recorder_);
    CKestrimGyroscope_set_OnAngularRateChange_Handler(gyro_, onRate, &recorder_);
    EXPECT_EQ(CKestrim_open(device, serial), RESULT_OK);
    return device;
  }

  // The same with a queue of capacity events, connected to board.
  CKestrimHandle openGyroscopeWithQueue(FakeBoard &board, int serial, int capacity, int *fd) {
    EXPECT_TRUE(board.listening());
    CKestrimHandle device = openGyroscope(serial);
    EXPECT_EQ(CKestrim_enableEventQueue(device, capacity, fd), RESULT_OK);
    EXPECT_TRUE(board.accept());
    return device;
  }

  CKestrimGyroscopeHandle gyro_ = nullptr;
  Recorder recorder_;
};

// Attach carries 0; each packet its number and a read time between its
// sending and its handler; a dropped malformed packet leaves a gap and its
// error carries its number; detach carries the last number.
TEST_F(EventStamps, LocalPacketsAreNumberedAndTimedAndADroppedOneLeavesAGap) {
  FakeBoard board(boardDirectory(), GYROSCOPE_DEVICE_CLASS, 5);
  ASSERT_TRUE(board.listening());
  CKestrimHandle device = openGyroscope(5);
  long long ns = 0;
  unsigned long long sequence = 0;
  EXPECT_EQ(CKestrim_getEventTimestamp(device, &ns), RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(CKestrim_getEventSequence(device, &sequence), RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(CKestrim_getEventStamp(device, &ns, &sequence), RESULT_INVALID_ARGUMENT);

  ASSERT_TRUE(board.accept());
  const long long attachSent = monotonicNow();
  ASSERT_TRUE(board.sendDescriptor(FakeBoard::gyroscope(5)));
  ASSERT_TRUE(recorder_.log.waitForCount("attach", 1));
  std::vector<long long> sentAt;
  for (int step = 1; step <= 3; ++step) {
    sentAt.push_back(monotonicNow());
    ASSERT_TRUE(board.sendInput(ratePacket(step)));
    ASSERT_TRUE(recorder_.log.waitForCount("rate 0", static_cast<size_t>(step)));
  }
  ASSERT_TRUE(board.sendInput({0x01, 0x02}));  // too short: dropped with an error
  ASSERT_TRUE(recorder_.log.waitForCount("error", 1));
  sentAt.push_back(monotonicNow());
  ASSERT_TRUE(board.sendInput(ratePacket(4)));
  ASSERT_TRUE(recorder_.log.waitForCount("rate 0", 4));
  board.hangUp();
  ASSERT_TRUE(recorder_.log.waitForCount("detach", 1));

  const std::vector<Seen> seen = recorder_.all();
  ASSERT_EQ(seen.size(), 7u);
  for (const Seen &s : seen) EXPECT_EQ(s.stampResult, RESULT_OK) << s.what;
  EXPECT_EQ(seen[0].what, "attach");
  EXPECT_EQ(seen[0].sequence, 0u);
  EXPECT_GE(seen[0].timestamp, attachSent);
  const unsigned long long expected[] = {1, 2, 3, 4, 5, 5};
  const char *names[] = {"rate 0", "rate 0", "rate 0", "error", "rate 0", "detach"};
  for (size_t i = 1; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].what, names[i - 1]);
    EXPECT_EQ(seen[i].sequence, expected[i - 1]) << seen[i].what;
    EXPECT_GE(seen[i].timestamp, seen[i - 1].timestamp) << "timestamps never go back";
    EXPECT_LE(seen[i].timestamp, seen[i].ranAt) << "read before the handler ran";
  }
  // A packet is read after it was sent and before its handler ran.
  const size_t rates[] = {1, 2, 3, 5};
  for (size_t k = 0; k < 4; ++k) EXPECT_GE(seen[rates[k]].timestamp, sentAt[k]);
  EXPECT_EQ(CKestrim_getEventTimestamp(device, &ns), RESULT_INVALID_ARGUMENT);
}

// A board that sends its state: the queue holds the attach event first, then
// the state's change events, which take the state's read time and number 0
// (the state is not a numbered packet), so the first input after it is 1.
TEST_F(EventStamps, StateAtAttachIsQueuedAfterTheAttachWithItsOwnReadTime) {
  FakeBoard board(boardDirectory(), GYROSCOPE_DEVICE_CLASS, 8);
  int fd = -1;
  CKestrimHandle device = openGyroscopeWithQueue(board, 8, 16, &fd);
  std::vector<unsigned char> descriptor(kestrim::BOARD_MESSAGE_MAX);
  descriptor.resize(kestrim::encodeDescriptor(FakeBoard::gyroscope(8), descriptor.data(),
                                              descriptor.size(), true));
  const std::vector<unsigned char> rates = ratePacket(3);
  std::vector<unsigned char> state(kestrim::BOARD_MESSAGE_MAX);
  state.resize(kestrim::encodeClassPacket(kestrim::BoardMessageKind::State, rates.data(),
                                          rates.size(), state.data(), state.size()));
  ASSERT_TRUE(board.send(descriptor));
  // Most likely read apart from the descriptor; whenever it is read, it is
  // after this point.
  std::this_thread::sleep_for(50ms);
  const long long stateSentAt = monotonicNow();
  ASSERT_TRUE(board.send(state));
  ASSERT_TRUE(recorder_.log.waitForCount("rate 0", 1));
  ASSERT_TRUE(board.sendInput(ratePacket(4)));
  ASSERT_TRUE(recorder_.log.waitForCount("rate 0", 2));
  // The detach event is queued before its handler, after the packets' events.
  board.hangUp();
  ASSERT_TRUE(recorder_.log.waitForCount("detach", 1));

  CKestrimEvent events[16];
  int count = -1;
  ASSERT_EQ(CKestrim_readEvents(device, events, 16, &count), RESULT_OK);
  ASSERT_EQ(count, 4);
  EXPECT_EQ(events[0].kind, KESTRIM_EVENT_ATTACH);
  EXPECT_EQ(events[0].sequence, 0u);
  EXPECT_EQ(events[1].kind, KESTRIM_EVENT_ANGULAR_RATE);
  EXPECT_EQ(events[1].sequence, 0u);
  EXPECT_DOUBLE_EQ(events[1].value, (256 + 3) / 196.605);
  EXPECT_GE(events[1].timestamp, stateSentAt) << "the state's read time, not the descriptor's";
  EXPECT_GE(events[1].timestamp, events[0].timestamp);
  EXPECT_EQ(events[2].kind, KESTRIM_EVENT_ANGULAR_RATE);
  EXPECT_EQ(events[2].sequence, 1u);
  EXPECT_GE(events[2].timestamp, events[1].timestamp);
  EXPECT_EQ(events[3].kind, KESTRIM_EVENT_DETACH);
  const std::vector<Seen> seen = recorder_.all();
  ASSERT_EQ(seen.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(seen[i].timestamp, events[i].timestamp) << "the queue and the handler agree";
    EXPECT_EQ(seen[i].sequence, events[i].sequence) << i;
  }
}

// A handler of one handle asking about another gets no stamp.
int askOther(CKestrimGyroscopeHandle, void *context, int, double) {
  auto *other = static_cast<CKestrimHandle *>(context);
  long long ns = 0;
  if (CKestrim_getEventTimestamp(*other, &ns) == RESULT_INVALID_ARGUMENT)
    CKestrim_close(*other);  // recorded as closed: the test looks at the status
  return 0;
}

TEST_F(EventStamps, QueueKeepsTheNewestAndSaysHowManyItDropped) {
  FakeBoard board(boardDirectory(), GYROSCOPE_DEVICE_CLASS, 6);
  ASSERT_TRUE(board.listening());
  CKestrimHandle device = openGyroscope(6);
  int fd = -1;
  EXPECT_EQ(CKestrim_enableEventQueue(device, 0, &fd), RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(CKestrim_enableEventQueue(device, 65537, &fd), RESULT_INVALID_ARGUMENT);
  CKestrimEvent events[16];
  int count = -1;
  EXPECT_EQ(CKestrim_readEvents(device, events, 16, &count), RESULT_INVALID_ARGUMENT);
  ASSERT_EQ(CKestrim_enableEventQueue(device, 4, &fd), RESULT_OK);
  int again = -1;
  EXPECT_EQ(CKestrim_enableEventQueue(device, 4, &again), RESULT_DUPLICATE);
  EXPECT_EQ(again, -1);

  pollfd p{fd, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0) << "nothing waits yet";
  ASSERT_TRUE(board.accept());
  ASSERT_TRUE(board.sendDescriptor(FakeBoard::gyroscope(6)));
  ASSERT_TRUE(recorder_.log.waitForCount("attach", 1));
  ASSERT_EQ(poll(&p, 1, 5000), 1);
  ASSERT_EQ(CKestrim_readEvents(device, events, 16, &count), RESULT_OK);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(events[0].kind, KESTRIM_EVENT_ATTACH);
  EXPECT_EQ(events[0].dropped, 0u);
  EXPECT_EQ(poll(&p, 1, 0), 0) << "an emptied queue is not readable";

  // Ten rate events, an error and a detach into a queue of four: the last
  // four stay, and the first of them says eight went before it. Rate events
  // reach the queue once their packet is delivered; the error and the detach
  // before their handlers run, so the queue is complete once "detach" is in.
  for (int step = 1; step <= 10; ++step) ASSERT_TRUE(board.sendInput(ratePacket(step)));
  ASSERT_TRUE(board.sendInput({0x01}));  // too short: an error, packet 11
  ASSERT_TRUE(recorder_.log.waitForCount("error", 1));
  board.hangUp();
  ASSERT_TRUE(recorder_.log.waitForCount("detach", 1));
  const std::vector<Seen> seen = recorder_.all();  // attach, rates 1..10, error, detach
  ASSERT_EQ(seen.size(), 13u);
  ASSERT_EQ(poll(&p, 1, 0), 1);
  ASSERT_EQ(CKestrim_readEvents(device, events, 3, &count), RESULT_OK);
  ASSERT_EQ(count, 3);
  ASSERT_EQ(CKestrim_readEvents(device, events + 3, 13, &count), RESULT_OK);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(poll(&p, 1, 0), 0);
  EXPECT_EQ(events[0].dropped, 8u);
  for (int i = 1; i < 4; ++i) EXPECT_EQ(events[i].dropped, 0u);
  const int kinds[] = {KESTRIM_EVENT_ANGULAR_RATE, KESTRIM_EVENT_ANGULAR_RATE, KESTRIM_EVENT_ERROR,
                       KESTRIM_EVENT_DETACH};
  const unsigned long long sequences[] = {9, 10, 11, 11};
  for (int i = 0; i < 4; ++i) {
    const Seen &handler = seen[static_cast<size_t>(9 + i)];
    EXPECT_EQ(events[i].kind, kinds[i]) << i;
    EXPECT_EQ(events[i].sequence, sequences[i]) << i;
    EXPECT_EQ(events[i].timestamp, handler.timestamp) << "the queue and the handler agree";
    EXPECT_EQ(events[i].sequence, handler.sequence);
  }
  EXPECT_EQ(events[0].index, 0);
  EXPECT_DOUBLE_EQ(events[1].value, (256 + 10) / 196.605);
  EXPECT_EQ(events[2].errorCode, RESULT_PROTOCOL);
  EXPECT_EQ(events[3].index, -1);
}

TEST_F(EventStamps, AHandlerGetsNoStampOfAnotherHandle) {
  FakeBoard board(boardDirectory(), GYROSCOPE_DEVICE_CLASS, 7);
  ASSERT_TRUE(board.listening());
  CKestrimHandle other = nullptr;
  CKestrimGyroscopeHandle otherGyro = nullptr;
  ASSERT_EQ(CKestrimGyroscope_create(&otherGyro), RESULT_OK);
  other = asHandle(otherGyro);
  ASSERT_EQ(CKestrim_open(other, 99), RESULT_OK);  // no such board: stays open, detached
  CKestrimHandle device = openGyroscope(7);
  CKestrimGyroscope_set_OnAngularRateChange_Handler(gyro_, askOther, &other);
  ASSERT_TRUE(board.accept());
  ASSERT_TRUE(board.sendDescriptor(FakeBoard::gyroscope(7)));
  ASSERT_TRUE(board.sendInput(ratePacket(1)));
  EXPECT_TRUE(waitUntil([&] { return CKestrim_waitForAttachment(other, 1) == RESULT_NOT_OPEN; }));
  CKestrim_close(device);
  CKestrim_delete(other);
}

// Readers on several threads racing opens and closes of a streaming board
// and a second enable: every event is read once, in order per reader, and
// nothing is lost from a queue large enough.
TEST_F(EventStamps, ReadersRaceClosesAndReopens) {
  ASSERT_NE(startSim({"gyroscope", "--serial", "8", "--rate", "0"}), nullptr);
  CKestrimHandle device = openGyroscope(8);
  int fd = -1;
  ASSERT_EQ(CKestrim_enableEventQueue(device, 65536, &fd), RESULT_OK);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> read{0}, dropped{0}, disorder{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      CKestrimEvent events[64];
      int again = -1;
      CKestrim_enableEventQueue(device, 8, &again);  // refused: a queue is there
      while (!stop.load()) {
        pollfd p{fd, POLLIN, 0};
        poll(&p, 1, 10);
        int count = 0;
        if (CKestrim_readEvents(device, events, 64, &count) != RESULT_OK) continue;
        for (int i = 1; i < count; ++i)
          if (events[i].timestamp < events[i - 1].timestamp) ++disorder;
        for (int i = 0; i < count; ++i) dropped += events[i].dropped;
        read += static_cast<uint64_t>(count);
      }
    });
  }
  for (int cycle = 0; cycle < 20; ++cycle) {
    ASSERT_EQ(CKestrim_waitForAttachment(device, 5000), RESULT_OK);
    std::this_thread::sleep_for(5ms);
    ASSERT_EQ(CKestrim_close(device), RESULT_OK);
    ASSERT_EQ(CKestrim_open(device, 8), RESULT_OK);
  }
  CKestrim_close(device);
  stop = true;
  for (std::thread &reader : readers) reader.join();
  EXPECT_GT(read.load(), 0u);
  EXPECT_EQ(dropped.load(), 0u);
  EXPECT_EQ(disorder.load(), 0u);
}

// A small queue overrun while readers on several threads take from it: each
// read is a run of whole, consecutive events (the value of each matches its
// packet number, so a slot torn by a write over it shows), every event is
// either read once or counted as dropped, and the descriptor is quiet once
// the queue is empty.
TEST_F(EventStamps, OverrunQueueGivesWholeEventsAndCountsEveryLoss) {
  FakeBoard board(boardDirectory(), GYROSCOPE_DEVICE_CLASS, 9);
  int fd = -1;
  CKestrimHandle device = openGyroscopeWithQueue(board, 9, 16, &fd);
  ASSERT_TRUE(board.sendDescriptor(FakeBoard::gyroscope(9)));
  ASSERT_TRUE(recorder_.log.waitForCount("attach", 1));

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> read{0}, dropped{0}, broken{0};
  const auto take = [&](CKestrimEvent *events, int capacity) {
    int count = 0;
    if (CKestrim_readEvents(device, events, capacity, &count) != RESULT_OK) ++broken;
    for (int i = 0; i < count; ++i) {
      const CKestrimEvent &e = events[i];
      dropped += e.dropped;
      if (i > 0 && (e.dropped != 0 || e.sequence != events[i - 1].sequence + 1)) ++broken;
      if (e.kind == KESTRIM_EVENT_ANGULAR_RATE &&
          (e.index != 0 ||
           std::fabs(e.value - (256 + static_cast<int>(e.sequence % 256)) / 196.605) > 1e-9))
        ++broken;
    }
    read += static_cast<uint64_t>(count);
    return count;
  };
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      CKestrimEvent events[7];
      while (!stop.load()) {
        pollfd p{fd, POLLIN, 0};
        poll(&p, 1, 5);
        take(events, 7);
      }
    });
  }
  constexpr int PACKETS = 3000;
  for (int step = 1; step <= PACKETS; ++step) ASSERT_TRUE(board.sendInput(ratePacket(step % 256)));
  ASSERT_TRUE(recorder_.log.waitForCount("rate 0", PACKETS, 30s));
  stop = true;
  for (std::thread &reader : readers) reader.join();
  CKestrimEvent rest[16];
  while (take(rest, 16) > 0) {
  }
  EXPECT_EQ(broken.load(), 0u);
  EXPECT_EQ(read.load() + dropped.load(), 1u + PACKETS) << "the attach and every packet's event";
  pollfd p{fd, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0);
}

// Three boards on one I/O thread: the handler of the first holds the thread
// until packets of the other two wait, so that the thread's next wake-up
// delivers A's packet and then B's, whose handler closes or deletes A while
// A's reader is still to be woken. A closed handle's queue still turns
// readable for the event it holds; a deleted one's descriptor is closed at
// once, and what the wake-up held of it is let go without a touch after
// (which the sanitizers watch).
struct HandOff {
  CKestrimHandle a = nullptr;
  int aFd = -1;
  bool deleteA = false;
  std::atomic<bool> holding{false}, release{false};
  std::atomic<bool> aDelivered{false};
  std::atomic<int> bRan{0};
  // What B's handler saw: A's event pushed but A's reader not yet woken
  // (the case this test is about), and A's descriptor closed once deleted.
  std::atomic<bool> aPending{false}, aFdClosed{false};
};

int holdThread(CKestrimGyroscopeHandle, void *context, int, double) {
  auto *hand = static_cast<HandOff *>(context);
  hand->holding = true;
  while (!hand->release.load()) std::this_thread::sleep_for(1ms);
  return 0;
}
int noteA(CKestrimGyroscopeHandle, void *context, int, double) {
  static_cast<HandOff *>(context)->aDelivered = true;
  return 0;
}
int closeA(CKestrimGyroscopeHandle, void *context, int, double) {
  auto *hand = static_cast<HandOff *>(context);
  pollfd p{hand->aFd, POLLIN, 0};
  hand->aPending = hand->aDelivered.load() && poll(&p, 1, 0) == 0;
  if (hand->deleteA) {
    CKestrim_delete(hand->a);
    hand->aFdClosed = ::fcntl(hand->aFd, F_GETFD) == -1 && errno == EBADF;
  } else {
    CKestrim_close(hand->a);
  }
  ++hand->bRan;
  return 0;
}

TEST_F(EventStamps, AHandleClosedOrDeletedWhileItsReaderWaitsToBeWoken) {
  for (const bool deleteA : {false, true}) {
    SCOPED_TRACE(deleteA ? "deleted" : "closed");
    const int first = deleteA ? 30 : 20;
    FakeBoard holder(boardDirectory(), GYROSCOPE_DEVICE_CLASS, first);
    FakeBoard boardA(boardDirectory(), GYROSCOPE_DEVICE_CLASS, first + 1);
    FakeBoard boardB(boardDirectory(), GYROSCOPE_DEVICE_CLASS, first + 2);
    HandOff hand;
    hand.deleteA = deleteA;
    CKestrimGyroscopeHandle gyros[3] = {};
    FakeBoard *boards[3] = {&holder, &boardA, &boardB};
    AngularRateChangeHandler handlers[3] = {holdThread, noteA, closeA};
    int fds[3] = {-1, -1, -1};
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(boards[i]->listening());
      ASSERT_EQ(CKestrimGyroscope_create(&gyros[i]), RESULT_OK);
      CKestrimGyroscope_set_OnAngularRateChange_Handler(gyros[i], handlers[i], &hand);
      if (i > 0) {
        ASSERT_EQ(CKestrim_enableEventQueue(asHandle(gyros[i]), 16, &fds[i]), RESULT_OK);
      }
      ASSERT_EQ(CKestrim_open(asHandle(gyros[i]), first + i), RESULT_OK);
      ASSERT_TRUE(boards[i]->accept());
      ASSERT_TRUE(boards[i]->sendDescriptor(FakeBoard::gyroscope(first + i)));
      ASSERT_EQ(CKestrim_waitForAttachment(asHandle(gyros[i]), 5000), RESULT_OK);
    }
    hand.a = asHandle(gyros[1]);
    hand.aFd = fds[1];
    // The attach events taken: both queues empty and quiet.
    CKestrimEvent events[16];
    int count = -1;
    for (int i = 1; i < 3; ++i) {
      ASSERT_EQ(CKestrim_readEvents(asHandle(gyros[i]), events, 16, &count), RESULT_OK);
      ASSERT_EQ(count, 1);
      EXPECT_EQ(events[0].kind, KESTRIM_EVENT_ATTACH);
    }

    ASSERT_TRUE(holder.sendInput(ratePacket(1)));
    ASSERT_TRUE(waitUntil([&] { return hand.holding.load(); }));
    ASSERT_TRUE(boardA.sendInput(ratePacket(1)));
    ASSERT_TRUE(boardB.sendInput(ratePacket(1)));
    hand.release = true;
    ASSERT_TRUE(waitUntil([&] { return hand.bRan.load() == 1; }));
    EXPECT_TRUE(hand.aPending.load()) << "B's handler ran with A's reader still to be woken";

    // B's reader is woken, whatever became of A.
    pollfd p{fds[2], POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    ASSERT_EQ(CKestrim_readEvents(asHandle(gyros[2]), events, 16, &count), RESULT_OK);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(events[0].kind, KESTRIM_EVENT_ANGULAR_RATE);
    if (deleteA) {
      EXPECT_TRUE(hand.aFdClosed.load()) << "a deleted handle's descriptor is closed at once";
    } else {
      // Closed after its event was queued: the event waits, and says so.
      pollfd a{fds[1], POLLIN, 0};
      ASSERT_EQ(poll(&a, 1, 5000), 1);
      ASSERT_EQ(CKestrim_readEvents(hand.a, events, 16, &count), RESULT_OK);
      ASSERT_EQ(count, 1);
      EXPECT_EQ(events[0].kind, KESTRIM_EVENT_ANGULAR_RATE);
      EXPECT_EQ(poll(&a, 1, 0), 0) << "an emptied queue is not readable";
      CKestrim_delete(hand.a);
    }
    CKestrim_delete(asHandle(gyros[0]));
    CKestrim_delete(asHandle(gyros[2]));
  }
}

class BoardListing : public KestrimSimTest {};

TEST_F(BoardListing, BoardsAppearWithWhatTheySayAndGo) {
  int count = -1;
  ASSERT_EQ(CKestrim_listBoards(nullptr, 0, &count), RESULT_OK);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(CKestrim_listBoards(nullptr, 1, &count), RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(CKestrim_listBoards(nullptr, 0, nullptr), RESULT_INVALID_ARGUMENT);

  SimProcess *banks = startSim({"portbank", "--serial", "1000", "--count", "2"});
  ASSERT_NE(banks, nullptr);
  ASSERT_NE(startSim({"gyroscope", "--serial", "42", "--version", "150", "--type", "Spinner"}),
            nullptr);

  // A handle of this process holds the gyroscope.
  CKestrimGyroscopeHandle gyro = nullptr;
  ASSERT_EQ(CKestrimGyroscope_create(&gyro), RESULT_OK);
  ASSERT_EQ(CKestrim_open(asHandle(gyro), 42), RESULT_OK);
  ASSERT_EQ(CKestrim_waitForAttachment(asHandle(gyro), 5000), RESULT_OK);

  CKestrimBoardInfo boards[4];
  ASSERT_EQ(CKestrim_listBoards(boards, 1, &count), RESULT_OK);
  EXPECT_EQ(count, 3) << "the total, beyond the capacity";
  ASSERT_EQ(CKestrim_listBoards(boards, 4, &count), RESULT_OK);
  ASSERT_EQ(count, 3);
  // Sorted by socket name: gyroscope-42, portbank-1000, portbank-1001.
  EXPECT_EQ(boards[0].deviceClass, GYROSCOPE_DEVICE_CLASS);
  EXPECT_EQ(boards[0].serialNumber, 42);
  EXPECT_EQ(boards[0].deviceVersion, 150);
  EXPECT_STREQ(boards[0].deviceType, "Spinner");
  EXPECT_EQ(boards[0].held, 1);
  for (int i = 1; i < 3; ++i) {
    EXPECT_EQ(boards[i].deviceClass, PORTBANK_DEVICE_CLASS);
    EXPECT_EQ(boards[i].serialNumber, 999 + i);
    EXPECT_EQ(boards[i].held, 0);
    EXPECT_GT(std::strlen(boards[i].deviceType), 0u);
  }
  // Listing did not disturb the handle that holds its board.
  int status = 0;
  CKestrim_getDeviceStatus(asHandle(gyro), &status);
  EXPECT_EQ(status, 1);

  banks->stop();
  ASSERT_TRUE(
      waitUntil([&] { return CKestrim_listBoards(boards, 4, &count) == RESULT_OK && count == 1; }));
  EXPECT_EQ(boards[0].serialNumber, 42);
  CKestrim_delete(asHandle(gyro));
}

}  // namespace
