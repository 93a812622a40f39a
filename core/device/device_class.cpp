// SPDX-License-Identifier: MIT
#include "device/device_class.h"

namespace kestrim {

const DeviceClassInfo *findDeviceClass(int deviceClass) {
  // DEVICE_CLASSES carries no length, so the walk relies on its closing null entry; of two entries
  // with the same class number, the first is returned.
  for (const DeviceClassInfo *const *info = DEVICE_CLASSES; *info != nullptr; ++info)
    if ((*info)->deviceClass == deviceClass) return *info;
  return nullptr;
}

const DeviceClassInfo *findDeviceClassByName(std::string_view name) {
  for (const DeviceClassInfo *const *info = DEVICE_CLASSES; *info != nullptr; ++info)
    if (name == (*info)->name) return *info;
  return nullptr;
}

}  // namespace kestrim
