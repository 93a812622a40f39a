// SPDX-License-Identifier: MIT
// Who is using a record, so that close and delete wait for the right things:
// - a library thread (the I/O thread, a network thread, the event thread)
//   holds a RecordUse while it runs the record's callbacks and handlers, and
//   CKestrim_delete waits until none is held, so that a handle closed from
//   its own handler can be deleted the moment that handler returns;
// - an application call that goes through the handle's network link holds
//   the link (CKestrim_holdNetworkLink), and CKestrim_close waits until no
//   such call is left before the link is let go.
#pragma once

#include "device/kestrim_device.h"

namespace kestrim {

// Taken where the record is known to be alive: a transport takes it for a
// handle it still serves, before running anything of the record.
class RecordUse {
 public:
  explicit RecordUse(CKestrimHandle device);
  ~RecordUse();
  RecordUse(const RecordUse &) = delete;
  RecordUse &operator=(const RecordUse &) = delete;

 private:
  CKestrimHandle device_;
};

// Returns once no library thread uses the record.
void waitUntilUnused(CKestrimHandle device);

// Marks the handle closing, so that no new call holds its link, and waits
// for the calls holding it now.
void stopLinkCalls(CKestrimHandle device);

}  // namespace kestrim
