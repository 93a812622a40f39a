// SPDX-License-Identifier: MIT
#include "local/local_bus.h"

#include <dirent.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_map>
#include <vector>

#include "device/record_use.h"
#include "local/board_directory.h"
#include "local/local_connection.h"

namespace kestrim {

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds REFUSED_RETRY = 500ms;
// epoll tags of the bus's own descriptors; handle ids start above them.
constexpr uint64_t TAG_INOTIFY = 1;
constexpr uint64_t TAG_WAKE = 2;
constexpr uint64_t FIRST_HANDLE_ID = 16;

struct LocalHandle : TransportState {
  uint64_t id = 0;
  int serialNumber = -1;  // the one asked for, -1 for any
  LocalConnection link;
  // Set under the bus lock by close; read by the I/O thread between callbacks.
  std::atomic<bool> closing{false};
  // Closed from its own handler: the I/O thread frees it once that returns.
  bool freeAfterDispatch = false;
  std::atomic<bool> outputPending{false};
};

struct BoardEntry {
  BoardName name{};
  LocalHandle *holder = nullptr;
  Clock::time_point retryAfter{};
  bool present = true;   // false once the socket is gone but a handle still holds it
  bool refused = false;  // another user's socket, already reported
};

int closeLocalHandle(CKestrimHandle device, TransportState *state);
constexpr TransportOps LOCAL_OPS = {closeLocalHandle};

class LocalBus {
 public:
  static LocalBus &instance() {
    // Never destroyed: a process may exit with handles open, and its I/O
    // thread then ends with the process.
    static LocalBus *bus = new LocalBus;
    return *bus;
  }

  int open(CKestrimHandle device, int serialNumber, TransportState **state);
  int close(LocalHandle *handle);
  void requestOutput(CKestrimHandle device);
  void reap();

 private:
  using Lock = std::unique_lock<std::mutex>;

  bool onIoThread() const { return std::this_thread::get_id() == thread_.get_id(); }
  int startLocked(const std::string &directory);
  void wakeLocked() const;
  void run();
  void scanDirectoryLocked();
  void readDirectoryEventsLocked();
  void addBoardLocked(const std::string &name);
  void removeBoardLocked(const std::string &name);
  void connectIdleHandles(Lock &lock);
  void expireDescribing(Lock &lock);
  void sendPendingOutput(Lock &lock);
  int nextTimeoutLocked() const;
  template <typename Step>
  void dispatch(Lock &lock, uint64_t id, Step step);
  void disconnectLocked(LocalHandle *handle, std::chrono::milliseconds retryAfter);
  void finalizeLocked(LocalHandle *handle);

