// SPDX-License-Identifier: MIT
// Who is using a record, so that close and delete wait for the right things:
// - a library thread (the I/O thread, a network thread, the event thread)
//   holds a RecordUse while it runs the record's callbacks and handlers, and
//   CKestrim_delete waits until none is held, so that a handle closed from
//   its own handler can be deleted the moment that handler returns (deleted
//   from the handler itself, the last use releases the record);
// - an application call that goes through the handle's network link holds
//   the link (CKestrim_holdNetworkLink), and CKestrim_close waits until no
//   such call is left before the link is let go.
#pragma once

#include "device/kestrim_device.h"

namespace kestrim {

// Taken where the record is known to be alive: a transport takes it for a
// handle it still serves, before running anything of the record. Uses nest
// on a thread and must end in the reverse order.
class RecordUse {
 public:
  explicit RecordUse(CKestrimHandle device);
  ~RecordUse();
  RecordUse(const RecordUse &) = delete;
  RecordUse &operator=(const RecordUse &) = delete;

  // Whether this thread holds a use of the record.
  static bool heldHere(CKestrimHandle device);

 private:
  CKestrimHandle device_;
  const RecordUse *outer_;  // the use this thread held before this one
};

// Decides who releases a record that is being deleted: false once no library
// thread uses it any more, and the caller releases it; true when the caller
// is itself one of its users (a handler deleting its own handle), and the
// last use releases it as it ends.
bool releaseWhenUnused(CKestrimHandle device);

// Marks the handle closing, so that no new call holds its link, and waits
// for the calls holding it now.
void stopLinkCalls(CKestrimHandle device);

}  // namespace kestrim
