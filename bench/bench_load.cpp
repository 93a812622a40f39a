// SPDX-License-Identifier: MIT
// Realistic load: 256 simulated gyroscopes at 125 packets a second each (the
// simulator's default) and at 1000, and 1024 at 1000, every packet raising a
// rate-change event on every axis. The same simulator sockets are read first
// by two plain loops with no library (recv until the socket would block, and
// one recvmmsg per ready socket), by the second on as many threads as the
// library uses when that is more than one, then by the library, for the same
// time. The floor is whichever plain loop used the least CPU per packet of
// those that kept up with the load (plain_threads says how many threads it
// had).
//
// Counters per load: CPU seconds of the process over the window (lib_cpu_s,
// plain_cpu_s), CPU per packet (lib_cpu_us_per_pkt, plain_cpu_us_per_pkt),
// the fraction of the packets offered (boards x rate x window) that reached
// the reader (lib_delivered, plain_delivered), packets lost: sent by the
// simulators but never received (lib_lost, plain_lost), resident memory per
// attached board (rss_per_board_kib: the process's growth from before the
// first open to the end of the run, over the boards) and the growth of
// resident memory from a quarter of the window to its end (rss_growth_kib).
// KESTRIM_BENCH_LOAD_SECONDS sets the window (default 10; 30 for the full
// run).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "kestrim21.h"
#include "support/bench_main.h"
#include "support/bench_support.h"

namespace {

using namespace std::chrono_literals;
using bench::Clock;

constexpr int FIRST_SERIAL = 4000;
// The delivered fraction of the offered packets at which a reader keeps up.
constexpr double KEEPS_UP = 0.99;

double windowSeconds() {
  return static_cast<double>(bench::environmentNumber("KESTRIM_BENCH_LOAD_SECONDS", 10));
}

struct Outcome {
  double cpuSeconds = 0;
  double elapsed = 0;
  long long packets = 0;
  long long lost = -1;
  double rssPerBoardKiB = 0;
  double rssGrowthKiB = 0;
  bool ok = false;
};

// A window of the configured length after a second of settling; then the
// simulators stop and the reader gets time to take in what is queued.
// residentBefore, when not negative, is the process's size before the
// reader was set up, for the memory figures.
Outcome measure(const bench::Count &received, bench::SimulatorSet &sims, int boards,
                long long residentBefore) {
  Outcome outcome;
  const double seconds = windowSeconds();
  std::this_thread::sleep_for(1s);
  const uint64_t before = received.load();
  const double cpuBefore = bench::processCpuSeconds();
  const Clock::time_point start = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds / 4));
  const long long residentQuarter = bench::residentBytes();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds * 3 / 4));
  const double cpuAfter = bench::processCpuSeconds();
  const uint64_t after = received.load();
  outcome.elapsed = bench::secondsSince(start);
  const long long residentEnd = bench::residentBytes();
  const long long sent = bench::pauseAndDrain(received, sims);
  if (sent < 0) return outcome;
  outcome.cpuSeconds = cpuAfter - cpuBefore;
  outcome.packets = static_cast<long long>(after - before);
  outcome.lost = sent - static_cast<long long>(received.load());
  if (residentBefore >= 0) {
    outcome.rssPerBoardKiB = static_cast<double>(residentEnd - residentBefore) / 1024.0 / boards;
    outcome.rssGrowthKiB = static_cast<double>(residentEnd - residentQuarter) / 1024.0;
  }
  outcome.ok = outcome.packets > 0;
  return outcome;
}

// A floor: the same sockets read with no library.
Outcome plainReader(bench::SimulatorSet &sims, int boards, bench::PlainRead how, int threads = 1) {
  Outcome outcome;
  bench::readPlainly(
      FIRST_SERIAL, boards, how,
      [&](const bench::Count &received) { outcome = measure(received, sims, boards, -1); },
      threads);
  return outcome;
}

// The I/O threads the library uses for this many handles: one per 256, at
// most four and at most a quarter of the cores.
int libraryThreads(int boards) {
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  return std::min({(boards - 1) / 256 + 1, 4, std::max(1, cores / 4)});
}

double cpuPerPacket(const Outcome &outcome) {
  return outcome.packets > 0 ? outcome.cpuSeconds / static_cast<double>(outcome.packets) : 0;
}

struct Counter {
  bench::Count packets;
};

// The rates a board states when it attaches raise events too, numbered 0:
// they are no packet of its stream, which the simulators count from 1.
int countRate(CKestrimGyroscopeHandle gyro, void *context, int axis, double) {
  auto *counter = static_cast<Counter *>(context);
  unsigned long long sequence = 0;
  if (axis == 0 &&
      CKestrim_getEventSequence(reinterpret_cast<CKestrimHandle>(gyro), &sequence) == RESULT_OK &&
      sequence > 0)
    counter->packets.add();
  return 0;
}

