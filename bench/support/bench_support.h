// SPDX-License-Identifier: MIT
// What the end-to-end benchmarks share: a private board directory, the
// programs they start (simulators, the server, a broker), and the clocks and
// meters they read.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/child_process.h"
#include "kestrim21.h"

namespace bench {

using Clock = std::chrono::steady_clock;

// Sets XDG_RUNTIME_DIR to a fresh directory for the life of the object, so
// that the boards a benchmark serves are the only ones its library sees.
class PrivateRuntime {
 public:
  PrivateRuntime();
  ~PrivateRuntime();
  PrivateRuntime(const PrivateRuntime &) = delete;
  PrivateRuntime &operator=(const PrivateRuntime &) = delete;
  const std::string &path() const { return path_; }
  // The board directory inside it, created.
  std::string boardDirectory() const;

 private:
  std::string path_;
  std::string saved_;
  bool hadSaved_ = false;
};

// A program the benchmark started, with its standard output on a pipe; see
// kestrim::tooling::ChildProcess for reading lines and stopping it.
class Child : public kestrim::tooling::ChildProcess {
 public:
  // Starts argv (argv[0] a path) with the current environment; when
  // readyLine is not empty, waits for it on standard output. Null on
  // failure, with the reason on standard error.
  static std::unique_ptr<Child> start(const std::vector<std::string> &argv,
                                      const std::string &readyLine,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  Child() = default;
};

// KESTRIM_BIN_DIR/name.
std::string binPath(const std::string &name);

// Simulators serving count boards with serial numbers from first, split over
// up to `processes` kestrim-sim processes so that one sending thread is not
// what a benchmark measures. extra is appended to each command line.
class SimulatorSet {
 public:
  bool start(const std::string &kind, int first, int count, int processes,
             const std::vector<std::string> &extra);
  // SIGUSR1 to every simulator: streaming stops and the total they sent
  // their current clients comes back; -1 when one does not answer.
  long long pauseAndCountSent();
  void stop();
  ~SimulatorSet() { stop(); }

 private:
  std::vector<std::unique_ptr<Child>> children_;
};

// A Mosquitto broker on a free loopback port, anonymous, no persistence.
class LoopbackBroker {
 public:
  bool start(const std::string &directory);
  int port() const { return port_; }
  // SIGSTOP, SIGCONT: a broker that stops answering and comes back.
  void pause() const { child_->signal(SIGSTOP); }
  void resume() const { child_->signal(SIGCONT); }
  void stop() {
    if (child_) child_->signal(SIGCONT);
    child_.reset();
  }

 private:
  std::unique_ptr<Child> child_;
  int port_ = 0;
};

// How many simulator processes to spread K boards over: enough to keep the
// reader busy on this machine, but never more than it has cores to spare.
int simulatorProcessesFor(int boards);

// CPU seconds (user + system) the whole process has used.
double processCpuSeconds();
// Resident set size of the process in bytes.
long long residentBytes();

// The value below which a fraction q (0..1) of samples lie; samples is
// sorted in place. 0 for no samples.
double percentile(std::vector<double> &samples, double q);

double secondsSince(Clock::time_point start);

// A whole number from the environment, or fallback when unset or invalid.
long long environmentNumber(const char *name, long long fallback);

// Connects a blocking SOCK_SEQPACKET socket to path; -1 on failure.
int connectSeqpacket(const std::string &path);

// A board's side of its socket, for benchmarks that play the board: a
// SOCK_SEQPACKET socket listening at path (any socket left there removed
// first), as a board listens under its hidden name before it renames it into
// place; -1 on failure.
int listenSeqpacket(const std::string &path);
// The first reader to connect to listener within timeoutMs; -1 when none
// does.
int acceptReader(int listener, int timeoutMs);
// Sends a decodable three-axis gyroscope's descriptor with this serial
// number to client, as a board does once a reader has connected; whether it
// went whole.
bool sendGyroscopeDescriptor(int client, int serial);

// A count that many threads add to without sharing a cache line: each
// thread adds to a slot of its own (while there are no more threads than
// slots), and a read sums the slots.
class Count {
 public:
  void add(uint64_t n = 1);
  uint64_t load() const;

 private:
  static constexpr size_t SLOTS = 16;
  struct alignas(64) Slot {
    std::atomic<uint64_t> value{0};
  };
  Slot slots_[SLOTS];
};

// How a plain reader takes what a ready socket holds.
enum class PlainRead {
  // recv until the socket would block: two calls for a socket holding one
  // message.
  Drain,
  // One recvmmsg of up to 64 messages per ready socket; level-triggered
  // epoll reports a socket that still holds more in the next wake-up.
  Batch,
};

// The floor a library reader is held against: one thread, epoll over the
// sockets of the gyroscopes firstSerial .. firstSerial + boards - 1, read the
// given way, counting input messages into the running count that measure is
// given. With threads above 1, the sockets are dealt out over that many
// such threads. False, with measure never run, when a board does not connect
// or does not send its descriptor.
bool readPlainly(int firstSerial, int boards, PlainRead how,
                 const std::function<void(const Count &received)> &measure, int threads = 1);

// Raises the soft limit of open descriptors to the hard limit, for programs
// that hold a thousand board sockets and more.
void raiseDescriptorLimit();

// Sleeps until *next plus one period of `rate` a second, on the monotonic
// clock, and moves *next on to it: a sender that keeps its pace however
// long each of its bursts takes. Set *next from the clock before the first.
void sleepUntilNextTick(timespec *next, int rate);

// The calling thread's id, for threadCpuSeconds.
int currentThreadId();
// CPU seconds a thread of this process has used; 0 for an unknown thread.
double threadCpuSeconds(int threadId);

// The end of a measured window: the simulators stop streaming and the
// reader whose running count is received gets up to five seconds to take
// in what is still queued. What the simulators sent, or -1 when one does
// not answer.
long long pauseAndDrain(const Count &received, SimulatorSet &sims);

// Creates and opens `boards` gyroscopes from firstSerial into handles, each
// with onRate(context) as its rate-change handler (which may be null) and,
// once attached, a negative trigger on every axis so that every packet raises
// an event per axis; then waits for every one to attach. With queueFds, each
// gets an event queue of queueCapacity before it opens, whose descriptor goes
// there. False when one does not attach; the handles are there to delete
// either way.
bool openEveryPacketGyroscopes(int firstSerial, int boards, AngularRateChangeHandler onRate,
                               void *context, std::vector<CKestrimGyroscopeHandle> &handles,
                               std::vector<int> *queueFds = nullptr, int queueCapacity = 0);

void deleteGyroscopes(const std::vector<CKestrimGyroscopeHandle> &handles);

}  // namespace bench
