// SPDX-License-Identifier: MIT
// How the I/O threads wait for and read local boards, chosen once a process:
// epoll, or io_uring when KESTRIM_IO=uring asks for it and the kernel offers
// what the ring reader needs (epoll otherwise).
#pragma once

namespace kestrim {

enum class LocalIoMethod { Epoll, Uring };

// Made at the first call, from the environment of that moment.
LocalIoMethod localIoMethod();

}  // namespace kestrim
