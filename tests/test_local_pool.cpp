// SPDX-License-Identifier: MIT
// Many local handles, served by more than one I/O thread: each handle's
// events stay on one thread, and close keeps its promise while other threads
// open and close handles and handlers close their own and each other's.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "ckestrimgyroscope.h"
#include "kestrim21.h"
#include "kestrim_sim.h"

namespace {

using namespace std::chrono_literals;

constexpr int FIRST_SERIAL = 100;
// More than one I/O thread's share of handles.
constexpr int BOARDS = 300;

// One opened handle. Kept until the test ends, so that a handler that runs
// when it should not still finds it.
struct Instance {
  CKestrimGyroscopeHandle gyro = nullptr;
  std::atomic<bool> closed{false};   // its close, from a test thread, has returned
  std::atomic<int> lateHandlers{0};  // handlers that ran after that
  // Packets when a handler's close of it returned, -1 before: no packet may
  // start after (the rest of the one in hand may still be delivered).
  std::atomic<int> packetsAtClose{-1};
  std::atomic<int> packets{0};
  std::atomic<int> threadChanges{0};
  std::thread::id thread{};  // written by its handlers only
  // What its handler does at the 20th packet: close itself, close another
  // handle, or nothing.
  enum { None, CloseSelf, CloseOther } action = None;
  Instance *other = nullptr;
};

int onRate(CKestrimGyroscopeHandle gyro, void *context, int axis, double) {
  auto *self = static_cast<Instance *>(context);
  if (self->closed.load()) self->lateHandlers.fetch_add(1);
  if (axis != 0) return 0;
  const std::thread::id now = std::this_thread::get_id();
  if (self->thread != std::thread::id{} && self->thread != now) self->threadChanges.fetch_add(1);
  self->thread = now;
  const int packet = self->packets.fetch_add(1) + 1;
  // A handler now and then takes a while, so that closes from the racing
  // threads often find it running.
  if (self->action == Instance::None && packet % 5 == 0) std::this_thread::sleep_for(100us);
  if (packet != 20) return 0;
  Instance *target = self->action == Instance::CloseSelf    ? self
                     : self->action == Instance::CloseOther ? self->other
                                                            : nullptr;
  if (target != nullptr) {
    CKestrim_close(target == self ? asHandle(gyro) : asHandle(target->gyro));
    target->packetsAtClose = target->packets.load();
  }
  return 0;
}

class LocalPoolTest : public KestrimSimTest {
 protected:
  // A handle with its handler set, not opened yet.
  Instance *make() {
    instances_.emplace_back(std::make_unique<Instance>());
    Instance *instance = instances_.back().get();
    EXPECT_EQ(CKestrimGyroscope_create(&instance->gyro), RESULT_OK);
    CKestrimGyroscope_set_OnAngularRateChange_Handler(instance->gyro, onRate, instance);
    return instance;
  }
  Instance *open(Instance *instance, int serial) {
    EXPECT_EQ(CKestrim_open(asHandle(instance->gyro), serial), RESULT_OK);
    return instance;
  }
  void close(Instance *instance) {
    CKestrim_close(asHandle(instance->gyro));
    instance->closed = true;
  }

  std::mutex mutex_;
  std::deque<std::unique_ptr<Instance>> instances_;
};

TEST_F(LocalPoolTest, HandlesStayOnOneThreadAndCloseHoldsWhileThreadsRace) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  startSim({"gyroscope", "--serial", std::to_string(FIRST_SERIAL), "--count",
            std::to_string(BOARDS), "--rate", "200"});

  // Boards 0..199 belong to four racing threads, 50 each; the rest to
  // handlers that close their own handle, or each other's.
  std::vector<Instance *> steady;
  for (int i = 0; i < BOARDS; ++i) steady.push_back(make());
  for (int i = 200; i < BOARDS; i += 4) {
    steady[i]->action = Instance::CloseSelf;
    // A pair closing each other at about the same moment, likely from two
    // threads since consecutive opens go to the least busy one.
    steady[i + 1]->action = Instance::CloseOther;
    steady[i + 1]->other = steady[i + 2];
    steady[i + 2]->action = Instance::CloseOther;
    steady[i + 2]->other = steady[i + 1];
  }
  for (int i = 0; i < BOARDS; ++i) open(steady[i], FIRST_SERIAL + i);
  // Those that close from a handler may be closed by now.
  for (Instance *instance : steady) {
    if (instance->action == Instance::None) {
      ASSERT_EQ(CKestrim_waitForAttachment(asHandle(instance->gyro), 10000), RESULT_OK);
    }
  }
  const size_t threads = ioThreads();
  EXPECT_GT(threads, 1u) << "300 handles are spread over more than one I/O thread";
  EXPECT_LE(threads, 4u);

  std::atomic<bool> stop{false};
  std::vector<std::thread> racers;
  for (int r = 0; r < 4; ++r) {
    racers.emplace_back([&, r] {
      std::vector<Instance *> mine(steady.begin() + r * 50, steady.begin() + (r + 1) * 50);
      for (size_t round = 0; !stop.load(); ++round) {
        const size_t slot = round % mine.size();
        close(mine[slot]);
        CKestrim_delete(asHandle(mine[slot]->gyro));
        std::lock_guard<std::mutex> lock(mutex_);
        mine[slot] = open(make(), FIRST_SERIAL + r * 50 + static_cast<int>(slot));
      }
      for (Instance *instance : mine) {
        close(instance);
        CKestrim_delete(asHandle(instance->gyro));
      }
    });
  }
  std::this_thread::sleep_for(2s);
  stop = true;
  for (std::thread &racer : racers) racer.join();

  const auto closedByHandler = [&](int i) { return steady[i]->packetsAtClose.load() >= 0; };
  for (int i = 200; i < BOARDS; i += 4) {
    EXPECT_TRUE(waitUntil([&] { return closedByHandler(i); })) << "board " << i;
    // Whichever of the pair closed the other first.
    EXPECT_TRUE(waitUntil([&] { return closedByHandler(i + 1) || closedByHandler(i + 2); }));
  }
  std::this_thread::sleep_for(100ms);
  for (int i = 200; i < BOARDS; ++i) {
    if (closedByHandler(i)) {
      EXPECT_EQ(steady[i]->packets.load(), steady[i]->packetsAtClose.load())
          << "board " << i << " delivered a packet after its close returned";
    }
    CKestrim_delete(asHandle(steady[i]->gyro));
  }
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto &instance : instances_) {
    EXPECT_EQ(instance->lateHandlers.load(), 0) << "a handler ran after its close returned";
    EXPECT_EQ(instance->threadChanges.load(), 0) << "a handle's handlers ran on two threads";
  }
  EXPECT_TRUE(waitUntil([] { return ioThreads() == 0; }));
}

}  // namespace
