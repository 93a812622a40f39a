// SPDX-License-Identifier: MIT
#include "local/local_bus.h"

#include <dirent.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "device/device_events.h"
#include "device/record_use.h"
#include "local/board_directory.h"
#include "local/board_ring.h"
#include "local/local_connection.h"
#include "local/local_io_method.h"

namespace kestrim {

namespace {

using namespace std::chrono_literals;

// A board that cannot be connected is tried again after REFUSED_RETRY, then
// after twice as long each time it fails the same way, up to FAULT_RETRY_MAX:
// a dead socket costs next to nothing however many there are. The directory
// watch retries one at once when its name is made again or its owner or mode
// changes.
constexpr std::chrono::milliseconds REFUSED_RETRY = 500ms;
constexpr std::chrono::milliseconds FAULT_RETRY_MAX = 300s;
// A socket that refuses connections serves again only once something
// listens on it: a board host that bound it and listens a moment later, or
// a new socket under its name, which the directory watch tells at once. So
// one still refused after a pause of STALE_AFTER is stale, and waits the
// longest pause between tries: many stale sockets cost a pass of tries every
// few minutes, not every few seconds.
constexpr std::chrono::milliseconds STALE_AFTER = 1s;
// epoll tags of the bus's own descriptors; handle ids start above them.
constexpr uint64_t TAG_INOTIFY = 1;
constexpr uint64_t TAG_WAKE = 2;
// The ring's poll of the epoll descriptor; a board's receive is tagged with
// its handle's id above TAG_GENERATION_BITS bits that count the receives the
// handle armed, so that a completion of an earlier connection is told apart.
constexpr uint64_t TAG_EPOLL = 3;
constexpr unsigned TAG_GENERATION_BITS = 24;
constexpr uint64_t FIRST_HANDLE_ID = 16;
// The ring's buffers, each holding the longest message: far more than the
// boards of a thread send between two of its waits, and a ring that runs
// dry costs a receive armed again, not a message.
constexpr unsigned RING_BUFFERS = 1024;
// Open handles per I/O thread before the next one starts, and the most
// threads: a few hundred boards streaming at a kilohertz are what one
// thread carries on a machine where a system call costs a microsecond.
constexpr size_t HANDLES_PER_WORKER = 256;
constexpr size_t MAX_WORKERS = 4;
// Boards an idle handle tries in one scan when each fails to connect.
constexpr size_t SWEEP_TRIES = 256;

struct Worker;

// One board fault to report to one handle, on the handle's I/O thread and
// outside the bus lock.
struct FaultReport {
  uint64_t id;
  std::string board;
  BoardFault fault;
};

// Boards are kept in the order of class and serial number, so that a handle
// finds the boards it may take without looking at the others.
struct BoardKey {
  int deviceClass = 0;
  int serialNumber = 0;
  std::string name;  // the socket's name in the board directory
  bool operator<(const BoardKey &other) const {
    return std::tie(deviceClass, serialNumber, name) <
           std::tie(other.deviceClass, other.serialNumber, other.name);
  }
};

struct LocalHandle : TransportState {
  uint64_t id = 0;
  int serialNumber = -1;  // the one asked for, -1 for any
  LocalConnection link;
  // The I/O thread that serves the handle, for as long as it is open.
  Worker *worker = nullptr;
  // Set under the worker's lock by close; read by the worker between
  // callbacks.
  std::atomic<bool> closing{false};
  // Closed from a handler while one of its own ran: the worker frees it once
  // that returns. Guarded by the worker's lock.
  bool freeAfterDispatch = false;
  // Guarded by the worker's queue lock.
  bool outputPending = false;
  // Held across each fetch of the class's output and its send, on the
  // worker or on an application's thread that sets an output, so that the
  // board gets the commands in the order they were fetched. Taken under the
  // bus lock or the worker's lock, with only the queue lock inside it.
  std::mutex sendMutex;
  // Guarded by sendMutex: the board socket while the handle is attached (-1
  // otherwise), on which an application's thread sends; and the errno of
  // such a send that failed, which the worker reports.
  int directFd = -1;
  int sendError = 0;
  // The tag of the ring's receive on the board socket while one is armed
  // (0: the socket is on the worker's epoll), and how many receives the
  // handle armed. Guarded by the worker's lock.
  uint64_t ringTag = 0;
  uint64_t ringGeneration = 0;
  // While idle, the board whose connect failed last: the next claim goes on
  // after it rather than walking the boards before it again. Only the
  // thread that claims for the handle touches it: its opener before the
  // worker has it, then the worker.
  std::optional<BoardKey> sweptTo;
};

// One I/O thread and what it serves: its own epoll over its handles' board
// sockets, so that a handle's callbacks and handlers all run on this thread,
// in order. The first worker also watches the board directory.
struct Worker {
  size_t index = 0;
  std::thread thread;
  // Guarded by the bus lock.
  bool running = false;
  size_t handleCount = 0;
  // Descriptors made when the thread starts and closed when it ends, both
  // under the worker's lock and the bus lock; written to under either, and
  // by an open that counted its handle on the worker (which then cannot
  // end).
  UniqueFd epoll;
  UniqueFd wake;

  // Lock order: a worker's lock before the bus lock; never two workers'.
  std::mutex mutex;
  // Signalled when busy changes and a close waits.
  std::condition_variable changed;
  std::unordered_map<uint64_t, LocalHandle *> handles;
  // The handle whose callbacks or handlers the thread is running; written
  // under the worker's lock, read by the last close under the bus lock.
  std::atomic<LocalHandle *> busy{nullptr};
  // The handle of another worker that this thread, inside a handler, waits
  // to see closed; tells two handlers closing each other's handles apart
  // from a wait that ends.
  std::atomic<LocalHandle *> waitingFor{nullptr};
  int waiting = 0;
  // The scans of every handle (descriptor deadlines, idle handles to
  // connect) run only when something they look at may have changed or
  // their next deadline has come, not on every packet.
  std::atomic<bool> rescan{true};
  Clock::time_point nextScan = Clock::time_point::max();
  // nextScan, for an open to see whether the thread has boards to describe
  // or to try again.
  std::atomic<Clock::rep> scanDue{Clock::time_point::max().time_since_epoch().count()};
  std::vector<epoll_event> events;
  uint64_t wakeups = 0;
  // With io_uring, the ring the thread waits on, made by it and touched by
  // it alone: its epoll is one poll of the ring, and each attached board is
  // read by a receive of its own. Null with epoll.
  std::unique_ptr<BoardRing> ring;
  bool epollPolled = false;
  std::vector<RingCompletion> completions;
  std::vector<RingMessage> messages;

