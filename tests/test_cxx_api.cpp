// SPDX-License-Identifier: MIT
// kestrim21.hpp against kestrim-sim: handlers as callables with and without
// the event, errors as exceptions with the library's code and text, the
// queue as a vector, moves, and no handler once close() has returned.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <string>
#include <thread>

#include "kestrim21.hpp"
#include "kestrim_sim.h"

namespace {

using namespace std::chrono_literals;

// Runs f and gives the code of the kestrim::Error it threw, or -1.
template <typename F>
int thrownCode(F f, std::string *what = nullptr) {
  try {
    f();
  } catch (const kestrim::Error &error) {
    if (what != nullptr) *what = error.what();
    return error.code().value();
  }
  return -1;
}

class CxxApi : public KestrimSimTest {};

TEST_F(CxxApi, ErrorsCarryTheResultCodeAndTheLibrarysText) {
  kestrim::Gyroscope gyro;
  std::string what;
  EXPECT_EQ(thrownCode([&] { gyro.waitForAttachment(10ms); }, &what), RESULT_NOT_OPEN);
  EXPECT_EQ(what, CKestrim_getErrorText(RESULT_NOT_OPEN));
  EXPECT_EQ(thrownCode([&] { gyro.angularRate(0); }), RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(thrownCode([&] { gyro.deviceType(); }), RESULT_NOT_ATTACHED);
  EXPECT_EQ(thrownCode([&] { gyro.open(-2); }), RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(thrownCode([&] { gyro.readEvents(); }), RESULT_INVALID_ARGUMENT);
  gyro.open(77);  // no such board: open, never attached
  EXPECT_EQ(thrownCode([&] { gyro.open(77); }), RESULT_ALREADY_OPEN);
  EXPECT_EQ(thrownCode([&] { gyro.waitForAttachment(50ms); }), RESULT_TIMEOUT);
  EXPECT_EQ(thrownCode([&] { gyro.waitForAttachment(0ms); }), RESULT_TIMEOUT);
  EXPECT_EQ(gyro.deviceClass(), GYROSCOPE_DEVICE_CLASS);

  kestrim::PortBank bank;
  EXPECT_EQ(thrownCode([&] { bank.setOutputState(0, true); }), RESULT_NOT_ATTACHED);
  EXPECT_EQ(thrownCode([&] { bank.inputState(0); }), RESULT_INVALID_ARGUMENT);
  kestrim::Error error(RESULT_TIMEOUT);
  const std::system_error &asSystem = error;
  EXPECT_EQ(asSystem.code().category().name(), std::string("kestrim21"));
}

TEST_F(CxxApi, GyroscopeHandlersTakeTheEventWhenTheyAskForIt) {
  startSim({"gyroscope", "--serial", "42", "--rate", "200", "--version", "123"});
  kestrim::Gyroscope gyro;
  EventLog log;
  std::atomic<int> plain{0};
  std::mutex mutex;
  std::vector<kestrim::Event> events;
  gyro.onAttach([&](const kestrim::Event &e) { log.add("attach " + std::to_string(e.sequence)); });
  gyro.onAngularRateChange([&](int axis, double rate, const kestrim::Event &e) {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(e.kind, kestrim::Event::Kind::AngularRate);
    EXPECT_EQ(e.index, axis);
    EXPECT_EQ(e.value, rate);
    events.push_back(e);
    if (events.size() == 10) log.add("ten");
  });
  gyro.open(42);
  gyro.waitForAttachment(5s);
  EXPECT_EQ(gyro.serialNumber(), 42);
  EXPECT_EQ(gyro.version(), 123);
  EXPECT_EQ(gyro.deviceType(), "KestrimGyroscope");
  EXPECT_EQ(gyro.numAxis(), 3);
  EXPECT_TRUE(log.waitForCount("attach 0", 1));
  ASSERT_TRUE(log.waitForCount("ten", 1));
  // Replacing a handler with one that does not take the event.
  gyro.onAngularRateChange([&](int, double) { ++plain; });
  ASSERT_TRUE(waitUntil([&] { return plain.load() > 0; }));
  gyro.close();
  std::lock_guard<std::mutex> lock(mutex);
  const auto now = std::chrono::steady_clock::now();
  for (size_t i = 1; i < events.size(); ++i) {
    EXPECT_GE(events[i].sequence, events[i - 1].sequence);
    EXPECT_GE(events[i].timestamp, events[i - 1].timestamp);
    EXPECT_LE(events[i].timestamp, now) << "steady_clock reads the same clock";
  }
  gyro.setAngularRateChangeTrigger(1, 0.25);
  EXPECT_EQ(gyro.angularRateChangeTrigger(1), 0.25);
}

// A handler never runs once close() has returned, over many cycles of a
// streaming board; nor after a close made from the handler itself.
TEST_F(CxxApi, NoHandlerRunsAfterCloseReturns) {
  startSim({"gyroscope", "--serial", "42", "--rate", "0"});  // as fast as read
  kestrim::Gyroscope gyro;
  std::atomic<bool> closed{false};
  std::atomic<int> late{0}, calls{0};
  gyro.onAngularRateChange([&](int, double) {
    if (closed.load()) ++late;
    ++calls;
  });
  for (int cycle = 0; cycle < 20; ++cycle) {
    closed = false;
    const int before = calls.load();
    gyro.open(42);
    gyro.waitForAttachment(5s);
    ASSERT_TRUE(waitUntil([&] { return calls.load() > before; }));
    gyro.close();
    closed = true;
  }
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(late.load(), 0);

  // Closed from its own handler: the object stays usable.
  std::atomic<int> afterSelfClose{0};
  std::atomic<bool> selfClosed{false};
  gyro.onAngularRateChange([&](int, double) {
    if (selfClosed.exchange(true)) ++afterSelfClose;
    gyro.close();
  });
  gyro.open(42);
  ASSERT_TRUE(waitUntil([&] { return selfClosed.load(); }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(afterSelfClose.load(), 0);
  EXPECT_FALSE(gyro.attached());
  // The I/O thread may still be finishing that handler's packet: an open and
  // a close from here wait for it to be done before the object goes.
  gyro.onAngularRateChange([](int, double) {});
  gyro.open(42);
  gyro.waitForAttachment(5s);
  gyro.close();
}

TEST_F(CxxApi, PortBankThroughTheQueueAndMoves) {
  startSim({"portbank", "--serial", "1000", "--change-ms", "0"});
  kestrim::PortBank first;
  const int fd = first.events();
  EXPECT_EQ(first.events(), fd);
  EXPECT_EQ(thrownCode([&] { first.enableEventQueue(8); }), RESULT_DUPLICATE);
  std::atomic<int> outputs{0};
  first.onOutputChange([&](int, bool) { ++outputs; });
  kestrim::PortBank bank = std::move(first);  // handlers, queue and handle move along
  EXPECT_EQ(thrownCode([&] { first.open(); }), RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(bank.events(), fd);
  bank.open(1000);
  bank.waitForAttachment(5s);
  ASSERT_GT(bank.numOutputs(), 1);
  bank.setOutputState(1, !bank.outputState(1));

  // The event loop: poll the descriptor, take what waits, until the output
  // change has come.
  std::vector<kestrim::Event> seen;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  bool changed = false;
  while (!changed && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) != 1) continue;
    for (const kestrim::Event &e : bank.readEvents()) {
      seen.push_back(e);
      changed = changed || (e.kind == kestrim::Event::Kind::Output && e.index == 1);
    }
  }
  ASSERT_TRUE(changed);
  EXPECT_EQ(seen.front().kind, kestrim::Event::Kind::Attach);
  EXPECT_TRUE(waitUntil([&] { return outputs.load() == 1; })) << "handlers run beside the queue";

  kestrim::PortBank other;
  other = std::move(bank);
  EXPECT_TRUE(other.attached());
  other.close();
  EXPECT_TRUE(other.readEvents().size() <= 1024);
}

TEST_F(CxxApi, ListBoards) {
  EXPECT_TRUE(kestrim::listBoards().empty());
  startSim({"gyroscope", "--serial", "42"});
  startSim({"portbank", "--serial", "7", "--count", "2"});
  const std::vector<kestrim::BoardInfo> boards = kestrim::listBoards();
  ASSERT_EQ(boards.size(), 3u);
  EXPECT_EQ(boards[0].deviceClass, GYROSCOPE_DEVICE_CLASS);
  EXPECT_EQ(boards[0].deviceType, "KestrimGyroscope");
  EXPECT_FALSE(boards[0].held);
  EXPECT_EQ(boards[2].serialNumber, 8);
}

// The examples run against the simulator and print what they promise.
TEST_F(CxxApi, ExamplesWatchAGyroscopeAndDriveAPortBank) {
  startSim({"gyroscope", "--serial", "42", "--rate", "100"});
  const ProgramResult watch =
      runProgram({binPath("kestrim-gyroscope-watch"), "42", "6"}, runtimeDir());
  EXPECT_EQ(watch.status, 0) << watch.err;
  EXPECT_NE(watch.out.find("attached: KestrimGyroscope 42"), std::string::npos) << watch.out;
  // The state at attach is number 0; an event of a packet the board
  // streamed after it is numbered from 1.
  bool numbered = false;
  for (size_t at = watch.out.find(" #"); at != std::string::npos && !numbered;
       at = watch.out.find(" #", at + 2))
    numbered = watch.out[at + 2] >= '1' && watch.out[at + 2] <= '9';
  EXPECT_TRUE(numbered) << watch.out;

  startSim({"portbank", "--serial", "7", "--change-ms", "20"});
  const ProgramResult loop =
      runProgram({binPath("kestrim-portbank-loop"), "7", "40"}, runtimeDir());
  EXPECT_EQ(loop.status, 0) << loop.err;
  EXPECT_NE(loop.out.find(" #0 attach "), std::string::npos) << loop.out;
  EXPECT_NE(loop.out.find(" input "), std::string::npos) << loop.out;
  EXPECT_NE(loop.out.find(" output "), std::string::npos) << "inputs copied to outputs come back";
}

}  // namespace
