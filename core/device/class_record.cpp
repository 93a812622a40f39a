// SPDX-License-Identifier: MIT
#include "device/class_record.h"

#include <cstdio>

namespace kestrim {

int setRemoteChannel(CKestrimHandle device, NetworkLink *link, const char *channel, int index,
                     const char *value, int flags) {
  char type[KESTRIM_TYPE_NAME_MAX + 1];
  CKestrim_copyDeviceType(device, type);
  char key[1024];
  std::snprintf(key, sizeof key, "/KCK/%s/%d/%s/%d", type,
                static_cast<int>(loadWhole(device->serialNumber)), channel, index);
  return kdc_async_set(CKestrimSocketClient_dictionary(link), key, value, flags,
                       internal_async_network_error_handler, device);
}

}  // namespace kestrim