  // Handed to the thread without its lock, which it holds for long
  // stretches: handles just opened, and handles with output to send. A leaf
  // lock, taken with any other held.
  std::mutex queueMutex;
  std::vector<LocalHandle *> incoming;
  // Set with a handle put in incoming: the thread takes it between two
  // dispatches rather than after all that its wake-up found.
  std::atomic<bool> incomingPending{false};
  std::vector<uint64_t> pendingOutput;
  std::vector<uint64_t> sending;  // only the thread touches these two
  std::vector<uint64_t> adopted;
  // Board faults its handles are to be told of, found under the bus lock by
  // this thread and reported by it; only the thread touches it.
  std::vector<FaultReport> reports;

  void wakeUp() const {
    const uint64_t one = 1;
    if (wake) [[maybe_unused]]
      ssize_t n = ::write(wake.get(), &one, sizeof one);
  }
};

// The worker whose thread this is, if any.
thread_local Worker *currentWorker = nullptr;

// The key of a board socket's name; names that do not parse are never kept.
BoardKey keyOf(const std::string &name) {
  const std::optional<BoardName> parsed = parseBoardName(name);
  if (!parsed) return BoardKey{-1, -1, name};
  return BoardKey{parsed->deviceClass, parsed->serialNumber, name};
}

struct BoardEntry {
  LocalHandle *holder = nullptr;
  Clock::time_point retryAfter{};
  bool present = true;  // false once the socket is gone but a handle still holds it
  // Why the last try failed, how long it waits before the next, and the
  // handles already told (their ids).
  BoardFault fault = BoardFault::None;
  std::chrono::milliseconds backoff{0};
  std::vector<uint64_t> told;
  // The handle the board was attached to until it went: its detach told it
  // so, and the stale socket a killed board leaves is no news to it.
  // Cleared when the socket is made again.
  uint64_t leftBy = 0;
};

// What each fault says, indexed by BoardFault; %s is the socket's path.
struct FaultText {
  int code;
  const char *format;
};
constexpr FaultText FAULT_TEXTS[] = {
    {RESULT_OK, nullptr},
    {RESULT_ACCESS_DENIED, "board socket %s belongs to another user or is not a socket; refused"},
    {RESULT_IO,
     "board socket %s refuses connections: no board serves it (a stale socket); trying it again "
     "quietly"},
    {RESULT_PROTOCOL, "board socket %s is not a sequenced-packet socket; trying it again quietly"},
    {RESULT_PATH_TOO_LONG,
     "board socket path %s is longer than a socket address holds; it cannot be reached"},
    {RESULT_PROTOCOL, "board %s hung up before describing itself; trying it again quietly"},
    {RESULT_PROTOCOL,
     "board %s hung up before sending the state it announced; trying it again quietly"},
};
static_assert(std::size(FAULT_TEXTS) == static_cast<size_t>(BoardFault::StateLost) + 1);

int closeLocalHandle(CKestrimHandle device, TransportState *state);
constexpr TransportOps LOCAL_OPS = {closeLocalHandle};

class LocalBus {
 public:
  static LocalBus &instance() {
    // Never destroyed: a process may exit with handles open, and its I/O
    // threads then end with the process.
    static LocalBus *bus = new LocalBus;
    return *bus;
  }

  int open(CKestrimHandle device, int serialNumber, TransportState **state);
  int close(LocalHandle *handle);
  void requestOutput(CKestrimHandle device);
  void reap();

 private:
  using Lock = std::unique_lock<std::mutex>;

  LocalBus() {
    for (size_t i = 0; i < workers_.size(); ++i) workers_[i].index = i;
  }
  Worker *chooseWorkerLocked();
  int startWorkerLocked(Worker &worker, const std::string &directory);
  void joinEndedLocked();
  void serve(Worker &worker);
  void handleEpollEvents(Worker &worker, Lock &lock, int count);
  void waitOnRing(Worker &worker, Lock &lock, int timeout);
  void takeCompletions(Worker &worker, Lock &lock, const RingCompletion *completions, size_t count);
  static void moveToRing(Worker &worker, LocalHandle *handle);
  static bool watchBoardSocket(Worker &worker, int fd, uint64_t id);
  bool keepServing(Worker &worker);
  void scanDirectoryLocked();
  void readDirectoryEventsLocked();
  void addBoardLocked(const std::string &name);
  void removeBoardLocked(const std::string &name);
  void retryBoardLocked(const std::string &name);
  bool claimBoardLocked(Worker &worker, LocalHandle *handle, Clock::time_point now,
                        std::string *path, bool onThread = true);
  int connectClaimed(Worker &worker, LocalHandle *handle, const std::string &path, UniqueFd *fd,
                     BoardFault *fault);
  void releaseClaim(LocalHandle &handle, std::chrono::milliseconds retryAfter,
                    BoardFault fault = BoardFault::None, bool wasAttached = false,
                    Worker *tell = nullptr);
  void noteFaultLocked(BoardEntry &entry, BoardFault fault, Clock::time_point now);
  void rescanEveryWorkerLocked();
  static void tellLocked(Worker &worker, BoardEntry &entry, const std::string &name, uint64_t id);
  void reportFaults(Worker &worker, Lock &lock);
  void connectIdleHandles(Worker &worker, Lock &lock);
  void expireDescribing(Worker &worker, Lock &lock);
  void adoptIncoming(Worker &worker, Lock &lock);
  void connectHandles(Worker &worker, Lock &lock, const std::vector<uint64_t> &ids);
  void sendPendingOutput(Worker &worker, Lock &lock);
  int nextTimeout(Worker &worker);
  template <typename Step>
  void dispatch(Worker &worker, Lock &lock, uint64_t id, Step step);
  void disconnectLocked(Worker &worker, LocalHandle *handle, std::chrono::milliseconds retryAfter,
                        BoardFault fault = BoardFault::None, bool wasAttached = false);
  void finalizeLocked(Worker &worker, LocalHandle *handle);

