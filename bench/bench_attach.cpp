// SPDX-License-Identifier: MIT
// Attach latency: from a board's socket appearing in the board directory
// (renamed into place, as a board host does once it listens) to the
// library's attach handler. The benchmark plays the board host itself so
// that it knows the moment the socket appears. Floor: a plain program that
// watches the directory with inotify, connects on the new name and reads the
// descriptor.
//
// Counters: lib_p50_ms, lib_p99_ms, plain_p50_ms, plain_p99_ms.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "kestrim21.h"
#include "local/board_directory.h"
#include "local/board_protocol.h"
#include "support/bench_counters.h"
#include "support/bench_support.h"

namespace {

using namespace std::chrono_literals;
using bench::Clock;

constexpr int SERIAL = 3000;
constexpr int WARMUP = 10;

int samplesWanted() {
  return static_cast<int>(bench::environmentNumber("KESTRIM_BENCH_ATTACHES", 300));
}

double milliseconds(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// Set from a handler or the plain reader: when it saw the board, and how
// many times.
struct Sighting {
  std::atomic<int64_t> stamp{0};
  std::atomic<int> count{0};
  std::atomic<int> gone{0};

  void seen() {
    stamp.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    count.fetch_add(1, std::memory_order_release);
    count.notify_one();
  }
  bool waitCount(int before, std::chrono::milliseconds timeout) const {
    const Clock::time_point deadline = Clock::now() + timeout;
    while (count.load(std::memory_order_acquire) == before && Clock::now() < deadline)
      std::this_thread::sleep_for(20us);
    return count.load(std::memory_order_acquire) != before;
  }
  Clock::time_point when() const {
    return Clock::time_point{Clock::duration(stamp.load(std::memory_order_relaxed))};
  }
};

// One appearance of the board: listen under a hidden name, rename into
// place (the moment returned), accept the reader and describe the board.
// The connection and listener are returned for the caller to close.
bool appear(const std::string &directory, Clock::time_point *appeared, int *listener, int *client) {
  const std::string name = kestrim::formatBoardName(GYROSCOPE_DEVICE_CLASS, SERIAL);
  const std::string hidden = directory + "/." + name + ".setup";
  const std::string path = directory + "/" + name;
  *listener = bench::listenSeqpacket(hidden);
  if (*listener < 0) return false;
  *appeared = Clock::now();
  if (::rename(hidden.c_str(), path.c_str()) != 0) return false;
  *client = bench::acceptReader(*listener, 2000);
  return *client >= 0 && bench::sendGyroscopeDescriptor(*client, SERIAL);
}

// The board goes: its name first, so that nobody connects again, then the
// connections.
void vanish(const std::string &directory, int listener, int client) {
  ::unlink((directory + "/" + kestrim::formatBoardName(GYROSCOPE_DEVICE_CLASS, SERIAL)).c_str());
  if (listener >= 0) ::close(listener);
  if (client >= 0) ::close(client);
}

// Runs the appearances; between two, waitGone waits until the reader has let
// the board go.
template <typename WaitGone>
bool appearances(const std::string &directory, Sighting &sighting, std::vector<double> &samples,
                 WaitGone waitGone) {
  for (int i = 0; i < WARMUP + samplesWanted(); ++i) {
    const int before = sighting.count.load(std::memory_order_acquire);
    Clock::time_point appeared;
    int listener = -1, client = -1;
    const bool ok =
        appear(directory, &appeared, &listener, &client) && sighting.waitCount(before, 2000ms);
    if (ok && i >= WARMUP) samples.push_back(milliseconds(sighting.when() - appeared));
    vanish(directory, listener, client);
    if (!ok || !waitGone()) return false;
  }
  return true;
}

bool plainWatcher(const std::string &directory, std::vector<double> &samples) {
  Sighting sighting;
  std::atomic<bool> stop{false};
  const int inotify = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ::inotify_add_watch(inotify, directory.c_str(), IN_MOVED_TO | IN_CREATE);
  const std::string name = kestrim::formatBoardName(GYROSCOPE_DEVICE_CLASS, SERIAL);
  std::thread watcher([&] {
    alignas(inotify_event) char events[4096];
    unsigned char buffer[kestrim::BOARD_MESSAGE_MAX + 1];
    while (!stop.load()) {
      pollfd ready{inotify, POLLIN, 0};
      if (::poll(&ready, 1, 50) != 1) continue;
      const ssize_t length = ::read(inotify, events, sizeof events);
      for (ssize_t offset = 0; offset < length;) {
        const auto *event = reinterpret_cast<const inotify_event *>(events + offset);
        offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        if (event->len == 0 || name != event->name) continue;
        const int fd = bench::connectSeqpacket(directory + "/" + name);
        if (fd < 0) continue;
        if (::recv(fd, buffer, sizeof buffer, 0) > 0) sighting.seen();
        ::close(fd);
      }
    }
  });
  const bool ok = appearances(directory, sighting, samples, [] { return true; });
  stop = true;
  watcher.join();
  ::close(inotify);
  return ok;
}

int attached(CKestrimHandle, void *context) {
  static_cast<Sighting *>(context)->seen();
  return 0;
}

int detached(CKestrimHandle, void *context) {
  static_cast<Sighting *>(context)->gone.fetch_add(1, std::memory_order_release);
  return 0;
}

bool library(const std::string &directory, std::vector<double> &samples) {
  Sighting sighting;
  CKestrimGyroscopeHandle gyro = nullptr;
  CKestrimGyroscope_create(&gyro);
  auto *device = reinterpret_cast<CKestrimHandle>(gyro);
  CKestrim_set_OnAttach_Handler(device, attached, &sighting);
  CKestrim_set_OnDetach_Handler(device, detached, &sighting);
  bool ok = CKestrim_open(device, SERIAL) == RESULT_OK;
  ok = ok && appearances(directory, sighting, samples, [&] {
         const Clock::time_point deadline = Clock::now() + 2s;
         while (sighting.gone.load(std::memory_order_acquire) != sighting.count.load() &&
                Clock::now() < deadline)
           std::this_thread::sleep_for(50us);
         return sighting.gone.load(std::memory_order_acquire) == sighting.count.load();
       });
  CKestrim_delete(device);
  return ok;
}

void BM_Attach(benchmark::State &state) {
  for (auto _ : state) {
    bench::PrivateRuntime runtime;
    const std::string directory = runtime.boardDirectory();
    std::vector<double> plain, lib;
    if (!plainWatcher(directory, plain) || !library(directory, lib)) {
      state.SkipWithError("a board was not seen within two seconds");
      return;
    }
    bench::reportMedianAndTail(state, "lib", lib, "ms");
    bench::reportMedianAndTail(state, "plain", plain, "ms");
  }
}

BENCHMARK(BM_Attach)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
