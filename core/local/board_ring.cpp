// SPDX-License-Identifier: MIT
#include "local/board_ring.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "device/unique_fd.h"
#include "local/board_protocol.h"

#if KESTRIM_HAVE_URING
#include <liburing.h>
#include <poll.h>
#include <sys/mman.h>
#endif

namespace kestrim {

static_assert(BoardRing::BUFFER_SIZE == BOARD_MESSAGE_MAX);

#if KESTRIM_HAVE_URING

namespace {

constexpr unsigned short BUFFER_GROUP = 1;
// Requests queued between two submissions: a ring that fills is handed to
// the kernel early.
constexpr unsigned SUBMISSIONS = 64;

}  // namespace

struct BoardRing::State {
  io_uring ring{};
  bool ringMade = false;
  unsigned buffers = 0;
  // The buffer ring's entries (page-aligned, as the kernel wants them) and
  // the buffers themselves, one mapping each. Registered by hand: the
  // liburing this builds against may lack io_uring_setup_buf_ring.
  void *entries = MAP_FAILED;
  size_t entriesBytes = 0;
  unsigned char *storage = nullptr;
  size_t storageBytes = 0;
  bool registered = false;
  // Buffers given back since the last wait, made visible to the kernel at
  // the next one.
  unsigned recycled = 0;
  unsigned inFlight = 0;

  io_uring_buf_ring *bufferRing() const { return static_cast<io_uring_buf_ring *>(entries); }

  io_uring_sqe *nextEntry() {
    io_uring_sqe *sqe = io_uring_get_sqe(&ring);
    if (sqe == nullptr) {
      io_uring_submit(&ring);
      sqe = io_uring_get_sqe(&ring);
    }
    return sqe;
  }

  void addBuffer(unsigned id, unsigned offset) {
    io_uring_buf_ring_add(bufferRing(), storage + static_cast<size_t>(id) * BUFFER_SIZE,
                          BUFFER_SIZE, static_cast<unsigned short>(id),
                          io_uring_buf_ring_mask(buffers), static_cast<int>(offset));
  }

  // Buffers given back are the kernel's again from here on.
  void publishRecycled() {
    if (recycled == 0) return;
    io_uring_buf_ring_advance(bufferRing(), static_cast<int>(recycled));
    recycled = 0;
  }

  void harvest(std::vector<RingCompletion> *out) {
    unsigned head;
    unsigned seen = 0;
    io_uring_cqe *cqe;
    io_uring_for_each_cqe(&ring, head, cqe) {
      ++seen;
      if ((cqe->flags & IORING_CQE_F_MORE) == 0 && inFlight > 0) --inFlight;
      if (out != nullptr) {
        out->push_back({cqe->user_data, cqe->res, cqe->flags});
      } else if ((cqe->flags & IORING_CQE_F_BUFFER) != 0) {
        addBuffer(cqe->flags >> IORING_CQE_BUFFER_SHIFT, recycled++);
      }
    }
    io_uring_cq_advance(&ring, seen);
  }