  // Guards the board table, the directory, the handle count and each
  // worker's running state and descriptors.
  std::mutex mutex_;
  // Signalled when a worker stops running.
  std::condition_variable changed_;
  std::array<Worker, MAX_WORKERS> workers_;
  size_t workerLimit_ = std::clamp<size_t>(std::thread::hardware_concurrency() / 4, 1, MAX_WORKERS);
  // Open handles; each worker serves while it is not zero. The atomic copy
  // spares the workers the bus lock on every wake-up.
  size_t handleCount_ = 0;
  std::atomic<size_t> openHandles_{0};
  // Last closes waiting for the workers to end, which then join them.
  int lastCloseWaiters_ = 0;
  std::unordered_map<CKestrimHandle, LocalHandle *> byDevice_;
  uint64_t nextId_ = FIRST_HANDLE_ID;
  // Watched by the first worker, whose start makes it.
  UniqueFd inotify_;
  std::string directory_;
  std::map<BoardKey, BoardEntry> boards_;
  // No later than the earliest retry of a free board that is not due yet
  // (max when there is none known): the timeout needs no walk of every board
  // until it has passed. Lowered where a retry is set; a board removed or
  // retried early leaves it early, which costs one walk.
  Clock::time_point nextRetry_ = Clock::time_point::max();
};

int closeLocalHandle(CKestrimHandle, TransportState *state) {
  return LocalBus::instance().close(static_cast<LocalHandle *>(state));
}

int LocalBus::open(CKestrimHandle device, int serialNumber, TransportState **state) {
  const BoardDirectory directory = currentBoardDirectory();
  // No board the handle could take fits in a socket address there: nothing
  // could ever attach, so the open says so rather than wait for ever.
  const std::string shortest = formatBoardName(device->deviceClass, std::max(serialNumber, 0));
  if (directory.path.size() + 1 + shortest.size() >= sizeof(sockaddr_un::sun_path))
    return RESULT_PATH_TOO_LONG;
  std::string errorText;
  int rc = prepareBoardDirectory(directory, &errorText);
  if (rc != RESULT_OK) return rc;

  auto *handle = new (std::nothrow) LocalHandle;
  if (handle == nullptr) return RESULT_NO_MEMORY;
  handle->ops = &LOCAL_OPS;
  handle->serialNumber = serialNumber;
  handle->link.device = device;

  Worker *worker = nullptr;
  bool queueFailed = false;
  bool claimed = false;
  std::string path;
  {
    Lock lock(mutex_);
    joinEndedLocked();
    // The first worker watches the directory: it runs whenever any does.
    // The running one keeps the directory it started with, even if the
    // environment has changed since.
    if (!workers_[0].running) rc = startWorkerLocked(workers_[0], directory.path);
    worker = rc == RESULT_OK ? chooseWorkerLocked() : nullptr;
    if (worker != nullptr && !worker->running) rc = startWorkerLocked(*worker, directory_);
    if (rc == RESULT_OK) {
      try {
        byDevice_[device] = handle;
      } catch (...) {
        rc = RESULT_NO_MEMORY;
      }
    }
    if (rc != RESULT_OK) {
      delete handle;
      return rc;
    }
    handle->id = nextId_++;
    handle->worker = worker;
    ++worker->handleCount;
    openHandles_ = ++handleCount_;
    // A lone open connects the board it finds itself, so that the handle
    // reaches its I/O thread waiting for the descriptor and the board does
    // not wait for that thread to finish what it is dispatching. While the
    // thread still has boards to describe (a burst of opens), it connects
    // the new ones too, many at a time, and the opener only queues. Anything
    // that goes wrong is left to the thread, which tries again and reports
    // it.
    if (worker->scanDue.load() == Clock::time_point::max().time_since_epoch().count())
      claimed = claimBoardLocked(*worker, handle, Clock::now(), &path, false);
  }
  if (claimed) {
    UniqueFd fd;
    BoardFault fault = BoardFault::None;
    if (connectClaimed(*worker, handle, path, &fd, &fault) == RESULT_OK) {
      LocalConnection &link = handle->link;
      link.fd = std::move(fd);
      link.phase = LinkPhase::Describing;
      link.describeDeadline = Clock::now() + DESCRIPTOR_TIMEOUT;
    } else {
      releaseClaim(*handle, 0ms);
    }
  }
  {
    // The worker cannot end meanwhile, nor close its descriptors: it serves
    // while handleCount_ is not 0.
    std::lock_guard<std::mutex> queue(worker->queueMutex);
    try {
      worker->incoming.push_back(handle);
    } catch (...) {
      queueFailed = true;
    }
    if (!queueFailed) {
      worker->incomingPending = true;
      worker->wakeUp();
    }
  }
  if (queueFailed) {
    close(handle);
    return RESULT_NO_MEMORY;
  }
  *state = handle;
  return RESULT_OK;
}

// The least busy of the workers the handle count calls for.
Worker *LocalBus::chooseWorkerLocked() {
  const size_t wanted = std::min(workerLimit_, handleCount_ / HANDLES_PER_WORKER + 1);
  Worker *best = &workers_[0];
  for (size_t i = 1; i < wanted; ++i)
    if (workers_[i].handleCount < best->handleCount) best = &workers_[i];
  return best;
}

int LocalBus::close(LocalHandle *handle) {
  {
    Lock lock(mutex_);
    const auto found = byDevice_.find(handle->link.device);
    if (found != byDevice_.end() && found->second == handle) byDevice_.erase(found);
  }
  Worker &worker = *handle->worker;
  {
    Lock lock(worker.mutex);
    handle->closing = true;
    bool adopted = worker.handles.erase(handle->id) > 0;
    if (!adopted) {
      std::lock_guard<std::mutex> queue(worker.queueMutex);
      auto &incoming = worker.incoming;
      incoming.erase(std::remove(incoming.begin(), incoming.end(), handle), incoming.end());
    }
    Worker *self = currentWorker;
    if (!adopted) {
      // Never on the thread yet, so never busy.
      finalizeLocked(worker, handle);
    } else if (self == &worker) {
      if (worker.busy == handle)
        handle->freeAfterDispatch = true;
      else
        finalizeLocked(worker, handle);
    } else {
      bool wait = true;
      if (self != nullptr && worker.busy == handle) {
        // A handler on another I/O thread closes this handle while its own
        // handler runs. Waiting is what keeps its handlers from running
        // after the close, unless that handler waits for this thread in
        // turn: then the handle is freed once its handler returns.
        self->waitingFor = handle;
        LocalHandle *theirs = worker.waitingFor.load();
        wait = theirs == nullptr || theirs != self->busy.load();
        handle->freeAfterDispatch = !wait;
      }
      if (wait) {
        ++worker.waiting;
        worker.changed.wait(lock, [&] { return worker.busy != handle; });
        --worker.waiting;
        finalizeLocked(worker, handle);
      }
      if (self != nullptr) self->waitingFor = nullptr;
    }
  }
  Lock lock(mutex_);
  --worker.handleCount;
  openHandles_ = --handleCount_;
  // The workers end by themselves once no handle is open.
  if (handleCount_ == 0)
    for (Worker &w : workers_)
      if (w.running) w.wakeUp();
  if (handleCount_ == 0 && currentWorker == nullptr) {
    ++lastCloseWaiters_;
    // A worker running a handler of another handle that is closing ends
    // once that returns, and that handle's close (or the next open or
    // close) joins it: waiting for it here would wait for a handler that is
    // not this handle's. Another thread may open a handle meanwhile; the
    // workers then stay.
    changed_.wait(lock, [&] {
      return handleCount_ > 0 || std::all_of(workers_.begin(), workers_.end(), [](Worker &w) {
               return !w.running || w.busy.load() != nullptr;
             });
    });
    --lastCloseWaiters_;
  }
  joinEndedLocked();
  return RESULT_OK;
}

// A worker that ended has let go of the bus lock for good, so it can be
// joined while holding it.
void LocalBus::joinEndedLocked() {
  for (Worker &w : workers_)
    if (!w.running && w.thread.joinable() && currentWorker != &w) w.thread.join();
}

// With nothing of the handle's left for its worker to send, the output goes
// out on the caller's thread: each packet is one message on the board's
// socket, and the worker is neither woken nor switched to. Output the worker
// is to send, or a failed send it is to report, keeps the new output behind
// it, and so does a round that leaves output over.
void LocalBus::requestOutput(CKestrimHandle device) {
  Lock lock(mutex_);
  const auto found = byDevice_.find(device);
  if (found == byDevice_.end()) return;
  LocalHandle *handle = found->second;
  Worker &worker = *handle->worker;
  std::lock_guard<std::mutex> send(handle->sendMutex);
  if (handle->directFd >= 0 && handle->sendError == 0 && !handle->closing) {
    bool pending = false;
    {
      std::lock_guard<std::mutex> output(worker.queueMutex);
      pending = handle->outputPending;
    }
    if (pending) return;
    const OutputRound round = sendOutputRound(device, handle->directFd);
    handle->sendError = round.error;
    if (!round.leftOver && round.error == 0) return;
  }
  std::lock_guard<std::mutex> output(worker.queueMutex);
  if (handle->outputPending) return;
  try {
    worker.pendingOutput.push_back(handle->id);
  } catch (...) {
    return;
  }
  handle->outputPending = true;
  worker.wakeUp();
}

void LocalBus::reap() {
  Lock lock(mutex_);
  joinEndedLocked();
}

int LocalBus::startWorkerLocked(Worker &worker, const std::string &directory) {
  if (worker.thread.joinable()) {
    // Ended, but still running a last handler: it is joined later.
    if (currentWorker == &worker) return RESULT_UNEXPECTED;
    worker.thread.join();
  }
  UniqueFd epoll(::epoll_create1(EPOLL_CLOEXEC));
  UniqueFd wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!epoll || !wake) return RESULT_UNEXPECTED;
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = TAG_WAKE;
  if (::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, wake.get(), &event) != 0) return RESULT_UNEXPECTED;
  UniqueFd inotify;
  if (worker.index == 0) {
    inotify.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!inotify) return RESULT_UNEXPECTED;
    const uint32_t mask = IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF |
                          IN_MOVE_SELF | IN_ATTRIB | IN_ONLYDIR;
    if (::inotify_add_watch(inotify.get(), directory.c_str(), mask) < 0) return RESULT_IO;
    event.data.u64 = TAG_INOTIFY;
    if (::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, inotify.get(), &event) != 0)
      return RESULT_UNEXPECTED;
  }
  // The thread is not running and no handle is on it, so the bus lock alone
  // guards its descriptors now.
  worker.epoll = std::move(epoll);
  worker.wake = std::move(wake);
  worker.rescan = true;
  worker.nextScan = Clock::time_point::max();
  worker.scanDue = worker.nextScan.time_since_epoch().count();
  if (worker.index == 0) {
    inotify_ = std::move(inotify);
    directory_ = directory;
    boards_.clear();
    scanDirectoryLocked();
  }
  try {
    worker.thread = std::thread([this, &worker] { serve(worker); });
  } catch (...) {
    worker.epoll.reset();
    worker.wake.reset();
    if (worker.index == 0) inotify_.reset();
    return RESULT_UNEXPECTED;
  }
  worker.running = true;
  return RESULT_OK;
}

