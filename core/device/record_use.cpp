// SPDX-License-Identifier: MIT
#include "device/record_use.h"

#include "device/whole_value.h"

namespace kestrim {

RecordUse::RecordUse(CKestrimHandle device) : device_(device) {
  CThread_count_add(&device_->libraryUses);
}

RecordUse::~RecordUse() {
  CThread_count_remove(&device_->libraryUses);
}

void waitUntilUnused(CKestrimHandle device) {
  CThread_count_wait_zero(&device->libraryUses);
}

void stopLinkCalls(CKestrimHandle device) {
  CThread_mutex_lock(&device->genericLockA);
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

void CKestrim_releaseNetworkLink(CKestrimHandle device) {
  CThread_count_remove(&device->linkCalls);
}

}  // extern "C"
