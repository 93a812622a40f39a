// SPDX-License-Identifier: MIT
// The library's two ways of reading local boards, at 256 gyroscopes x 1000
// packets a second: its I/O thread on epoll, and on io_uring. The way is
// chosen once a process, so each round runs in a child process of this
// program with KESTRIM_IO set; the two take turns over ROUNDS rounds and the
// medians are reported.
//
// In the child, the boards are sockets of this process in a private board
// directory, served by sender threads that send every board a packet each
// millisecond, in a burst as a board host's clock does; every packet carries
// the low 48 bits of the clock at its send in its three axes. The library
// opens every board with triggers of -1, so that each packet raises three
// events, and the handler of the last axis reads the clock again: the
// latency from send to handler. Counters per path: CPU of the library's I/O
// threads per packet (epoll_cpu_us, uring_cpu_us), p50 and p99 of the
// latency (epoll_p99_us, ...), the fraction of the packets sent that reached
// the handlers (..._delivered), and uring_used: whether the io_uring rounds
// really ran on io_uring (1), or fell back to epoll (0).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ckestrimgyroscope.h"
#include "common/child_process.h"
#include "device/unique_fd.h"
#include "local/board_directory.h"
#include "local/board_protocol.h"
#include "support/bench_support.h"
#include "support/path_figures.h"

namespace {

using namespace std::chrono_literals;

constexpr int BOARDS = 256;
constexpr int FIRST_SERIAL = 6000;
constexpr int RATE = 1000;
constexpr int SENDERS = 4;
constexpr int ROUNDS = 3;
constexpr uint64_t STAMP_MASK = (uint64_t{1} << 48) - 1;

uint64_t nowNanoseconds() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1'000'000'000 + static_cast<uint64_t>(t.tv_nsec);
}

// What the handlers gather; they all run on the library's I/O threads.
struct Gathered {
  std::atomic<int> attached{0};
  std::atomic<bool> measuring{false};
  bench::Count packets;
  std::mutex mutex;
  std::vector<double> latencies;
};
Gathered gathered;

int onAttach(CKestrimHandle device, void *) {
  for (int axis = 0; axis < 3; ++axis)
    CKestrimGyroscope_setAngularRateChangeTrigger(reinterpret_cast<CKestrimGyroscopeHandle>(device),
                                                  axis, -1);
  ++gathered.attached;
  return 0;
}

uint64_t rawOf(double rate) {
  return static_cast<uint64_t>(std::lround(rate * GYROSCOPE_RATE_SCALE) + 32768) & 0xffff;
}

int onRate(CKestrimGyroscopeHandle device, void *, int axis, double rate) {
  if (axis != 2 || !gathered.measuring.load(std::memory_order_relaxed)) return 0;
  const uint64_t now = nowNanoseconds();
  double first = 0, second = 0;
  CKestrimGyroscope_getAngularRate(device, 0, &first);
  CKestrimGyroscope_getAngularRate(device, 1, &second);
  const uint64_t sent = rawOf(first) | rawOf(second) << 16 | rawOf(rate) << 32;
  const double latencyUs = static_cast<double>((now - sent) & STAMP_MASK) / 1000.0;
  gathered.packets.add();
  std::lock_guard<std::mutex> lock(gathered.mutex);
  gathered.latencies.push_back(latencyUs);
  return 0;
}

// The CPU seconds of the library's I/O threads, which are named kestrim-io.
double ioThreadsCpuSeconds() {
  double total = 0;
  DIR *tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return 0;
  while (const dirent *entry = ::readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name == "kestrim-io") total += bench::threadCpuSeconds(std::atoi(entry->d_name));
  }
  ::closedir(tasks);
  return total;
}

// A board socket made under a hidden name and renamed into place once it
// listens, so that the library never finds one that refuses.
UniqueFd listenAsBoard(const std::string &directory, int serial) {
  const std::string name = kestrim::formatBoardName(GYROSCOPE_DEVICE_CLASS, serial);
  const std::string hidden = directory + "/." + name;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", hidden.c_str());
  UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  ::unlink(hidden.c_str());
  if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
      ::listen(fd.get(), 4) != 0 || ::rename(hidden.c_str(), (directory + "/" + name).c_str()) != 0)
    return UniqueFd();
  return fd;
}

