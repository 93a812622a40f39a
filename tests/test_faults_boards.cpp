// SPDX-License-Identifier: MIT
// Boards that fail or misbehave: a simulator killed while it streams, boards
// that come and go a thousand times, and boards that say nothing, send
// garbage or flood the library. Each fault is reported through the handle's
// events, nothing crashes, nothing leaks, and the other boards keep flowing.
#include <gtest/gtest.h>

#include <atomic>
#include <list>
#include <thread>
#include <vector>

#include "fake_board.h"
#include "kestrim21.h"
#include "kestrim_sim.h"
#include "local/board_protocol.h"
#include "process_stats.h"
#include "tally.h"

namespace {

using namespace std::chrono_literals;

struct Events {
  Tally attaches, detaches, rates, errors;
  std::atomic<int> lastErrorCode{0};
};

int onAttach(CKestrimHandle, void *context) {
  static_cast<Events *>(context)->attaches.add();
  return 0;
}
int onDetach(CKestrimHandle, void *context) {
  static_cast<Events *>(context)->detaches.add();
  return 0;
}
int onError(CKestrimHandle, void *context, int code, const char *) {
  auto *events = static_cast<Events *>(context);
  events->lastErrorCode = code;
  events->errors.add();
  return 0;
}
int onRate(CKestrimGyroscopeHandle, void *context, int, double) {
  static_cast<Events *>(context)->rates.add();
  return 0;
}

class BoardFaults : public KestrimSimTest {
 protected:
  void TearDown() override {
    for (CKestrimGyroscopeHandle gyro : handles_) CKestrim_delete(asHandle(gyro));
    KestrimSimTest::TearDown();
  }

  // Events outlive the handles, which TearDown deletes first.
  Events &events() { return events_.emplace_back(); }

  CKestrimGyroscopeHandle open(int serial, Events *events) {
    CKestrimGyroscopeHandle gyro = nullptr;
    EXPECT_EQ(CKestrimGyroscope_create(&gyro), RESULT_OK);
    handles_.push_back(gyro);
    CKestrim_set_OnAttach_Handler(asHandle(gyro), onAttach, events);
    CKestrim_set_OnDetach_Handler(asHandle(gyro), onDetach, events);
    CKestrim_set_OnError_Handler(asHandle(gyro), onError, events);
    CKestrimGyroscope_set_OnAngularRateChange_Handler(gyro, onRate, events);
    EXPECT_EQ(CKestrim_open(asHandle(gyro), serial), RESULT_OK);
    return gyro;
  }

  // Deletes the handle now rather than at the end of the test.
  void drop(CKestrimGyroscopeHandle gyro) {
    std::erase(handles_, gyro);
    CKestrim_delete(asHandle(gyro));
  }

