// SPDX-License-Identifier: MIT
// The generic device record and the operations the core offers to device
// classes. Internal to the library: applications see only kestrim21.h.
#pragma once

#include <cstdint>

#include "device/cthread.h"
#include "kestrim21.h"

// Library-internal symbols: visible across the library's own objects, never
// exported from the shared library.
#define KESTRIM21_INTERNAL __attribute__((visibility("hidden")))

struct NetworkLink;
struct EventQueue;

// Longest board type name, in bytes, without its terminator.
inline constexpr int KESTRIM_TYPE_NAME_MAX = 63;

typedef int (*CKestrimInitFn)(CKestrimHandle device);
// packet holds at least the class's input length; the core checks that
// before calling.
typedef int (*CKestrimDataFn)(CKestrimHandle device, const unsigned char *packet);
// *length holds the buffer's capacity and receives the packet's length.
typedef int (*CKestrimGetPacketFn)(CKestrimHandle device, unsigned char *buffer,
                                   unsigned int *length);

// Every class record begins with this one, so a class handle serves as a
// generic handle. The fields up to genericEventB are the contract with the
// classes, in this order; the rest belongs to the core. A record is valid
// zero-filled, once its locks and events are initialised.
struct _CKestrim {
  NetworkLink *networkInfo;  // null for a local board
  CThread_mutex_t genericLockA;
  CThread_mutex_t genericLockB;
  uint16_t deviceClass;
  uint16_t deviceId;
  char deviceType[KESTRIM_TYPE_NAME_MAX + 1];
  int32_t deviceVersion;
  int32_t serialNumber;
  CKestrimInitFn fptrInit;
  CKestrimDataFn fptrData;
  CKestrimGetPacketFn fptrGetPacket;
  CThread_mutex_t outputLock;
  CThread_event_t genericEventA;
  CThread_event_t genericEventB;

  // Core-owned from here on.
  int32_t status;  // 1 attached, 0 not; read and written whole
  CKestrimAttachHandler fptrAttach;
  void *fptrAttachContext;
  CKestrimDetachHandler fptrDetach;
  void *fptrDetachContext;
  CKestrimErrorHandler fptrError;
  void *fptrErrorContext;
  // The core's per-handle state while open, or null; set and cleared under
  // genericLockA. genericEventA is set while the handle is attached (and on
  // close, to wake waiters).
  void *coreState;
  // What CKestrim_setRemoteOptions stored for the next remote open, in a
  // block of the network transport's making (std::malloc); under genericLockA,
  // freed with the record.
  void *remoteOptions;
  // 1 once the record holds the attached board's identity and state and the
  // attach handler has returned; 0 from the detach or close on. Written with
  // release order and read with acquire, so that a thread that sees 1 sees
  // the values stored before it.
  int32_t attachDone;
  // 1 when the last attach stored a state the board sent, 0 when the board
  // sent none. Written by the attach before its handler runs, read whole.
  int32_t attachedWithState;
  // 1 from the start of a close to the next open: no handler of the handle
  // runs. Written under genericLockA, read whole.
  int32_t closing;
  // Library threads running the record's callbacks or handlers (and its
  // deferred events): delete waits for them. Deleted from one of them, the
  // record is released by the last one instead (releaseWhenUnused, under
  // libraryUses' lock).
  CThread_count_t libraryUses;
  int32_t releaseWhenUnused;
  // Application calls using the handle's network link: close waits for them
  // before the link goes. Taken under genericLockA while not closing.
  CThread_count_t linkCalls;
  // The number of the board's last packet since it attached, written by the
  // thread that delivers them, and the handle's event queue or null, set
  // once (device/device_events.h).
  uint64_t lastSequence;
  EventQueue *eventQueue;
};

extern "C" {

// Destroys the record's locks and events and frees it.
KESTRIM21_INTERNAL void kestrim_releaseRecord(CKestrimHandle device);

// Sets the attach status the handle reports (0 detached, 1 attached).
KESTRIM21_INTERNAL int CKestrim_setStatus(CKestrimHandle device, int status);

// Raises the handle's error event with a code and a text, on the calling
// thread: only ever call it on a library thread. Nothing runs once the
// handle is closing.
KESTRIM21_INTERNAL void CKestrim_raiseError(CKestrimHandle device, int code, const char *text);

// Nonzero from the start of a close until the next open: a class raises no
// change event of a closing handle.
KESTRIM21_INTERNAL int CKestrim_isClosing(CKestrimHandle device);

// Copies the type name, which the core may rewrite when a board attaches.
KESTRIM21_INTERNAL void CKestrim_copyDeviceType(CKestrimHandle device,
                                                char (&out)[KESTRIM_TYPE_NAME_MAX + 1]);

// The handle's network link, held for the length of an application's call:
// a close on another thread waits for CKestrim_releaseNetworkLink before it
// lets the link go. Null for a local handle or one that is closing (then
// nothing is to be released).
KESTRIM21_INTERNAL NetworkLink *CKestrim_holdNetworkLink(CKestrimHandle device);
KESTRIM21_INTERNAL void CKestrim_releaseNetworkLink(CKestrimHandle device);

// Tells the core that the class has output pending: the core fetches it
// through fptrGetPacket on its own thread and sends it to the board.
KESTRIM21_INTERNAL void CKestrim_requestOutput(CKestrimHandle device);

// Nonzero while the link's server connection is up.
KESTRIM21_INTERNAL int CKestrimSocketClient_isAttached(NetworkLink *link);

struct kdc_client;
// The dictionary client of a link, which is not null.
KESTRIM21_INTERNAL kdc_client *CKestrimSocketClient_dictionary(NetworkLink *link);
typedef void (*kdc_error_fn)(void *context, int code, const char *text);

// kdc_async_set's flags: a failure found before anything is sent is only
// returned, not reported to errorFn.
inline constexpr int KDC_RETURN_EARLY_FAILURES = 1;

// Queues setting key to value in the server's dictionary and returns at once,
// having copied both texts. flags is 0 or KDC_RETURN_EARLY_FAILURES. A
// failure reaches errorFn with context, later, on a library thread.
KESTRIM21_INTERNAL int kdc_async_set(kdc_client *client, const char *key, const char *value,
                                     int flags, kdc_error_fn errorFn, void *context);

// Error path of a dictionary set made for a record: raises its error event
// on the library's event thread, whatever thread it is called on.
KESTRIM21_INTERNAL void internal_async_network_error_handler(void *record, int code,
                                                             const char *text);
}

// A class's create calls this once on its zero-filled record, after setting
// the class and callbacks: it initialises genericLockA, genericLockB and
// outputLock, sets the status to 0, then creates genericEventA and
// genericEventB, in that order.
KESTRIM21_INTERNAL void kestrim_initRecordSync(CKestrimHandle device);

// Allocates storage for a class record of size bytes, which CKestrim_delete
// releases. The caller fills it; null when memory is short.
KESTRIM21_INTERNAL void *kestrim_allocateRecord(unsigned long size);