// One round on the path this process runs on; prints its figures as one
// line: method, CPU us a packet, p50 us, p99 us, delivered fraction.
int runChild() {
  bench::raiseDescriptorLimit();
  const double seconds =
      static_cast<double>(bench::environmentNumber("KESTRIM_BENCH_RECEIVE_SECONDS", 3));
  bench::PrivateRuntime runtime;
  const std::string directory = runtime.boardDirectory();
  std::vector<UniqueFd> listeners, boards;
  for (int i = 0; i < BOARDS; ++i) {
    listeners.push_back(listenAsBoard(directory, FIRST_SERIAL + i));
    if (!listeners.back()) return 1;
  }
  std::vector<CKestrimGyroscopeHandle> handles;
  for (int i = 0; i < BOARDS; ++i) {
    CKestrimGyroscopeHandle gyro = nullptr;
    if (CKestrimGyroscope_create(&gyro) != RESULT_OK) return 1;
    handles.push_back(gyro);
    CKestrim_set_OnAttach_Handler(reinterpret_cast<CKestrimHandle>(gyro), onAttach, nullptr);
    CKestrimGyroscope_set_OnAngularRateChange_Handler(gyro, onRate, nullptr);
    if (CKestrim_open(reinterpret_cast<CKestrimHandle>(gyro), FIRST_SERIAL + i) != RESULT_OK)
      return 1;
  }
  for (int i = 0; i < BOARDS; ++i) {
    UniqueFd board(
        ::accept4(listeners[static_cast<size_t>(i)].get(), nullptr, nullptr, SOCK_CLOEXEC));
    BoardDescriptor descriptor{};
    descriptor.deviceClass = GYROSCOPE_DEVICE_CLASS;
    descriptor.deviceId = 40;
    descriptor.deviceVersion = 100;
    descriptor.serialNumber = FIRST_SERIAL + i;
    descriptor.counts[0] = 3;
    std::snprintf(descriptor.deviceType, sizeof descriptor.deviceType, "KestrimGyroscope");
    unsigned char message[kestrim::BOARD_MESSAGE_MAX];
    const size_t length = kestrim::encodeDescriptor(descriptor, message, sizeof message);
    if (!board || ::send(board.get(), message, length, 0) != static_cast<ssize_t>(length)) return 1;
    boards.push_back(std::move(board));
  }
  for (int i = 0; i < 500 && gathered.attached.load() < BOARDS; ++i)
    std::this_thread::sleep_for(10ms);
  if (gathered.attached.load() < BOARDS) return 1;
  gathered.latencies.reserve(static_cast<size_t>(BOARDS * RATE * (seconds + 1)));

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> sent{0};
  std::vector<std::thread> senders;
  for (int s = 0; s < SENDERS; ++s)
    senders.emplace_back([&, s] {
      timespec next{};
      ::clock_gettime(CLOCK_MONOTONIC, &next);
      uint64_t count = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        bench::sleepUntilNextTick(&next, RATE);
        for (size_t b = static_cast<size_t>(s); b < boards.size(); b += SENDERS) {
          const uint64_t stamp = nowNanoseconds() & STAMP_MASK;
          unsigned char packet[6];
          for (int axis = 0; axis < 3; ++axis) {
            packet[2 * axis] = static_cast<unsigned char>(stamp >> (16 * axis));
            packet[2 * axis + 1] = static_cast<unsigned char>(stamp >> (16 * axis + 8));
          }
          unsigned char message[16];
          const size_t length = kestrim::encodeClassPacket(kestrim::BoardMessageKind::Input, packet,
                                                           sizeof packet, message, sizeof message);
          if (::send(boards[b].get(), message, length, MSG_DONTWAIT | MSG_NOSIGNAL) > 0) ++count;
        }
      }
      sent += count;
    });
  std::this_thread::sleep_for(1s);
  const uint64_t packetsBefore = gathered.packets.load();
  const double cpuBefore = ioThreadsCpuSeconds();
  gathered.measuring = true;
  const bench::Clock::time_point start = bench::Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  gathered.measuring = false;
  const double cpu = ioThreadsCpuSeconds() - cpuBefore;
  const double elapsed = bench::secondsSince(start);
  const auto packets = static_cast<double>(gathered.packets.load() - packetsBefore);
  stop = true;
  for (std::thread &sender : senders) sender.join();
  for (CKestrimGyroscopeHandle gyro : handles)
    CKestrim_delete(reinterpret_cast<CKestrimHandle>(gyro));
  if (packets <= 0) return 1;
  std::vector<double> latencies;
  {
    std::lock_guard<std::mutex> lock(gathered.mutex);
    latencies.swap(gathered.latencies);
  }
  std::printf("%s %.4f %.2f %.2f %.4f\n", CKestrim_getLocalIoMethod(), cpu / packets * 1e6,
              bench::percentile(latencies, 0.50), bench::percentile(latencies, 0.99),
              packets / (static_cast<double>(BOARDS) * RATE * elapsed));
  return 0;
}

struct Round {
  std::string method;
  double cpuUs = 0, p50 = 0, p99 = 0, delivered = 0;
  bool ok = false;
};

std::string selfPath;

Round runRound(const char *io) {
  ::setenv("KESTRIM_IO", io, 1);
  kestrim::tooling::ChildOptions options;
  options.captureErrors = true;
  const kestrim::tooling::RunResult run =
      kestrim::tooling::ChildProcess::run({selfPath, "--child"}, options, 60s);
  ::unsetenv("KESTRIM_IO");
  Round round;
  std::istringstream line(run.out);
  round.ok = run.status == 0 && static_cast<bool>(line >> round.method >> round.cpuUs >>
                                                  round.p50 >> round.p99 >> round.delivered);
  if (!round.ok) std::fprintf(stderr, "bench: a round on %s failed: %s\n", io, run.err.c_str());
  return round;
}

void BM_LocalIoPaths(benchmark::State &state) {
  for (auto _ : state) {
    const char *paths[] = {"epoll", "uring"};
    bench::PathFigures figures[2];
    bool uringUsed = true;
    // In turns, so that a busy spell of the machine falls on both.
    for (int round = 0; round < ROUNDS; ++round)
      for (int p = 0; p < 2; ++p) {
        const Round r = runRound(paths[p]);
        if (!r.ok) {
          state.SkipWithError("a round did not run");
          return;
        }
        if (p == 1 && r.method != "io_uring") uringUsed = false;
        figures[p].add(r.cpuUs, r.p50, r.p99, r.delivered);
      }
    for (int p = 0; p < 2; ++p) figures[p].report(state, paths[p]);
    state.counters["boards"] = BOARDS;
    state.counters["rate"] = RATE;
    state.counters["uring_used"] = uringUsed ? 1 : 0;
  }
}

BENCHMARK(BM_LocalIoPaths)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
  if (argc == 2 && std::strcmp(argv[1], "--child") == 0) return runChild();
  char path[4096];
  const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return 1;
  selfPath.assign(path, static_cast<size_t>(length));
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