  std::list<Events> events_;
  std::vector<CKestrimGyroscopeHandle> handles_;
};

// A simulator killed outright leaves its socket behind and its connection
// cut mid-stream: the handle detaches, and attaches again when a simulator
// serves the board once more.
TEST_F(BoardFaults, SimulatorKilledWhileStreamingAtFullRateDetachesAndReattaches) {
  const std::vector<std::string> args = {"gyroscope", "--serial", "42", "--rate", "0"};
  SimProcess *sim = startSim(args);
  ASSERT_NE(sim, nullptr);
  Events &events = this->events();
  CKestrimGyroscopeHandle gyro = open(42, &events);
  ASSERT_TRUE(events.attaches.waitFor(1));
  for (uint64_t round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(events.rates.waitFor(events.rates.count() + 500)) << "streaming";
    sim->kill();
    ASSERT_TRUE(events.detaches.waitFor(round));
    int status = 1;
    CKestrim_getDeviceStatus(asHandle(gyro), &status);
    EXPECT_EQ(status, 0);
    sim = startSim(args);
    ASSERT_NE(sim, nullptr);
    ASSERT_TRUE(events.attaches.waitFor(round + 1));
  }
  EXPECT_TRUE(events.rates.waitFor(events.rates.count() + 500)) << "streaming again";
  EXPECT_EQ(events.errors.count(), 0u) << "a board that goes is a detach, not an error";
}

// Each cycle is a whole attachment: connect, descriptor, one packet, hang up.
// Once the first hundred have warmed every cache, the rest leave the count
// of descriptors and threads where they were and the memory nearly so, and
// closing the handle gives back everything it took.
TEST_F(BoardFaults, ThousandAttachDetachCyclesLeaveNothingBehind) {
  FakeBoard board(boardDirectory(), GYROSCOPE_DEVICE_CLASS, 9);
  ASSERT_TRUE(board.listening());
  // Sanitizers start a helper thread of their own with the first thread a
  // program makes: make one before counting.
  std::thread([] {}).join();
  const size_t descriptorsBefore = openDescriptors();
  const size_t threadsBefore = threadCount();

  Events &events = this->events();
  CKestrimGyroscopeHandle gyro = open(9, &events);
  size_t descriptorsWarm = 0, threadsWarm = 0, residentWarm = 0;
  constexpr uint64_t kCycles = 1000, kWarmUp = 100;
  for (uint64_t cycle = 1; cycle <= kCycles; ++cycle) {
    ASSERT_TRUE(board.accept()) << "cycle " << cycle;
    ASSERT_TRUE(board.sendDescriptor(FakeBoard::gyroscope(9)));
    const unsigned char low = static_cast<unsigned char>(cycle);
    ASSERT_TRUE(board.sendInput({low, 0x80, 0x00, 0x80, 0x00, 0x80}));
    ASSERT_TRUE(events.attaches.waitFor(cycle)) << "cycle " << cycle;
    if (cycle == kWarmUp) {
      descriptorsWarm = openDescriptors();
      threadsWarm = threadCount();
      residentWarm = residentKiB();
    } else if (cycle == kCycles) {
      EXPECT_EQ(openDescriptors(), descriptorsWarm);
      EXPECT_EQ(threadCount(), threadsWarm);
      // Generous: allocator and sanitizer caches may still settle a little.
      EXPECT_LT(residentKiB(), residentWarm + 8 * 1024) << "from " << residentWarm << " KiB";
    }
    board.hangUp();
    ASSERT_TRUE(events.detaches.waitFor(cycle)) << "cycle " << cycle;
  }
  EXPECT_TRUE(events.rates.waitFor(kCycles)) << "every cycle's packet arrived";
  EXPECT_EQ(events.errors.count(), 0u);

  drop(gyro);
  EXPECT_EQ(openDescriptors(), descriptorsBefore);
  // A joined thread may stay listed under /proc for a moment.
  EXPECT_TRUE(waitUntil([&] { return threadCount() == threadsBefore; }));
}

// Messages a board may not send once attached, each refused on its own.
std::vector<std::vector<unsigned char>> garbage() {
  std::vector<std::vector<unsigned char>> messages = {
      {0x7f, 0x01, 0x02, 0x03},  // an unknown kind
      {0x00},                    // another one
      {0x04},                    // busy, while attached
      {0x03, 0x00, 0x01},        // an output message, which only the library sends
      {0x02, 0x01, 0x02, 0x03},  // a short input packet
      {0x02},                    // an empty one
      {0x01, 0x14, 0x00, 0x28},  // a truncated descriptor
      {},                        // an empty message, which is not a hang-up
  };
  unsigned char second[kestrim::BOARD_MESSAGE_MAX];
  const size_t length = kestrim::encodeDescriptor(FakeBoard::gyroscope(3), second, sizeof second);
  messages.emplace_back(second, second + length);                // a second descriptor
  messages.emplace_back(kestrim::BOARD_MESSAGE_MAX + 88, 0x02);  // oversized
  return messages;
}

// Three misbehaving boards at once beside a simulated one: each fault is an
// error event of its own handle, a board that merely misbehaved stays usable,
// and the simulated board's packets keep coming throughout.
TEST_F(BoardFaults, SilentGarbageAndFloodingBoardsAreReportedWhileOthersFlow) {
  ASSERT_NE(startSim({"gyroscope", "--serial", "1", "--rate", "250"}), nullptr);
  FakeBoard silent(boardDirectory(), GYROSCOPE_DEVICE_CLASS, 2);
  FakeBoard noisy(boardDirectory(), GYROSCOPE_DEVICE_CLASS, 3);
  FakeBoard flood(boardDirectory(), GYROSCOPE_DEVICE_CLASS, 4);
  ASSERT_TRUE(silent.listening() && noisy.listening() && flood.listening());
  Events &good = events(), &silentEvents = events(), &noisyEvents = events(),
         &floodEvents = events();
  open(1, &good);
  open(2, &silentEvents);
  CKestrimGyroscopeHandle noisyGyro = open(3, &noisyEvents);
  open(4, &floodEvents);
  ASSERT_TRUE(good.attaches.waitFor(1));
  const auto stillFlowing = [&] { return good.rates.waitFor(good.rates.count() + 20); };

  // Every board is connected at once; the two that talk describe themselves
  // before the silent one's time is up.
  ASSERT_TRUE(silent.accept() && noisy.accept() && flood.accept());
  ASSERT_TRUE(noisy.sendDescriptor(FakeBoard::gyroscope(3)));
  ASSERT_TRUE(flood.sendDescriptor(FakeBoard::gyroscope(4)));
  ASSERT_TRUE(noisyEvents.attaches.waitFor(1));
  ASSERT_TRUE(floodEvents.attaches.waitFor(1));

  // Connected, and never a word: reported once its time to describe is up.
  ASSERT_TRUE(silentEvents.errors.waitFor(1));
  EXPECT_EQ(silentEvents.lastErrorCode, RESULT_TIMEOUT);
  EXPECT_EQ(silentEvents.attaches.count(), 0u);
  EXPECT_TRUE(stillFlowing());

  // Garbage after a good descriptor: one error per message, then a good
  // packet is still decoded.
  const auto messages = garbage();
  for (const auto &message : messages) ASSERT_TRUE(noisy.send(message));
  ASSERT_TRUE(noisy.sendInput({0x00, 0x90, 0x00, 0x80, 0x00, 0x80}));
  ASSERT_TRUE(noisyEvents.errors.waitFor(messages.size()));
  EXPECT_EQ(noisyEvents.lastErrorCode, RESULT_PROTOCOL);
  ASSERT_TRUE(noisyEvents.rates.waitFor(1));
  double rate = 0.0;
  ASSERT_EQ(CKestrimGyroscope_getAngularRate(noisyGyro, 0, &rate), RESULT_OK);
  EXPECT_DOUBLE_EQ(rate, 4096 / 196.605);
  EXPECT_EQ(noisyEvents.errors.count(), messages.size());
  EXPECT_EQ(noisyEvents.detaches.count(), 0u);
  EXPECT_TRUE(stillFlowing());

  // A board that sends nothing but oversized messages, as fast as the library
  // takes them: the good board is served between its batches.
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> flooded{0};
  std::thread flooder([&] {
    const std::vector<unsigned char> big(kestrim::BOARD_MESSAGE_MAX + 200, 0x02);
    while (!stop && flood.send(big)) ++flooded;
  });
  EXPECT_TRUE(floodEvents.errors.waitFor(1000));
  const uint64_t floodedBefore = flooded;
  EXPECT_TRUE(stillFlowing());
  EXPECT_TRUE(waitUntil([&] { return flooded > floodedBefore; })) << "the flood went on meanwhile";
  stop = true;
  flooder.join();
  EXPECT_EQ(floodEvents.lastErrorCode, RESULT_PROTOCOL);
  EXPECT_EQ(floodEvents.rates.count(), 0u);
  EXPECT_EQ(good.errors.count(), 0u);
}

// A board that gets its state wrong: each fault is an error event, and the
// handle attaches only with a whole state it was told to expect.
TEST_F(BoardFaults, StateMessagesOutOfPlaceAreReported) {
  const auto stateMessage = [](size_t length) {
    std::vector<unsigned char> payload(length, 0x80);
    std::vector<unsigned char> message(length + 1);
    message.resize(kestrim::encodeClassPacket(kestrim::BoardMessageKind::State, payload.data(),
                                              payload.size(), message.data(), message.size()));
    return message;
  };
  std::vector<unsigned char> announcing(kestrim::BOARD_MESSAGE_MAX);
  announcing.resize(kestrim::encodeDescriptor(FakeBoard::gyroscope(4), announcing.data(),
                                              announcing.size(), true));
  const std::vector<unsigned char> input = {0x00, 0x80, 0x00, 0x80, 0x00, 0x80};

  FakeBoard board(boardDirectory(), GYROSCOPE_DEVICE_CLASS, 4);
  ASSERT_TRUE(board.listening());
  Events &events = this->events();
  CKestrimGyroscopeHandle gyro = open(4, &events);

  // Input before the announced state is dropped; a short state sends the
  // board away.
  ASSERT_TRUE(board.accept());
  ASSERT_TRUE(board.send(announcing));
  ASSERT_TRUE(board.sendInput(input));
  ASSERT_TRUE(events.errors.waitFor(1));
  ASSERT_TRUE(board.send(stateMessage(3)));
  ASSERT_TRUE(events.errors.waitFor(2));
  EXPECT_TRUE(board.waitForHangUp());
  EXPECT_EQ(events.attaches.count(), 0u);

  // Once it sends a whole state the handle attaches; a state it did not
  // announce, or a second one, is dropped.
  ASSERT_TRUE(board.accept());
  ASSERT_TRUE(board.send(announcing));
  ASSERT_TRUE(board.send(stateMessage(6)));
  ASSERT_TRUE(events.attaches.waitFor(1));
  ASSERT_TRUE(board.send(stateMessage(6)));
  ASSERT_TRUE(events.errors.waitFor(3));
  EXPECT_EQ(events.lastErrorCode.load(), RESULT_PROTOCOL);
  ASSERT_TRUE(board.sendInput(input));
  EXPECT_EQ(CKestrim_waitForAttachment(asHandle(gyro), 1000), RESULT_OK);
}

// A board that sends an empty message and then hangs up has not gone yet:
// what it sent after the empty message is still queued and arrives, and the
// detach comes once that is read; the empty message alone is reported.
TEST_F(BoardFaults, AnEmptyMessageBeforeAHangUpIsNoHangUpOfItsOwn) {
  FakeBoard board(boardDirectory(), GYROSCOPE_DEVICE_CLASS, 5);
  ASSERT_TRUE(board.listening());
  Events &events = this->events();
  open(5, &events);
  ASSERT_TRUE(board.accept());
  ASSERT_TRUE(board.sendDescriptor(FakeBoard::gyroscope(5)));
  ASSERT_TRUE(events.attaches.waitFor(1));
  // Each packet moves axis 0 far past its trigger: one event each.
  const std::vector<unsigned char> empty;
  for (const unsigned char high : {0x90, 0xa0, 0xb0}) {
    ASSERT_TRUE(board.sendInput({0x00, high, 0x00, 0x80, 0x00, 0x80}));
    if (high == 0x90) {
      ASSERT_TRUE(board.send(empty));
    }
  }
  board.hangUp();
  ASSERT_TRUE(events.detaches.waitFor(1));
  EXPECT_EQ(events.rates.count(), 3u) << "the packets after the empty message";
  EXPECT_EQ(events.errors.count(), 1u);
  EXPECT_EQ(events.lastErrorCode, RESULT_PROTOCOL);
}

}  // namespace
