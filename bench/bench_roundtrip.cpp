// SPDX-License-Identifier: MIT
// Round trip: CKestrimPortBank_setOutputState to the output-change handler,
// through the simulator's echo of the board's state, against a raw seqpacket
// ping-pong with the same simulated board: send the output command, block in
// recv until the state report comes back.
//
// Counters: lib_p50_us, lib_p99_us, plain_p50_us, plain_p99_us. The library's
// time ends inside the handler, where an application first learns the
// output has changed.
//
// BM_RoundTripIdleHandles runs the library's round trip with only the
// PortBank open and with 1024 idle gyroscopes open beside it (attached to
// boards that send nothing), in turns: an output command must cost the same
// however many other handles are open. Counters: p50 of each (one_p50_us,
// idle_p50_us) and the CPU of the process per round trip (one_cpu_us,
// idle_cpu_us), each the best of the rounds.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "classes/portbank_protocol.h"
#include "kestrim21.h"
#include "local/board_directory.h"
#include "local/board_protocol.h"
#include "support/bench_counters.h"
#include "support/bench_main.h"
#include "support/bench_support.h"

namespace {

using namespace std::chrono_literals;
using bench::Clock;

constexpr int SERIAL = 2000;
constexpr int WARMUP = 200;
constexpr int IDLE_SERIAL = 3000;
constexpr int IDLE_HANDLES = 1024;
constexpr int IDLE_ROUNDS = 3;

int samplesWanted() {
  return static_cast<int>(bench::environmentNumber("KESTRIM_BENCH_ROUNDTRIPS", 5000));
}

double microseconds(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

bool plainPingPong(std::vector<double> &samples) {
  const std::string path =
      kestrim::boardDirectoryPath() + "/" + kestrim::formatBoardName(PORTBANK_DEVICE_CLASS, SERIAL);
  const int fd = bench::connectSeqpacket(path);
  if (fd < 0) return false;
  unsigned char buffer[kestrim::BOARD_MESSAGE_MAX + 1];
  // Descriptor, then the first state report.
  bool ok = ::recv(fd, buffer, sizeof buffer, 0) > 0 && ::recv(fd, buffer, sizeof buffer, 0) > 0;
  for (int i = 0; ok && i < WARMUP + samplesWanted(); ++i) {
    unsigned char command[kestrim::PORTBANK_COMMAND_LENGTH];
    kestrim::encodePortBankCommand({0, static_cast<uint8_t>(i & 1)}, command);
    unsigned char message[1 + sizeof command];
    const size_t length = kestrim::encodeClassPacket(kestrim::BoardMessageKind::Output, command,
                                                     sizeof command, message, sizeof message);
    const Clock::time_point start = Clock::now();
    ok = ::send(fd, message, length, MSG_NOSIGNAL) == static_cast<ssize_t>(length) &&
         ::recv(fd, buffer, sizeof buffer, 0) > 0;
    const Clock::time_point end = Clock::now();
    if (i >= WARMUP) samples.push_back(microseconds(end - start));
  }
  ::close(fd);
  return ok;
}

struct Echo {
  std::atomic<int64_t> stamp{0};  // steady clock ticks of the last change
  std::atomic<int> changes{0};
};

int outputChanged(CKestrimPortBankHandle, void *context, int index, int) {
  if (index != 0) return 0;
  auto *echo = static_cast<Echo *>(context);
  echo->stamp.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  echo->changes.fetch_add(1, std::memory_order_release);
  echo->changes.notify_one();
  return 0;
}

// Round trips through the library into samples; *cpuPerTrip, when given, is
// the CPU of the process per round trip, in microseconds.
bool library(std::vector<double> &samples, double *cpuPerTrip = nullptr) {
  Echo echo;
  CKestrimPortBankHandle bank = nullptr;
  CKestrimPortBank_create(&bank);
  auto *device = reinterpret_cast<CKestrimHandle>(bank);
  CKestrimPortBank_set_OnOutputChange_Handler(bank, outputChanged, &echo);
  bool ok = CKestrim_open(device, SERIAL) == RESULT_OK &&
            CKestrim_waitForAttachment(device, 5000) == RESULT_OK;
  int state = 0;
  ok = ok && CKestrimPortBank_getOutputState(bank, 0, &state) == RESULT_OK;
  double cpuStart = 0;
  for (int i = 0; ok && i < WARMUP + samplesWanted(); ++i) {
    if (i == WARMUP) cpuStart = bench::processCpuSeconds();
    const int before = echo.changes.load(std::memory_order_acquire);
    state ^= 1;
    const Clock::time_point start = Clock::now();
    if (CKestrimPortBank_setOutputState(bank, 0, state) != RESULT_OK) {
      ok = false;
      break;
    }
    // The handler's own clock reading is the figure; how soon this thread
    // wakes does not count.
    const Clock::time_point deadline = start + 2s;
    while (echo.changes.load(std::memory_order_acquire) == before && Clock::now() < deadline)
      echo.changes.wait(before, std::memory_order_acquire);
    if (echo.changes.load(std::memory_order_acquire) == before) {
      ok = false;
      break;
    }
    const Clock::time_point end{Clock::duration(echo.stamp.load(std::memory_order_relaxed))};
    if (i >= WARMUP) samples.push_back(microseconds(end - start));
  }
  if (ok && cpuPerTrip != nullptr)
    *cpuPerTrip = (bench::processCpuSeconds() - cpuStart) / samplesWanted() * 1e6;
  CKestrim_delete(device);
  return ok;
}

void BM_RoundTrip(benchmark::State &state) {
  for (auto _ : state) {
    bench::PrivateRuntime runtime;
    runtime.boardDirectory();
    bench::SimulatorSet sim;
    if (!sim.start("portbank", SERIAL, 1, 1, {"--change-ms", "0"})) {
      state.SkipWithError("kestrim-sim did not start");
      return;
    }
    std::vector<double> plain, lib;
    if (!plainPingPong(plain) || !library(lib)) {
      state.SkipWithError("a round trip did not come back");
      return;
    }
    bench::reportMedianAndTail(state, "lib", lib, "us");
    bench::reportMedianAndTail(state, "plain", plain, "us");
  }
}

BENCHMARK(BM_RoundTrip)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Gyroscopes attached to boards that stay quiet.
bool openIdle(std::vector<CKestrimGyroscopeHandle> &handles) {
  handles.assign(IDLE_HANDLES, nullptr);
  bool ok = true;
  for (int i = 0; i < IDLE_HANDLES; ++i) {
    CKestrimGyroscope_create(&handles[i]);
    ok = ok &&
         CKestrim_open(reinterpret_cast<CKestrimHandle>(handles[i]), IDLE_SERIAL + i) == RESULT_OK;
  }
  for (int i = 0; ok && i < IDLE_HANDLES; ++i)
    ok = CKestrim_waitForAttachment(reinterpret_cast<CKestrimHandle>(handles[i]), 10000) ==
         RESULT_OK;
  return ok;
}

void BM_RoundTripIdleHandles(benchmark::State &state) {
  for (auto _ : state) {
    bench::PrivateRuntime runtime;
    runtime.boardDirectory();
    bench::SimulatorSet bank, idle;
    if (!bank.start("portbank", SERIAL, 1, 1, {"--change-ms", "0"}) ||
        !idle.start("gyroscope", IDLE_SERIAL, IDLE_HANDLES, 4, {"--packets", "/dev/null"})) {
      state.SkipWithError("kestrim-sim did not start");
      return;
    }
    double oneP50 = 1e9, idleP50 = 1e9, oneCpu = 1e9, idleCpu = 1e9;
    for (int round = 0; round < IDLE_ROUNDS; ++round) {
      std::vector<double> one, many;
      double cpuOne = 0, cpuMany = 0;
      std::vector<CKestrimGyroscopeHandle> handles;
      const bool ok = library(one, &cpuOne) && openIdle(handles) && library(many, &cpuMany);
      bench::deleteGyroscopes(handles);
      if (!ok) {
        state.SkipWithError("a round trip did not come back, or an idle board did not attach");
        return;
      }
      oneP50 = std::min(oneP50, bench::percentile(one, 0.50));
      idleP50 = std::min(idleP50, bench::percentile(many, 0.50));
      oneCpu = std::min(oneCpu, cpuOne);
      idleCpu = std::min(idleCpu, cpuMany);
    }
    state.counters["idle_handles"] = IDLE_HANDLES;
    state.counters["one_p50_us"] = oneP50;
    state.counters["idle_p50_us"] = idleP50;
    state.counters["one_cpu_us"] = oneCpu;
    state.counters["idle_cpu_us"] = idleCpu;
  }
}

BENCHMARK(BM_RoundTripIdleHandles)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

KESTRIM_BENCH_MAIN();