  bool setUp(unsigned count) {
    buffers = count;
    // The kernel wants at least as many completions as submissions.
    const unsigned completions = std::max(4 * count, SUBMISSIONS);
    io_uring_params params{};
    params.flags = IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN | IORING_SETUP_CQSIZE;
    params.cq_entries = completions;
    if (io_uring_queue_init_params(SUBMISSIONS, &ring, &params) != 0) {
      params = {};
      params.flags = IORING_SETUP_CQSIZE;
      params.cq_entries = completions;
      if (io_uring_queue_init_params(SUBMISSIONS, &ring, &params) != 0) return false;
    }
    ringMade = true;
    // Timeouts are given to the wait itself, which needs this.
    if ((params.features & IORING_FEAT_EXT_ARG) == 0) return false;
    entriesBytes = count * sizeof(io_uring_buf);
    entries =
        ::mmap(nullptr, entriesBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    storageBytes = static_cast<size_t>(count) * BUFFER_SIZE;
    void *memory =
        ::mmap(nullptr, storageBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (entries == MAP_FAILED || memory == MAP_FAILED) {
      if (memory != MAP_FAILED) ::munmap(memory, storageBytes);
      return false;
    }
    storage = static_cast<unsigned char *>(memory);
    io_uring_buf_ring_init(bufferRing());
    io_uring_buf_reg registration{};
    registration.ring_addr = reinterpret_cast<uintptr_t>(entries);
    registration.ring_entries = count;
    registration.bgid = BUFFER_GROUP;
    if (io_uring_register_buf_ring(&ring, &registration, 0) != 0) return false;
    registered = true;
    for (unsigned id = 0; id < count; ++id) addBuffer(id, id);
    io_uring_buf_ring_advance(bufferRing(), static_cast<int>(count));
    return true;
  }

  // Ends every request and waits for their last completions, so that the
  // kernel writes to no buffer once they are unmapped; a second at most.
  ~State() {
    if (ringMade) {
      if (inFlight > 0) {
        if (io_uring_sqe *sqe = nextEntry()) {
          io_uring_prep_cancel64(sqe, 0, IORING_ASYNC_CANCEL_ANY);
          io_uring_sqe_set_data64(sqe, 0);
          ++inFlight;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (inFlight > 0 && std::chrono::steady_clock::now() < deadline) {
          __kernel_timespec wait{0, 10'000'000};
          io_uring_cqe *cqe = nullptr;
          io_uring_submit_and_wait_timeout(&ring, &cqe, 1, &wait, nullptr);
          harvest(nullptr);
        }
      }
      if (registered) io_uring_unregister_buf_ring(&ring, BUFFER_GROUP);
      io_uring_queue_exit(&ring);
    }
    if (entries != MAP_FAILED) ::munmap(entries, entriesBytes);
    if (storage != nullptr) ::munmap(storage, storageBytes);
  }
};

bool RingCompletion::more() const {
  return (flags & IORING_CQE_F_MORE) != 0;
}
bool RingCompletion::hasBuffer() const {
  return (flags & IORING_CQE_F_BUFFER) != 0;
}
unsigned RingCompletion::buffer() const {
  return flags >> IORING_CQE_BUFFER_SHIFT;
}

std::unique_ptr<BoardRing> BoardRing::create(unsigned buffers) {
  auto state = std::make_unique<State>();
  if (!state->setUp(buffers)) return nullptr;
  return std::unique_ptr<BoardRing>(new BoardRing(std::move(state)));
}

bool BoardRing::armReceive(int fd, uint64_t tag) {
  // A receive armed again after the buffers ran out takes those given back.
  state_->publishRecycled();
  io_uring_sqe *sqe = state_->nextEntry();
  if (sqe == nullptr) return false;
  // MSG_TRUNC: a message longer than the buffer reports its whole length.
  io_uring_prep_recv_multishot(sqe, fd, nullptr, 0, MSG_TRUNC);
  sqe->flags |= IOSQE_BUFFER_SELECT;
  sqe->buf_group = BUFFER_GROUP;
  io_uring_sqe_set_data64(sqe, tag);
  ++state_->inFlight;
  io_uring_submit(&state_->ring);
  return true;
}

bool BoardRing::armPoll(int fd, uint64_t tag) {
  io_uring_sqe *sqe = state_->nextEntry();
  if (sqe == nullptr) return false;
  io_uring_prep_poll_add(sqe, fd, POLLIN);
  io_uring_sqe_set_data64(sqe, tag);
  ++state_->inFlight;
  return true;
}

void BoardRing::wait(unsigned wanted, long long timeoutNs, std::vector<RingCompletion> *out) {
  State &s = *state_;
  s.publishRecycled();
  out->clear();
  __kernel_timespec limit{};
  if (timeoutNs >= 0) {
    limit.tv_sec = timeoutNs / 1'000'000'000;
    limit.tv_nsec = timeoutNs % 1'000'000'000;
  }
  io_uring_cqe *cqe = nullptr;
  // -ETIME and -EINTR leave whatever came meanwhile in the queue.
  io_uring_submit_and_wait_timeout(&s.ring, &cqe, wanted == 0 ? 1 : wanted,
                                   timeoutNs >= 0 ? &limit : nullptr, nullptr);
  s.harvest(out);
}

const unsigned char *BoardRing::data(unsigned buffer) const {
  return state_->storage + static_cast<size_t>(buffer % state_->buffers) * BUFFER_SIZE;
}

void BoardRing::recycle(unsigned buffer) {
  state_->addBuffer(buffer % state_->buffers, state_->recycled++);
}

bool BoardRing::probe() {
  std::unique_ptr<BoardRing> ring = create(8);
  int pair[2];
  if (!ring || ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return false;
  const UniqueFd reader(pair[0]), writer(pair[1]);
  const unsigned char message[] = {1, 2, 3};
  std::vector<RingCompletion> completions;
  if (!ring->armReceive(reader.get(), 1) || ::send(writer.get(), message, sizeof message, 0) < 0)
    return false;
  for (int tries = 0; tries < 10 && completions.empty(); ++tries)
    ring->wait(1, 100'000'000, &completions);
  if (completions.size() != 1) return false;
  const RingCompletion &c = completions.front();
  const bool works = c.tag == 1 && c.result == static_cast<int>(sizeof message) && c.hasBuffer() &&
                     c.more() && ring->data(c.buffer())[2] == 3;
  // The receive still holds the reader: ending it is the ring's teardown.
  ::shutdown(reader.get(), SHUT_RDWR);
  return works;
}

#else  // built without io_uring: the I/O threads use epoll

struct BoardRing::State {};

bool RingCompletion::more() const {
  return false;
}
bool RingCompletion::hasBuffer() const {
  return false;
}
unsigned RingCompletion::buffer() const {
  return 0;
}
bool BoardRing::probe() {
  return false;
}
std::unique_ptr<BoardRing> BoardRing::create(unsigned) {
  return nullptr;
}
bool BoardRing::armReceive(int, uint64_t) {
  return false;
}
bool BoardRing::armPoll(int, uint64_t) {
  return false;
}
void BoardRing::wait(unsigned, long long, std::vector<RingCompletion> *out) {
  out->clear();
}
const unsigned char *BoardRing::data(unsigned) const {
  return nullptr;
}
void BoardRing::recycle(unsigned) {}

#endif

BoardRing::BoardRing(std::unique_ptr<State> state) : state_(std::move(state)) {}
BoardRing::~BoardRing() = default;

}  // namespace kestrim
