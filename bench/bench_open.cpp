// SPDX-License-Identifier: MIT
// Opening many boards. BM_OpenAll: 1024 gyroscopes that send nothing, opened
// by serial number until every one is attached (from the first open to the
// last attach handler), against a plain loop that connects to each board and
// reads its descriptor. Best of three rounds each. Counters: lib_ms,
// plain_ms, and lib_longest_open_ms, the longest single CKestrim_open call.
//
// BM_Reopen: with 1024 gyroscopes open and streaming (125 packets a second
// each, every packet raising events), one more board is opened by serial
// number, attached and closed again, 100 times, against a plain connect and
// read of a descriptor from another spare board, in turns. Counters:
// lib_p50_ms, plain_p50_ms, lib_p99_ms, plain_p99_ms.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "kestrim21.h"
#include "local/board_directory.h"
#include "local/board_protocol.h"
#include "support/bench_counters.h"
#include "support/bench_main.h"
#include "support/bench_support.h"

namespace {

using namespace std::chrono_literals;
using bench::Clock;

constexpr int FIRST_SERIAL = 6000;
constexpr int BOARDS = 1024;
constexpr int ROUNDS = 3;
constexpr int REOPENS = 100;

double millisecondsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

std::string boardPath(int serial) {
  return kestrim::boardDirectoryPath() + "/" +
         kestrim::formatBoardName(GYROSCOPE_DEVICE_CLASS, serial);
}

// Connects to the board and reads its descriptor; the socket, or -1.
int plainConnect(int serial) {
  const int fd = bench::connectSeqpacket(boardPath(serial));
  unsigned char buffer[kestrim::BOARD_MESSAGE_MAX + 1];
  if (fd >= 0 && ::recv(fd, buffer, sizeof buffer, 0) > 0 &&
      buffer[0] == static_cast<unsigned char>(kestrim::BoardMessageKind::Descriptor))
    return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// Milliseconds to connect to every board and read its descriptor; -1 when
// one fails.
double plainOpenAll() {
  std::vector<int> sockets;
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < BOARDS; ++i) {
    const int fd = plainConnect(FIRST_SERIAL + i);
    if (fd < 0) break;
    sockets.push_back(fd);
  }
  const Clock::time_point end = Clock::now();
  for (const int fd : sockets) ::close(fd);
  return static_cast<int>(sockets.size()) == BOARDS ? millisecondsBetween(start, end) : -1;
}

struct Attaches {
  std::atomic<int> count{0};
  std::atomic<int64_t> last{0};  // steady clock ticks of the latest
};

int countAttach(CKestrimHandle, void *context) {
  auto *attaches = static_cast<Attaches *>(context);
  attaches->last.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  attaches->count.fetch_add(1, std::memory_order_release);
  attaches->count.notify_all();
  return 0;
}

bool waitForCount(const std::atomic<int> &count, int wanted, std::chrono::seconds limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  for (int seen = count.load(); seen < wanted; seen = count.load()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(100us);
  }
  return true;
}

// Milliseconds from the first open to the last attach; -1 when a board does
// not attach.
double libraryOpenAll(double *longestOpen) {
  Attaches attaches;
  std::vector<CKestrimGyroscopeHandle> handles(BOARDS);
  for (auto &handle : handles) {
    CKestrimGyroscope_create(&handle);
    CKestrim_set_OnAttach_Handler(reinterpret_cast<CKestrimHandle>(handle), countAttach, &attaches);
  }
  bool ok = true;
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < BOARDS; ++i) {
    const Clock::time_point before = Clock::now();
    ok = CKestrim_open(reinterpret_cast<CKestrimHandle>(handles[i]), FIRST_SERIAL + i) ==
             RESULT_OK &&
         ok;
    *longestOpen = std::max(*longestOpen, millisecondsBetween(before, Clock::now()));
  }
  ok = ok && waitForCount(attaches.count, BOARDS, 30s);
  const Clock::time_point end{Clock::duration(attaches.last.load())};
  bench::deleteGyroscopes(handles);
  return ok ? millisecondsBetween(start, end) : -1;
}

