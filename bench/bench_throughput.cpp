// Local throughput and scale: K simulated gyroscopes streaming as fast as
// they can, every packet raising a rate-change event on every axis (negative
// triggers), read once by a plain recv loop with no library and once by the
// library, on the same simulator sockets, alternately.
//
// Counters per K: packets a second delivered (lib_pps, plain_pps), packets
// the simulators sent but the reader never got (lib_lost, plain_lost), and
// CPU seconds of the process per million packets (lib_cpu_s_per_Mpkt,
// plain_cpu_s_per_Mpkt). KESTRIM_BENCH_THROUGHPUT_SECONDS sets the length of
// each measured window (default 2).
#include <benchmark/benchmark.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "board_directory.h"
#include "board_protocol.h"
#include "kestrim21.h"
#include "support/bench_support.h"

namespace {

using namespace std::chrono_literals;
using bench::Clock;

constexpr int FIRST_SERIAL = 1000;
constexpr int ROUNDS = 2;

struct Outcome {
  double packetsPerSecond = 0;
  long long lost = -1;
  double cpuPerMillion = 0;
  bool ok = false;
};

// Measures a reader whose running packet count is `received`: a window of
// the configured length after a short warm-up, then the simulators stop and
// the reader gets time to take in what is still queued.
Outcome measure(const std::atomic<uint64_t> &received, bench::SimulatorSet &sims) {
  Outcome outcome;
  const double seconds =
      static_cast<double>(bench::environmentNumber("KESTRIM_BENCH_THROUGHPUT_SECONDS", 2));
  std::this_thread::sleep_for(300ms);
  const uint64_t before = received.load();
  const double cpuBefore = bench::processCpuSeconds();
  const Clock::time_point start = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const uint64_t after = received.load();
  const double cpuAfter = bench::processCpuSeconds();
  const double elapsed = bench::secondsSince(start);
  const long long sent = sims.pauseAndCountSent();
  if (sent < 0) return outcome;
  const Clock::time_point deadline = Clock::now() + 5s;
  while (received.load() < static_cast<uint64_t>(sent) && Clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  const uint64_t packets = after - before;
  outcome.packetsPerSecond = static_cast<double>(packets) / elapsed;
  outcome.lost = sent - static_cast<long long>(received.load());
  outcome.cpuPerMillion =
      packets > 0 ? (cpuAfter - cpuBefore) / static_cast<double>(packets) * 1e6 : 0;
  outcome.ok = packets > 0;
  return outcome;
}

// The floor: one thread, epoll over every board socket, and on each ready
// socket recv until it would block, counting input messages.
Outcome plainReader(int boards, bench::SimulatorSet &sims) {
  const std::string directory = kestrim::boardDirectoryPath();
  const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
  std::vector<int> sockets;
  unsigned char buffer[kestrim::BOARD_MESSAGE_MAX + 1];
  for (int i = 0; i < boards; ++i) {
    const int fd = bench::connectSeqpacket(
        directory + "/" + kestrim::formatBoardName(GYROSCOPE_DEVICE_CLASS, FIRST_SERIAL + i));
    if (fd < 0) break;
    sockets.push_back(fd);
    // The descriptor comes first.
    if (::recv(fd, buffer, sizeof buffer, 0) <= 0) break;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event);
  }
  Outcome outcome;
  if (static_cast<int>(sockets.size()) == boards) {
    std::atomic<uint64_t> received{0};
    std::atomic<bool> stop{false};
    std::thread reader([&] {
      uint64_t count = 0;
      epoll_event events[64];
      while (!stop.load(std::memory_order_relaxed)) {
        const int ready = ::epoll_wait(epoll, events, 64, 50);
        for (int e = 0; e < ready; ++e) {
          for (;;) {
            const ssize_t n = ::recv(events[e].data.fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n <= 0) break;
            if (buffer[0] == static_cast<unsigned char>(kestrim::BoardMessageKind::Input)) ++count;
          }
        }
        received.store(count, std::memory_order_relaxed);
      }
    });
    outcome = measure(received, sims);
    stop = true;
    reader.join();
  }
  for (const int fd : sockets) ::close(fd);
  ::close(epoll);
  return outcome;
}

struct Counter {
  std::atomic<uint64_t> packets{0};
  std::atomic<uint64_t> events{0};
};

int countRate(CKestrimGyroscopeHandle, void *context, int axis, double) {
  auto *counter = static_cast<Counter *>(context);
  // Only the library's I/O thread writes, so a relaxed load and store is
  // enough and costs what a plain increment does.
  counter->events.store(counter->events.load(std::memory_order_relaxed) + 1,
                        std::memory_order_relaxed);
  if (axis == 0)
    counter->packets.store(counter->packets.load(std::memory_order_relaxed) + 1,
                           std::memory_order_relaxed);
  return 0;
}

// Triggers are set once the board has said how many axes it has.
int everyPacket(CKestrimHandle device, void *) {
  auto gyro = reinterpret_cast<CKestrimGyroscopeHandle>(device);
  for (int axis = 0; axis < 3; ++axis)
    CKestrimGyroscope_setAngularRateChangeTrigger(gyro, axis, -1.0);
  return 0;
}

Outcome library(int boards, bench::SimulatorSet &sims) {
  Counter counter;
  std::vector<CKestrimGyroscopeHandle> handles(boards, nullptr);
  bool attached = true;
  for (int i = 0; i < boards; ++i) {
    CKestrimGyroscope_create(&handles[i]);
    auto *device = reinterpret_cast<CKestrimHandle>(handles[i]);
    CKestrim_set_OnAttach_Handler(device, everyPacket, nullptr);
    CKestrimGyroscope_set_OnAngularRateChange_Handler(handles[i], countRate, &counter);
    if (CKestrim_open(device, FIRST_SERIAL + i) != RESULT_OK) attached = false;
  }
  for (int i = 0; i < boards && attached; ++i)
    attached =
        CKestrim_waitForAttachment(reinterpret_cast<CKestrimHandle>(handles[i]), 5000) == RESULT_OK;
  Outcome outcome;
  if (attached) outcome = measure(counter.packets, sims);
  if (outcome.ok && counter.events.load() != 3 * counter.packets.load()) outcome.ok = false;
  for (CKestrimGyroscopeHandle handle : handles)
    CKestrim_delete(reinterpret_cast<CKestrimHandle>(handle));
  return outcome;
}

void keepBest(Outcome &best, const Outcome &next) {
  if (!best.ok) {
    best = next;
    return;
  }
  best.packetsPerSecond = std::max(best.packetsPerSecond, next.packetsPerSecond);
  best.cpuPerMillion = std::min(best.cpuPerMillion, next.cpuPerMillion);
  best.lost = std::max(best.lost, next.lost);
  best.ok = best.ok && next.ok;
}

void BM_LocalThroughput(benchmark::State &state) {
  const int boards = static_cast<int>(state.range(0));
  for (auto _ : state) {
    bench::PrivateRuntime runtime;
    runtime.boardDirectory();
    bench::SimulatorSet sims;
    if (!sims.start("gyroscope", FIRST_SERIAL, boards, bench::simulatorProcessesFor(boards),
                    {"--rate", "0"})) {
      state.SkipWithError("kestrim-sim did not start");
      return;
    }
    Outcome plain, lib;
    for (int round = 0; round < ROUNDS; ++round) {
      keepBest(plain, plainReader(boards, sims));
      keepBest(lib, library(boards, sims));
    }
    if (!plain.ok || !lib.ok) {
      state.SkipWithError("a reader did not receive the stream");
      return;
    }
    state.counters["boards"] = boards;
    state.counters["lib_pps"] = lib.packetsPerSecond;
    state.counters["plain_pps"] = plain.packetsPerSecond;
    state.counters["lib_lost"] = static_cast<double>(lib.lost);
    state.counters["plain_lost"] = static_cast<double>(plain.lost);
    state.counters["lib_cpu_s_per_Mpkt"] = lib.cpuPerMillion;
    state.counters["plain_cpu_s_per_Mpkt"] = plain.cpuPerMillion;
  }
}

BENCHMARK(BM_LocalThroughput)
    ->Arg(1)
    ->Arg(16)
    ->Arg(64)
    ->Arg(256)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