// Whether the worker goes on; when not, it is marked ended, under both
// locks, so that an open either sees it running with its handle counted or
// starts it again.
bool LocalBus::keepServing(Worker &worker) {
  if (openHandles_.load() > 0) return true;
  Lock bus(mutex_);
  if (handleCount_ > 0) return true;
  // Every board socket is shut down by now: the ring's last completions
  // come at once, and the ring goes before a close that waits for the
  // thread to end counts the descriptors left.
  worker.ring.reset();
  worker.epoll.reset();
  worker.wake.reset();
  if (worker.index == 0) {
    inotify_.reset();
    boards_.clear();
  }
  worker.running = false;
  // Ended by itself, after its last handle closed from a handler: no close
  // waits to join it, and the application may never open or close a handle
  // again, so it is let go.
  if (lastCloseWaiters_ == 0) worker.thread.detach();
  changed_.notify_all();
  return false;
}

void LocalBus::serve(Worker &worker) {
  pthread_setname_np(pthread_self(), "kestrim-io");
  currentWorker = &worker;
  // A thread whose ring the kernel refuses waits with epoll.
  if (localIoMethod() == LocalIoMethod::Uring) worker.ring = BoardRing::create(RING_BUFFERS);
  worker.epollPolled = false;
  Lock lock(worker.mutex);
  while (keepServing(worker)) {
    adoptIncoming(worker, lock);
    int timeout = -1;
    if (worker.rescan.exchange(false) || Clock::now() >= worker.nextScan) {
      expireDescribing(worker, lock);
      connectIdleHandles(worker, lock);
      timeout = nextTimeout(worker);
      worker.nextScan = timeout < 0 ? Clock::time_point::max()
                                    : Clock::now() + std::chrono::milliseconds(timeout);
      worker.scanDue = worker.nextScan.time_since_epoch().count();
    } else if (worker.nextScan != Clock::time_point::max()) {
      const auto wait =
          std::chrono::ceil<std::chrono::milliseconds>(worker.nextScan - Clock::now());
      timeout = static_cast<int>(std::clamp<long long>(wait.count(), 1, 60000));
    }
    // A scan may have asked for another at once.
    if (worker.rescan.load()) timeout = 0;
    // Room for every board at once, so that a board still ready after its
    // last read shows up in the very next wake-up.
    if (worker.events.size() < worker.handles.size() + 2)
      worker.events.resize(worker.handles.size() + 2);
    if (worker.ring) {
      waitOnRing(worker, lock, timeout);
      continue;
    }
    const int epollFd = worker.epoll.get();
    epoll_event *events = worker.events.data();
    const int capacity = static_cast<int>(worker.events.size());
    lock.unlock();
    const int count = ::epoll_wait(epollFd, events, capacity, timeout);
    lock.lock();
    ++worker.wakeups;
    // Each event queue's reader is woken once, after the last board this
    // wake-up found, rather than once for each board read.
    const DeliveryRound round;
    handleEpollEvents(worker, lock, count);
  }
  currentWorker = nullptr;
}

