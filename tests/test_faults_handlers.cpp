// SPDX-License-Identifier: MIT
// Handlers that misbehave: one that closes its own handle, and one that
// blocks the library's thread for a second. What the header promises holds:
// a close from a handler takes effect once the handler returns and nothing
// of the handle runs after it; a blocked handler delays every board but
// loses no packet, other calls do not wait for it, and only a close of its
// own handle waits until it returns.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "ckestrimgyroscope.h"
#include "fake_board.h"
#include "kestrim21.h"
#include "kestrim_sim.h"
#include "sequence_packets.h"
#include "tally.h"

namespace {

using namespace std::chrono_literals;

// A gate that a handler waits at until the test opens it.
class Gate {
 public:
  void open() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }
  // Waits for open(), at most timeout; false if it never came.
  bool pass(std::chrono::milliseconds timeout = 20s) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

// ---------------------------------------------------------------- closing

enum class Closer { Rate, Error, Detach };

struct CloseCase {
  const char *name;
  Closer closer;
};

struct Closing {
  Closer closer;
  Tally closed, rates, errors, attaches;
  std::atomic<int> closeResult{-1};
  std::vector<double> rateValues;  // written on the I/O thread, read after it stops
};

void closeFrom(CKestrimHandle device, Closing *c, Closer who) {
  if (c->closer != who) return;
  c->closeResult = CKestrim_close(device);
  c->closed.add();
}

int rateCloses(CKestrimGyroscopeHandle gyro, void *context, int axis, double rate) {
  auto *c = static_cast<Closing *>(context);
  if (axis == 0) c->rateValues.push_back(rate);
  c->rates.add();
  closeFrom(asHandle(gyro), c, Closer::Rate);
  return 0;
}
int errorCloses(CKestrimHandle device, void *context, int, const char *) {
  auto *c = static_cast<Closing *>(context);
  c->errors.add();
  closeFrom(device, c, Closer::Error);
  return 0;
}
int detachCloses(CKestrimHandle device, void *context) {
  closeFrom(device, static_cast<Closing *>(context), Closer::Detach);
  return 0;
}
int attachCounts(CKestrimHandle, void *context) {
  static_cast<Closing *>(context)->attaches.add();
  return 0;
}

class HandlerFaults : public KestrimSimTest {
 protected:
  void TearDown() override {
    for (CKestrimGyroscopeHandle gyro : handles_) CKestrim_delete(asHandle(gyro));
    KestrimSimTest::TearDown();
  }
  // What the handlers write to outlives the handles, which TearDown deletes
  // if a test ends early.
  std::list<Closing> closings_;
  std::vector<CKestrimGyroscopeHandle> handles_;
};

// The board sends a burst: a message that makes the handler run, then more
// input. The handler's close stops the rest of the burst, lets the board go,
// and leaves a closed handle that opens and attaches again.
TEST_F(HandlerFaults, HandlerThatClosesItsOwnHandle) {
  const CloseCase cases[] = {
      {"rate-change handler", Closer::Rate},
      {"error handler", Closer::Error},
      {"detach handler", Closer::Detach},
  };
  int serial = 10;
  for (const CloseCase &c : cases) {
    SCOPED_TRACE(c.name);
    FakeBoard board(boardDirectory(), GYROSCOPE_DEVICE_CLASS, ++serial);
    ASSERT_TRUE(board.listening());
    Closing &closing = closings_.emplace_back();
    closing.closer = c.closer;
    CKestrimGyroscopeHandle gyro = nullptr;
    ASSERT_EQ(CKestrimGyroscope_create(&gyro), RESULT_OK);
    handles_.push_back(gyro);
    CKestrim_set_OnAttach_Handler(asHandle(gyro), attachCounts, &closing);
    CKestrim_set_OnDetach_Handler(asHandle(gyro), detachCloses, &closing);
    CKestrim_set_OnError_Handler(asHandle(gyro), errorCloses, &closing);
    CKestrimGyroscope_set_OnAngularRateChange_Handler(gyro, rateCloses, &closing);
    ASSERT_EQ(CKestrim_open(asHandle(gyro), serial), RESULT_OK);
    ASSERT_TRUE(board.accept());
    ASSERT_TRUE(board.sendDescriptor(FakeBoard::gyroscope(serial)));
    ASSERT_TRUE(closing.attaches.waitFor(1));

    if (c.closer == Closer::Error) {
      ASSERT_TRUE(board.send({0x7f}));
    }
    if (c.closer == Closer::Detach) board.hangUp();
    for (unsigned char i = 1; i <= 5; ++i) board.sendInput({i, 0x90, i, 0x90, i, 0x90});

    ASSERT_TRUE(closing.closed.waitFor(1));
    EXPECT_EQ(closing.closeResult, RESULT_OK);
    EXPECT_TRUE(board.waitForHangUp()) << "the library let the board go";
    EXPECT_EQ(CKestrim_waitForAttachment(asHandle(gyro), 10), RESULT_NOT_OPEN);
    int status = 1;
    CKestrim_getDeviceStatus(asHandle(gyro), &status);
    EXPECT_EQ(status, 0);
    // Nothing of the burst after the handler's message reached the handle.
    // A rate-change handler still sees the other axes of its own packet:
    // they come from the same data callback, which is running.
    EXPECT_EQ(closing.errors.count(), c.closer == Closer::Error ? 1u : 0u);
    EXPECT_EQ(closing.rateValues.size(), c.closer == Closer::Rate ? 1u : 0u);
    EXPECT_LE(closing.rates.count(), c.closer == Closer::Rate ? 3u : 0u);

    // Closed for good, yet whole: it opens and attaches again.
    CKestrimGyroscope_set_OnAngularRateChange_Handler(gyro, nullptr, nullptr);
    CKestrim_set_OnError_Handler(asHandle(gyro), nullptr, nullptr);
    CKestrim_set_OnDetach_Handler(asHandle(gyro), nullptr, nullptr);
    ASSERT_EQ(CKestrim_open(asHandle(gyro), serial), RESULT_OK);
    ASSERT_TRUE(board.accept());
    ASSERT_TRUE(board.sendDescriptor(FakeBoard::gyroscope(serial)));
    EXPECT_EQ(CKestrim_waitForAttachment(asHandle(gyro), 10000), RESULT_OK);
    handles_.pop_back();
    EXPECT_EQ(CKestrim_delete(asHandle(gyro)), RESULT_OK);
  }
}

// ---------------------------------------------------------------- blocking

// Counts a board's packets by their sequence numbers, and blocks the
// library's thread at the gate on the chosen packet.
struct Stream {
  Tally packets;
  std::atomic<uint32_t> next{0};
  std::atomic<bool> inOrder{true};
  uint32_t blockAt = UINT32_MAX;
  Gate *gate = nullptr;
  std::atomic<bool> blocking{false}, unblocked{false};
};

int followStream(CKestrimGyroscopeHandle gyro, void *context, int axis, double rate) {
  if (axis != 0) return 0;
  auto *s = static_cast<Stream *>(context);
  double high = 0.0;
  CKestrimGyroscope_getAngularRate(gyro, 1, &high);
  const uint32_t sequence = sequenceOf(rate, high);
  if (sequence != s->next) s->inOrder = false;
  s->next = sequence + 1;
  s->packets.add();
  if (sequence == s->blockAt) {
    s->blocking = true;
    s->gate->pass();
    s->unblocked = true;
  }
  return 0;
}

class BlockingHandler : public KestrimSimTest {
 protected:
  void SetUp() override {
    KestrimSimTest::SetUp();
    const std::string packets = runtimeDir() + "/sequence";
    ASSERT_TRUE(writeSequencePackets(packets, 100000));
    sim_ = startSim(
        {"gyroscope", "--serial", "1", "--count", "2", "--rate", "250", "--packets", packets});
    ASSERT_NE(sim_, nullptr);
    for (int i = 0; i < 2; ++i) {
      ASSERT_EQ(CKestrimGyroscope_create(&gyro_[i]), RESULT_OK);
      stream_[i].gate = &gate_;
      CKestrimGyroscope_set_OnAngularRateChange_Handler(gyro_[i], followStream, &stream_[i]);
    }
    stream_[0].blockAt = 50;
    for (int i = 0; i < 2; ++i) ASSERT_EQ(CKestrim_open(asHandle(gyro_[i]), 1 + i), RESULT_OK);
  }
  void TearDown() override {
    gate_.open();
    for (CKestrimGyroscopeHandle gyro : gyro_)
      if (gyro != nullptr) CKestrim_delete(asHandle(gyro));
    KestrimSimTest::TearDown();
  }

