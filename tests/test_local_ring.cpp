// SPDX-License-Identifier: MIT
// The io_uring receive path. First the ring alone, on a socket pair, for the
// messages that end or bend a multishot receive: one longer than its buffer,
// an empty one against the end of the connection, more than its buffers
// hold. Then the library reading boards through it: a burst larger than the
// ring's buffers arrives whole and in order, and handles closed and deleted
// in every way while their boards stream leave nothing behind. The library's
// cases run on both paths (the "uring/" copy asks for the ring); the ring's
// own skip where the kernel offers no ring.
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device/unique_fd.h"
#include "fake_board.h"
#include "kestrim21.h"
#include "kestrim_sim.h"
#include "local/board_ring.h"
#include "process_stats.h"
#include "tally.h"

namespace {

using namespace std::chrono_literals;
using kestrim::BoardRing;
using kestrim::RingCompletion;

// The process's threads but the kernel's io_uring workers ("iou-wrk-..."),
// which a ring may start for work it cannot do inline and which end on the
// kernel's own time after the ring has gone.
size_t threadsButRingWorkers() {
  size_t count = 0;
  for (const auto &task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name.rfind("iou-", 0) != 0) ++count;
  }
  return count;
}

constexpr uint64_t kTag = 77;
constexpr unsigned kBuffers = 8;

class BoardRingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ring_ = BoardRing::create(kBuffers);
    if (!ring_) GTEST_SKIP() << "the kernel offers no io_uring with buffer rings here";
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
    reader_.reset(pair[0]);
    board_.reset(pair[1]);
    ASSERT_TRUE(ring_->armReceive(reader_.get(), kTag));
  }
  void TearDown() override {
    if (reader_) ::shutdown(reader_.get(), SHUT_RDWR);
    ring_.reset();
  }

  void send(const std::vector<unsigned char> &message) {
    ASSERT_EQ(::send(board_.get(), message.data(), message.size(), 0),
              static_cast<ssize_t>(message.size()));
  }
  // Completions until the receive ends or `count` came, for a second at most.
  std::vector<RingCompletion> collect(size_t count) {
    std::vector<RingCompletion> all, some;
    const auto deadline = std::chrono::steady_clock::now() + 1s;
    while (all.size() < count && std::chrono::steady_clock::now() < deadline &&
           (all.empty() || all.back().more())) {
      ring_->wait(1, 50'000'000, &some);
      all.insert(all.end(), some.begin(), some.end());
    }
    return all;
  }
  bool hungUp() const {
    pollfd entry{reader_.get(), POLLRDHUP, 0};
    return ::poll(&entry, 1, 0) == 1 && (entry.revents & (POLLRDHUP | POLLHUP)) != 0;
  }

  std::unique_ptr<BoardRing> ring_;
  UniqueFd reader_, board_;
};

// One completion a message, boundaries kept; one longer than a buffer says
// how long it was, so that it is never taken for a shorter one.
TEST_F(BoardRingTest, EachMessageIsOneCompletionAndALongOneSaysItsWholeLength) {
  send({1, 2, 3});
  send(std::vector<unsigned char>(BoardRing::BUFFER_SIZE + 88, 0xab));
  send({4});
  const std::vector<RingCompletion> got = collect(3);
  ASSERT_EQ(got.size(), 3u);
  const int lengths[] = {3, static_cast<int>(BoardRing::BUFFER_SIZE) + 88, 1};
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].tag, kTag);
    EXPECT_EQ(got[i].result, lengths[i]);
    EXPECT_TRUE(got[i].more() && got[i].hasBuffer());
  }
  EXPECT_EQ(ring_->data(got[0].buffer())[2], 3);
  EXPECT_EQ(ring_->data(got[1].buffer())[BoardRing::BUFFER_SIZE - 1], 0xab);
  EXPECT_EQ(ring_->data(got[2].buffer())[0], 4);
}

// An empty message and the end of the connection both end the receive with
// no bytes; only the end leaves the socket hung up, and after an empty
// message a receive armed again takes what followed it.
TEST_F(BoardRingTest, AnEmptyMessageEndsTheReceiveAsTheEndDoesButTheSocketStaysUp) {
  send({});
  send({9});
  std::vector<RingCompletion> got = collect(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].result, 0);
  EXPECT_FALSE(got[0].more());
  EXPECT_FALSE(hungUp());

  ASSERT_TRUE(ring_->armReceive(reader_.get(), kTag));
  got = collect(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].result, 1);
  ASSERT_TRUE(got[0].hasBuffer());
  EXPECT_EQ(ring_->data(got[0].buffer())[0], 9);

  board_.reset();
  got = collect(2);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].result, 0);
  EXPECT_FALSE(got[0].more());
  EXPECT_TRUE(hungUp());
}

