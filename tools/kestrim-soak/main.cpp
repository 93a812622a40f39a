// SPDX-License-Identifier: MIT
// kestrim-soak: many boards streaming into one library process for a long
// time, locally and through kestrim-server and a broker, with every packet
// accounted for by its number and the process's memory and descriptors
// measured after the warm-up and at the end. See --help.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/loopback.h"
#include "common/process_stats.h"
#include "kestrim21.h"
#include "soak_child.h"
#include "soak_options.h"
#include "stream_tracker.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using kestrim::tooling::acceptsConnections;
using kestrim::tooling::freeLoopbackPort;
using kestrim::tooling::openDescriptors;
using kestrim::tooling::residentKiB;

// Runs one soak from start to verdict. Soak::run() writes a file of numbered packets, starts the
// broker, simulators and server as child programs, opens a handle for each board in this process
// and lets the streams run. After a warm-up it takes a baseline of memory and descriptors and
// compares it with the values at the end. The simulators then stop and say how many packets they
// sent, and lost() sets that against what each board's StreamTracker saw. Handles, children and
// temporary directories belong to the Soak object, whose cleanUp() releases them however the run
// ends.
constexpr int LOCAL_FIRST_SERIAL = 1000;
// The local and remote serial numbers stay apart for up to 49000 local boards, the last of which
// would be 49999.
constexpr int REMOTE_FIRST_SERIAL = 50000;
// Memory may grow by this much, or by a tenth, and still count as flat:
// allocator and socket buffers settle for a while after the warm-up.
constexpr size_t RSS_SLACK_KIB = 8 * 1024;

// Returns an empty string on failure, which callers must check. mkdtemp() replaces the X
// characters in place and creates the directory for this user alone.
std::string makeTempDir(const char *what) {
  std::string pattern = std::string("/tmp/kestrim-soak-") + what + "-XXXXXX";
  return ::mkdtemp(pattern.data()) != nullptr ? pattern : "";
}

std::string programDir() {
  char path[4096];
  // readlink() does not end the text with a zero byte, so one byte of the buffer is held back for
  // it.
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  path[n] = '\0';
  return std::filesystem::path(path).parent_path().string();
}

struct Board {
  CKestrimGyroscopeHandle gyro = nullptr;
  StreamTracker tracker;
  bool remote = false;
};

class Soak {
 public:
  explicit Soak(const SoakOptions &options) : options_(options) {}
  // run() leaves early on many errors without tidying up and relies on this call for it.
  ~Soak() { cleanUp(); }
  int run();

 private:
  // Returns false so that a step can report and give up in one statement. It does not end the run;
  // run() turns the false into exit status 1.
  bool fail(const std::string &message) {
    std::fprintf(stderr, "kestrim-soak: %s\n", message.c_str());
    return false;
  }
  bool startBroker();
  bool startSimulators();
  bool startServer();
  bool openBoards();
  bool childrenAlive();
  // Stops the streams and adds up what the simulators sent: local, remote.
  bool countSent(uint64_t *local, uint64_t *remote);
  // Packets missing from the numbered streams, given what was sent.
  uint64_t lost(bool remote, uint64_t sent) const;
  uint64_t received() const;
  void cleanUp();

  const SoakOptions &options_;
  int remoteBoards_ = 0;
  // packets_ names a file inside localDir_. The local and the remote simulators both replay it,
  // and it is removed with that directory.
  std::string localDir_, remoteDir_, brokerDir_, packets_;
  int brokerPort_ = 0;
  std::unique_ptr<SoakChild> broker_, server_, remoteSim_;
  std::vector<std::unique_ptr<SoakChild>> localSims_;
  // Adding to a deque leaves the existing elements where they are, so a tracker keeps its address
  // from follow() until cleanUp().
  std::deque<Board> boards_;
};