void LocalBus::handleEpollEvents(Worker &worker, Lock &lock, int count) {
  for (int i = 0; i < count; ++i) {
    const uint64_t tag = worker.events[static_cast<size_t>(i)].data.u64;
    if (tag == TAG_INOTIFY) {
      {
        Lock bus(mutex_);
        readDirectoryEventsLocked();
        rescanEveryWorkerLocked();
      }
    } else if (tag == TAG_WAKE) {
      uint64_t value;
      [[maybe_unused]] ssize_t n = ::read(worker.wake.get(), &value, sizeof value);
      adoptIncoming(worker, lock);
      sendPendingOutput(worker, lock);
    } else {
      adoptIncoming(worker, lock);
      dispatch(worker, lock, tag, [&worker](LocalHandle *handle) {
        return receiveFromBoard(handle->link, handle->closing, worker.wakeups);
      });
    }
  }
}

// A board socket on the worker's epoll, its events tagged with the handle's
// id; a hang-up is reported as well as input.
bool LocalBus::watchBoardSocket(Worker &worker, int fd, uint64_t id) {
  epoll_event event{};
  event.events = EPOLLIN | EPOLLRDHUP;
  event.data.u64 = id;
  return ::epoll_ctl(worker.epoll.get(), EPOLL_CTL_ADD, fd, &event) == 0;
}

// One wait of a thread on io_uring, and what it brought in.
void LocalBus::waitOnRing(Worker &worker, Lock &lock, int timeout) {
  BoardRing &ring = *worker.ring;
  // The epoll descriptor (the wake-up, the directory, boards still
  // describing themselves) is polled once and polled again after each
  // read of it: a poll armed anew reports a board that is still ready,
  // one left armed would not.
  if (!worker.epollPolled) worker.epollPolled = ring.armPoll(worker.epoll.get(), TAG_EPOLL);
  // A wait ends at the first completion, which adds no latency: waiting
  // for a batch costs more CPU here, not less, as the kernel wakes the
  // thread for every message anyway (bench/README.md, io_uring).
  const long long timeoutNs = timeout < 0 ? -1 : timeout * 1'000'000LL;
  lock.unlock();
  ring.wait(1, timeoutNs, &worker.completions);
  lock.lock();
  ++worker.wakeups;
  const DeliveryRound round;  // as in serve
  const std::vector<RingCompletion> &done = worker.completions;
  for (size_t i = 0; i < done.size();) {
    if (done[i].tag == TAG_EPOLL) {
      worker.epollPolled = false;
      const int count = ::epoll_wait(worker.epoll.get(), worker.events.data(),
                                     static_cast<int>(worker.events.size()), 0);
      handleEpollEvents(worker, lock, count);
      ++i;
      continue;
    }
    // A run of one receive's completions is one step of its handle, as one
    // read of its socket is.
    size_t end = i + 1;
    while (end < done.size() && done[end].tag == done[i].tag) ++end;
    adoptIncoming(worker, lock);
    takeCompletions(worker, lock, &done[i], end - i);
    i = end;
  }
}

// Completions of one receive. Those of a receive the handle no longer has
// (its board went, or the handle closed) only give their buffers back.
void LocalBus::takeCompletions(Worker &worker, Lock &lock, const RingCompletion *completions,
                               size_t count) {
  BoardRing &ring = *worker.ring;
  const uint64_t tag = completions[0].tag;
  const uint64_t id = tag >> TAG_GENERATION_BITS;
  const auto found = worker.handles.find(id);
  if (found != worker.handles.end() && found->second->ringTag == tag) {
    std::vector<RingMessage> &messages = worker.messages;
    messages.clear();
    for (size_t k = 0; k < count; ++k)
      messages.push_back({completions[k].hasBuffer() ? ring.data(completions[k].buffer()) : nullptr,
                          completions[k].result});
    dispatch(worker, lock, id, [&messages](LocalHandle *handle) {
      return takeRingMessages(handle->link, handle->closing, messages.data(), messages.size());
    });
  }
  for (size_t k = 0; k < count; ++k)
    if (completions[k].hasBuffer()) ring.recycle(completions[k].buffer());
  // A receive that ended while its board is still attached through it (the
  // buffers ran out, an empty message) is armed again.
  if (completions[count - 1].more()) return;
  const auto again = worker.handles.find(id);
  if (again == worker.handles.end()) return;
  LocalHandle *handle = again->second;
  if (handle->ringTag != tag || handle->closing || handle->link.phase != LinkPhase::Attached)
    return;
  if (!ring.armReceive(handle->link.fd.get(), tag)) {
    // No room in the ring: the board goes back to epoll.
    handle->ringTag = 0;
    watchBoardSocket(worker, handle->link.fd.get(), handle->id);
  }
}

// A board that has attached is read by a receive of the ring from now on.
// The ring resolves the descriptor when the receive is armed, which is at
// once, under the worker's lock: a close cannot have given its number to
// another socket meanwhile.
void LocalBus::moveToRing(Worker &worker, LocalHandle *handle) {
  if (!worker.ring || currentWorker != &worker || !handle->link.fd) return;
  const int fd = handle->link.fd.get();
  const uint64_t generation = ++handle->ringGeneration & ((uint64_t{1} << TAG_GENERATION_BITS) - 1);
  const uint64_t tag = (handle->id << TAG_GENERATION_BITS) | generation;
  if (!worker.ring->armReceive(fd, tag)) return;
  handle->ringTag = tag;
  ::epoll_ctl(worker.epoll.get(), EPOLL_CTL_DEL, fd, nullptr);
}

// Runs one step of a handle's connection outside the worker's lock, with the
// handle marked busy so that a close from another thread waits for the step,
// and with a use of its record, so that a delete after a close from one of
// the step's handlers waits for the step too.
template <typename Step>
void LocalBus::dispatch(Worker &worker, Lock &lock, uint64_t id, Step step) {
  const auto found = worker.handles.find(id);
  if (found == worker.handles.end()) return;
  LocalHandle *handle = found->second;
  const LinkPhase phase = handle->link.phase;
  worker.busy = handle;
  LinkOutcome outcome;
  {
    RecordUse use(handle->link.device);
    lock.unlock();
    outcome = step(handle);
  }
  lock.lock();
  worker.busy = nullptr;
  if (handle->freeAfterDispatch) {
    finalizeLocked(worker, handle);
  } else if (outcome.disconnect && !handle->closing) {
    disconnectLocked(worker, handle, outcome.retryAfter, outcome.fault,
                     phase == LinkPhase::Attached);
  } else if (handle->link.phase != phase) {
    worker.rescan = true;
    // A board that attaches is well: its next fault is news. One that
    // describes itself and then fails to send its state is not yet, so that
    // its every try is not reported again.
    if (handle->link.phase == LinkPhase::Attached) {
      {
        Lock bus(mutex_);
        {
          std::lock_guard<std::mutex> send(handle->sendMutex);
          handle->directFd = handle->link.fd.get();
        }
        const auto found = boards_.find(keyOf(handle->link.board));
        if (found != boards_.end()) {
          found->second.fault = BoardFault::None;
          found->second.backoff = 0ms;
          found->second.told.clear();
        }
      }
      moveToRing(worker, handle);
    }
  }
  if (worker.waiting > 0) worker.changed.notify_all();
}

