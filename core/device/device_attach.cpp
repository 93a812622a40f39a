// SPDX-License-Identifier: MIT
// The steps every transport takes with a record: attach from a descriptor,
// deliver input, detach.
#include "device/device_attach.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "device/device_class.h"
#include "device/whole_value.h"

namespace {

using kestrim::loadWhole;
using kestrim::storeWhole;

using kestrim::DeviceClassInfo;
using kestrim::findDeviceClass;

// strnlen stops at the array's end, so a name without a terminator measures KESTRIM_TYPE_NAME_MAX
// + 1 and is refused as too long.
bool typeNameIsValid(const char (&name)[KESTRIM_TYPE_NAME_MAX + 1]) {
  const size_t length = strnlen(name, sizeof name);
  if (length == 0 || length > static_cast<size_t>(KESTRIM_TYPE_NAME_MAX)) return false;
  for (size_t i = 0; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    // The name becomes a level of a network key, so it must not hold the
    // key's separator or wildcards.
    if (c < 0x20 || c > 0x7e || c == '/' || c == '+' || c == '#') return false;
  }
  return true;
}

// Type names are only rewritten when they differ, so an application reading
// the name of a board that re-attaches never sees the bytes change under it.
// Written under genericLockA, under which the library's own readers copy it
// (CKestrim_copyDeviceType).
void storeTypeName(CKestrimHandle device, const char *name) {
  char(&field)[KESTRIM_TYPE_NAME_MAX + 1] = device->deviceType;
  CThread_mutex_lock(&device->genericLockA);
  if (std::strncmp(field, name, sizeof field) != 0) std::snprintf(field, sizeof field, "%s", name);
  CThread_mutex_unlock(&device->genericLockA);
}

}  // namespace

// Returns null for an acceptable descriptor. Otherwise the text is either a literal or errorText
// itself, so it must not be used after the caller's buffer is gone. The class is looked up first
// because the count limits come from its entry.
const char *kestrim_describeDescriptorFault(const BoardDescriptor &descriptor,
                                            char (&errorText)[128]) {
  const DeviceClassInfo *info = findDeviceClass(descriptor.deviceClass);
  if (info == nullptr) {
    std::snprintf(errorText, sizeof errorText, "descriptor of unknown device class %u",
                  descriptor.deviceClass);
    return errorText;
  }
  if (!typeNameIsValid(descriptor.deviceType))
    return "descriptor type name is empty, too long, not printable or holds '/', '+' or '#'";
  // Record arrays are sized by these limits, so a larger count would send later loops past their
  // end: a PortBank has room for 32 inputs, and 33 is refused. Its unused fourth count has a limit
  // of 0 and so must be 0.
  for (int i = 0; i < 4; ++i) {
    if (descriptor.counts[i] > info->countMax[i]) {
      std::snprintf(errorText, sizeof errorText, "descriptor count %d of a %s is %u, at most %u", i,
                    info->name, descriptor.counts[i], info->countMax[i]);
      return errorText;
    }
  }
  return nullptr;
}

int kestrim_checkDescriptor(const BoardDescriptor &descriptor) {
  char errorText[128];
  return kestrim_describeDescriptorFault(descriptor, errorText) == nullptr ? RESULT_OK
                                                                           : RESULT_PROTOCOL;
}

int kestrim_attachDone(CKestrimHandle device) {
  return std::atomic_ref(device->attachDone).load(std::memory_order_acquire);
}

int kestrim_attachedWithState(CKestrimHandle device) {
  return loadWhole(device->attachedWithState);
}

void kestrim_markDetached(CKestrimHandle device) {
  std::atomic_ref(device->attachDone).store(0, std::memory_order_release);
  CKestrim_setStatus(device, 0);
}

