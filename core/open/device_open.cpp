// SPDX-License-Identifier: MIT
// The face above both transports: opening a handle on a local board or a
// remote one, waiting for it to attach, and closing it.
#include <chrono>

#include "device/deferred_events.h"
#include "device/device_attach.h"
#include "device/device_class.h"
#include "device/record_use.h"
#include "device/whole_value.h"
#include "local/local_bus.h"
#include "network/remote_device.h"

namespace {

using Clock = std::chrono::steady_clock;

// Where a wait for attachment stands: RESULT_OK once attached, RESULT_NOT_OPEN
// once closed, RESULT_TIMEOUT while it goes on. Looked at under genericLockA,
// under which an attach completes and a close begins: the caller's last look
// at the record is then ordered before all that a library thread does to it
// next, the free of a delete from a handler included, even when nothing else
// orders the two (a detach brought by the board hanging up).
int attachProgress(CKestrimHandle device) {
  CThread_mutex_lock(&device->genericLockA);
  const int progress = kestrim_attachDone(device)     ? RESULT_OK
                       : device->coreState == nullptr ? RESULT_NOT_OPEN
                                                      : RESULT_TIMEOUT;
  CThread_mutex_unlock(&device->genericLockA);
  return progress;
}

}  // namespace

extern "C" {

KESTRIM21_API int CKestrim_open(CKestrimHandle device, int serialNumber) {
  if (device == nullptr || serialNumber < -1) return RESULT_INVALID_ARGUMENT;
  if (kestrim::findDeviceClass(device->deviceClass) == nullptr) return RESULT_UNSUPPORTED;
  kestrim::localBusReap();
  CThread_mutex_lock(&device->genericLockA);
  int rc = RESULT_ALREADY_OPEN;
  if (device->coreState == nullptr) {
    CThread_reset_event(&device->genericEventA);
    kestrim::storeWhole(device->closing, 0);
    TransportState *state = nullptr;
    rc = kestrim::localBusOpen(device, serialNumber, &state);
    if (rc == RESULT_OK) device->coreState = state;
  }
  CThread_mutex_unlock(&device->genericLockA);
  return rc;
}

KESTRIM21_API int CKestrim_openRemote(CKestrimHandle device, int serialNumber, const char *host,
                                      int port, const char *username, const char *password) {
  bool closeAfter = false;
  const int rc =
      kestrim::remoteOpen(device, serialNumber, host, port, username, password, &closeAfter);
  if (closeAfter) CKestrim_close(device);
  return rc;
}

KESTRIM21_API int CKestrim_waitForAttachment(CKestrimHandle device, int milliseconds) {
  if (device == nullptr || milliseconds < 0) return RESULT_INVALID_ARGUMENT;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
  for (;;) {
    const int progress = attachProgress(device);
    if (progress != RESULT_TIMEOUT) return progress;
    int wait = 0;  // without a limit
    if (milliseconds > 0) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return RESULT_TIMEOUT;
      wait = static_cast<int>(left);
    }
    // The event is set once an attach is complete and on close; either way
    // the loop looks again.
    CThread_wait_on_event(&device->genericEventA, wait);
  }
}

// Once the handle is marked closing no handler of it starts. The application
// calls that use its network link finish before the transport lets the link
// go; the transport's close waits for any callback of the handle that its
// thread is running, and the handle's deferred events are dropped (or the
// one being delivered waited for). So no handler of the handle runs after
// this returns, except when called from one of them.
KESTRIM21_API int CKestrim_close(CKestrimHandle device) {
  if (device == nullptr) return RESULT_INVALID_ARGUMENT;
  CThread_mutex_lock(&device->genericLockA);
  auto *state = static_cast<TransportState *>(device->coreState);
  device->coreState = nullptr;
  CThread_mutex_unlock(&device->genericLockA);
  if (state == nullptr) {
    kestrim::localBusReap();
    return RESULT_OK;
  }
  kestrim::stopLinkCalls(device);
  const int rc = state->ops->close(device, state);
  kestrim::dropDeferredEvents(device);
  kestrim_markDetached(device);
  CThread_mutex_lock(&device->genericLockA);
  if (device->coreState == nullptr) CThread_set_event(&device->genericEventA);
  CThread_mutex_unlock(&device->genericLockA);
  return rc;
}

void CKestrim_requestOutput(CKestrimHandle device) {
  if (device != nullptr) kestrim::localBusRequestOutput(device);
}

}  // extern "C"
