// SPDX-License-Identifier: MIT
// The generic record: allocation and release, status, handler registration,
// identity getters and the error event.
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "device/device_events.h"
#include "device/kestrim_device.h"
#include "device/record_use.h"
#include "device/whole_value.h"

namespace {

using kestrim::loadWhole;
using kestrim::storeWhole;

// The status is published with release and read with acquire, so that a
// thread that sees a handle attached also sees the identity written before.
int32_t loadStatus(CKestrimHandle device) {
  return std::atomic_ref(device->status).load(std::memory_order_acquire);
}

// Identity getters answer only while a board is attached: before that the
// fields hold nothing the application could use.
int checkAttached(CKestrimHandle device, const void *out) {
  // Null arguments are reported before the attach state. out is only tested here, never written,
  // so each getter leaves the caller's variable as it was when the result is not RESULT_OK.
  if (device == nullptr || out == nullptr) return RESULT_INVALID_ARGUMENT;
  return loadStatus(device) ? RESULT_OK : RESULT_NOT_ATTACHED;
}

}  // namespace

// The memory comes from malloc uninitialised, and null comes back when there is none.
// kestrim_releaseRecord hands the record to free, so a record must not come from new or static
// storage.
void *kestrim_allocateRecord(unsigned long size) {
  return std::malloc(size);
}

// Must run before any other call that takes a lock or reads the status. It sets neither
// remoteOptions nor eventQueue, yet kestrim_releaseRecord frees the one and retires the other, so
// whoever creates the record has to clear both.
void kestrim_initRecordSync(CKestrimHandle device) {
  CThread_mutex_init(&device->genericLockA);
  CThread_mutex_init(&device->genericLockB);
  CThread_mutex_init(&device->outputLock);
  CKestrim_setStatus(device, 0);
  CThread_create_event(&device->genericEventA);
  CThread_create_event(&device->genericEventB);
  CThread_count_init(&device->libraryUses);
  CThread_count_init(&device->linkCalls);
}