  std::mutex mutex_;
  // Signalled when busy_ or running_ changes.
  std::condition_variable changed_;
  std::thread thread_;
  bool running_ = false;
  UniqueFd epoll_;
  UniqueFd inotify_;
  UniqueFd wake_;
  std::string directory_;
  std::unordered_map<uint64_t, LocalHandle *> handles_;
  std::map<std::string, BoardEntry> boards_;
  uint64_t nextId_ = FIRST_HANDLE_ID;
  // The handle whose callbacks or handlers the I/O thread is running.
  LocalHandle *busy_ = nullptr;
  // Threads waiting on changed_, so that the packet path signals only when
  // someone listens.
  int waiting_ = 0;
  // The scans of every handle (descriptor deadlines, idle handles to
  // connect) run only when something they look at may have changed or
  // their next deadline has come, not on every packet.
  bool rescan_ = true;
  // Filled by epoll_wait; only the I/O thread touches it.
  std::vector<epoll_event> events_;
  // Counts the I/O thread's wake-ups.
  uint64_t wakeups_ = 0;
  Clock::time_point nextScan_ = Clock::time_point::max();
};

int closeLocalHandle(CKestrimHandle, TransportState *state) {
  return LocalBus::instance().close(static_cast<LocalHandle *>(state));
}

int LocalBus::open(CKestrimHandle device, int serialNumber, TransportState **state) {
  const BoardDirectory directory = currentBoardDirectory();
  std::string errorText;
  int rc = prepareBoardDirectory(directory, &errorText);
  if (rc != RESULT_OK) return rc;

  auto *handle = new (std::nothrow) LocalHandle;
  if (handle == nullptr) return RESULT_NO_MEMORY;
  handle->ops = &LOCAL_OPS;
  handle->serialNumber = serialNumber;
  handle->link.device = device;

  Lock lock(mutex_);
  if (!running_) {
    // A thread that ended by itself has released the lock for good, so it
    // can be joined while holding it.
    if (thread_.joinable()) thread_.join();
    rc = startLocked(directory.path);
    if (rc != RESULT_OK) {
      delete handle;
      return rc;
    }
  }
  // The running thread keeps the directory it started with, even if the
  // environment has changed since.
  handle->id = nextId_++;
  handles_[handle->id] = handle;
  rescan_ = true;
  wakeLocked();
  *state = handle;
  return RESULT_OK;
}

int LocalBus::close(LocalHandle *handle) {
  Lock lock(mutex_);
  handle->closing = true;
  handles_.erase(handle->id);
  if (onIoThread()) {
    if (busy_ == handle)
      handle->freeAfterDispatch = true;
    else
      finalizeLocked(handle);
    return RESULT_OK;
  }
  ++waiting_;
  changed_.wait(lock, [&] { return busy_ != handle; });
  finalizeLocked(handle);
  // While the thread runs a handler of another handle that is closing, the
  // close of that handle, waiting for it, ends the thread: waiting here too
  // would make this close wait for a handler that is not this handle's.
  if (handles_.empty() && running_ && busy_ == nullptr) {
    wakeLocked();
    // Another thread may open a handle meanwhile; the I/O thread then stays.
    changed_.wait(lock, [&] { return !running_ || !handles_.empty(); });
  }
  --waiting_;
  if (!running_ && thread_.joinable()) thread_.join();
  return RESULT_OK;
}

void LocalBus::requestOutput(CKestrimHandle device) {
  Lock lock(mutex_);
  bool found = false;
  for (auto &[id, handle] : handles_) {
    if (handle->link.device != device) continue;
    handle->outputPending = true;
    found = true;
  }
  if (found) wakeLocked();
}

void LocalBus::reap() {
  Lock lock(mutex_);
  if (!running_ && thread_.joinable() && !onIoThread()) thread_.join();
}

int LocalBus::startLocked(const std::string &directory) {
  UniqueFd epoll(::epoll_create1(EPOLL_CLOEXEC));
  UniqueFd inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  UniqueFd wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!epoll || !inotify || !wake) return RESULT_UNEXPECTED;
  const uint32_t mask = IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF |
                        IN_MOVE_SELF | IN_ONLYDIR;
  if (::inotify_add_watch(inotify.get(), directory.c_str(), mask) < 0) return RESULT_IO;
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = TAG_INOTIFY;
  if (::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, inotify.get(), &event) != 0) return RESULT_UNEXPECTED;
  event.data.u64 = TAG_WAKE;
  if (::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, wake.get(), &event) != 0) return RESULT_UNEXPECTED;

  epoll_ = std::move(epoll);
  inotify_ = std::move(inotify);
  wake_ = std::move(wake);
  directory_ = directory;
  boards_.clear();
  scanDirectoryLocked();
  try {
    thread_ = std::thread([this] { run(); });
  } catch (...) {
    epoll_.reset();
    inotify_.reset();
    wake_.reset();
    return RESULT_UNEXPECTED;
  }
  running_ = true;
  return RESULT_OK;
}

void LocalBus::wakeLocked() const {
  const uint64_t one = 1;
  if (wake_) [[maybe_unused]]
    ssize_t n = ::write(wake_.get(), &one, sizeof one);
}

