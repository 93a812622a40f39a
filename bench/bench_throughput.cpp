// SPDX-License-Identifier: MIT
// Local throughput and scale: K simulated gyroscopes streaming as fast as
// they can, every packet raising a rate-change event on every axis (negative
// triggers), read once by a plain recvmmsg loop with no library and once by
// the library, on the same simulator sockets, alternately.
//
// Counters per K: packets a second delivered (lib_pps, plain_pps), packets
// the simulators sent but the reader never got (lib_lost, plain_lost), and
// CPU seconds of the process per million packets (lib_cpu_s_per_Mpkt,
// plain_cpu_s_per_Mpkt). The library is measured once more with its events
// taken from each handle's event queue by a thread of the application, with
// no handler at all (queue_pps, queue_lost, queue_cpu_s_per_Mpkt): what the
// stamps and the queue cost beside the handler path.
// Each counter is the median of the rounds, in which the three readers take
// turns; pps_ratio_min, _median and _max are the spread of the rounds' own
// lib_pps / plain_pps.
// A row skipped with "a reader did not receive the stream" names the readers
// that did not, the first round each failed in, and why, with the counts.
// KESTRIM_BENCH_THROUGHPUT_SECONDS sets the length of each measured window
// (default 2), KESTRIM_BENCH_THROUGHPUT_ROUNDS the rounds (default 5).
#include <benchmark/benchmark.h>

#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "kestrim21.h"
#include "support/bench_main.h"
#include "support/bench_support.h"

namespace {

using namespace std::chrono_literals;
using bench::Clock;

constexpr int FIRST_SERIAL = 1000;
constexpr int ROUNDS = 5;

struct Outcome {
  double packetsPerSecond = 0;
  long long lost = -1;
  double cpuPerMillion = 0;
  bool ok = false;
  // Why not ok, with the counts, so that a skipped row tells its cause.
  std::string failure;
};

// Measures a reader whose running packet count is `received`: a window of
// the configured length after a short warm-up, then the simulators stop and
// the reader gets time to take in what is still queued.
Outcome measure(const bench::Count &received, bench::SimulatorSet &sims) {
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
  const long long sent = bench::pauseAndDrain(received, sims);
  if (sent < 0) {
    outcome.failure = "the simulators' sent counts could not be read";
    return outcome;
  }
  const uint64_t packets = after - before;
  outcome.packetsPerSecond = static_cast<double>(packets) / elapsed;
  outcome.lost = sent - static_cast<long long>(received.load());
  outcome.cpuPerMillion =
      packets > 0 ? (cpuAfter - cpuBefore) / static_cast<double>(packets) * 1e6 : 0;
  outcome.ok = packets > 0;
  if (!outcome.ok)
    outcome.failure = "no packets in the window (" + std::to_string(received.load()) +
                      " received of " + std::to_string(sent) + " sent)";
  return outcome;
}

// The floor: the same sockets read with no library, a batch of messages a
// call, which is cheapest when sockets hold many.
Outcome plainReader(int boards, bench::SimulatorSet &sims) {
  Outcome outcome;
  if (!bench::readPlainly(FIRST_SERIAL, boards, bench::PlainRead::Batch,
                          [&](const bench::Count &received) { outcome = measure(received, sims); }))
    outcome.failure = "a board did not connect or send its descriptor";
  return outcome;
}

struct Counter {
  bench::Count packets;
  bench::Count events;
};

int countRate(CKestrimGyroscopeHandle, void *context, int axis, double) {
  auto *counter = static_cast<Counter *>(context);
  // The library's I/O threads each add to a slot of their own.
  counter->events.add();
  if (axis == 0) counter->packets.add();
  return 0;
}

Outcome library(int boards, bench::SimulatorSet &sims) {
  Counter counter;
  std::vector<CKestrimGyroscopeHandle> handles;
  const bool attached =
      bench::openEveryPacketGyroscopes(FIRST_SERIAL, boards, countRate, &counter, handles);
  Outcome outcome;
  if (attached)
    outcome = measure(counter.packets, sims);
  else
    outcome.failure = "not every board attached";
  // Packets are counted at their axis-0 event, so the drain can end with the
  // last packet's other events still being delivered: an I/O thread taken
  // off its core between two handler calls leaves them short for as long.
  // With the simulators paused nothing more comes, so the counts settle.
  uint64_t packets = counter.packets.load(), events = counter.events.load();
  const Clock::time_point settled = Clock::now() + 1s;
  while (outcome.ok && events != 3 * packets && Clock::now() < settled) {
    std::this_thread::sleep_for(1ms);
    packets = counter.packets.load();
    events = counter.events.load();
  }
  if (outcome.ok && events != 3 * packets) {
    outcome.ok = false;
    outcome.failure =
        std::to_string(events) + " handler events for " + std::to_string(packets) + " packets";
  }
  bench::deleteGyroscopes(handles);
  return outcome;
}

// The application's side of the queue: one thread waits on every handle's
// descriptor with epoll and takes what has gathered, counting packets by
// their axis-0 events and losses by the queue's dropped counts.
Outcome libraryQueue(int boards, bench::SimulatorSet &sims) {
  std::vector<CKestrimGyroscopeHandle> handles;
  std::vector<int> fds;
  bench::Count packets;
  std::atomic<uint64_t> dropped{0};
  std::atomic<bool> stop{false};
  const bool attached = bench::openEveryPacketGyroscopes(FIRST_SERIAL, boards, nullptr, nullptr,
                                                         handles, &fds, 65536);
  const int epollFd = ::epoll_create1(EPOLL_CLOEXEC);
  for (size_t i = 0; i < fds.size(); ++i) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = i;
    ::epoll_ctl(epollFd, EPOLL_CTL_ADD, fds[i], &event);
  }
  std::thread reader([&] {
    std::vector<epoll_event> ready(fds.size() + 1);
    CKestrimEvent events[512];
    while (!stop.load(std::memory_order_relaxed)) {
      const int n = ::epoll_wait(epollFd, ready.data(), static_cast<int>(ready.size()), 50);
      for (int k = 0; k < n; ++k) {
        auto *device = reinterpret_cast<CKestrimHandle>(handles[ready[k].data.u64]);
        int count = 0;
        do {
          if (CKestrim_readEvents(device, events, 512, &count) != RESULT_OK) break;
          uint64_t axisZero = 0, lost = 0;
          for (int e = 0; e < count; ++e) {
            axisZero += events[e].kind == KESTRIM_EVENT_ANGULAR_RATE && events[e].index == 0;
            lost += events[e].dropped;
          }
          packets.add(axisZero);
          dropped.fetch_add(lost, std::memory_order_relaxed);
        } while (count == 512);
      }
    }
  });
  Outcome outcome;
  if (attached)
    outcome = measure(packets, sims);
  else
    outcome.failure = "not every board attached";
  stop = true;
  reader.join();
  ::close(epollFd);
  if (outcome.ok && dropped.load() > 0) {
    outcome.ok = false;
    outcome.failure = std::to_string(dropped.load()) + " events dropped by the queues, " +
                      std::to_string(packets.load()) + " packets read";
  }
  bench::deleteGyroscopes(handles);
  return outcome;
}

