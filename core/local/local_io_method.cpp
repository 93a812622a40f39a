// SPDX-License-Identifier: MIT
#include "local/local_io_method.h"

#include <cstdlib>
#include <cstring>

#include "kestrim21.h"
#include "local/board_ring.h"

namespace kestrim {

namespace {

LocalIoChoice choose() {
  const char *forced = std::getenv("KESTRIM_IO");
  LocalIoChoice choice;
  if (forced != nullptr && std::strcmp(forced, "epoll") == 0) return choice;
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
