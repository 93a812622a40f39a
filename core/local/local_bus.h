// SPDX-License-Identifier: MIT
// The local board bus: discovery of the board directory and the core I/O
// threads that serve it and every attached local board.
//
// The first I/O thread starts when the first handle opens; every 256 open
// handles call for one more, up to four (a quarter of the machine's cores at
// most). A handle is given to the least busy of them when it opens and stays
// with it, so that all its callbacks and handlers run on that one thread, in
// order. The first thread also watches the directory with inotify. Each
// thread connects its open handles that have no board to a free board of
// their class (and serial number, unless -1), with the system calls of the
// connect made outside every lock, and runs every callback and handler of
// those boards. A board belongs to one handle at a time.
//
// Closing: ops->close waits until the handle's thread is not running a
// callback or handler of the handle, so that none runs after it returns.
// Called from such a handler, it does not wait: the close takes effect when
// the handler returns. Called from a handler on another I/O thread, it waits
// too, unless the handler it waits for is itself waiting to close the
// caller's handle: the handle is then freed once its handler returns. When
// the last handle closes, the threads end by themselves and are joined by
// that close, or, if it came from a handler, with no close waiting to join
// them, they let themselves go (they are detached). A thread running a handler of another handle
// that is being closed ends once that handler returns, and that handle's close (or the next open or
// close) joins it.
#pragma once

#include "device/device_attach.h"

namespace kestrim {

// Opens device on the board directory of the environment. RESULT_OK with the
// handle's transport state in *state; RESULT_ACCESS_DENIED when the directory
// belongs to another user; RESULT_IO or RESULT_NO_MEMORY otherwise.
int localBusOpen(CKestrimHandle device, int serialNumber, TransportState **state);

// Asks the I/O thread to fetch and send the handle's pending output.
void localBusRequestOutput(CKestrimHandle device);

// Joins an I/O thread that ended after its last handle closed from a handler.
void localBusReap();

}  // namespace kestrim