// More messages than buffers: the receive takes as many as it has buffers
// for and ends with -ENOBUFS; with the buffers given back and the receive
// armed again, the rest follow, none lost and in order.
TEST_F(BoardRingTest, RunningOutOfBuffersEndsTheReceiveAndRearmingTakesTheRest) {
  constexpr int kMessages = 3 * kBuffers - 3;
  for (int i = 0; i < kMessages; ++i) send({static_cast<unsigned char>(i)});
  std::vector<int> seen;
  int ranDry = 0;
  for (int round = 0; round < 4 && static_cast<int>(seen.size()) < kMessages; ++round) {
    const std::vector<RingCompletion> got = collect(kMessages);
    ASSERT_FALSE(got.empty());
    for (const RingCompletion &c : got) {
      if (c.hasBuffer()) {
        ASSERT_EQ(c.result, 1);
        seen.push_back(ring_->data(c.buffer())[0]);
        ring_->recycle(c.buffer());
      } else {
        EXPECT_EQ(c.result, -ENOBUFS);
        EXPECT_FALSE(c.more());
        ++ranDry;
      }
    }
    if (!got.back().more()) {
      ASSERT_TRUE(ring_->armReceive(reader_.get(), kTag));
    }
  }
  ASSERT_EQ(seen.size(), static_cast<size_t>(kMessages));
  for (int i = 0; i < kMessages; ++i) EXPECT_EQ(seen[static_cast<size_t>(i)], i);
  EXPECT_EQ(ranDry, 2) << "a ring of " << kBuffers << " buffers runs dry twice";
}

// The library on boards the test serves.

// KESTRIM_IO=uring puts the library on the ring wherever the kernel offers
// one, so that the "uring/" copies of the local tests run where they say.
TEST(LocalIoMethod, TheEnvironmentPutsTheLibraryOnTheRing) {
  const char *asked = std::getenv("KESTRIM_IO");
  const bool ring = asked != nullptr && std::string(asked) == "uring" && BoardRing::probe();
  EXPECT_STREQ(CKestrim_getLocalIoMethod(), ring ? "io_uring" : "epoll");
}

// A packet whose axis 0 carries n in board units, the others at rest.
std::vector<unsigned char> packetNumber(int n) {
  const int raw = 0x8000 + n;
  return {static_cast<unsigned char>(raw & 0xff),
          static_cast<unsigned char>(raw >> 8),
          0x00,
          0x80,
          0x00,
          0x80};
}
int numberOf(double rate) {
  return static_cast<int>(std::lround(rate * 196.605));
}

struct Board {
  Tally attaches, rates, errors;
  // The first packet's handler waits here until the test lets it go.
  std::mutex mutex;
  std::condition_variable released;
  bool holdFirst = false;
  std::vector<int> numbers;
  // Set: the next rate handler closes its own handle.
  std::atomic<bool> closeFromHandler{false};
  Tally closedFromHandler;
};

int onAttach(CKestrimHandle device, void *context) {
  // Every packet raises an event on axis 0, even one that repeats a rate.
  CKestrimGyroscope_setAngularRateChangeTrigger(reinterpret_cast<CKestrimGyroscopeHandle>(device),
                                                0, -1);
  static_cast<Board *>(context)->attaches.add();
  return 0;
}
int onError(CKestrimHandle, void *context, int, const char *) {
  static_cast<Board *>(context)->errors.add();
  return 0;
}
int onRate(CKestrimGyroscopeHandle device, void *context, int axis, double rate) {
  auto *board = static_cast<Board *>(context);
  if (axis != 0) return 0;
  {
    std::unique_lock<std::mutex> lock(board->mutex);
    board->numbers.push_back(numberOf(rate));
    if (board->holdFirst) board->released.wait(lock, [&] { return !board->holdFirst; });
  }
  if (board->closeFromHandler.exchange(false)) {
    CKestrim_close(asHandle(device));
    board->closedFromHandler.add();
  }
  board->rates.add();
  return 0;
}

