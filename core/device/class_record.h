// SPDX-License-Identifier: MIT
// What every device class does alike with its own record: make it, refuse a
// handle of another class, register a change handler, and queue a remote
// board's set in the server's dictionary.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>

#include "device/kestrim_device.h"
#include "device/whole_value.h"

namespace kestrim {

// CKestrim<Class>_create's work: a zero-filled Record (which begins with its
// _CKestrim) of deviceClass with the class's callbacks and its locks and
// events made, in *out. RESULT_INVALID_ARGUMENT for a null out,
// RESULT_NO_MEMORY when it cannot be allocated.
template <typename Record>
int createClassRecord(Record **out, uint16_t deviceClass, CKestrimInitFn init, CKestrimDataFn data,
                      CKestrimGetPacketFn getPacket) {
  if (out == nullptr) return RESULT_INVALID_ARGUMENT;
  auto *record = static_cast<Record *>(kestrim_allocateRecord(sizeof(Record)));
  if (record == nullptr) return RESULT_NO_MEMORY;
  std::memset(static_cast<void *>(record), 0, sizeof *record);

  _CKestrim &generic = record->generic;
  generic.deviceClass = deviceClass;
  generic.fptrInit = init;
  generic.fptrData = data;
  generic.fptrGetPacket = getPacket;
  kestrim_initRecordSync(&generic);
  *out = record;
  return RESULT_OK;
}

// A handle of another class is refused before anything of it is read or
// written as this class's record.
template <typename Record>
bool isOfClass(const Record *record, uint16_t deviceClass) {
  return record != nullptr && record->generic.deviceClass == deviceClass;
}

// The context is stored first and the handler published after it, so an
// event that sees a newly registered handler also sees its context.
template <typename Handler>
void publishHandler(Handler &field, void *&contextField, Handler handler, void *context) {
  storeWhole(contextField, context);
  std::atomic_ref(field).store(handler, std::memory_order_release);
}

// Queues setting the remote board's key /KCK/<type>/<serial>/<channel>/<index>
// to value, named from the record's type and serial number as they are now;
// kdc_async_set's flags and result. A failure reaches the record's error
// handler. The caller holds link (CKestrim_holdNetworkLink).
int setRemoteChannel(CKestrimHandle device, NetworkLink *link, const char *channel, int index,
                     const char *value, int flags);

}  // namespace kestrim
