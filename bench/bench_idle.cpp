// SPDX-License-Identifier: MIT
// What an idle open handle costs when the board directory is full of dead
// entries: 20 000 stale sockets (bound, never listening) beside none, and
// one PortBank handle opened with -1 waiting for a board that never comes.
// The handle is told of each dead board once; after a settling time the
// process's CPU seconds over the window are read.
//
// Counters: idle_cpu_s with the dead entries, empty_cpu_s with none (the
// floor), over KESTRIM_BENCH_IDLE_SECONDS (default 10), and errors, the
// reports the handle got (one per dead entry).
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "kestrim21.h"
#include "support/bench_support.h"

namespace {

using namespace std::chrono_literals;

constexpr int DEAD_ENTRIES = 20000;

bool makeStaleSockets(const std::string &directory, int count) {
  for (int i = 0; i < count; ++i) {
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s/portbank-%d", directory.c_str(),
                  1000 + i);
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    ::close(fd);
    if (!bound) return false;
  }
  return true;
}

int countError(CKestrimHandle, void *context, int, const char *) {
  static_cast<std::atomic<long long> *>(context)->fetch_add(1);
  return 0;
}

// CPU seconds of the process over the window, with one handle waiting.
double idleCpu(int deadEntries, long long *errors) {
  bench::PrivateRuntime runtime;
  if (!makeStaleSockets(runtime.boardDirectory(), deadEntries)) return -1;
  std::atomic<long long> reported{0};
  CKestrimPortBankHandle bank = nullptr;
  CKestrimPortBank_create(&bank);
  CKestrim_set_OnError_Handler(reinterpret_cast<CKestrimHandle>(bank), countError, &reported);
  if (CKestrim_open(reinterpret_cast<CKestrimHandle>(bank), -1) != RESULT_OK) return -1;
  // The first tries, and the first pauses of each entry, go by.
  std::this_thread::sleep_for(5s);
  const double seconds =
      static_cast<double>(bench::environmentNumber("KESTRIM_BENCH_IDLE_SECONDS", 10));
  const double before = bench::processCpuSeconds();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double cpu = bench::processCpuSeconds() - before;
  CKestrim_delete(reinterpret_cast<CKestrimHandle>(bank));
  *errors = reported.load();
  return cpu;
}

void BM_IdleHandleAmongDeadEntries(benchmark::State &state) {
  for (auto _ : state) {
    long long errors = 0, none = 0;
    const double idle = idleCpu(DEAD_ENTRIES, &errors);
    const double empty = idleCpu(0, &none);
    if (idle < 0 || empty < 0) {
      state.SkipWithError("cannot set up the board directory");
      return;
    }
    state.counters["idle_cpu_s"] = idle;
    state.counters["empty_cpu_s"] = empty;
    state.counters["errors"] = static_cast<double>(errors);
    state.counters["dead_entries"] = DEAD_ENTRIES;
  }
}

}  // namespace

BENCHMARK(BM_IdleHandleAmongDeadEntries)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_MAIN();