void LocalBus::scanDirectoryLocked() {
  DIR *dir = ::opendir(directory_.c_str());
  if (dir == nullptr) return;
  while (const dirent *entry = ::readdir(dir)) addBoardLocked(entry->d_name);
  ::closedir(dir);
}

void LocalBus::readDirectoryEventsLocked() {
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    const ssize_t length = ::read(inotify_.get(), buffer, sizeof buffer);
    if (length <= 0) return;
    for (ssize_t offset = 0; offset < length;) {
      const auto *event = reinterpret_cast<const inotify_event *>(buffer + offset);
      offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      if ((event->mask & IN_Q_OVERFLOW) != 0) {
        scanDirectoryLocked();
      } else if ((event->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) != 0) {
        // The directory is gone: no board can be found again until the
        // thread restarts on a new one.
        for (auto it = boards_.begin(); it != boards_.end();)
          it = it->second.holder == nullptr ? boards_.erase(it) : std::next(it);
      } else if (event->len > 0) {
        if ((event->mask & (IN_CREATE | IN_MOVED_TO)) != 0)
          addBoardLocked(event->name);
        else if ((event->mask & (IN_DELETE | IN_MOVED_FROM)) != 0)
          removeBoardLocked(event->name);
        else if ((event->mask & IN_ATTRIB) != 0)
          retryBoardLocked(event->name);
      }
    }
  }
}

// Names starting with '.' are sockets a board host is still setting up.
void LocalBus::addBoardLocked(const std::string &name) {
  if (name.empty() || name[0] == '.') return;
  BoardKey key = keyOf(name);
  if (key.deviceClass < 0) return;
  BoardEntry &entry = boards_[std::move(key)];
  entry.present = true;
  entry.retryAfter = {};
  entry.backoff = 0ms;
  entry.fault = BoardFault::None;
  entry.told.clear();
  entry.leftBy = 0;
}

// A socket whose owner or mode changed may be usable now: it is tried at
// once, and a fault it still has is not reported again.
void LocalBus::retryBoardLocked(const std::string &name) {
  const auto found = boards_.find(keyOf(name));
  if (found == boards_.end()) return;
  found->second.retryAfter = {};
  found->second.backoff = 0ms;
}

void LocalBus::removeBoardLocked(const std::string &name) {
  const auto found = boards_.find(keyOf(name));
  if (found == boards_.end()) return;
  if (found->second.holder == nullptr)
    boards_.erase(found);
  else
    found->second.present = false;
}

// Takes the first free board that matches an idle handle, naming it in the
// handle's link; the path of its socket in *path. Each board it could take
// whose last try failed is reported to it, once per fault. Off the worker's
// thread (onThread false) nothing is reported: a board with a fault to tell
// leaves the claim to the thread.
bool LocalBus::claimBoardLocked(Worker &worker, LocalHandle *handle, Clock::time_point now,
                                std::string *path, bool onThread) {
  LocalConnection &link = handle->link;
  const int deviceClass = link.device->deviceClass;
  const bool any = handle->serialNumber == -1;
  const auto matches = [&](const BoardKey &key) {
    return key.deviceClass == deviceClass && (any || key.serialNumber == handle->serialNumber);
  };
  const auto first = boards_.lower_bound({deviceClass, any ? INT_MIN : handle->serialNumber, ""});
  // The walk goes on after the board whose connect failed last, and comes
  // round to the ones before it: a handle among many dead boards tries each
  // in turn instead of walking past the ones it tried on every claim.
  auto start = first;
  if (handle->sweptTo) {
    const auto after = boards_.upper_bound(*handle->sweptTo);
    if (after != boards_.end() && matches(after->first)) start = after;
  }
  enum class Step { Next, Claimed, Stop };
  const auto consider = [&](std::map<BoardKey, BoardEntry>::iterator it) {
    auto &[key, entry] = *it;
    if (!onThread && entry.fault != BoardFault::None) return Step::Stop;
    tellLocked(worker, entry, key.name, handle->id);
    if (entry.holder != nullptr || !entry.present || now < entry.retryAfter) return Step::Next;
    entry.holder = handle;
    link.board = key.name;
    link.expected = BoardName{key.deviceClass, key.serialNumber};
    *path = directory_ + "/" + key.name;
    return Step::Claimed;
  };
  for (auto it = start; it != boards_.end() && matches(it->first); ++it)
    if (const Step step = consider(it); step != Step::Next) return step == Step::Claimed;
  for (auto it = first; it != start; ++it)
    if (const Step step = consider(it); step != Step::Next) return step == Step::Claimed;
  // A whole round found nothing: the next starts from the first board.
  handle->sweptTo.reset();
  return false;
}

// Checks and connects the socket of the board a handle claimed, and adds it
// to the worker's epoll: the result of the check, with the socket in *fd
// when it is connected. Takes no lock.
int LocalBus::connectClaimed(Worker &worker, LocalHandle *handle, const std::string &path,
                             UniqueFd *fd, BoardFault *fault) {
  *fault = BoardFault::None;
  int check = checkBoardSocket(path);
  if (check == RESULT_ACCESS_DENIED) *fault = BoardFault::Foreign;
  if (check != RESULT_OK) return check;
  UniqueFd connected;
  if (connectBoard(path, &connected, fault) != RESULT_OK) return RESULT_IO;
  if (!watchBoardSocket(worker, connected.get(), handle->id)) return RESULT_UNEXPECTED;
  *fd = std::move(connected);
  return RESULT_OK;
}

