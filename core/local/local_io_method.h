// SPDX-License-Identifier: MIT
// How the I/O threads wait for and read local boards, chosen once a process:
// epoll, or io_uring when KESTRIM_IO=uring asks for it and the kernel offers
// what the ring reader needs (epoll otherwise).
#pragma once

namespace kestrim {

enum class LocalIoMethod { Epoll, Uring };

struct LocalIoChoice {
  LocalIoMethod method = LocalIoMethod::Epoll;
  // With io_uring: single issuer, task work run by the waiting thread.
  bool deferred = false;
};

// Made at the first call, from the environment of that moment.
const LocalIoChoice &localIoChoice();

}  // namespace kestrim
