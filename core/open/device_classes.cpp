// SPDX-License-Identifier: MIT
// The device classes the library is built with, for the class table
// (device/device_class.h), in lookup order.
#include "ckestrimgyroscope.h"
#include "classes/portbank.h"
#include "device/device_class.h"

namespace kestrim {

const DeviceClassInfo *const DEVICE_CLASSES[] = {&PORTBANK_CLASS, &GYROSCOPE_CLASS, nullptr};

}  // namespace kestrim