// Frees the board a handle claimed or held; it is left alone for retryAfter,
// or, when it failed with a fault, for the fault's backoff. wasAttached: the
// handle was attached to it, and its detach told it that the board went.
// tell: the worker whose thread reports the fault to the handle at once.
void LocalBus::releaseClaim(LocalHandle &handle, std::chrono::milliseconds retryAfter,
                            BoardFault fault, bool wasAttached, Worker *tell) {
  Lock bus(mutex_);
  const auto found = boards_.find(keyOf(handle.link.board));
  if (found != boards_.end() && found->second.holder == &handle) {
    BoardEntry &entry = found->second;
    const Clock::time_point now = Clock::now();
    entry.holder = nullptr;
    if (wasAttached) entry.leftBy = handle.id;
    entry.retryAfter = now + retryAfter;
    if (fault != BoardFault::None) {
      noteFaultLocked(entry, fault, now);
      if (tell != nullptr) tellLocked(*tell, entry, found->first.name, handle.id);
    }
    nextRetry_ = std::min(nextRetry_, entry.retryAfter);
    if (!entry.present) {
      boards_.erase(found);
    } else {
      // A worker that set its timeout while the board was held counted no
      // retry for it, and may sleep with nothing else to wake it.
      rescanEveryWorkerLocked();
    }
  }
  handle.link.board.clear();
}

// Something every worker's idle handles may take has changed (a board came,
// went or was let go): each one scans again, and those on other threads are
// woken for it, as the change may come from a close on an application's
// thread or from another worker.
void LocalBus::rescanEveryWorkerLocked() {
  for (Worker &w : workers_)
    if (w.running) {
      w.rescan = true;
      if (&w != currentWorker) w.wakeUp();
    }
}

// Records a failed try: the same fault again doubles the pause before the
// next (a stale socket's goes to the longest at once), a new one starts over
// and is reported afresh. Pauses of a second or more end on a whole second,
// so that dead entries are retried together.
void LocalBus::noteFaultLocked(BoardEntry &entry, BoardFault fault, Clock::time_point now) {
  if (entry.fault != fault) {
    entry.fault = fault;
    entry.backoff = 0ms;
    entry.told.clear();
    // A board that dies refuses, or takes a connection and drops it, for a
    // moment: the handle it was attached to has had its detach.
    if ((fault == BoardFault::Refused || fault == BoardFault::HungUp ||
         fault == BoardFault::StateLost) &&
        entry.leftBy != 0)
      entry.told.push_back(entry.leftBy);
  }
  if (fault == BoardFault::Refused && entry.backoff >= STALE_AFTER)
    entry.backoff = FAULT_RETRY_MAX;
  else
    entry.backoff = std::clamp(entry.backoff * 2, REFUSED_RETRY, FAULT_RETRY_MAX);
  Clock::time_point retry = now + entry.backoff;
  if (entry.backoff >= 1s) retry = std::chrono::ceil<std::chrono::seconds>(retry);
  entry.retryAfter = std::max(entry.retryAfter, retry);
}

// Queues the board's fault for the handle unless it was told already.
void LocalBus::tellLocked(Worker &worker, BoardEntry &entry, const std::string &name, uint64_t id) {
  if (entry.fault == BoardFault::None ||
      std::find(entry.told.begin(), entry.told.end(), id) != entry.told.end())
    return;
  try {
    entry.told.push_back(id);
    worker.reports.push_back({id, name, entry.fault});
  } catch (...) {
    // Out of memory: the handle is told on a later scan, or not at all.
  }
}

// Runs the error handler of each handle told of a fault, as a step of that
// handle on its own thread, with no lock of the bus held.
void LocalBus::reportFaults(Worker &worker, Lock &lock) {
  if (worker.reports.empty()) return;
  std::vector<FaultReport> reports;
  reports.swap(worker.reports);
  for (const FaultReport &report : reports) {
    dispatch(worker, lock, report.id, [&](LocalHandle *handle) {
      const FaultText &fault = FAULT_TEXTS[static_cast<size_t>(report.fault)];
      if (fault.format == nullptr || handle->closing) return LinkOutcome{};
      const std::string path = directory_ + "/" + report.board;
      char text[512];
      std::snprintf(text, sizeof text, fault.format, path.c_str());
      CKestrim_raiseError(handle->link.device, fault.code, text);
      return LinkOutcome{};
    });
  }
}

// Gives each of the worker's idle handles the first free board that matches
// it. The board is claimed under the bus lock; the system calls that check
// and connect its socket run without it, and without the worker's lock, as
// a step of the handle. A board that cannot be connected now is left alone
// for a while and the next scan tries another. Each fault of a board a
// handle could take (another user's socket, a stale one, one of the wrong
// type, one that hung up) is reported once to that handle.
void LocalBus::connectIdleHandles(Worker &worker, Lock &lock) {
  std::vector<uint64_t> idle;
  for (const auto &[id, handle] : worker.handles)
    if (handle->link.phase == LinkPhase::Idle) idle.push_back(id);
  connectHandles(worker, lock, idle);
}

// Connects those of the given handles that are idle, as connectIdleHandles
// says.
void LocalBus::connectHandles(Worker &worker, Lock &lock, const std::vector<uint64_t> &ids) {
  struct Claim {
    uint64_t id;
    std::string path;
  };
  std::vector<uint64_t> trying = ids;
  std::vector<Claim> claims;
  // A handle whose board could not be connected claims the next one at
  // once, up to SWEEP_TRIES boards a scan: a directory of dead entries is
  // swept in one pass, not one entry per wake-up. What is left goes on in
  // the next scan, which the failed tries ask for.
  for (size_t round = 0; round < SWEEP_TRIES && !trying.empty(); ++round) {
    claims.clear();
    {
      Lock bus(mutex_);
      const Clock::time_point now = Clock::now();
      for (const uint64_t id : trying) {
        const auto found = worker.handles.find(id);
        if (found == worker.handles.end()) continue;
        LocalHandle *handle = found->second;
        const LocalConnection &link = handle->link;
        if (link.phase != LinkPhase::Idle || handle->closing || !link.board.empty()) continue;
        std::string path;
        if (claimBoardLocked(worker, handle, now, &path)) claims.push_back({id, std::move(path)});
      }
    }
    trying.clear();
    for (const Claim &claim : claims) {
      UniqueFd fd;
      BoardFault fault = BoardFault::None;
      dispatch(worker, lock, claim.id, [&](LocalHandle *handle) {
        connectClaimed(worker, handle, claim.path, &fd, &fault);
        return LinkOutcome{};
      });
      // A handle closed meanwhile let go of its claim as it was freed.
      const auto found = worker.handles.find(claim.id);
      LocalHandle *handle = found != worker.handles.end() ? found->second : nullptr;
      const bool taken = handle != nullptr && !handle->closing &&
                         handle->link.phase == LinkPhase::Idle && !handle->link.fd;
      if (fd && taken) {
        LocalConnection &link = handle->link;
        link.fd = std::move(fd);
        link.phase = LinkPhase::Describing;
        link.describeDeadline = Clock::now() + DESCRIPTOR_TIMEOUT;
        handle->sweptTo.reset();
        continue;
      }
      if (fd) ::epoll_ctl(worker.epoll.get(), EPOLL_CTL_DEL, fd.get(), nullptr);
      // Not connected: the board is left alone for a while and the handle
      // tries the next one.
      if (handle != nullptr) {
        handle->sweptTo = keyOf(handle->link.board);
        releaseClaim(*handle, REFUSED_RETRY, fault, false, &worker);
        worker.rescan = true;
        trying.push_back(claim.id);
      }
    }
  }
  reportFaults(worker, lock);
}