bool Soak::startBroker() {
  brokerDir_ = makeTempDir("broker");
  brokerPort_ = freeLoopbackPort();
  if (brokerDir_.empty() || brokerPort_ == 0) return fail("cannot prepare the broker");
  const std::string conf = brokerDir_ + "/mosquitto.conf";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the broker reads it. Mosquitto started as root switches to another user unless told
  // otherwise, and that user could not write its log into this private directory.
  std::ofstream(conf) << "listener " << brokerPort_ << " 127.0.0.1\n"
                      << "allow_anonymous true\npersistence false\n"
                      // The input stream is QoS 0: without this the broker
                      // drops what a client has not read once 1000 wait.
                      << "max_queued_messages 0\n"
                      << (::geteuid() == 0 ? "user root\n" : "") << "log_dest file " << brokerDir_
                      << "/mosquitto.log\n";
  std::string error;
  broker_ = SoakChild::start({options_.mosquitto, "-c", conf}, "", "", &error, 0ms,
                             brokerDir_ + "/stderr.log");
  if (!broker_) return fail("cannot start " + options_.mosquitto + ": " + error);
  // The broker is started without a line to wait for, so a port that accepts connections is the
  // sign that it is up. The loop ends early if the process dies.
  const Clock::time_point deadline = Clock::now() + 10s;
  while (!acceptsConnections(brokerPort_)) {
    if (Clock::now() > deadline || !broker_->alive())
      return fail("mosquitto did not come up on port " + std::to_string(brokerPort_));
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

bool Soak::startSimulators() {
  const std::string sim = options_.binDir + "/kestrim-sim";
  const std::string rate = std::to_string(options_.rate);
  // With no more processes than boards, none is started with a count of 0, which kestrim-sim
  // refuses.
  const int processes = std::min(options_.simProcesses, options_.localBoards);
  int serial = LOCAL_FIRST_SERIAL;
  for (int p = 0; p < processes; ++p) {
    // The first processes take one board more until the remainder is used up. Ten boards over four
    // processes make 3, 3, 2 and 2, with first serial numbers 1000, 1003, 1006 and 1008.
    const int count = options_.localBoards / processes + (p < options_.localBoards % processes);
    std::string error;
    std::vector<std::string> argv{sim,         "gyroscope",
                                  "--serial",  std::to_string(serial),
                                  "--count",   std::to_string(count),
                                  "--rate",    rate,
                                  "--packets", packets_};
    if (!options_.boardDir.empty()) argv.insert(argv.end(), {"--board-dir", options_.boardDir});
    auto child = SoakChild::start(argv, localDir_, "ready", &error, 120s);
    if (!child) return fail(error);
    localSims_.push_back(std::move(child));
    serial += count;
  }
  if (remoteBoards_ == 0) return true;
  std::string error;
  // This simulator and the server are both started with remoteDir_, while the local ones get
  // localDir_, which run() later makes this process's XDG_RUNTIME_DIR. --board-dir is not passed
  // here, as it applies to the local boards.
  remoteSim_ = SoakChild::start(
      {sim, "gyroscope", "--serial", std::to_string(REMOTE_FIRST_SERIAL), "--count",
       std::to_string(remoteBoards_), "--rate", rate, "--packets", packets_},
      remoteDir_, "ready", &error, 120s);
  return remoteSim_ ? true : fail(error);
}

bool Soak::startServer() {
  std::string error;
  server_ = SoakChild::start(
      {options_.binDir + "/kestrim-server", "--broker", "127.0.0.1:" + std::to_string(brokerPort_)},
      remoteDir_, "ready", &error, 30s);
  return server_ ? true : fail(error);
}

bool Soak::openBoards() {
  // Local boards come first. With 100 of them, i = 100 is the first remote board and gets serial
  // number 50000. All boards are opened before any is waited for, so they attach side by side.
  for (int i = 0; i < options_.localBoards + remoteBoards_; ++i) {
    Board &board = boards_.emplace_back();
    board.remote = i >= options_.localBoards;
    if (CKestrimGyroscope_create(&board.gyro) != RESULT_OK) return fail("cannot create a handle");
    // Following comes before opening so that the tracker is in place when packet 0 arrives. On a
    // local board lost() counts a later first packet as a loss.
    board.tracker.follow(board.gyro);
    auto *handle = reinterpret_cast<CKestrimHandle>(board.gyro);
    const int rc = board.remote
                       ? CKestrim_openRemote(handle, REMOTE_FIRST_SERIAL + i - options_.localBoards,
                                             "127.0.0.1", brokerPort_, nullptr, nullptr)
                       : CKestrim_open(handle, LOCAL_FIRST_SERIAL + i);
    if (rc != RESULT_OK)
      return fail(std::string("cannot open a board: ") + CKestrim_getErrorText(rc));
  }
  // One deadline covers all the boards, not one each: 200 boards get 60 + 20 = 80 seconds
  // together.
  const Clock::time_point deadline = Clock::now() + 60s + boards_.size() * 100ms;
  for (const Board &board : boards_) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Once the deadline has passed the time left is zero or negative, so the wait is held at 1 ms
    // or more.
    if (CKestrim_waitForAttachment(reinterpret_cast<CKestrimHandle>(board.gyro),
                                   static_cast<int>(std::max<long long>(left.count(), 1))) !=
        RESULT_OK)
      return fail("not every board attached in time");
  }
  return true;
}

bool Soak::childrenAlive() {
  // A child that was not started counts as alive, since a run without remote boards has no broker,
  // server or remote simulator.
  bool alive = (!broker_ || broker_->alive()) && (!server_ || server_->alive()) &&
               (!remoteSim_ || remoteSim_->alive());
  for (const auto &sim : localSims_) alive = alive && sim->alive();
  return alive;
}

bool Soak::countSent(uint64_t *local, uint64_t *remote) {
  *local = *remote = 0;
  std::vector<SoakChild *> sims;
  for (const auto &sim : localSims_) sims.push_back(sim.get());
  if (remoteSim_) sims.push_back(remoteSim_.get());
  // All simulators are signalled before the first reply is awaited. Otherwise the later ones would
  // go on streaming while an earlier one was still answering.
  for (SoakChild *sim : sims) ::kill(sim->pid(), SIGUSR1);
  for (SoakChild *sim : sims) {
    unsigned long long sent = 0;
    const std::string line = sim->waitLine("sent ", 30s);
    if (std::sscanf(line.c_str(), "sent %llu", &sent) != 1)
      return fail("a simulator did not say what it sent");
    (sim == remoteSim_.get() ? *remote : *local) += sent;
  }
  return true;
}

uint64_t Soak::lost(bool remote, uint64_t sent) const {
  // A board's stream starts at 0 when its client connects, so what it was
  // sent is one more than the highest number that arrived, plus its tail.
  // A local handle is that client and should see packet 0; a remote handle
  // starts wherever the server's stream was when it subscribed.
  uint64_t missing = 0, accounted = 0;
  for (const Board &board : boards_) {
    if (board.remote != remote) continue;
    const StreamTracker &t = board.tracker;
    missing += t.skipped();
    if (!remote && t.first() > 0) missing += static_cast<uint64_t>(t.first());
    accounted += static_cast<uint64_t>(t.last() + 1);
  }
  // The simulators give one total per side, so the missing tails can only be found as a sum. If a
  // single local board was sent 100 packets, saw 2 first and 97 last and skipped 1, then missing
  // is 1 + 2, accounted is 98 and the tail is 2, which makes 5 lost. The comparison keeps the
  // unsigned subtraction from wrapping.
  return missing + (sent > accounted ? sent - accounted : 0);
}

uint64_t Soak::received() const {
  uint64_t total = 0;
  for (const Board &board : boards_) total += board.tracker.received();
  return total;
}

// Handles go first, while the programs they talk to are still held, and the directories last.
// run() calls this before its verdict and the destructor calls it again; by then the containers
// are empty, and removing a directory that is gone is not an error.
void Soak::cleanUp() {
  for (Board &board : boards_)
    if (board.gyro != nullptr) CKestrim_delete(reinterpret_cast<CKestrimHandle>(board.gyro));
  boards_.clear();
  server_.reset();
  remoteSim_.reset();
  localSims_.clear();
  broker_.reset();
  std::error_code ignored;
  for (const std::string *dir : {&localDir_, &remoteDir_, &brokerDir_})
    if (!dir->empty()) std::filesystem::remove_all(*dir, ignored);
}

int Soak::run() {
  // One remote board for every boardsPerRemote local ones, rounded down: 200 local boards at 50
  // per remote give 4. If the result is 0, the broker, server and remote simulator are left out.
  remoteBoards_ =
      options_.boardsPerRemote > 0 ? options_.localBoards / options_.boardsPerRemote : 0;
  localDir_ = makeTempDir("local");
  remoteDir_ = makeTempDir("remote");
  if (localDir_.empty() || remoteDir_.empty()) {
    fail("cannot make a directory");
    return 1;
  }
  // Enough numbered packets that no stream runs dry before the end.
  packets_ = localDir_ + "/packets";
  // The extra 120 seconds cover the time spent attaching and stopping. At 125 packets a second
  // with a warm-up of 10 and a run of 60 seconds, this makes 125 * 190 = 23750 packets.
  const uint64_t packets =
      static_cast<uint64_t>(options_.rate) * (options_.warmupSeconds + options_.seconds + 120);
  if (!writeNumberedPackets(packets_, packets)) {
    fail("cannot write " + packets_);
    return 1;
  }

  std::fprintf(stderr, "soak: %d local boards, %d remote, %d packets/s each, %d s after %d s\n",
               options_.localBoards, remoteBoards_, options_.rate, options_.seconds,
               options_.warmupSeconds);
  // The order matters: the server is given the broker's address, so the broker must already accept
  // connections, and each step returns only once its programs are ready.
  if (remoteBoards_ > 0 && !startBroker()) return 1;
  if (!startSimulators()) return 1;
  if (remoteBoards_ > 0 && !startServer()) return 1;
  ::setenv("XDG_RUNTIME_DIR", localDir_.c_str(), 1);
  // The library looks at this variable before XDG_RUNTIME_DIR, so a value inherited from the shell
  // has to be removed or the handles would search the wrong directory. This must happen before
  // openBoards().
  if (!options_.boardDir.empty())
    ::setenv(KESTRIM_BOARD_DIR_VARIABLE, options_.boardDir.c_str(), 1);
  else
    ::unsetenv(KESTRIM_BOARD_DIR_VARIABLE);
  if (!openBoards()) return 1;

  std::this_thread::sleep_for(std::chrono::seconds(options_.warmupSeconds));
  const size_t rssStart = residentKiB();
  const size_t fdsStart = openDescriptors();
  const Clock::time_point start = Clock::now();
  for (int second = 1; second <= options_.seconds; ++second) {
    // Each wake-up is counted from the start, so the time spent on checks and printing does not
    // add up over a long run.
    std::this_thread::sleep_until(start + std::chrono::seconds(second));
    if (!childrenAlive()) {
      fail("a program the soak started has ended");
      return 1;
    }
    if (second % 60 == 0 || second == options_.seconds)
      std::fprintf(stderr, "soak: %d/%d s, %llu packets, rss=%zu KiB, fds=%zu\n", second,
                   options_.seconds, static_cast<unsigned long long>(received()), residentKiB(),
                   openDescriptors());
  }
  // Measured while all the handles are still open, as they were for the baseline. After cleanUp()
  // the figures could not be compared.
  const size_t rssEnd = residentKiB();
  const size_t fdsEnd = openDescriptors();

  uint64_t sentLocal = 0, sentRemote = 0;
  if (!countSent(&sentLocal, &sentRemote)) return 1;
  // What was sent is on its way: wait until it is in, or nothing more comes.
  uint64_t seen = received();
  Clock::time_point progress = Clock::now();
  // Each new arrival starts the five seconds afresh, so a slow backlog may drain for as long as it
  // keeps moving. Losses that remain after five quiet seconds are taken as real.
  while (lost(false, sentLocal) + lost(true, sentRemote) > 0 && Clock::now() - progress < 5s) {
    std::this_thread::sleep_for(50ms);
    if (received() != seen) {
      seen = received();
      progress = Clock::now();
    }
  }
  const uint64_t lostLocal = lost(false, sentLocal), lostRemote = lost(true, sentRemote);
  uint64_t detaches = 0, errors = 0, repeated = 0;
  std::string firstError;
  for (const Board &board : boards_) {
    detaches += board.tracker.detaches();
    errors += board.tracker.errors();
    repeated += board.tracker.repeated();
    // This is the first error in board order, which need not be the earliest in time.
    if (firstError.empty()) firstError = board.tracker.firstError();
  }
  // Read before cleanUp(), which empties boards_ and the trackers with it.
  const uint64_t total = received();
  std::fprintf(
      stderr,
      "soak: sent %llu local and %llu remote; lost %llu local and %llu remote; "
      "%llu repeated, %llu detaches, %llu errors%s%s\n",
      static_cast<unsigned long long>(sentLocal), static_cast<unsigned long long>(sentRemote),
      static_cast<unsigned long long>(lostLocal), static_cast<unsigned long long>(lostRemote),
      static_cast<unsigned long long>(repeated), static_cast<unsigned long long>(detaches),
      static_cast<unsigned long long>(errors),
      firstError.empty() ? "" : ", the first: ", firstError.c_str());
  cleanUp();

  // Descriptors must match exactly, while memory has some room. From 50000 KiB the limit is 58192,
  // as the fixed slack exceeds a tenth; from 200000 KiB it is 220000.
  const bool flat =
      fdsEnd == fdsStart && rssEnd <= rssStart + std::max(RSS_SLACK_KIB, rssStart / 10);
  // Repeated packets are printed above but do not fail the run.
  const bool clean = lostLocal + lostRemote == 0 && detaches == 0 && errors == 0;
  if (!flat) std::fprintf(stderr, "soak: memory or descriptors grew\n");
  // The result line goes to standard output and progress to standard error, so a script can
  // capture the result by itself.
  std::printf(
      "soak: %llu packets, lost=%llu, rss_start=%zu rss_end=%zu, fds_start=%zu fds_end=%zu\n",
      static_cast<unsigned long long>(total),
      static_cast<unsigned long long>(lostLocal + lostRemote), rssStart, rssEnd, fdsStart, fdsEnd);
  std::fflush(stdout);
  return flat && clean ? 0 : 1;
}

}  // namespace

// The exit status is 0 for a passed run or when option parsing asks to stop without an error, 1
// for a failed run and 2 for bad options.
int main(int argc, char **argv) {
  SoakOptions options;
  const int parsed = parseSoakOptions(argc, argv, &options);
  if (parsed > 0) return 0;
  if (parsed < 0) return 2;
  if (options.binDir.empty()) options.binDir = programDir();
  if (options.mosquitto.empty())
    options.mosquitto =
        ::access("/usr/sbin/mosquitto", X_OK) == 0 ? "/usr/sbin/mosquitto" : "mosquitto";
  ::signal(SIGPIPE, SIG_IGN);
  Soak soak(options);
  return soak.run();
}