CKestrimGyroscopeHandle openGyroscope(int serial, Board *board) {
  CKestrimGyroscopeHandle gyro = nullptr;
  EXPECT_EQ(CKestrimGyroscope_create(&gyro), RESULT_OK);
  CKestrim_set_OnAttach_Handler(asHandle(gyro), onAttach, board);
  CKestrim_set_OnError_Handler(asHandle(gyro), onError, board);
  CKestrimGyroscope_set_OnAngularRateChange_Handler(gyro, onRate, board);
  EXPECT_EQ(CKestrim_open(asHandle(gyro), serial), RESULT_OK);
  return gyro;
}

using LocalRingTest = KestrimSimTest;

// While the I/O thread is held in a handler, the board queues far more
// packets than the ring has buffers (it runs dry and is armed again, more
// than once): every packet still reaches the handler, once and in order.
TEST_F(LocalRingTest, ABurstLargerThanTheRingsBuffersArrivesWholeAndInOrder) {
  constexpr int kPackets = 2500;
  FakeBoard fake(boardDirectory(), GYROSCOPE_DEVICE_CLASS, 5);
  ASSERT_TRUE(fake.listening());
  Board board;
  board.holdFirst = true;
  CKestrimGyroscopeHandle gyro = openGyroscope(5, &board);
  ASSERT_TRUE(fake.accept());
  ASSERT_TRUE(fake.setSendBuffer(4 << 20));
  ASSERT_TRUE(fake.sendDescriptor(FakeBoard::gyroscope(5)));
  ASSERT_TRUE(board.attaches.waitFor(1));
  for (int i = 0; i < kPackets; ++i) ASSERT_TRUE(fake.sendInput(packetNumber(i))) << i;
  {
    std::lock_guard<std::mutex> lock(board.mutex);
    board.holdFirst = false;
  }
  board.released.notify_all();
  ASSERT_TRUE(board.rates.waitFor(kPackets, 20s)) << board.rates.count();
  {
    std::lock_guard<std::mutex> lock(board.mutex);
    ASSERT_EQ(board.numbers.size(), static_cast<size_t>(kPackets));
    for (int i = 0; i < kPackets; ++i) ASSERT_EQ(board.numbers[static_cast<size_t>(i)], i);
  }
  EXPECT_EQ(board.errors.count(), 0u);
  CKestrim_delete(asHandle(gyro));
}

// Several boards queue bursts together while the I/O thread is held, far
// more than the ring's buffers in all, with empty and oversized messages
// among their packets: the receives run dry and are armed again in turn,
// and each handle gets each of its packets once and in order, and one error
// for each message it could not use.
TEST_F(LocalRingTest, BurstsOfManyBoardsWithBadMessagesAmongThemArriveWholeAndInOrder) {
  constexpr int kBoards = 6;
  constexpr int kPackets = 800;
  std::vector<std::unique_ptr<FakeBoard>> fakes;
  std::vector<std::unique_ptr<Board>> boards;
  std::vector<CKestrimGyroscopeHandle> gyros;
  for (int i = 0; i < kBoards; ++i) {
    fakes.push_back(std::make_unique<FakeBoard>(boardDirectory(), GYROSCOPE_DEVICE_CLASS, 30 + i));
    ASSERT_TRUE(fakes.back()->listening());
    boards.push_back(std::make_unique<Board>());
  }
  boards[0]->holdFirst = true;
  for (int i = 0; i < kBoards; ++i) gyros.push_back(openGyroscope(30 + i, boards[i].get()));
  for (int i = 0; i < kBoards; ++i) {
    ASSERT_TRUE(fakes[i]->accept());
    ASSERT_TRUE(fakes[i]->setSendBuffer(4 << 20));
    ASSERT_TRUE(fakes[i]->sendDescriptor(FakeBoard::gyroscope(30 + i)));
    ASSERT_TRUE(boards[i]->attaches.waitFor(1));
  }
  // Board 0's first packet holds the thread; everything after it queues.
  ASSERT_TRUE(fakes[0]->sendInput(packetNumber(0)));
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard<std::mutex> lock(boards[0]->mutex);
    return !boards[0]->numbers.empty();
  }));
  std::vector<int> bad(kBoards, 0);
  for (int n = 0; n < kPackets; ++n)
    for (int i = 0; i < kBoards; ++i) {
      if (n > 0 || i > 0) {
        ASSERT_TRUE(fakes[i]->sendInput(packetNumber(n)));
      }
      if (n % 7 == 3) {
        ASSERT_TRUE(fakes[i]->send(std::vector<unsigned char>{}));
        ++bad[i];
      }
      if (n % 11 == 5) {
        ASSERT_TRUE(fakes[i]->send(std::vector<unsigned char>(513 + n % 3 * 700, 0x02)));
        ++bad[i];
      }
    }
  {
    std::lock_guard<std::mutex> lock(boards[0]->mutex);
    boards[0]->holdFirst = false;
  }
  boards[0]->released.notify_all();
  for (int i = 0; i < kBoards; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(boards[i]->rates.waitFor(kPackets, 20s)) << boards[i]->rates.count();
    ASSERT_TRUE(boards[i]->errors.waitFor(bad[i]));
    std::lock_guard<std::mutex> lock(boards[i]->mutex);
    ASSERT_EQ(boards[i]->numbers.size(), static_cast<size_t>(kPackets));
    for (int n = 0; n < kPackets; ++n) ASSERT_EQ(boards[i]->numbers[static_cast<size_t>(n)], n);
    EXPECT_EQ(boards[i]->errors.count(), static_cast<uint64_t>(bad[i]));
  }
  for (CKestrimGyroscopeHandle gyro : gyros) CKestrim_delete(asHandle(gyro));
}