void BM_OpenAll(benchmark::State &state) {
  for (auto _ : state) {
    bench::PrivateRuntime runtime;
    runtime.boardDirectory();
    bench::SimulatorSet sims;
    if (!sims.start("gyroscope", FIRST_SERIAL, BOARDS, bench::simulatorProcessesFor(BOARDS),
                    {"--packets", "/dev/null"})) {
      state.SkipWithError("kestrim-sim did not start");
      return;
    }
    double plain = 1e9, lib = 1e9, longest = 0;
    for (int round = 0; round < ROUNDS; ++round) {
      const double p = plainOpenAll();
      // The simulators see the plain reader go before the library comes.
      std::this_thread::sleep_for(300ms);
      const double l = libraryOpenAll(&longest);
      std::this_thread::sleep_for(300ms);
      if (p < 0 || l < 0) {
        state.SkipWithError("a board did not open");
        return;
      }
      plain = std::min(plain, p);
      lib = std::min(lib, l);
    }
    state.counters["boards"] = BOARDS;
    state.counters["lib_ms"] = lib;
    state.counters["plain_ms"] = plain;
    state.counters["lib_longest_open_ms"] = longest;
  }
}

BENCHMARK(BM_OpenAll)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

int countRate(CKestrimGyroscopeHandle, void *context, int, double) {
  static_cast<bench::Count *>(context)->add();
  return 0;
}

// One re-open: milliseconds from CKestrim_open to the attach handler; -1
// when the board does not attach.
double libraryReopen(int serial) {
  Attaches attaches;
  CKestrimGyroscopeHandle gyro = nullptr;
  CKestrimGyroscope_create(&gyro);
  auto *device = reinterpret_cast<CKestrimHandle>(gyro);
  CKestrim_set_OnAttach_Handler(device, countAttach, &attaches);
  const Clock::time_point start = Clock::now();
  const bool ok = CKestrim_open(device, serial) == RESULT_OK &&
                  waitForCount(attaches.count, 1, std::chrono::seconds(5));
  const Clock::time_point end{Clock::duration(attaches.last.load())};
  CKestrim_delete(device);
  return ok ? millisecondsBetween(start, end) : -1;
}

double plainReopen(int serial) {
  const Clock::time_point start = Clock::now();
  const int fd = plainConnect(serial);
  const Clock::time_point end = Clock::now();
  if (fd < 0) return -1;
  ::close(fd);
  return millisecondsBetween(start, end);
}

void BM_Reopen(benchmark::State &state) {
  for (auto _ : state) {
    bench::PrivateRuntime runtime;
    runtime.boardDirectory();
    bench::SimulatorSet sims;
    // Two spare boards past the streaming ones: one for each way of opening,
    // so that neither finds its board still busy with the other's client.
    const int plainSerial = FIRST_SERIAL + BOARDS, librarySerial = plainSerial + 1;
    if (!sims.start("gyroscope", FIRST_SERIAL, BOARDS + 2, bench::simulatorProcessesFor(BOARDS),
                    {"--rate", "125"})) {
      state.SkipWithError("kestrim-sim did not start");
      return;
    }
    bench::Count events;
    std::vector<CKestrimGyroscopeHandle> handles;
    if (!bench::openEveryPacketGyroscopes(FIRST_SERIAL, BOARDS, countRate, &events, handles)) {
      bench::deleteGyroscopes(handles);
      state.SkipWithError("a streaming board did not attach");
      return;
    }
    std::this_thread::sleep_for(500ms);
    std::vector<double> lib, plain;
    bool ok = true;
    for (int i = 0; ok && i < REOPENS; ++i) {
      const double p = plainReopen(plainSerial);
      const double l = libraryReopen(librarySerial);
      ok = p >= 0 && l >= 0;
      plain.push_back(p);
      lib.push_back(l);
      std::this_thread::sleep_for(10ms);
    }
    const uint64_t streamed = events.load();
    bench::deleteGyroscopes(handles);
    if (!ok || streamed == 0) {
      state.SkipWithError("a re-open did not attach, or the boards did not stream");
      return;
    }
    bench::reportMedianAndTail(state, "lib", lib, "ms");
    bench::reportMedianAndTail(state, "plain", plain, "ms");
  }
}

BENCHMARK(BM_Reopen)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

KESTRIM_BENCH_MAIN();
