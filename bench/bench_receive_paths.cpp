// SPDX-License-Identifier: MIT
// Two ways of receiving from many seqpacket sockets, with no library, at
// 256 boards x 1000 packets a second: epoll with one recv per ready socket
// (what the I/O thread does for a board that sends now and then), and
// io_uring with one multishot receive per socket drawing on a provided
// buffer ring (single issuer, task work deferred to the waiting thread).
// io_uring runs twice: waiting for one completion at a time, and waiting
// for up to BATCH completions or BATCH_WAIT, whichever comes first.
//
// The boards are socket pairs served by sender threads of this process,
// each packet carrying the steady clock at its send, so that the reader
// knows each packet's latency. Counters: CPU of the reader thread per
// packet (epoll_cpu_us, uring_cpu_us, batched_cpu_us), p50 and p99 of the
// latency from send to read (epoll_p50_us, epoll_p99_us, ...), the fraction
// of the packets sent that the reader received, and whether the ring has
// the deferred task work (uring_deferred). The three readers take turns
// over ROUNDS rounds; the medians of the rounds are reported.
#include <benchmark/benchmark.h>
#include <liburing.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "support/bench_main.h"
#include "support/bench_support.h"
#include "support/path_figures.h"

namespace {

using namespace std::chrono_literals;

constexpr int BOARDS = 256;
constexpr int RATE = 1000;
constexpr int SENDERS = 4;
constexpr int ROUNDS = 3;
constexpr std::chrono::milliseconds SETTLE{500};
// The ring's buffers: more than the sockets can hold between two waits.
constexpr unsigned BUFFERS = 4096;
constexpr size_t BUFFER_SIZE = 64;
constexpr unsigned BUFFER_GROUP = 1;
constexpr unsigned BATCH = 64;
constexpr long long BATCH_WAIT_NS = 200'000;

enum class Path { Epoll, Uring, UringBatched };

int64_t nowNanoseconds() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

double threadCpuNow() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// What a reader does with each message, and the window it measures: the
// latency of every message read in the window, counted, and the reader
// thread's CPU clock at the window's edges, which the reader notes itself
// after a wait once phase has moved on.
struct Tally {
  enum Phase { Settling, Measuring, Over, Stop };
  std::atomic<int> phase{Settling};
  int seen = Settling;
  double cpuStart = 0;
  double cpuEnd = 0;
  std::vector<double> latencies;

  bool running() const { return phase.load(std::memory_order_relaxed) != Stop; }
  void afterWait() {
    const int now = phase.load(std::memory_order_relaxed);
    if (now == seen) return;
    if (now >= Measuring && seen < Measuring) cpuStart = threadCpuNow();
    if (now >= Over && seen < Over) cpuEnd = threadCpuNow();
    seen = now;
  }
  void take(const unsigned char *data, size_t length, int64_t now) {
    if (length < sizeof(int64_t) || seen != Measuring) return;
    int64_t sent;
    std::memcpy(&sent, data, sizeof sent);
    latencies.push_back(static_cast<double>(now - sent) / 1000.0);
  }
};

struct Result {
  double cpuPerPacketUs = 0;
  double p50 = 0;
  double p99 = 0;
  double delivered = 0;
  bool ok = false;
};

// The senders: each serves its share of the boards, sending each a packet
// every millisecond, all of them in a burst as a board host's clock does.
class Senders {
 public:
  explicit Senders(const std::vector<int> &fds) : fds_(fds) {
    for (int s = 0; s < SENDERS; ++s) threads_.emplace_back([this, s] { run(s); });
  }
  ~Senders() {
    stop_ = true;
    for (std::thread &thread : threads_) thread.join();
  }
  uint64_t sent() const { return sent_.load(); }

 private:
  void run(int index) {
    timespec next{};
    ::clock_gettime(CLOCK_MONOTONIC, &next);
    unsigned char packet[16] = {};
    uint64_t count = 0;
    while (!stop_.load(std::memory_order_relaxed)) {
      bench::sleepUntilNextTick(&next, RATE);
      for (size_t i = static_cast<size_t>(index); i < fds_.size(); i += SENDERS) {
        const int64_t stamp = nowNanoseconds();
        std::memcpy(packet, &stamp, sizeof stamp);
        if (::send(fds_[i], packet, sizeof packet, MSG_DONTWAIT | MSG_NOSIGNAL) > 0) ++count;
      }
    }
    sent_ += count;
  }