// Boards stream as fast as the library reads while their handles go in
// every way there is: deleted outright, closed from another thread, closed
// from their own handler, closed and then deleted. Each board sees the
// library hang up as soon as its handle is gone, and the process is left
// with the descriptors and threads it had.
TEST_F(LocalRingTest, HandlesGoneWhileTheirBoardsStreamLeaveNothingBehind) {
  constexpr int kBoards = 4;
  constexpr int kRounds = 12;
  std::vector<std::unique_ptr<FakeBoard>> fakes;
  for (int i = 0; i < kBoards; ++i) {
    fakes.push_back(std::make_unique<FakeBoard>(boardDirectory(), GYROSCOPE_DEVICE_CLASS, 20 + i));
    ASSERT_TRUE(fakes.back()->listening());
  }
  // Counted once the first round has warmed every cache (and a sanitizer
  // has started its own threads).
  size_t descriptorsBefore = 0, threadsBefore = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    if (round == 1) {
      // A joined thread may stay listed under /proc for a moment.
      std::this_thread::sleep_for(50ms);
      descriptorsBefore = openDescriptors();
      threadsBefore = threadsButRingWorkers();
    }
    std::vector<std::unique_ptr<Board>> boards;
    std::vector<CKestrimGyroscopeHandle> gyros;
    for (int i = 0; i < kBoards; ++i) {
      boards.push_back(std::make_unique<Board>());
      gyros.push_back(openGyroscope(20 + i, boards.back().get()));
    }
    for (int i = 0; i < kBoards; ++i) {
      ASSERT_TRUE(fakes[static_cast<size_t>(i)]->accept());
      ASSERT_TRUE(fakes[static_cast<size_t>(i)]->sendDescriptor(FakeBoard::gyroscope(20 + i)));
    }
    std::atomic<bool> stop{false};
    std::vector<std::thread> streamers;
    for (auto &fake : fakes)
      streamers.emplace_back([&stop, board = fake.get()] {
        for (int n = 0; !stop.load() && board->sendInput(packetNumber(n % 1000)); ++n) {
        }
      });
    for (auto &board : boards) {
      ASSERT_TRUE(board->attaches.waitFor(1));
      ASSERT_TRUE(board->rates.waitFor(200));
    }
    boards[2]->closeFromHandler = true;
    ASSERT_TRUE(boards[2]->closedFromHandler.waitFor(1));
    CKestrim_delete(asHandle(gyros[2]));
    std::thread closer([&] {
      CKestrim_close(asHandle(gyros[1]));
      CKestrim_delete(asHandle(gyros[1]));
    });
    CKestrim_delete(asHandle(gyros[0]));
    CKestrim_close(asHandle(gyros[3]));
    CKestrim_delete(asHandle(gyros[3]));
    closer.join();
    for (auto &fake : fakes) EXPECT_TRUE(fake->waitForHangUp(2s));
    stop = true;
    for (std::thread &streamer : streamers) streamer.join();
    for (auto &fake : fakes) fake->hangUp();
    for (auto &board : boards) EXPECT_EQ(board->errors.count(), 0u);
  }
  EXPECT_EQ(openDescriptors(), descriptorsBefore);
  // A joined thread may stay listed under /proc for a moment.
  for (int i = 0; i < 100 && threadsButRingWorkers() != threadsBefore; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(threadsButRingWorkers(), threadsBefore);
}

}  // namespace