// The rounds of one reader: the medians of its rates and CPU, the most it
// lost in a round, and whether every round received the stream.
struct Rounds {
  std::vector<double> rates, cpu;
  long long lost = 0;
  bool ok = true;
  std::string failure;  // the first failed round's

  void add(const Outcome &outcome, int round) {
    rates.push_back(outcome.packetsPerSecond);
    cpu.push_back(outcome.cpuPerMillion);
    lost = std::max(lost, outcome.lost);
    if (!outcome.ok && ok) failure = "round " + std::to_string(round + 1) + ": " + outcome.failure;
    ok = ok && outcome.ok;
  }
  double rate() { return bench::percentile(rates, 0.5); }
  double cpuPerMillion() { return bench::percentile(cpu, 0.5); }
};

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
    // The readers take turns, so that a busy spell of the machine falls on
    // each alike, and the medians of the rounds are what counts: on a shared
    // machine a single window moves by a fifth and more.
    Rounds plain, lib, queue;
    std::vector<double> ratios;
    const int rounds =
        static_cast<int>(bench::environmentNumber("KESTRIM_BENCH_THROUGHPUT_ROUNDS", ROUNDS));
    for (int round = 0; round < rounds; ++round) {
      const Outcome p = plainReader(boards, sims);
      const Outcome l = library(boards, sims);
      plain.add(p, round);
      lib.add(l, round);
      queue.add(libraryQueue(boards, sims), round);
      if (p.ok && l.ok) ratios.push_back(l.packetsPerSecond / p.packetsPerSecond);
    }
    if (!plain.ok || !lib.ok || !queue.ok) {
      std::string why;
      for (const auto &[name, reader] :
           {std::pair{"plain reader", &plain}, {"library", &lib}, {"queue reader", &queue}})
        if (!reader->ok)
          why += std::string(why.empty() ? "" : "; ") + name + ", " + reader->failure;
      state.SkipWithError(("a reader did not receive the stream: " + why).c_str());
      return;
    }
    state.counters["boards"] = boards;
    state.counters["rounds"] = rounds;
    state.counters["lib_pps"] = lib.rate();
    state.counters["plain_pps"] = plain.rate();
    // The spread of the rounds' own ratios, for reading a row near its bound.
    state.counters["pps_ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
    state.counters["pps_ratio_median"] = bench::percentile(ratios, 0.5);
    state.counters["pps_ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
    state.counters["lib_lost"] = static_cast<double>(lib.lost);
    state.counters["plain_lost"] = static_cast<double>(plain.lost);
    state.counters["lib_cpu_s_per_Mpkt"] = lib.cpuPerMillion();
    state.counters["plain_cpu_s_per_Mpkt"] = plain.cpuPerMillion();
    state.counters["queue_pps"] = queue.rate();
    state.counters["queue_lost"] = static_cast<double>(queue.lost);
    state.counters["queue_cpu_s_per_Mpkt"] = queue.cpuPerMillion();
  }
}

BENCHMARK(BM_LocalThroughput)
    ->Arg(1)
    ->Arg(16)
    ->Arg(64)
    ->Arg(256)
    ->Arg(1024)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

KESTRIM_BENCH_MAIN();
