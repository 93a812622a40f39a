// SPDX-License-Identifier: MIT
#include "bench_support.h"

#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "common/loopback.h"
#include "local/board_directory.h"
#include "local/board_protocol.h"

namespace bench {

// setenv changes the environment of the whole process and must not run while another thread may
// call getenv, so construct this before other threads start.
PrivateRuntime::PrivateRuntime() {
  const char *tmp = std::getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/kestrim-bench-XXXXXX";
  // mkdtemp overwrites the six X characters in the string's own buffer, so afterwards pattern
  // holds the name of the directory it created.
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  path_ = pattern;
  // The old value is copied before setenv can invalidate getenv's pointer. hadSaved_ tells a
  // variable that was unset from one that was set but empty, so the destructor can restore either.
  if (const char *old = std::getenv("XDG_RUNTIME_DIR")) {
    saved_ = old;
    hadSaved_ = true;
  }
  ::setenv("XDG_RUNTIME_DIR", path_.c_str(), 1);
}

PrivateRuntime::~PrivateRuntime() {
  if (hadSaved_)
    ::setenv("XDG_RUNTIME_DIR", saved_.c_str(), 1);
  else
    ::unsetenv("XDG_RUNTIME_DIR");
  // The error_code overload keeps a failed removal from throwing out of the destructor. The
  // benchmarks declare the runtime before their SimulatorSet, so the set is destroyed first and
  // the directory goes last.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string PrivateRuntime::boardDirectory() const {
  const kestrim::BoardDirectory directory = kestrim::currentBoardDirectory();
  std::string errorText;
  kestrim::prepareBoardDirectory(directory, &errorText);
  return directory.path;
}

std::unique_ptr<Child> Child::start(const std::vector<std::string> &argv,
                                    const std::string &readyLine,
                                    std::chrono::milliseconds timeout) {
  kestrim::tooling::ChildOptions options;
  options.readyLine = readyLine;
  options.readyTimeout = timeout;
  options.endWithStarter = false;
  std::unique_ptr<Child> child(new Child);
  std::string error;
  if (!child->launch(argv, options, &error)) {
    std::fprintf(stderr, "bench: %s\n", error.c_str());
    return nullptr;
  }
  return child;
}

std::string binPath(const std::string &name) {
  return std::string(KESTRIM_BIN_DIR) + "/" + name;
}

bool SimulatorSet::start(const std::string &kind, int first, int count, int processes,
                         const std::vector<std::string> &extra) {
  // count must be at least 1, because std::clamp needs its lower bound not to exceed the upper
  // one. With processes capped at count, no process gets an empty share.
  processes = std::clamp(processes, 1, count);
  int serial = first;
  for (int p = 0; p < processes; ++p) {
    // The remainder goes to the first processes, one board each: 10 boards over 4 processes give
    // 3, 3, 2, 2, and with first = 1000 they start at serials 1000, 1003, 1006 and 1008, without
    // gaps.
    const int share = count / processes + (p < count % processes ? 1 : 0);
    std::vector<std::string> argv = {binPath("kestrim-sim"), kind,      "--serial",
                                     std::to_string(serial), "--count", std::to_string(share)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto child = Child::start(argv, "ready");
    // Children started before the failure stay in children_ until stop() or the set's destruction.
    if (!child) return false;
    children_.push_back(std::move(child));
    serial += share;
  }
  return true;
}

long long SimulatorSet::pauseAndCountSent() {
  // Every child is signalled before the first wait, so that one slow to answer does not leave the
  // others sending meanwhile. The 5 second limit below applies to each child, and a single missing
  // answer makes the whole count -1.
  for (const auto &child : children_) child->signal(SIGUSR1);
  long long total = 0;
  for (const auto &child : children_) {
    const std::string line = child->waitLine("sent ", std::chrono::seconds(5));
    if (line.empty()) return -1;
    // The offset 5 skips the prefix "sent ", so "sent 1200" adds 1200.
    total += std::atoll(line.c_str() + 5);
  }
  return total;
}

void SimulatorSet::stop() {
  for (const auto &child : children_) child->stop();
  children_.clear();
}

bool LoopbackBroker::start(const std::string &directory) {
  port_ = kestrim::tooling::freeLoopbackPort();
  const std::string config = directory + "/mosquitto.conf";
  FILE *file = std::fopen(config.c_str(), "w");
  if (file == nullptr || port_ <= 0) return false;
  // Without set_tcp_nodelay the broker holds a small message back until the
  // subscriber has acknowledged the one before, which a delayed ACK makes
  // wait up to 40 ms.
  // A client that subscribes to many retained keys at once gets them all:
  // the default queue of 1000 would drop the rest.
  std::fprintf(file,
               "listener %d 127.0.0.1\nallow_anonymous true\npersistence false\n"
               "set_tcp_nodelay true\nmax_queued_messages 200000\n",
               port_);
  // Closing flushes the buffered text, which has to be on disk before the broker is started on
  // this file.
  std::fclose(file);
  const char *candidates[] = {"/usr/sbin/mosquitto", "/usr/bin/mosquitto"};
  std::string program = "mosquitto";
  // There is no break, so the last executable candidate wins: /usr/bin is preferred to /usr/sbin,
  // and the bare name stays only when neither is there.
  for (const char *candidate : candidates)
    if (::access(candidate, X_OK) == 0) program = candidate;
  child_ = Child::start({program, "-c", config}, "");
  if (!child_) return false;
  // Child::start gets no ready line to wait for here, so the broker counts as up once its port
  // accepts a connection. After 10 seconds without one the start fails.
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
  while (!kestrim::tooling::acceptsConnections(port_)) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

int simulatorProcessesFor(int boards) {
  const long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
  // One core for the reader, one for the rest of the machine.
  const int spare = static_cast<int>(std::max(1L, cores - 2));
  // At most 8 processes, and never more than boards, which must be at least 1. With 64 boards, 8
  // cores give 6 processes and 16 cores give 8; a failed sysconf (-1) still gives 1.
  return std::clamp(std::min(spare, 8), 1, boards);
}

double processCpuSeconds() {
  // RUSAGE_SELF sums all threads of this process but leaves out its children, so the CPU time of
  // simulator processes is not charged to the reader being measured.
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval &t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

long long residentBytes() {
  FILE *statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return -1;
  long long size = 0, resident = 0;
  // The first two fields of statm are the total and the resident size, both in pages, hence the
  // multiplication by the page size.
  const int read = std::fscanf(statm, "%lld %lld", &size, &resident);
  std::fclose(statm);
  return read == 2 ? resident * ::sysconf(_SC_PAGESIZE) : -1;
}

double percentile(std::vector<double> &samples, double q) {
  if (samples.empty()) return 0.0;
  std::sort(samples.begin(), samples.end());
  // Nearest rank, with no interpolation: 5 samples at q = 0.5 give ceil(2.5) = 3, the third
  // smallest, and 4 samples give the lower of the middle two. The clamp turns rank 0, from q = 0,
  // into the first sample.
  const size_t rank = static_cast<size_t>(std::ceil(q * static_cast<double>(samples.size())));
  return samples[std::clamp<size_t>(rank, 1, samples.size()) - 1];
}

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

long long environmentNumber(const char *name, long long fallback) {
  const char *text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  char *end = nullptr;
  const long long value = std::strtoll(text, &end, 10);
  // The whole text must be a positive decimal number: "2s", "0" and "-3" all give the fallback.
  return *end == '\0' && value > 0 ? value : fallback;
}

namespace {

bool addressOf(const std::string &path, sockaddr_un *address) {
  *address = sockaddr_un{};
  address->sun_family = AF_UNIX;
  // A path as long as sun_path is refused too, since the terminating zero needs a byte. The check
  // comes before the copy, which would otherwise run past the array.
  if (path.size() >= sizeof address->sun_path) return false;
  std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
  return true;
}

}  // namespace

// The caller owns the returned descriptor. A seqpacket socket keeps message boundaries, so one
// recv yields one message.
int connectSeqpacket(const std::string &path) {
  sockaddr_un address;
  if (!addressOf(path, &address)) return -1;
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int listenSeqpacket(const std::string &path) {
  sockaddr_un address;
  if (!addressOf(path, &address)) return -1;
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  ::unlink(path.c_str());
  // bind creates the socket file and fails if the name already exists, which is why a leftover
  // from an earlier run is unlinked first.
  if (::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 ||
      ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int acceptReader(int listener, int timeoutMs) {
  pollfd ready{listener, POLLIN, 0};
  // A timeout gives 0 and an error -1, so both end here as -1. A negative timeoutMs waits without
  // limit.
  if (::poll(&ready, 1, timeoutMs) != 1) return -1;
  return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

bool sendGyroscopeDescriptor(int client, int serial) {
  BoardDescriptor descriptor{};
  descriptor.deviceClass = GYROSCOPE_DEVICE_CLASS;
  descriptor.deviceId = 40;
  descriptor.deviceVersion = 100;
  descriptor.serialNumber = serial;
  std::strcpy(descriptor.deviceType, "KestrimGyroscope");
  descriptor.counts[0] = 3;
  unsigned char message[kestrim::BOARD_MESSAGE_MAX];
  const size_t length = kestrim::encodeDescriptor(descriptor, message, sizeof message);
  // MSG_NOSIGNAL turns a peer that has closed into a failed send instead of a SIGPIPE that would
  // end the process.
  return length > 0 &&
         ::send(client, message, length, MSG_NOSIGNAL) == static_cast<ssize_t>(length);
}

void Count::add(uint64_t n) {
  static std::atomic<size_t> threads{0};
  // A thread draws its slot number on its first add and keeps it for every Count object. Beyond
  // SLOTS threads, slots are shared; the atomic add keeps the sum right, only with more
  // contention.
  thread_local const size_t slot = threads.fetch_add(1) % SLOTS;
  slots_[slot].value.fetch_add(n, std::memory_order_relaxed);
}

// The slots are read one after another, so the sum is no snapshot while threads are adding. It is
// exact once they have stopped, and the relaxed order publishes no other data.
uint64_t Count::load() const {
  uint64_t total = 0;
  for (const Slot &slot : slots_) total += slot.value.load(std::memory_order_relaxed);
  return total;
}

// measure runs on the calling thread while the readers count, and only when there is a socket for
// every board. Its Count lives on this call's stack, so measure must not keep the reference.
bool readPlainly(int firstSerial, int boards, PlainRead how,
                 const std::function<void(const Count &received)> &measure, int threads) {
  const std::string directory = kestrim::boardDirectoryPath();
  threads = std::clamp(threads, 1, boards);
  std::vector<int> epolls;
  for (int t = 0; t < threads; ++t) epolls.push_back(::epoll_create1(EPOLL_CLOEXEC));
  std::vector<int> sockets;
  constexpr int BATCH = 64;
  constexpr size_t SIZE = kestrim::BOARD_MESSAGE_MAX + 1;
  unsigned char descriptor[SIZE];
  for (int i = 0; i < boards; ++i) {
    const int fd = connectSeqpacket(
        directory + "/" + kestrim::formatBoardName(GYROSCOPE_DEVICE_CLASS, firstSerial + i));
    if (fd < 0) break;
    sockets.push_back(fd);
    // The descriptor comes first.
    if (::recv(fd, descriptor, SIZE, 0) <= 0) break;
    // Sockets are dealt out in turn: 10 boards over 3 threads give 4, 3 and 3. EPOLLIN without
    // EPOLLET is level-triggered, so a socket that still holds messages is reported again.
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    ::epoll_ctl(epolls[i % threads], EPOLL_CTL_ADD, fd, &event);
  }
  const bool connected = static_cast<int>(sockets.size()) == boards;
  if (connected) {
    Count received;
    std::atomic<bool> stop{false};
    // Each reader thread serves the sockets of its own epoll.
    const auto read = [&](int epoll) {
      std::vector<unsigned char> storage(BATCH * SIZE);
      unsigned char *buffer = storage.data();
      uint64_t count = 0, reported = 0;
      std::vector<epoll_event> events(static_cast<size_t>(boards));
      iovec vectors[BATCH];
      mmsghdr messages[BATCH];
      for (int m = 0; m < BATCH; ++m) {
        // Each header points at its own SIZE bytes of storage, so message m starts at buffer + m *
        // SIZE. The headers are reused for every call, so storage must not be resized.
        vectors[m] = {buffer + m * SIZE, SIZE};
        messages[m] = {};
        messages[m].msg_hdr.msg_iov = &vectors[m];
        messages[m].msg_hdr.msg_iovlen = 1;
      }
      const auto input = static_cast<unsigned char>(kestrim::BoardMessageKind::Input);
      while (!stop.load(std::memory_order_relaxed)) {
        // The 50 ms timeout lets a thread see stop even when no board sends anything.
        const int ready = ::epoll_wait(epoll, events.data(), boards, 50);
        for (int e = 0; e < ready; ++e) {
          const int fd = events[e].data.fd;
          if (how == PlainRead::Batch) {
            // One call per ready socket takes up to 64 messages, and epoll reports the rest next
            // time. On an error n is -1 and nothing is counted. The other mode below makes one
            // call per message until the socket is empty.
            const int n = ::recvmmsg(fd, messages, BATCH, MSG_DONTWAIT, nullptr);
            for (int m = 0; m < n; ++m)
              if (messages[m].msg_len > 0 && buffer[m * SIZE] == input) ++count;
            continue;
          }
          for (;;) {
            const ssize_t n = ::recv(fd, buffer, SIZE, MSG_DONTWAIT);
            if (n <= 0) break;
            if (buffer[0] == input) ++count;
          }
        }
        // Only the difference since the last report is added, once per wakeup, so the shared
        // counter costs nothing per packet: count 130 after reported 100 adds 30.
        received.add(count - reported);
        reported = count;
      }
    };
    std::vector<std::thread> readers;
    for (const int epoll : epolls) readers.emplace_back(read, epoll);
    measure(received);
    // The readers are joined before the sockets are closed, so none of them can touch a descriptor
    // number that has been closed or reused.
    stop = true;
    for (std::thread &reader : readers) reader.join();
  }
  for (const int fd : sockets) ::close(fd);
  for (const int epoll : epolls) ::close(epoll);
  return connected;
}

void raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  // A process may raise its soft limit up to the hard one without privileges. If that fails, the
  // old limit stays.
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

int currentThreadId() {
  return static_cast<int>(::gettid());
}

void sleepUntilNextTick(timespec *next, int rate) {
  // The deadline advances from the previous deadline, not from now, so time spent between ticks
  // does not add up to drift, and a late caller returns at once until it has caught up. rate must
  // be positive; 1000 gives steps of 1,000,000 ns. As the step is at most one second, a single
  // carry is enough.
  next->tv_nsec += 1'000'000'000 / rate;
  if (next->tv_nsec >= 1'000'000'000) {
    next->tv_nsec -= 1'000'000'000;
    ++next->tv_sec;
  }
  ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, next, nullptr);
}

double threadCpuSeconds(int threadId) {
  if (threadId <= 0) return 0;
  // The CPU clock of any thread of this process, as pthread_getcpuclockid
  // makes it from a thread id.
  const clockid_t clock = static_cast<clockid_t>((~static_cast<unsigned>(threadId) << 3) | 6);
  timespec t{};
  // A thread that has ended also reads as 0, which the caller cannot tell from one that used no
  // CPU time.
  if (::clock_gettime(clock, &t) != 0) return 0;
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

long long pauseAndDrain(const Count &received, SimulatorSet &sims) {
  const long long sent = sims.pauseAndCountSent();
  // This must come before the cast below, which would turn -1 into a huge count to wait for.
  if (sent < 0) return -1;
  // Lost packets would keep the count short for ever, so the wait is bounded. sent is returned
  // either way, and the caller finds the loss by comparing it with received.
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(5);
  while (received.load() < static_cast<uint64_t>(sent) && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return sent;
}

namespace {

// Triggers are set once the board has said how many axes it has.
int everyPacket(CKestrimHandle device, void *) {
  auto gyro = reinterpret_cast<CKestrimGyroscopeHandle>(device);
  // Three axes per packet is also what the throughput benchmark relies on when it expects exactly
  // three events for each packet.
  for (int axis = 0; axis < 3; ++axis)
    CKestrimGyroscope_setAngularRateChangeTrigger(gyro, axis, -1.0);
  return 0;
}

}  // namespace

bool openEveryPacketGyroscopes(int firstSerial, int boards, AngularRateChangeHandler onRate,
                               void *context, std::vector<CKestrimGyroscopeHandle> &handles,
                               std::vector<int> *queueFds, int queueCapacity) {
  // Every handle is created even after a failure, and a false result deletes nothing, so the
  // caller passes handles to deleteGyroscopes in both cases.
  handles.assign(static_cast<size_t>(boards), nullptr);
  bool attached = true;
  for (int i = 0; i < boards; ++i) {
    CKestrimGyroscope_create(&handles[i]);
    auto *device = reinterpret_cast<CKestrimHandle>(handles[i]);
    // Handlers and queue are set up before the open, so that an attachment or event arriving right
    // after it is not missed.
    CKestrim_set_OnAttach_Handler(device, everyPacket, nullptr);
    CKestrimGyroscope_set_OnAngularRateChange_Handler(handles[i], onRate, context);
    int fd = -1;
    if (queueFds != nullptr) {
      if (CKestrim_enableEventQueue(device, queueCapacity, &fd) != RESULT_OK) attached = false;
      // An entry is added even when enabling failed, so that queueFds[i] keeps belonging to
      // handles[i]; readers use the one index for both.
      queueFds->push_back(fd);
    }
    if (CKestrim_open(device, firstSerial + i) != RESULT_OK) attached = false;
  }
  // Waiting starts only after all opens, so the boards can attach side by side. The 5 seconds
  // apply to each handle, and the first failure ends the loop.
  for (int i = 0; i < boards && attached; ++i)
    attached =
        CKestrim_waitForAttachment(reinterpret_cast<CKestrimHandle>(handles[i]), 5000) == RESULT_OK;
  return attached;
}

void deleteGyroscopes(const std::vector<CKestrimGyroscopeHandle> &handles) {
  // The vector keeps its stale values, so it must be refilled before it is used again. An empty
  // one is fine.
  for (CKestrimGyroscopeHandle handle : handles)
    CKestrim_delete(reinterpret_cast<CKestrimHandle>(handle));
}

}  // namespace bench
