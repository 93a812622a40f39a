// SPDX-License-Identifier: MIT
// How the I/O threads wait for and read local boards, chosen once a process:
// io_uring where the kernel offers what the ring reader needs, epoll
// otherwise. KESTRIM_IO=epoll or KESTRIM_IO=uring forces the choice (uring
// still needs the kernel's support, and falls back to epoll without it).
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
