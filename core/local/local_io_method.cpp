// SPDX-License-Identifier: MIT
#include "local/local_io_method.h"

#include <cstdlib>
#include <cstring>

#include "kestrim21.h"
#include "local/board_ring.h"

namespace kestrim {

namespace {

// epoll unless io_uring is asked for: on the machines measured so far the
// ring costs more CPU a packet than epoll does (bench/README.md, io_uring).
LocalIoMethod choose() {
  const char *asked = std::getenv("KESTRIM_IO");
  const bool wanted =
      asked != nullptr && (std::strcmp(asked, "uring") == 0 || std::strcmp(asked, "io_uring") == 0);
  return wanted && BoardRing::probe() ? LocalIoMethod::Uring : LocalIoMethod::Epoll;
}

}  // namespace

LocalIoMethod localIoMethod() {
  static const LocalIoMethod method = choose();
  return method;
}

}  // namespace kestrim

extern "C" KESTRIM21_API const char *CKestrim_getLocalIoMethod(void) {
  return kestrim::localIoMethod() == kestrim::LocalIoMethod::Uring ? "io_uring" : "epoll";
}