  const std::vector<int> &fds_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> sent_{0};
  std::vector<std::thread> threads_;
};

void readWithEpoll(const std::vector<int> &fds, Tally &tally) {
  const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
  for (size_t i = 0; i < fds.size(); ++i) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fds[i];
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, fds[i], &event);
  }
  std::vector<epoll_event> events(fds.size());
  unsigned char buffer[BUFFER_SIZE];
  while (tally.running()) {
    const int ready = ::epoll_wait(epoll, events.data(), static_cast<int>(events.size()), 50);
    tally.afterWait();
    for (int e = 0; e < ready; ++e) {
      const ssize_t n = ::recv(events[e].data.fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) tally.take(buffer, static_cast<size_t>(n), nowNanoseconds());
    }
  }
  ::close(epoll);
}

// False when the kernel offers no ring with provided buffers.
bool readWithUring(const std::vector<int> &fds, Tally &tally, bool batched, bool *deferred) {
  io_uring ring{};
  io_uring_params params{};
  params.flags = IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN | IORING_SETUP_CQSIZE;
  params.cq_entries = 4 * BUFFERS;
  *deferred = io_uring_queue_init_params(BOARDS * 2, &ring, &params) == 0;
  if (!*deferred) {
    params = {};
    params.flags = IORING_SETUP_CQSIZE;
    params.cq_entries = 4 * BUFFERS;
    if (io_uring_queue_init_params(BOARDS * 2, &ring, &params) != 0) return false;
  }
  const size_t ringBytes = BUFFERS * sizeof(io_uring_buf);
  void *ringMemory =
      ::mmap(nullptr, ringBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  std::vector<unsigned char> storage(BUFFERS * BUFFER_SIZE);
  auto *buffers = static_cast<io_uring_buf_ring *>(ringMemory);
  io_uring_buf_ring_init(buffers);
  io_uring_buf_reg registration{};
  registration.ring_addr = reinterpret_cast<uintptr_t>(ringMemory);
  registration.ring_entries = BUFFERS;
  registration.bgid = BUFFER_GROUP;
  bool ok = ringMemory != MAP_FAILED && io_uring_register_buf_ring(&ring, &registration, 0) == 0;
  const int mask = io_uring_buf_ring_mask(BUFFERS);
  if (ok) {
    for (unsigned b = 0; b < BUFFERS; ++b)
      io_uring_buf_ring_add(buffers, storage.data() + b * BUFFER_SIZE, BUFFER_SIZE,
                            static_cast<unsigned short>(b), mask, static_cast<int>(b));
    io_uring_buf_ring_advance(buffers, BUFFERS);
  }
  // One multishot receive per socket; its completions carry the socket's
  // index. A receive ends (no F_MORE) on ENOBUFS, when the ring ran dry,
  // and is armed again.
  const auto arm = [&](unsigned index) {
    io_uring_sqe *sqe = io_uring_get_sqe(&ring);
    if (sqe == nullptr) {
      io_uring_submit(&ring);
      sqe = io_uring_get_sqe(&ring);
    }
    io_uring_prep_recv_multishot(sqe, fds[index], nullptr, 0, 0);
    sqe->flags |= IOSQE_BUFFER_SELECT;
    sqe->buf_group = BUFFER_GROUP;
    io_uring_sqe_set_data64(sqe, index);
  };
  for (unsigned i = 0; ok && i < fds.size(); ++i) arm(i);
  const unsigned waitFor = batched ? BATCH : 1;
  __kernel_timespec wait{};
  while (ok && tally.running()) {
    wait.tv_sec = 0;
    wait.tv_nsec = batched ? BATCH_WAIT_NS : 50'000'000;
    io_uring_cqe *first = nullptr;
    const int rc = io_uring_submit_and_wait_timeout(&ring, &first, waitFor, &wait, nullptr);
    if (rc < 0 && rc != -ETIME && rc != -EINTR) break;
    tally.afterWait();
    const int64_t now = nowNanoseconds();
    unsigned head, seen = 0, recycled = 0;
    io_uring_cqe *cqe;
    io_uring_for_each_cqe(&ring, head, cqe) {
      ++seen;
      const auto index = static_cast<unsigned>(io_uring_cqe_get_data64(cqe));
      if (cqe->res > 0 && (cqe->flags & IORING_CQE_F_BUFFER) != 0) {
        const unsigned id = cqe->flags >> IORING_CQE_BUFFER_SHIFT;
        unsigned char *data = storage.data() + id * BUFFER_SIZE;
        tally.take(data, static_cast<size_t>(cqe->res), now);
        io_uring_buf_ring_add(buffers, data, BUFFER_SIZE, static_cast<unsigned short>(id), mask,
                              static_cast<int>(recycled++));
      }
      // A message of no bytes would end the receive as the end of the
      // connection does; these boards never send one.
      if ((cqe->flags & IORING_CQE_F_MORE) == 0 && (cqe->res > 0 || cqe->res == -ENOBUFS))
        arm(index);
    }
    io_uring_buf_ring_advance(buffers, static_cast<int>(recycled));
    io_uring_cq_advance(&ring, seen);
  }
  io_uring_queue_exit(&ring);
  if (ringMemory != MAP_FAILED) ::munmap(ringMemory, ringBytes);
  return ok;
}

// One round of one path on fresh sockets.
Result runPath(Path path, double seconds, bool *deferred) {
  std::vector<int> boardEnds, readerEnds;
  for (int i = 0; i < BOARDS; ++i) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) break;
    boardEnds.push_back(pair[0]);
    readerEnds.push_back(pair[1]);
  }
  Result result;
  if (static_cast<int>(readerEnds.size()) == BOARDS) {
    Tally tally;
    tally.latencies.reserve(static_cast<size_t>(BOARDS * RATE * (seconds + 1)));
    bool ran = true;
    std::thread reader([&] {
      if (path == Path::Epoll)
        readWithEpoll(readerEnds, tally);
      else
        ran = readWithUring(readerEnds, tally, path == Path::UringBatched, deferred);
    });
    double elapsed = 0;
    {
      Senders senders(boardEnds);
      std::this_thread::sleep_for(SETTLE);
      tally.phase = Tally::Measuring;
      const bench::Clock::time_point start = bench::Clock::now();
      std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
      tally.phase = Tally::Over;
      elapsed = bench::secondsSince(start);
      std::this_thread::sleep_for(100ms);
    }
    tally.phase = Tally::Stop;
    reader.join();
    const auto packets = static_cast<double>(tally.latencies.size());
    if (ran && packets > 0) {
      result.cpuPerPacketUs = (tally.cpuEnd - tally.cpuStart) / packets * 1e6;
      result.delivered = packets / (static_cast<double>(BOARDS) * RATE * elapsed);
      result.p50 = bench::percentile(tally.latencies, 0.50);
      result.p99 = bench::percentile(tally.latencies, 0.99);
      result.ok = true;
    }
  }
  for (const int fd : boardEnds) ::close(fd);
  for (const int fd : readerEnds) ::close(fd);
  return result;
}

