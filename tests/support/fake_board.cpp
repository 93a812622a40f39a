// SPDX-License-Identifier: MIT
#include "fake_board.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "local/board_directory.h"
#include "local/board_protocol.h"

namespace {

using Clock = std::chrono::steady_clock;

// Fills *address for a socket path. The size check leaves room for the terminating zero: with
// Linux's 108-byte sun_path, 107 characters fit and 108 are refused. On false only the family is
// set, so the address must not be used.
bool fillAddress(const std::string &path, sockaddr_un *address) {
  *address = sockaddr_un{};
  address->sun_family = AF_UNIX;
  if (path.size() >= sizeof address->sun_path) return false;
  std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Clamps at zero because poll() takes a negative timeout to mean wait forever. A deadline already
// passed thus becomes one check without waiting.
int remainingMs(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Waits for events on fd. The time left is worked out again on each turn, so signals that
// interrupt poll() cannot stretch the wait past the deadline. False means a timeout or a poll
// error, and *revents is then untouched.
bool waitFor(int fd, short events, Clock::time_point deadline, short *revents) {
  for (;;) {
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, remainingMs(deadline));
    if (ready > 0) {
      *revents = entry.revents;
      return true;
    }
    if (ready == 0 || errno != EINTR) return false;
  }
}

}  // namespace

// Any failure returns early with listener_ and path_ still empty, so listening() reports it and
// the destructor has nothing to remove.
FakeBoard::FakeBoard(const std::string &boardDirectory, int deviceClass, int serialNumber) {
  std::string errorText;
  if (kestrim::prepareBoardDirectory({boardDirectory, false}, &errorText) != RESULT_OK) return;
  const std::string name = kestrim::formatBoardName(deviceClass, serialNumber);
  const std::string hidden = boardDirectory + "/." + name + ".setup";
  const std::string path = boardDirectory + "/" + name;
  sockaddr_un address;
  // Both names must fit, since the socket is bound under one and found under the other. The second
  // call leaves the visible path in address, so the hidden one is filled in again before bind().
  if (!fillAddress(hidden, &address) || !fillAddress(path, &address)) return;
  fillAddress(hidden, &address);
  // SOCK_SEQPACKET keeps message boundaries, so one send is one protocol message. The listener is
  // non-blocking so that accept() can keep to its deadline through poll().
  UniqueFd listener(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  ::unlink(hidden.c_str());
  if (!listener || ::bind(listener.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) ||
      ::listen(listener.get(), 16) || ::rename(hidden.c_str(), path.c_str())) {
    ::unlink(hidden.c_str());
    return;
  }
  // Members are set only once the rename has succeeded, so the destructor unlinks a path only if
  // this object put a socket there.
  listener_ = std::move(listener);
  path_ = path;
}

FakeBoard::~FakeBoard() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

bool FakeBoard::accept(std::chrono::milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  // The old connection closes before the wait, so it is gone even if no new one comes.
  client_.reset();
  for (;;) {
    UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (client) {
      client_ = std::move(client);
      return true;
    }
    // An empty queue or a signal leads to a wait for the next connection; any other error, such as
    // having no listener, fails at once.
    if (errno != EAGAIN && errno != EINTR) return false;
    short revents = 0;
    if (!waitFor(listener_.get(), POLLIN, deadline, &revents)) return false;
  }
}

bool FakeBoard::waitForHangUp(std::chrono::milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  // With no client there is nothing to wait for, and the result is true.
  while (client_) {
    short revents = 0;
    if (!waitFor(client_.get(), POLLIN | POLLRDHUP, deadline, &revents)) return false;
    // Checked before reading, so a hang-up counts even while messages are still queued. A zero
    // from recv() below also means the end of the connection.
    if ((revents & (POLLHUP | POLLRDHUP | POLLERR)) != 0) return true;
    // The library sends a board nothing unasked but output; drop what came.
    unsigned char buffer[kestrim::BOARD_MESSAGE_MAX];
    if (::recv(client_.get(), buffer, sizeof buffer, MSG_DONTWAIT) == 0) return true;
  }
  return true;
}

bool FakeBoard::send(const void *bytes, size_t length) {
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
  while (client_) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error, where SIGPIPE would by default end the
    // test process. A message goes whole or not at all, so any result that is not negative is
    // complete.
    if (::send(client_.get(), bytes, length, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) return true;
    if (errno != EAGAIN && errno != EINTR) return false;
    short revents = 0;
    if (!waitFor(client_.get(), POLLOUT, deadline, &revents)) return false;
  }
  return false;
}

bool FakeBoard::setSendBuffer(int bytes) {
  return client_ && ::setsockopt(client_.get(), SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) == 0;
}

bool FakeBoard::sendDescriptor(const BoardDescriptor &descriptor) {
  unsigned char message[kestrim::BOARD_MESSAGE_MAX];
  const size_t length = kestrim::encodeDescriptor(descriptor, message, sizeof message);
  // A length of zero from the encoder counts as failure, and nothing is sent.
  return length > 0 && send(message, length);
}

bool FakeBoard::sendInput(const std::vector<unsigned char> &packet) {
  unsigned char message[kestrim::BOARD_MESSAGE_MAX];
  const size_t length = kestrim::encodeClassPacket(kestrim::BoardMessageKind::Input, packet.data(),
                                                   packet.size(), message, sizeof message);
  return length > 0 && send(message, length);
}

BoardDescriptor FakeBoard::gyroscope(int serialNumber) {
  // Value initialisation zeroes the entries of counts that are not set below.
  BoardDescriptor d{};
  d.deviceClass = GYROSCOPE_DEVICE_CLASS;
  d.deviceId = 40;
  d.deviceVersion = 100;
  d.serialNumber = serialNumber;
  d.counts[0] = 3;
  std::snprintf(d.deviceType, sizeof d.deviceType, "%s", "KestrimGyroscope");
  return d;
}

BoardDescriptor FakeBoard::portBank(int serialNumber) {
  BoardDescriptor d{};
  d.deviceClass = PORTBANK_DEVICE_CLASS;
  d.deviceId = 1;
  d.deviceVersion = 100;
  d.serialNumber = serialNumber;
  d.counts[0] = 8;
  d.counts[1] = 8;
  d.counts[2] = 8;
  std::snprintf(d.deviceType, sizeof d.deviceType, "%s", "KestrimPortBank");
  return d;
}
