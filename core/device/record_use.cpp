// SPDX-License-Identifier: MIT
#include "device/record_use.h"

#include "device/whole_value.h"

namespace kestrim {

namespace {

// The innermost use held by this thread.
thread_local const RecordUse *innermost = nullptr;

}  // namespace

// The new use remembers the thread's previous innermost one, so nested uses form a linked list
// through their own objects. The device must outlive the use, since the destructor reads it again.
RecordUse::RecordUse(CKestrimHandle device) : device_(device), outer_(innermost) {
  CThread_count_add(&device_->libraryUses);
  innermost = this;
}

// The decrement and the look at releaseWhenUnused happen under one lock, so
// exactly one party releases the record: the delete or the last use.
RecordUse::~RecordUse() {
  innermost = outer_;
  CThread_count_t &uses = device_->libraryUses;
  pthread_mutex_lock(&uses.mutex);
  // Read under the lock and kept in locals, because once the lock is dropped a waiting
  // releaseWhenUnused may return and its caller may release the record.
  const bool last = --uses.count == 0;
  const bool release = last && device_->releaseWhenUnused != 0;
  if (last) pthread_cond_broadcast(&uses.cond);
  pthread_mutex_unlock(&uses.mutex);
  if (release) kestrim_releaseRecord(device_);
}

bool RecordUse::heldHere(CKestrimHandle device) {
  for (const RecordUse *use = innermost; use != nullptr; use = use->outer_)
    if (use->device_ == device) return true;
  return false;
}

bool releaseWhenUnused(CKestrimHandle device) {
  CThread_count_t &uses = device->libraryUses;
  if (!uses.initialised) return false;
  // Needs no lock, since the list it walks belongs to this thread. A thread that waited for its
  // own use to end would wait forever.
  const bool here = RecordUse::heldHere(device);
  pthread_mutex_lock(&uses.mutex);
  if (here)
    device->releaseWhenUnused = 1;
  else
    while (uses.count != 0) pthread_cond_wait(&uses.cond, &uses.mutex);
  pthread_mutex_unlock(&uses.mutex);
  return here;
}

void stopLinkCalls(CKestrimHandle device) {
  CThread_mutex_lock(&device->genericLockA);
  // Set under the lock that CKestrim_holdNetworkLink takes, so a call has either been counted
  // already, and is waited for below, or sees closing and gets null.
  storeWhole(device->closing, 1);
  CThread_mutex_unlock(&device->genericLockA);
  CThread_count_wait_zero(&device->linkCalls);
}

}  // namespace kestrim

extern "C" {

NetworkLink *CKestrim_holdNetworkLink(CKestrimHandle device) {
  CThread_mutex_lock(&device->genericLockA);
  NetworkLink *link =
      kestrim::loadWhole(device->closing) ? nullptr : kestrim::loadWhole(device->networkInfo);
  if (link != nullptr) CThread_count_add(&device->linkCalls);
  CThread_mutex_unlock(&device->genericLockA);
  return link;
}

// Pairs with a hold that returned a link; a null result was not counted and must not be released.
void CKestrim_releaseNetworkLink(CKestrimHandle device) {
  CThread_count_remove(&device->linkCalls);
}

}  // extern "C"