void BM_ReceivePaths(benchmark::State &state) {
  const double seconds =
      static_cast<double>(bench::environmentNumber("KESTRIM_BENCH_RECEIVE_SECONDS", 3));
  for (auto _ : state) {
    const Path paths[] = {Path::Epoll, Path::Uring, Path::UringBatched};
    const char *names[] = {"epoll", "uring", "batched"};
    bench::PathFigures figures[3];
    bool deferred = false;
    // In turns, so that a busy spell of the machine falls on all three.
    for (int round = 0; round < ROUNDS; ++round)
      for (int p = 0; p < 3; ++p) {
        const Result r = runPath(paths[p], seconds, &deferred);
        if (!r.ok) {
          state.SkipWithError(p == 0 ? "the epoll reader received nothing"
                                     : "io_uring with provided buffers is not offered");
          return;
        }
        figures[p].add(r.cpuPerPacketUs, r.p50, r.p99, r.delivered);
      }
    for (int p = 0; p < 3; ++p) figures[p].report(state, names[p]);
    state.counters["boards"] = BOARDS;
    state.counters["rate"] = RATE;
    state.counters["uring_deferred"] = deferred ? 1 : 0;
    state.counters["batch"] = BATCH;
    state.counters["batch_wait_us"] = static_cast<double>(BATCH_WAIT_NS) / 1000.0;
  }
}

BENCHMARK(BM_ReceivePaths)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

KESTRIM_BENCH_MAIN();