int kestrim_attach(CKestrimHandle device, const BoardDescriptor &descriptor,
                   const unsigned char *state, int64_t readTime) {
  if (device == nullptr) return RESULT_INVALID_ARGUMENT;
  if (kestrim_checkDescriptor(descriptor) != RESULT_OK ||
      descriptor.deviceClass != device->deviceClass)
    return RESULT_PROTOCOL;
  storeWhole(device->deviceId, descriptor.deviceId);
  storeWhole(device->deviceVersion, descriptor.deviceVersion);
  storeWhole(device->serialNumber, descriptor.serialNumber);
  storeTypeName(device, descriptor.deviceType);
  const DeviceClassInfo *info = findDeviceClass(descriptor.deviceClass);
  info->fillCounts(device, descriptor.counts);

  if (device->fptrInit != nullptr) device->fptrInit(device);
  if (state != nullptr) info->storeState(device, state);
  storeWhole(device->attachedWithState, state != nullptr ? 1 : 0);
  storeWhole(device->lastSequence, uint64_t{0});
  CKestrim_setStatus(device, 1);

  const kestrim::EventScope scope(device,
                                  {readTime != 0 ? readTime : kestrim::monotonicNanoseconds(), 0});
  kestrim::queueEventNow(device, KESTRIM_EVENT_ATTACH);

  CThread_mutex_lock(&device->genericLockB);
  CKestrimAttachHandler handler = device->fptrAttach;
  void *context = device->fptrAttachContext;
  CThread_mutex_unlock(&device->genericLockB);
  if (handler != nullptr && !CKestrim_isClosing(device)) handler(device, context);
  return RESULT_OK;
}

void kestrim_attachCompleted(CKestrimHandle device, const kestrim::EventStamp *state) {
  CThread_mutex_lock(&device->genericLockA);
  // A close on another thread may have come first: it woke the waiters, and
  // the handle is not attached.
  const bool open = device->coreState != nullptr && !CKestrim_isClosing(device);
  if (open) {
    std::atomic_ref(device->attachDone).store(1, std::memory_order_release);
    CThread_set_event(&device->genericEventA);
  }
  CThread_mutex_unlock(&device->genericLockA);
  if (!open || state == nullptr) return;
  // The change events take the state's stamp, as an input's take its own,
  // and reach the queue after the attach event.
  storeWhole(device->lastSequence, state->sequence);
  const kestrim::EventScope scope(device, *state);
  findDeviceClass(device->deviceClass)->announceState(device);
}

int kestrim_deliverInput(CKestrimHandle device, const unsigned char *packet, size_t length,
                         const kestrim::EventStamp &stamp) {
  if (device == nullptr || packet == nullptr) return RESULT_INVALID_ARGUMENT;
  const DeviceClassInfo *info = findDeviceClass(device->deviceClass);
  if (info == nullptr) return RESULT_UNSUPPORTED;
  storeWhole(device->lastSequence, stamp.sequence);
  // Opened before the length check so that the error for a short packet is also raised within this
  // packet's scope.
  const kestrim::EventScope scope(device, stamp);
  // fptrData receives no length, so this check protects its reads. A PortBank packet of 39 bytes
  // is dropped, while one of 41 passes and its last byte is ignored.
  if (length < info->inputLength) {
    char text[128];
    std::snprintf(text, sizeof text, "%s input packet of %zu bytes is shorter than %zu; dropped",
                  info->name, length, info->inputLength);
    CKestrim_raiseError(device, RESULT_PROTOCOL, text);
    return RESULT_PROTOCOL;
  }
  // A handler closed the handle: the rest of what the board sent is dropped.
  if (CKestrim_isClosing(device)) return RESULT_OK;
  return device->fptrData(device, packet);
}

void kestrim_detach(CKestrimHandle device) {
  if (device == nullptr) return;
  kestrim_markDetached(device);
  CThread_reset_event(&device->genericEventA);
  const kestrim::EventScope scope(device, kestrim::eventStampNow(device));
  kestrim::queueEventNow(device, KESTRIM_EVENT_DETACH);
  CThread_mutex_lock(&device->genericLockB);
  CKestrimDetachHandler handler = device->fptrDetach;
  void *context = device->fptrDetachContext;
  CThread_mutex_unlock(&device->genericLockB);
  if (handler != nullptr && !CKestrim_isClosing(device)) handler(device, context);
}