Outcome library(bench::SimulatorSet &sims, int boards) {
  Counter counter;
  const long long residentBefore = bench::residentBytes();
  std::vector<CKestrimGyroscopeHandle> handles;
  const bool attached =
      bench::openEveryPacketGyroscopes(FIRST_SERIAL, boards, countRate, &counter, handles);
  Outcome outcome;
  if (attached) outcome = measure(counter.packets, sims, boards, residentBefore);
  bench::deleteGyroscopes(handles);
  return outcome;
}

void BM_RealisticLoad(benchmark::State &state) {
  const int boards = static_cast<int>(state.range(0));
  const int rate = static_cast<int>(state.range(1));
  for (auto _ : state) {
    bench::PrivateRuntime runtime;
    runtime.boardDirectory();
    bench::SimulatorSet sims;
    if (!sims.start("gyroscope", FIRST_SERIAL, boards, bench::simulatorProcessesFor(boards),
                    {"--rate", std::to_string(rate)})) {
      state.SkipWithError("kestrim-sim did not start");
      return;
    }
    const Outcome drain = plainReader(sims, boards, bench::PlainRead::Drain);
    const Outcome batch = plainReader(sims, boards, bench::PlainRead::Batch);
    // A plain reader on as many threads as the library, when that is more
    // than one: what spreading the load costs without the library.
    const int threads = libraryThreads(boards);
    const Outcome spread =
        threads > 1 ? plainReader(sims, boards, bench::PlainRead::Batch, threads) : Outcome{};
    const Outcome lib = library(sims, boards);
    const auto delivered = [&](const Outcome &o) {
      return static_cast<double>(o.packets) / (static_cast<double>(boards) * rate * o.elapsed);
    };
    // The floor is the plain reader with the least CPU a packet among those
    // that kept up with the load. One that falls behind is no floor: each of
    // its wake-ups finds many sockets ready, so it pays less a packet for
    // delivering fewer of them. When none keeps up, the one that delivered
    // the most is the floor.
    const Outcome *plain = nullptr;
    int plainThreads = 0;
    const auto consider = [&](const Outcome &o, int readers) {
      if (!o.ok) return;
      const bool keeps = delivered(o) >= KEEPS_UP;
      const bool plainKeeps = plain != nullptr && delivered(*plain) >= KEEPS_UP;
      const bool better = plain == nullptr || (keeps && !plainKeeps) ||
                          (keeps && cpuPerPacket(o) < cpuPerPacket(*plain)) ||
                          (!keeps && !plainKeeps && delivered(o) > delivered(*plain));
      if (!better) return;
      plain = &o;
      plainThreads = readers;
    };
    consider(drain, 1);
    consider(batch, 1);
    consider(spread, threads);
    if (plain == nullptr || !lib.ok) {
      state.SkipWithError("a reader did not receive the stream");
      return;
    }
    state.counters["boards"] = boards;
    state.counters["rate"] = rate;
    state.counters["seconds"] = windowSeconds();
    state.counters["lib_cpu_s"] = lib.cpuSeconds;
    state.counters["plain_cpu_s"] = plain->cpuSeconds;
    state.counters["plain_threads"] = plainThreads;
    state.counters["lib_cpu_us_per_pkt"] = cpuPerPacket(lib) * 1e6;
    state.counters["plain_cpu_us_per_pkt"] = cpuPerPacket(*plain) * 1e6;
    state.counters["drain_cpu_us_per_pkt"] = cpuPerPacket(drain) * 1e6;
    state.counters["batch_cpu_us_per_pkt"] = cpuPerPacket(batch) * 1e6;
    if (spread.ok) {
      state.counters["spread_threads"] = threads;
      state.counters["spread_cpu_us_per_pkt"] = cpuPerPacket(spread) * 1e6;
      state.counters["spread_delivered"] = delivered(spread);
    }
    state.counters["lib_delivered"] = delivered(lib);
    state.counters["plain_delivered"] = delivered(*plain);
    state.counters["drain_delivered"] = delivered(drain);
    state.counters["batch_delivered"] = delivered(batch);
    state.counters["lib_packets"] = static_cast<double>(lib.packets);
    state.counters["plain_packets"] = static_cast<double>(plain->packets);
    state.counters["lib_lost"] = static_cast<double>(lib.lost);
    state.counters["plain_lost"] = static_cast<double>(plain->lost);
    state.counters["rss_per_board_kib"] = lib.rssPerBoardKiB;
    state.counters["rss_growth_kib"] = lib.rssGrowthKiB;
  }
}

BENCHMARK(BM_RealisticLoad)
    ->Args({256, 125})
    ->Args({256, 1000})
    ->Args({1024, 1000})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

KESTRIM_BENCH_MAIN();
