// SPDX-License-Identifier: MIT
// Applied keys of remote boards, handed to their class through the class
// table.
#include "network/remote_applied.h"

#include "device/device_class.h"

namespace kestrim {

int applyRemoteState(CKestrimHandle device, std::string_view name, std::string_view value) {
  if (device == nullptr) return RESULT_INVALID_ARGUMENT;
  const DeviceClassInfo *info = findDeviceClass(device->deviceClass);
  if (info == nullptr || info->applyRemote == nullptr) return RESULT_UNSUPPORTED;
  return info->applyRemote(device, name, value);
}

}  // namespace kestrim