  // How many packets the simulator sent once it has stopped streaming.
  uint64_t stopAndCountSent() {
    ::kill(sim_->pid(), SIGUSR1);
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (out.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline)
      out += sim_->readOutput(100ms);
    unsigned long long sent = 0;
    EXPECT_EQ(std::sscanf(out.c_str(), "sent %llu", &sent), 1) << out;
    return sent;
  }

  SimProcess *sim_ = nullptr;
  CKestrimGyroscopeHandle gyro_[2] = {};
  Stream stream_[2];
  Gate gate_;
};

// While one board's handler holds the thread for a second, the application's
// calls on both boards answer, and afterwards every packet that both boards
// were sent arrives, in order.
TEST_F(BlockingHandler, BlocksOtherBoardsForASecondAndLosesNothing) {
  ASSERT_TRUE(waitUntil([&] { return stream_[0].blocking.load(); }, 20s));
  double rate = 0.0;
  int status = 0, serial = 0;
  EXPECT_EQ(CKestrimGyroscope_getAngularRate(gyro_[1], 0, &rate), RESULT_OK);
  EXPECT_EQ(CKestrimGyroscope_getAngularRate(gyro_[0], 0, &rate), RESULT_OK);
  EXPECT_EQ(CKestrim_getDeviceStatus(asHandle(gyro_[1]), &status), RESULT_OK);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(CKestrim_getSerialNumber(asHandle(gyro_[0]), &serial), RESULT_OK);
  EXPECT_EQ(CKestrimGyroscope_setAngularRateChangeTrigger(gyro_[1], 2, 1.0), RESULT_OK);
  EXPECT_FALSE(stream_[0].unblocked) << "every call above answered while the handler held on";
  std::this_thread::sleep_for(1s);
  gate_.open();

  const uint64_t resumed = stream_[1].packets.count();
  ASSERT_TRUE(stream_[1].packets.waitFor(resumed + 50, 20s)) << "the other board flows again";
  const uint64_t sent = stopAndCountSent();
  EXPECT_TRUE(waitUntil(
      [&] { return stream_[0].packets.count() + stream_[1].packets.count() >= sent; }, 20s));
  EXPECT_EQ(stream_[0].packets.count() + stream_[1].packets.count(), sent);
  EXPECT_TRUE(stream_[0].inOrder);
  EXPECT_TRUE(stream_[1].inOrder);
}

// Closing the blocked handler's own handle waits for the handler to return;
// closing another handle meanwhile does not, even when it is the last open
// one and the library's thread cannot stop before the handler returns.
TEST_F(BlockingHandler, OnlyTheHandlersOwnCloseWaitsForIt) {
  ASSERT_TRUE(waitUntil([&] { return stream_[0].blocking.load(); }, 20s));
  std::atomic<bool> closed{false}, handlerHadReturned{false};
  std::thread closer([&] {
    CKestrim_close(asHandle(gyro_[0]));
    handlerHadReturned = stream_[0].unblocked.load();
    closed = true;
  });
  // Let the first close get under way, so that the second is the last.
  EXPECT_TRUE(waitUntil([&] {
    CThread_mutex_lock(&gyro_[0]->generic.genericLockA);
    const bool closing = gyro_[0]->generic.coreState == nullptr;
    CThread_mutex_unlock(&gyro_[0]->generic.genericLockA);
    return closing;
  }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(CKestrim_close(asHandle(gyro_[1])), RESULT_OK);
  EXPECT_FALSE(stream_[0].unblocked) << "the other handle closed while the handler held on";
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(closed) << "its own close is still waiting";
  gate_.open();
  closer.join();
  EXPECT_TRUE(handlerHadReturned) << "its own close returned only after the handler";
  EXPECT_EQ(CKestrim_waitForAttachment(asHandle(gyro_[0]), 10), RESULT_NOT_OPEN);
}

}  // namespace
