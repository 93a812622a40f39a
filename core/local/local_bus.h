// SPDX-License-Identifier: MIT
// The local board bus: discovery of the board directory and the one core I/O
// thread that serves it and every attached local board.
//
// The thread starts when the first handle opens and is stopped and joined
// when the last one closes. It watches the directory with inotify, connects
// each open handle that has no board to a free board of its class (and serial
// number, unless -1), and runs every callback and handler of those boards.
// A board belongs to one handle at a time.
//
// Closing: ops->close waits until the thread is not running a callback or
// handler of the handle, so that none runs after it returns. Called from such
// a handler, it does not wait: the close takes effect when the handler
// returns. If that was the last handle, the thread ends by itself and, with
// no close waiting to join it, lets itself go (it is detached). The last close stops and
// joins the thread, unless the thread is running a handler of another handle
// that is being closed: the thread then ends once that handler returns, and
// that handle's close (or the next open or close) joins it.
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