extern "C" {

// Any nonzero status counts as attached for the identity getters. Identity fields must be written
// before this call, since the release store publishes only what came earlier.
int CKestrim_setStatus(CKestrimHandle device, int status) {
  if (device == nullptr) return RESULT_INVALID_ARGUMENT;
  std::atomic_ref(device->status).store(static_cast<int32_t>(status), std::memory_order_release);
  return RESULT_OK;
}

void CKestrim_raiseError(CKestrimHandle device, int code, const char *text) {
  if (device == nullptr || CKestrim_isClosing(device)) return;
  // Inside an open scope of this handle the stamp is that scope's: an error raised while packet 7
  // is delivered also carries sequence 7. Outside one it is the time now with the number of the
  // last packet. The scope opened here lets the handler read the same stamp through
  // CKestrim_getEventStamp.
  const kestrim::EventScope scope(device, kestrim::eventStampNow(device));
  kestrim::queueEventNow(device, KESTRIM_EVENT_ERROR, code);
  // Handler and context are copied as a pair under the lock and called after it is released, so
  // the handler may register another handler without deadlocking on genericLockB.
  CThread_mutex_lock(&device->genericLockB);
  CKestrimErrorHandler handler = device->fptrError;
  void *context = device->fptrErrorContext;
  CThread_mutex_unlock(&device->genericLockB);
  if (handler != nullptr) handler(device, context, code, text != nullptr ? text : "");
}

// Reads through device without a null test, so callers check the handle first, as
// CKestrim_raiseError does.
int CKestrim_isClosing(CKestrimHandle device) {
  return loadWhole(device->closing);
}

// The copy is always terminated and holds at most KESTRIM_TYPE_NAME_MAX characters. genericLockA
// keeps it from mixing two names, provided the writer holds that lock too.
void CKestrim_copyDeviceType(CKestrimHandle device, char (&out)[KESTRIM_TYPE_NAME_MAX + 1]) {
  CThread_mutex_lock(&device->genericLockA);
  std::snprintf(out, sizeof out, "%s", device->deviceType);
  CThread_mutex_unlock(&device->genericLockA);
}

// No thread may still use the record or its locks. The event queue is released before the record
// because its pointer is read from it; the queue object itself can live on while a delivery round
// holds it.
void kestrim_releaseRecord(CKestrimHandle device) {
  CThread_count_destroy(&device->libraryUses);
  CThread_count_destroy(&device->linkCalls);
  CThread_mutex_destroy(&device->genericLockA);
  CThread_mutex_destroy(&device->genericLockB);
  CThread_mutex_destroy(&device->outputLock);
  CThread_destroy_event(&device->genericEventA);
  CThread_destroy_event(&device->genericEventB);
  std::free(device->remoteOptions);
  kestrim::releaseEventQueue(device);
  std::free(device);
}

// A handle closed from its own handler may still be in the hands of the
// thread that ran the handler: the record is freed once that is over.
KESTRIM21_API int CKestrim_delete(CKestrimHandle device) {
  if (device == nullptr) return RESULT_INVALID_ARGUMENT;
  // The result is ignored, so a handle that was never opened can be deleted too.
  CKestrim_close(device);
  // When this is true, freeing is left to the last user, and device must not be touched here
  // again.
  if (kestrim::releaseWhenUnused(device)) return RESULT_OK;
  kestrim_releaseRecord(device);
  return RESULT_OK;
}

// Handlers are stored under genericLockB so that an event sees a handler and
// its context from the same registration.
KESTRIM21_API int CKestrim_set_OnAttach_Handler(CKestrimHandle device, CKestrimAttachHandler fptr,
                                                void *context) {
  if (device == nullptr) return RESULT_INVALID_ARGUMENT;
  CThread_mutex_lock(&device->genericLockB);
  device->fptrAttach = fptr;
  device->fptrAttachContext = context;
  CThread_mutex_unlock(&device->genericLockB);
  return RESULT_OK;
}

KESTRIM21_API int CKestrim_set_OnDetach_Handler(CKestrimHandle device, CKestrimDetachHandler fptr,
                                                void *context) {
  if (device == nullptr) return RESULT_INVALID_ARGUMENT;
  CThread_mutex_lock(&device->genericLockB);
  device->fptrDetach = fptr;
  device->fptrDetachContext = context;
  CThread_mutex_unlock(&device->genericLockB);
  return RESULT_OK;
}

KESTRIM21_API int CKestrim_set_OnError_Handler(CKestrimHandle device, CKestrimErrorHandler fptr,
                                               void *context) {
  if (device == nullptr) return RESULT_INVALID_ARGUMENT;
  // A null fptr removes the handler. An error that copied the old pair before this lock was taken
  // may still call it after this function returns, so the old context has to outlive such a call.
  CThread_mutex_lock(&device->genericLockB);
  device->fptrError = fptr;
  device->fptrErrorContext = context;
  CThread_mutex_unlock(&device->genericLockB);
  return RESULT_OK;
}

KESTRIM21_API int CKestrim_getDeviceType(CKestrimHandle device, const char **deviceType) {
  const int rc = checkAttached(device, deviceType);
  // The caller gets a pointer into the record, not a copy, so it is invalid once the handle is
  // deleted.
  if (rc == RESULT_OK) *deviceType = device->deviceType;
  return rc;
}

KESTRIM21_API int CKestrim_getSerialNumber(CKestrimHandle device, int *serialNumber) {
  const int rc = checkAttached(device, serialNumber);
  if (rc == RESULT_OK) *serialNumber = loadWhole(device->serialNumber);
  return rc;
}

KESTRIM21_API int CKestrim_getDeviceVersion(CKestrimHandle device, int *deviceVersion) {
  const int rc = checkAttached(device, deviceVersion);
  if (rc == RESULT_OK) *deviceVersion = loadWhole(device->deviceVersion);
  return rc;
}

// Needs no attached board, unlike the serial number and version.
KESTRIM21_API int CKestrim_getDeviceClass(CKestrimHandle device, int *deviceClass) {
  if (device == nullptr || deviceClass == nullptr) return RESULT_INVALID_ARGUMENT;
  *deviceClass = device->deviceClass;
  return RESULT_OK;
}

// A detached handle is not an error here: the result is RESULT_OK and *status is 0.
KESTRIM21_API int CKestrim_getDeviceStatus(CKestrimHandle device, int *status) {
  if (device == nullptr || status == nullptr) return RESULT_INVALID_ARGUMENT;
  *status = loadStatus(device);
  return RESULT_OK;
}

// Never returns null, and the strings are literals that the caller must not free.
KESTRIM21_API const char *CKestrim_getErrorText(int result) {
  switch (result) {
    case RESULT_OK:
      return "success";
    case RESULT_NOT_FOUND:
      return "no element matched";
    case RESULT_NO_MEMORY:
      return "out of memory";
    case RESULT_UNEXPECTED:
      return "unexpected failure of the operating system";
    case RESULT_INVALID_ARGUMENT:
      return "invalid argument";
    case RESULT_NOT_ATTACHED:
      return "no board is attached";
    case RESULT_ALREADY_OPEN:
      return "the handle is already open";
    case RESULT_NOT_OPEN:
      return "the handle is not open";
    case RESULT_PROTOCOL:
      return "malformed message";
    case RESULT_ACCESS_DENIED:
      return "access denied";
    case RESULT_OVERFLOW:
      return "too many requests in flight";
    case RESULT_IO:
      return "input/output failure";
    case RESULT_DUPLICATE:
      return "an equal element is already present";
    case RESULT_TIMEOUT:
      return "timed out";
    case RESULT_UNSUPPORTED:
      return "not supported by this board";
    case RESULT_NOT_CONNECTED:
      return "the server connection is down";
    case RESULT_PATH_TOO_LONG:
      return "the board socket path is too long for a socket address";
    default:
      return "unknown result code";
  }
}

}  // extern "C"
