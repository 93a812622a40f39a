// SPDX-License-Identifier: MIT
// Events found during an application's call, delivered later on the
// library's event thread: no handler runs inside a call the application
// made, so an application that holds one lock around its calls and its
// handlers cannot deadlock on it.
//
// The event thread starts with the first deferred event and delivers the
// events in the order they were deferred, each with a RecordUse of its
// record. A close drops the events of its handle that are not delivered yet.
#pragma once

#include <functional>

#include "device/kestrim_device.h"

namespace kestrim {

// Runs deliver(device) on the event thread, soon, unless the handle closes
// first. Dropped when memory is short.
void deferEvent(CKestrimHandle device, std::function<void(CKestrimHandle)> deliver);

// Raises the handle's error event on the event thread.
void deferError(CKestrimHandle device, int code, const char *text);

// Drops the handle's events not yet delivered and waits for the one being
// delivered, unless called from it.
void dropDeferredEvents(CKestrimHandle device);

}  // namespace kestrim
