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
LocalIoChoice choose() {
  const char *asked = std::getenv("KESTRIM_IO");
  LocalIoChoice choice;
  if (asked == nullptr || (std::strcmp(asked, "uring") != 0 && std::strcmp(asked, "io_uring") != 0))
    return choice;
  const RingSupport support = BoardRing::probe();
  if (!support.available) return choice;
  choice.method = LocalIoMethod::Uring;
  choice.deferred = support.deferred;
  return choice;
}

}  // namespace

const LocalIoChoice &localIoChoice() {
  static const LocalIoChoice choice = choose();
  return choice;
}

}  // namespace kestrim

extern "C" KESTRIM21_API const char *CKestrim_getLocalIoMethod(void) {
  return kestrim::localIoChoice().method == kestrim::LocalIoMethod::Uring ? "io_uring" : "epoll";
}