void LocalBus::run() {
  pthread_setname_np(pthread_self(), "kestrim-io");
  Lock lock(mutex_);
  while (!handles_.empty()) {
    int timeout = -1;
    if (rescan_ || Clock::now() >= nextScan_) {
      rescan_ = false;
      expireDescribing(lock);
      connectIdleHandles(lock);
      timeout = nextTimeoutLocked();
      nextScan_ = timeout < 0 ? Clock::time_point::max()
                              : Clock::now() + std::chrono::milliseconds(timeout);
    } else if (nextScan_ != Clock::time_point::max()) {
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(nextScan_ - Clock::now());
      timeout = static_cast<int>(std::clamp<long long>(wait.count(), 1, 60000));
    }
    const int epollFd = epoll_.get();
    // Room for every board at once, so that a board still ready after its
    // last read shows up in the very next wake-up.
    if (events_.size() < handles_.size() + 2) events_.resize(handles_.size() + 2);
    epoll_event *events = events_.data();
    const int capacity = static_cast<int>(events_.size());
    lock.unlock();
    const int count = ::epoll_wait(epollFd, events, capacity, timeout);
    lock.lock();
    ++wakeups_;
    for (int i = 0; i < count; ++i) {
      const uint64_t tag = events[i].data.u64;
      if (tag == TAG_INOTIFY) {
        readDirectoryEventsLocked();
        rescan_ = true;
      } else if (tag == TAG_WAKE) {
        uint64_t value;
        [[maybe_unused]] ssize_t n = ::read(wake_.get(), &value, sizeof value);
        sendPendingOutput(lock);
      } else {
        dispatch(lock, tag, [this](LocalHandle *handle) {
          return receiveFromBoard(handle->link, handle->closing, wakeups_);
        });
      }
    }
  }
  epoll_.reset();
  inotify_.reset();
  wake_.reset();
  boards_.clear();
  running_ = false;
  // Ended by itself, after its last handle closed from a handler: no close
  // waits to join it, and the application may never open or close a handle
  // again, so it is let go.
  if (waiting_ == 0) thread_.detach();
  changed_.notify_all();
}

// Runs one step of a handle's connection outside the lock, with the handle
// marked busy so that a close from another thread waits for the step, and
// with a use of its record, so that a delete after a close from one of the
// step's handlers waits for the step too.
template <typename Step>
void LocalBus::dispatch(Lock &lock, uint64_t id, Step step) {
  const auto found = handles_.find(id);
  if (found == handles_.end()) return;
  LocalHandle *handle = found->second;
  const LinkPhase phase = handle->link.phase;
  busy_ = handle;
  LinkOutcome outcome;
  {
    RecordUse use(handle->link.device);
    lock.unlock();
    outcome = step(handle);
  }
  lock.lock();
  busy_ = nullptr;
  if (handle->freeAfterDispatch)
    finalizeLocked(handle);
  else if (outcome.disconnect && !handle->closing)
    disconnectLocked(handle, outcome.retryAfter);
  else if (handle->link.phase != phase)
    rescan_ = true;
  if (waiting_ > 0) changed_.notify_all();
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
      }
    }
  }
}

// Names starting with '.' are sockets a board host is still setting up.
void LocalBus::addBoardLocked(const std::string &name) {
  if (name.empty() || name[0] == '.') return;
  const std::optional<BoardName> parsed = parseBoardName(name);
  if (!parsed) return;
  BoardEntry &entry = boards_[name];
  entry.name = *parsed;
  entry.present = true;
  entry.refused = false;
  entry.retryAfter = {};
}

void LocalBus::removeBoardLocked(const std::string &name) {
  const auto found = boards_.find(name);
  if (found == boards_.end()) return;
  if (found->second.holder == nullptr)
    boards_.erase(found);
  else
    found->second.present = false;
}

