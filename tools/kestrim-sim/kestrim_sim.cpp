// SPDX-License-Identifier: MIT
// kestrim-sim: serves virtual boards in the board directory, one socket per
// board, each serving one client at a time, until SIGINT or SIGTERM.
// Single-threaded: one epoll loop carries every board's traffic.
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/command_line.h"
#include "common/plain_text.h"
#include "device/unique_fd.h"
#include "kestrim21.h"
#include "local/board_directory.h"
#include "sim_board.h"
#include "sim_options.h"

namespace {

enum Tag : uint64_t { SIGNALS = 1, STREAM_TIMER, CHANGE_TIMER, LISTENER, CLIENT };

uint64_t tagOf(Tag kind, size_t board) {
  return (static_cast<uint64_t>(kind) << 32) | board;
}

struct Served {
  explicit Served(const SimOptions &options, int serial) : model(options, serial) {}
  SimBoard model;
  std::string path;
  UniqueFd listener;
  UniqueFd client;
  // Input packets the current client was sent; after SIGUSR1 it gets no
  // more unasked-for input until a new client connects.
  uint64_t sent = 0;
  bool paused = false;
};

bool fillAddress(const std::string &path, sockaddr_un *address) {
  *address = sockaddr_un{};
  address->sun_family = AF_UNIX;
  if (path.size() >= sizeof address->sun_path) return false;
  std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Sends one message; false when the client cannot take it now.
bool sendMessage(int fd, const SimMessage &message) {
  return ::send(fd, message.data(), message.size(), MSG_DONTWAIT | MSG_NOSIGNAL) >= 0;
}

bool hasHungUp(int fd) {
  pollfd entry{fd, POLLRDHUP, 0};
  return ::poll(&entry, 1, 0) == 1 && (entry.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

bool sendInput(Served &board, const SimMessage &message) {
  if (!sendMessage(board.client.get(), message)) return false;
  ++board.sent;
  return true;
}

class Simulator {
 public:
  explicit Simulator(const SimOptions &options) : options_(options) {}
  ~Simulator() { removeSockets(); }

  int run();

 private:
  int fail(const std::string &message) {
    std::fprintf(stderr, "kestrim-sim: %s\n", kestrim::tooling::printable(message, true).c_str());
    return 1;
  }
  int listen(Served &board, size_t index);
  bool watch(int fd, uint32_t events, uint64_t tag);
  void removeSockets();
  void accept(size_t index);
  void dropClient(Served &board);
  void readClient(size_t index);
  void streamTo(Served &board, uint64_t packets);
  void streamAll(uint64_t packets);
  void changeAll();
  void pauseAndReport();
  void stopStreaming(Served &board);
  UniqueFd makeTimer(long long periodNs, uint64_t tag);

  const SimOptions &options_;
  std::string directory_;
  UniqueFd epoll_;
  std::vector<std::unique_ptr<Served>> boards_;
  // At --rate 0 a client is streamed to whenever its socket can take more.
  bool asFastAsRead() const { return options_.rate == 0; }
};

bool Simulator::watch(int fd, uint32_t events, uint64_t tag) {
  epoll_event event{};
  event.events = events;
  event.data.u64 = tag;
  return ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event) == 0;
}

// The socket is set up under a hidden name and renamed into place once it
// listens, so that a library never finds a board that does not answer yet.
int Simulator::listen(Served &board, size_t index) {
  const BoardDescriptor &d = board.model.descriptor();
  const std::string name = kestrim::formatBoardName(d.deviceClass, d.serialNumber);
  board.path = directory_ + "/" + name;
  const std::string hidden = directory_ + "/." + name + ".setup";
  sockaddr_un address;
  if (!fillAddress(board.path, &address) || !fillAddress(hidden, &address))
    return fail("board directory path is too long: " + directory_);

  UniqueFd probe(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  fillAddress(board.path, &address);
  if (::connect(probe.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) {
    board.path.clear();
    return fail("board " + name + " is already being served");
  }
  probe.reset();
  ::unlink(board.path.c_str());

  board.listener.reset(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  fillAddress(hidden, &address);
  ::unlink(hidden.c_str());
  std::string shareError;
  if (!board.listener ||
      ::bind(board.listener.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
      ::listen(board.listener.get(), 16) != 0) {
    const std::string reason = std::strerror(errno);
    ::unlink(hidden.c_str());
    board.path.clear();
    return fail("cannot serve board " + name + ": " + reason);
  }
  // In a directory shared with a group, the group's members may open it.
  if (kestrim::shareBoardSocket(hidden, &shareError) != RESULT_OK) {
    ::unlink(hidden.c_str());
    board.path.clear();
    return fail(shareError);
  }
  if (::rename(hidden.c_str(), board.path.c_str()) != 0) {
    const std::string reason = std::strerror(errno);
    ::unlink(hidden.c_str());
    board.path.clear();
    return fail("cannot serve board " + name + ": " + reason);
  }
  if (!watch(board.listener.get(), EPOLLIN, tagOf(LISTENER, index)))
    return fail("epoll: " + std::string(std::strerror(errno)));
  return 0;
}

void Simulator::removeSockets() {
  for (const auto &board : boards_)
    if (!board->path.empty()) ::unlink(board->path.c_str());
}

UniqueFd Simulator::makeTimer(long long periodNs, uint64_t tag) {
  UniqueFd timer(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
  itimerspec timing{};
  timing.it_interval.tv_sec = periodNs / 1000000000LL;
  timing.it_interval.tv_nsec = periodNs % 1000000000LL;
  timing.it_value = timing.it_interval;
  if (!timer || ::timerfd_settime(timer.get(), 0, &timing, nullptr) != 0 ||
      !watch(timer.get(), EPOLLIN, tag))
    return UniqueFd();
  return timer;
}

// A board serves one client at a time; a second one is told that the board
// is busy and let go.
void Simulator::accept(size_t index) {
  Served &board = *boards_[index];
  UniqueFd client(::accept4(board.listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
  if (!client) return;
  // A client that has hung up, in the same wake-up as this one connected,
  // would make the board look held: take what it sent and let it go first.
  if (board.client && hasHungUp(board.client.get())) readClient(index);
  if (board.client) {
    unsigned char busy[kestrim::BOARD_MESSAGE_MAX];
    const size_t length = kestrim::encodeBusy(busy, sizeof busy, &board.model.descriptor());
    sendMessage(client.get(), SimMessage(busy, busy + length));
    return;
  }
  const uint32_t events = EPOLLIN | EPOLLRDHUP | (asFastAsRead() ? EPOLLOUT : 0u);
  if (!watch(client.get(), events, tagOf(CLIENT, index))) return;
  board.client = std::move(client);
  board.sent = 0;
  board.paused = false;
  for (const SimMessage &message : board.model.greet()) {
    if (message.size() > 0 &&
        message[0] == static_cast<unsigned char>(kestrim::BoardMessageKind::Input))
      sendInput(board, message);
    else
      sendMessage(board.client.get(), message);
  }
}

void Simulator::dropClient(Served &board) {
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, board.client.get(), nullptr);
  board.client.reset();
  board.model.clientLeft();
}

void Simulator::readClient(size_t index) {
  Served &board = *boards_[index];
  unsigned char buffer[kestrim::BOARD_MESSAGE_MAX + 1];
  for (;;) {
    const ssize_t received = ::recv(board.client.get(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (received < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (received <= 0) {
      dropClient(board);
      return;
    }
    std::string complaint;
    const auto reply = board.model.answer(buffer, static_cast<size_t>(received), &complaint);
    if (reply) sendInput(board, *reply);
    if (!complaint.empty())
      std::fprintf(stderr, "kestrim-sim: board %s ignored a message: %s\n",
                   kestrim::tooling::printable(board.path, true).c_str(),
                   kestrim::tooling::printable(complaint, true).c_str());
  }
}

// Nothing more to say: stop asking whether the client can take more.
void Simulator::stopStreaming(Served &board) {
  if (!asFastAsRead()) return;
  epoll_event event{};
  event.events = EPOLLIN | EPOLLRDHUP;
  for (size_t index = 0; index < boards_.size(); ++index)
    if (boards_[index].get() == &board) event.data.u64 = tagOf(CLIENT, index);
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, board.client.get(), &event);
}

void Simulator::streamTo(Served &board, uint64_t packets) {
  if (board.paused) return;
  for (uint64_t i = 0; i < packets; ++i) {
    const auto packet = board.model.nextStreamPacket();
    if (!packet) {
      stopStreaming(board);
      return;
    }
    // A client that cannot keep up gets the same packet next time.
    if (!sendInput(board, *packet)) return;
    board.model.streamed();
  }
}

void Simulator::streamAll(uint64_t packets) {
  for (const auto &board : boards_)
    if (board->client) streamTo(*board, packets);
}

void Simulator::changeAll() {
  for (const auto &board : boards_) {
    const auto report = board->model.change();
    if (report && board->client && !board->paused && !options_.silent) sendInput(*board, *report);
  }
}

// SIGUSR1: a benchmark's count of what its clients were sent, taken once the
// stream has stopped so that it can wait for every packet to arrive.
void Simulator::pauseAndReport() {
  uint64_t total = 0;
  for (const auto &board : boards_) {
    if (!board->client) continue;
    if (!board->paused) stopStreaming(*board);
    board->paused = true;
    total += board->sent;
  }
  std::printf("sent %llu\n", static_cast<unsigned long long>(total));
  std::fflush(stdout);
}

int Simulator::run() {
  std::string errorText;
  const kestrim::BoardDirectory directory = kestrim::currentBoardDirectory();
  directory_ = directory.path;
  if (kestrim::prepareBoardDirectory(directory, &errorText) != RESULT_OK) return fail(errorText);

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGUSR1);
  sigprocmask(SIG_BLOCK, &signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  UniqueFd signalFd(::signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC));
  epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
  if (!signalFd || !epoll_ || !watch(signalFd.get(), EPOLLIN, tagOf(SIGNALS, 0)))
    return fail("cannot set up the event loop: " + std::string(std::strerror(errno)));

  for (int i = 0; i < options_.count; ++i) {
    boards_.push_back(std::make_unique<Served>(options_, options_.serial + i));
    if (const int rc = listen(*boards_.back(), boards_.size() - 1)) return rc;
  }
  UniqueFd streamTimer, changeTimer;
  const bool gyroscope = options_.deviceClass == GYROSCOPE_DEVICE_CLASS;
  if (gyroscope && options_.rate > 0)
    streamTimer = makeTimer(1000000000LL / options_.rate, tagOf(STREAM_TIMER, 0));
  if (!gyroscope && options_.changeMs > 0)
    changeTimer = makeTimer(options_.changeMs * 1000000LL, tagOf(CHANGE_TIMER, 0));
  std::printf("ready\n");
  std::fflush(stdout);

  epoll_event events[64];
  for (;;) {
    const int count = ::epoll_wait(epoll_.get(), events, 64, -1);
    if (count < 0 && errno != EINTR) return fail("epoll: " + std::string(std::strerror(errno)));
    for (int i = 0; i < count; ++i) {
      const Tag kind = static_cast<Tag>(events[i].data.u64 >> 32);
      const size_t index = events[i].data.u64 & 0xffffffffu;
      uint64_t ticks = 0;
      switch (kind) {
        case SIGNALS: {
          signalfd_siginfo info{};
          if (::read(signalFd.get(), &info, sizeof info) == sizeof info &&
              info.ssi_signo == SIGUSR1) {
            pauseAndReport();
            break;
          }
          return 0;
        }
        case STREAM_TIMER:
          if (::read(streamTimer.get(), &ticks, sizeof ticks) == sizeof ticks)
            streamAll(std::min<uint64_t>(ticks, 32));
          break;
        case CHANGE_TIMER:
          if (::read(changeTimer.get(), &ticks, sizeof ticks) == sizeof ticks) changeAll();
          break;
        case LISTENER:
          accept(index);
          break;
        case CLIENT:
          if (!boards_[index]->client) break;
          if ((events[i].events & EPOLLOUT) != 0) streamTo(*boards_[index], 256);
          if ((events[i].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0)
            readClient(index);
          break;
      }
    }
  }
}

}  // namespace

int main(int argc, char **argv) {
  kestrim::tooling::SplitArguments arguments(argc, argv);
  SimOptions options;
  const int parsed = parseSimOptions(arguments.argc(), arguments.argv(), &options);
  // --help or --version: printed.
  if (parsed > 0) return kestrim::tooling::finishOutput("kestrim-sim", 0);
  if (parsed < 0) return 2;
  // The library finds the board directory through the environment.
  if (!options.boardDir.empty()) ::setenv(KESTRIM_BOARD_DIR_VARIABLE, options.boardDir.c_str(), 1);
  Simulator simulator(options);
  return simulator.run();
}
