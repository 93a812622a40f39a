// SPDX-License-Identifier: MIT
#include "local/local_connection.h"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "device/device_attach.h"
#include "device/device_class.h"
#include "device/device_events.h"
#include "local/board_protocol.h"

namespace kestrim {

namespace {

using namespace std::chrono_literals;

// A board that answers busy, refuses or hangs up before describing itself is
// tried again after these pauses; one that misbehaves waits longer.
constexpr std::chrono::milliseconds BUSY_RETRY = 200ms;
constexpr std::chrono::milliseconds MISBEHAVING_RETRY = 5000ms;
// Messages read per wake-up, so that one chatty board cannot starve others.
constexpr int MESSAGES_PER_ROUND = 64;
// After a batch read that found a single message, the board is read with one
// recv for this many wake-ups in a row before a batch read is tried again.
constexpr int SINGLE_READS_AFTER_LONE_BATCH = 15;
// Output packets sent per wake-up, for the same reason.
constexpr int PACKETS_PER_ROUND = 64;

template <typename... Args>
void raise(const LocalConnection &connection, int code, const char *format, Args... args) {
  char text[256];
  std::snprintf(text, sizeof text, format, args...);
  CKestrim_raiseError(connection.device, code, text);
}

// A read of no bytes is either the end of the connection or an empty
// message. The end is read only once every message before it has been: a
// board that sent an empty message and then hung up still has what it sent
// after it queued, and is not gone yet.
bool hungUp(const LocalConnection &connection) {
  pollfd entry{connection.fd.get(), POLLRDHUP, 0};
  if (::poll(&entry, 1, 0) != 1 || (entry.revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0)
    return false;
  int queued = 0;
  return ::ioctl(connection.fd.get(), SIOCINQ, &queued) != 0 || queued == 0;
}

LinkOutcome boardLost(LocalConnection &connection) {
  const LinkPhase phase = connection.phase;
  connection.phase = LinkPhase::Idle;
  if (phase == LinkPhase::Attached) {
    kestrim_detach(connection.device);
    return LinkOutcome{true, 0ms};
  }
  return LinkOutcome{true, BUSY_RETRY,
                     phase == LinkPhase::Stating ? BoardFault::StateLost : BoardFault::HungUp};
}

// A handler that closed the handle ends the attach there: the record may be
// gone once it returns. Packets are numbered from the attach on: a state
// message is not one of them, and its change events carry number 0 and the
// time it was read.
void attach(LocalConnection &connection, const BoardDescriptor &descriptor,
            int64_t descriptorReadTime, const unsigned char *state, int64_t stateReadTime,
            const std::atomic<bool> &closing) {
  connection.phase = LinkPhase::Attached;
  connection.packets = 0;
  kestrim_attach(connection.device, descriptor, state, descriptorReadTime);
  if (closing.load()) return;
  const EventStamp stamp{stateReadTime, 0};
  kestrim_attachCompleted(connection.device, state != nullptr ? &stamp : nullptr);
}

// readTime is when the descriptor was read: the attach event's time, so that
// it is not stamped after input read with it in the same batch.
LinkOutcome acceptDescriptor(LocalConnection &connection, const BoardDescriptor &descriptor,
                             bool stateFollows, int64_t readTime,
                             const std::atomic<bool> &closing) {
  const char *board = connection.board.c_str();
  if (connection.phase != LinkPhase::Describing) {
    raise(connection, RESULT_PROTOCOL, "board %s sent a second descriptor; dropped", board);
    return {};
  }
  char faultText[128];
  if (const char *fault = kestrim_describeDescriptorFault(descriptor, faultText)) {
    raise(connection, RESULT_PROTOCOL, "board %s: %s; dropped", board, fault);
    return {};
  }
  if (descriptor.deviceClass != connection.expected.deviceClass ||
      descriptor.serialNumber != connection.expected.serialNumber) {
    raise(connection, RESULT_PROTOCOL,
          "board %s describes itself as class %u serial number %d, which its name does not match",
          board, descriptor.deviceClass, descriptor.serialNumber);
    connection.phase = LinkPhase::Idle;
    return LinkOutcome{true, MISBEHAVING_RETRY};
  }
  // A board announces its state in the descriptor, so one that sends none
  // attaches at once, its values unknown until its first report.
  if (stateFollows) {
    connection.descriptor = descriptor;
    connection.descriptorReadTime = readTime;
    connection.phase = LinkPhase::Stating;
    return {};
  }
  attach(connection, descriptor, readTime, nullptr, readTime, closing);
  return {};
}

LinkOutcome acceptState(LocalConnection &connection, const unsigned char *state, size_t length,
                        int64_t readTime, const std::atomic<bool> &closing) {
  const char *board = connection.board.c_str();
  if (connection.phase != LinkPhase::Stating) {
    raise(connection, RESULT_PROTOCOL, "board %s sent a state it did not announce; dropped", board);
    return {};
  }
  const DeviceClassInfo *info = findDeviceClass(connection.descriptor.deviceClass);
  if (length < info->stateLength) {
    raise(connection, RESULT_PROTOCOL, "board %s sent a state of %zu bytes, shorter than %zu",
          board, length, info->stateLength);
    connection.phase = LinkPhase::Idle;
    return LinkOutcome{true, MISBEHAVING_RETRY};
  }
  attach(connection, connection.descriptor, connection.descriptorReadTime, state, readTime,
         closing);
  return {};
}

// readTime is when the message was read. Every message after the attach
// takes a number, a malformed one too, so that the events of the next one
// show the gap it left.
LinkOutcome actOn(LocalConnection &connection, const unsigned char *data, size_t length,
                  int64_t readTime, const std::atomic<bool> &closing) {
  const char *board = connection.board.c_str();
  if (connection.phase == LinkPhase::Attached) ++connection.packets;
  BoardMessage message;
  char errorText[BOARD_ERROR_TEXT_MAX];
  if (decodeBoardMessage(data, length, &message, errorText) != RESULT_OK) {
    raise(connection, RESULT_PROTOCOL, "board %s: %s; dropped", board, errorText);
    return {};
  }
  switch (message.kind) {
    case BoardMessageKind::Descriptor:
      return acceptDescriptor(connection, message.descriptor, message.stateFollows, readTime,
                              closing);
    case BoardMessageKind::State:
      return acceptState(connection, message.payload, message.payloadLength, readTime, closing);
    case BoardMessageKind::Input:
      if (connection.phase != LinkPhase::Attached) {
        raise(connection, RESULT_PROTOCOL, "board %s sent input before its %s; dropped", board,
              connection.phase == LinkPhase::Stating ? "state" : "descriptor");
        return {};
      }
      // A short packet is reported by the delivery itself.
      kestrim_deliverInput(connection.device, message.payload, message.payloadLength,
                           EventStamp{readTime, connection.packets});
      return {};
    case BoardMessageKind::Busy:
      if (connection.phase == LinkPhase::Describing || connection.phase == LinkPhase::Stating) {
        connection.phase = LinkPhase::Idle;
        return LinkOutcome{true, BUSY_RETRY};
      }
      raise(connection, RESULT_PROTOCOL, "board %s sent busy while attached; dropped", board);
      return {};
    case BoardMessageKind::Output:
      break;
  }
  raise(connection, RESULT_PROTOCOL, "board %s sent an output message; dropped", board);
  return {};
}

// One message as read: received is its length, or the length it had when it
// was longer than the buffer (truncated says so when the read could not).
// bytesFollow: a later message of the same read holds bytes, so that one of
// none here is an empty message, not the end.
LinkOutcome takeMessage(LocalConnection &connection, const unsigned char *data, size_t received,
                        bool truncated, int64_t readTime, const std::atomic<bool> &closing,
                        bool bytesFollow = false) {
  if (received == 0) {
    if (!bytesFollow && hungUp(connection)) return boardLost(connection);
    if (connection.phase == LinkPhase::Attached) ++connection.packets;
    raise(connection, RESULT_PROTOCOL, "board %s sent an empty message; dropped",
          connection.board.c_str());
    return LinkOutcome{};
  }
  if (truncated || received > BOARD_MESSAGE_MAX) {
    if (connection.phase == LinkPhase::Attached) ++connection.packets;
    raise(connection, RESULT_PROTOCOL, "board %s sent a message longer than %zu bytes; dropped",
          connection.board.c_str(), BOARD_MESSAGE_MAX);
    return LinkOutcome{};
  }
  return actOn(connection, data, received, readTime, closing);
}

}  // namespace

int connectBoard(const std::string &path, UniqueFd *out, BoardFault *fault) {
  *fault = BoardFault::None;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    *fault = BoardFault::TooLong;
    return RESULT_IO;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return RESULT_IO;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
    if (errno == ECONNREFUSED) *fault = BoardFault::Refused;
    if (errno == EPROTOTYPE) *fault = BoardFault::WrongType;
    return RESULT_IO;
  }
  *out = std::move(fd);
  return RESULT_OK;
}

LinkOutcome receiveFromBoard(LocalConnection &connection, const std::atomic<bool> &closing,
                             uint64_t wake) {
  // Each buffer is one byte longer than the longest message, so that a
  // longer one is flagged.
  thread_local unsigned char buffers[MESSAGES_PER_ROUND][BOARD_MESSAGE_MAX + 1];
  int64_t readTime = 0;
  const auto act = [&](const unsigned char *data, size_t received, bool truncated,
                       bool bytesFollow = false) {
    return takeMessage(connection, data, received, truncated, readTime, closing, bytesFollow);
  };
  const auto lost = [&] {
    if (errno == EAGAIN || errno == EINTR) return LinkOutcome{};
    return boardLost(connection);
  };

  // A board that is ready again in the wake-up right after its last read,
  // and did not then turn out to hold a single message, is sending faster
  // than it is read: one call takes everything it has queued, up to a
  // round's worth. Any other board has one packet waiting, which one recv
  // takes without a second call to find the socket empty; if there is more,
  // epoll reports the socket again in the next wake-up. A batch read that
  // found a single message is not tried again until the board has been
  // ready in a run of wake-ups: with one board on the thread every wake-up
  // follows the last, and a board answering commands one report at a time
  // would otherwise pay for a batch read on every other report.
  const bool consecutive = wake == connection.lastWake + 1;
  if (!consecutive) connection.singleReadsLeft = 0;
  const bool streaming =
      consecutive && connection.lastCount != 1 && connection.singleReadsLeft == 0;
  if (consecutive && connection.singleReadsLeft > 0) --connection.singleReadsLeft;
  connection.lastWake = wake;
  connection.lastCount = 0;
  if (!streaming) {
    const ssize_t received =
        ::recv(connection.fd.get(), buffers[0], sizeof buffers[0], MSG_DONTWAIT);
    if (received < 0) return lost();
    readTime = monotonicNanoseconds();
    return act(buffers[0], static_cast<size_t>(received), false);
  }
  iovec vectors[MESSAGES_PER_ROUND];
  mmsghdr headers[MESSAGES_PER_ROUND];
  for (int i = 0; i < MESSAGES_PER_ROUND; ++i) {
    vectors[i] = iovec{buffers[i], sizeof buffers[i]};
    headers[i] = mmsghdr{};
    headers[i].msg_hdr.msg_iov = &vectors[i];
    headers[i].msg_hdr.msg_iovlen = 1;
  }
  const int count =
      ::recvmmsg(connection.fd.get(), headers, MESSAGES_PER_ROUND, MSG_DONTWAIT, nullptr);
  if (count < 0) return lost();
  readTime = monotonicNanoseconds();
  connection.lastCount = count;
  if (count == 1) connection.singleReadsLeft = SINGLE_READS_AFTER_LONE_BATCH;
  // A read past the end of the connection fills the rest of the batch with
  // reads of no bytes: only those after the last message with bytes can be
  // the end.
  int lastWithBytes = -1;
  for (int i = 0; i < count; ++i)
    if (headers[i].msg_len > 0) lastWithBytes = i;
  for (int i = 0; i < count && !closing.load(); ++i) {
    const LinkOutcome outcome =
        act(buffers[i], headers[i].msg_len, (headers[i].msg_hdr.msg_flags & MSG_TRUNC) != 0,
            i < lastWithBytes);
    if (outcome.disconnect) return outcome;
  }
  return {};
}

LinkOutcome takeRingMessages(LocalConnection &connection, const std::atomic<bool> &closing,
                             const RingMessage *messages, size_t count) {
  const int64_t readTime = monotonicNanoseconds();
  for (size_t i = 0; i < count && !closing.load(); ++i) {
    const int result = messages[i].result;
    // The buffers ran out: the message waits in the socket for the
    // receive armed again.
    if (result == -ENOBUFS) continue;
    if (result < 0) return boardLost(connection);
    const LinkOutcome outcome = takeMessage(connection, messages[i].data,
                                            static_cast<size_t>(result), false, readTime, closing);
    if (outcome.disconnect) return outcome;
  }
  return {};
}

OutputRound sendOutputRound(CKestrimHandle device, int fd) {
  const DeviceClassInfo *info = findDeviceClass(device->deviceClass);
  unsigned char packet[BOARD_MESSAGE_MAX - 1];
  unsigned char message[BOARD_MESSAGE_MAX];
  for (int i = 0; i < PACKETS_PER_ROUND; ++i) {
    unsigned int length = static_cast<unsigned int>(info != nullptr ? info->outputLength : 0);
    if (length > sizeof packet) length = sizeof packet;
    if (device->fptrGetPacket(device, packet, &length) != RESULT_OK || length == 0) return {};
    const size_t size =
        encodeClassPacket(BoardMessageKind::Output, packet, length, message, sizeof message);
    if (::send(fd, message, size, MSG_DONTWAIT | MSG_NOSIGNAL) < 0) return {false, errno};
  }
  return {true, 0};
}

void reportSendFailure(LocalConnection &connection, int error) {
  raise(connection, RESULT_IO, "cannot send to board %s: %s; output dropped",
        connection.board.c_str(), std::strerror(error));
}

LinkOutcome descriptorTimedOut(LocalConnection &connection) {
  raise(connection, RESULT_TIMEOUT, "board %s sent no %s within %lld ms", connection.board.c_str(),
        connection.phase == LinkPhase::Stating ? "state after its descriptor" : "descriptor",
        static_cast<long long>(DESCRIPTOR_TIMEOUT.count()));
  connection.phase = LinkPhase::Idle;
  return LinkOutcome{true, MISBEHAVING_RETRY};
}

}  // namespace kestrim