// Gives each open handle without a board the first free board that matches
// it. Boards of another user are reported once to the handle that would
// have taken them.
void LocalBus::connectIdleHandles(Lock &lock) {
  struct Refusal {
    uint64_t id;
    std::string board;
  };
  std::vector<Refusal> refusals;
  const Clock::time_point now = Clock::now();
  for (auto &[id, handle] : handles_) {
    LocalConnection &link = handle->link;
    if (link.phase != LinkPhase::Idle || handle->closing) continue;
    for (auto &[name, entry] : boards_) {
      if (entry.holder != nullptr || !entry.present || now < entry.retryAfter) continue;
      if (entry.name.deviceClass != link.device->deviceClass) continue;
      if (handle->serialNumber != -1 && entry.name.serialNumber != handle->serialNumber) continue;
      const std::string path = directory_ + "/" + name;
      const int check = checkBoardSocket(path);
      if (check == RESULT_ACCESS_DENIED) {
        if (!entry.refused) refusals.push_back({id, name});
        entry.refused = true;
        continue;
      }
      UniqueFd fd;
      if (check != RESULT_OK || connectBoard(path, &fd) != RESULT_OK) {
        entry.retryAfter = now + REFUSED_RETRY;
        continue;
      }
      epoll_event event{};
      event.events = EPOLLIN | EPOLLRDHUP;
      event.data.u64 = id;
      if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd.get(), &event) != 0) continue;
      link.fd = std::move(fd);
      link.board = name;
      link.expected = entry.name;
      link.phase = LinkPhase::Describing;
      link.describeDeadline = now + DESCRIPTOR_TIMEOUT;
      entry.holder = handle;
      break;
    }
  }
  for (const Refusal &refusal : refusals) {
    dispatch(lock, refusal.id, [&](LocalHandle *handle) {
      const std::string text =
          "board socket " + directory_ + "/" + refusal.board + " belongs to another user; refused";
      CKestrim_raiseError(handle->link.device, RESULT_ACCESS_DENIED, text.c_str());
      return LinkOutcome{};
    });
  }
}

void LocalBus::expireDescribing(Lock &lock) {
  const Clock::time_point now = Clock::now();
  std::vector<uint64_t> expired;
  for (auto &[id, handle] : handles_)
    if (handle->link.phase == LinkPhase::Describing && handle->link.describeDeadline <= now)
      expired.push_back(id);
  for (const uint64_t id : expired)
    dispatch(lock, id, [](LocalHandle *handle) { return descriptorTimedOut(handle->link); });
}

void LocalBus::sendPendingOutput(Lock &lock) {
  std::vector<uint64_t> pending;
  for (auto &[id, handle] : handles_)
    if (handle->outputPending.exchange(false)) pending.push_back(id);
  bool leftOver = false;
  for (const uint64_t id : pending) {
    dispatch(lock, id, [&](LocalHandle *handle) {
      if (!sendToBoard(handle->link)) {
        handle->outputPending = true;
        leftOver = true;
      }
      return LinkOutcome{};
    });
  }
  if (leftOver) wakeLocked();
}

int LocalBus::nextTimeoutLocked() const {
  const Clock::time_point now = Clock::now();
  Clock::time_point next = Clock::time_point::max();
  bool anyIdle = false;
  for (const auto &[id, handle] : handles_) {
    if (handle->link.phase == LinkPhase::Describing)
      next = std::min(next, handle->link.describeDeadline);
    else if (handle->link.phase == LinkPhase::Idle)
      anyIdle = true;
  }
  if (anyIdle) {
    for (const auto &[name, entry] : boards_)
      if (entry.holder == nullptr && entry.present && entry.retryAfter > now)
        next = std::min(next, entry.retryAfter);
  }
  if (next == Clock::time_point::max()) return -1;
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
  return static_cast<int>(std::clamp<long long>(wait, 1, 60000));
}

void LocalBus::disconnectLocked(LocalHandle *handle, std::chrono::milliseconds retryAfter) {
  rescan_ = true;
  LocalConnection &link = handle->link;
  if (link.fd) {
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, link.fd.get(), nullptr);
    link.fd.reset();
  }
  link.phase = LinkPhase::Idle;
  const auto found = boards_.find(link.board);
  if (found != boards_.end() && found->second.holder == handle) {
    found->second.holder = nullptr;
    found->second.retryAfter = Clock::now() + retryAfter;
    if (!found->second.present) boards_.erase(found);
  }
  link.board.clear();
}

void LocalBus::finalizeLocked(LocalHandle *handle) {
  disconnectLocked(handle, 0ms);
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