void LocalBus::expireDescribing(Worker &worker, Lock &lock) {
  const Clock::time_point now = Clock::now();
  std::vector<uint64_t> expired;
  for (auto &[id, handle] : worker.handles)
    if ((handle->link.phase == LinkPhase::Describing || handle->link.phase == LinkPhase::Stating) &&
        handle->link.describeDeadline <= now)
      expired.push_back(id);
  for (const uint64_t id : expired)
    dispatch(worker, lock, id,
             [](LocalHandle *handle) { return descriptorTimedOut(handle->link); });
}

// Takes the handles opened since the last look and connects them at once,
// without a scan of every handle: an open among many streaming boards then
// waits for one dispatch, not for a whole wake-up's. Called under the
// worker's lock, so that a close finds a handle either here or in the queue.
void LocalBus::adoptIncoming(Worker &worker, Lock &lock) {
  // A plain load first: this runs before every dispatch.
  if (!worker.incomingPending.load(std::memory_order_relaxed) ||
      !worker.incomingPending.exchange(false))
    return;
  std::vector<uint64_t> &adopted = worker.adopted;
  adopted.clear();
  {
    std::lock_guard<std::mutex> queue(worker.queueMutex);
    for (LocalHandle *handle : worker.incoming) {
      worker.handles[handle->id] = handle;
      adopted.push_back(handle->id);
    }
    worker.incoming.clear();
  }
  // A handle its opener connected only needs its deadline in the next scan;
  // one that finds no board now is looked at again by a scan at once.
  bool idle = false;
  for (const uint64_t id : adopted) {
    const LocalConnection &link = worker.handles[id]->link;
    if (link.phase == LinkPhase::Describing)
      worker.nextScan = std::min(worker.nextScan, link.describeDeadline);
    else
      idle = true;
  }
  worker.scanDue = worker.nextScan.time_since_epoch().count();
  if (!idle) return;
  worker.rescan = true;
  connectHandles(worker, lock, adopted);
}

void LocalBus::sendPendingOutput(Worker &worker, Lock &lock) {
  worker.sending.clear();
  {
    std::lock_guard<std::mutex> output(worker.queueMutex);
    std::swap(worker.sending, worker.pendingOutput);
  }
  for (const uint64_t id : worker.sending) {
    const auto found = worker.handles.find(id);
    if (found == worker.handles.end()) continue;
    {
      std::lock_guard<std::mutex> output(worker.queueMutex);
      found->second->outputPending = false;
    }
    dispatch(worker, lock, id, [&](LocalHandle *handle) {
      LocalConnection &link = handle->link;
      OutputRound round;
      int failed = 0;
      {
        std::lock_guard<std::mutex> send(handle->sendMutex);
        failed = std::exchange(handle->sendError, 0);
        if (link.phase == LinkPhase::Attached) round = sendOutputRound(link.device, link.fd.get());
        if (round.leftOver) {
          std::lock_guard<std::mutex> output(worker.queueMutex);
          if (!handle->outputPending) {
            handle->outputPending = true;
            worker.pendingOutput.push_back(id);
            worker.wakeUp();
          }
        }
      }
      // The handlers run with no lock held: they may set outputs again.
      if (handle->closing) return LinkOutcome{};
      if (failed != 0) reportSendFailure(link, failed);
      if (round.error != 0) reportSendFailure(link, round.error);
      return LinkOutcome{};
    });
  }
}

int LocalBus::nextTimeout(Worker &worker) {
  const Clock::time_point now = Clock::now();
  Clock::time_point next = Clock::time_point::max();
  bool anyIdle = false;
  for (const auto &[id, handle] : worker.handles) {
    if (handle->link.phase == LinkPhase::Describing || handle->link.phase == LinkPhase::Stating)
      next = std::min(next, handle->link.describeDeadline);
    else if (handle->link.phase == LinkPhase::Idle)
      anyIdle = true;
  }
  if (anyIdle) {
    Lock bus(mutex_);
    if (nextRetry_ <= now) {
      nextRetry_ = Clock::time_point::max();
      for (const auto &[key, entry] : boards_)
        if (entry.holder == nullptr && entry.present && entry.retryAfter > now)
          nextRetry_ = std::min(nextRetry_, entry.retryAfter);
    }
    next = std::min(next, nextRetry_);
  }
  if (next == Clock::time_point::max()) return -1;
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
  return static_cast<int>(std::clamp<long long>(wait, 1, 60000));
}

void LocalBus::disconnectLocked(Worker &worker, LocalHandle *handle,
                                std::chrono::milliseconds retryAfter, BoardFault fault,
                                bool wasAttached) {
  worker.rescan = true;
  LocalConnection &link = handle->link;
  {
    // No application's thread sends on the socket once it is closed.
    std::lock_guard<std::mutex> send(handle->sendMutex);
    handle->directFd = -1;
    handle->sendError = 0;
  }
  if (link.fd) {
    if (handle->ringTag != 0) {
      // The ring's receive holds the socket until it ends: shut down, the
      // receive ends at the ring's next wait and the board sees the hang-up
      // now, whichever thread closes.
      ::shutdown(link.fd.get(), SHUT_RDWR);
      handle->ringTag = 0;
    } else {
      ::epoll_ctl(worker.epoll.get(), EPOLL_CTL_DEL, link.fd.get(), nullptr);
    }
    link.fd.reset();
  }
  link.phase = LinkPhase::Idle;
  if (!link.board.empty()) releaseClaim(*handle, retryAfter, fault, wasAttached);
}

// A board claimed for the handle but not yet connected is freed too: the
// claim named it in link.board.
void LocalBus::finalizeLocked(Worker &worker, LocalHandle *handle) {
  disconnectLocked(worker, handle, 0ms);
  delete handle;
}

}  // namespace

int localBusOpen(CKestrimHandle device, int serialNumber, TransportState **state) {
  return LocalBus::instance().open(device, serialNumber, state);
}

void localBusRequestOutput(CKestrimHandle device) {
  LocalBus::instance().requestOutput(device);
}

void localBusReap() {
  LocalBus::instance().reap();
}

}  // namespace kestrim
