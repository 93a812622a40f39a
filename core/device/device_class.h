// SPDX-License-Identifier: MIT
// What the core knows about each device class: its name, the input packet
// length it reads, the counts its descriptor carries and where they go.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "device/kestrim_device.h"

namespace kestrim {

struct DeviceClassInfo {
  uint16_t deviceClass;
  // Lower-case word used in board socket names and by the tools.
  const char *name;
  // Shortest input packet the class's data callback reads.
  size_t inputLength;
  // Largest output packet the class's get-packet callback produces.
  size_t outputLength;
  // Names and upper limits of the descriptor's counts; a null name ends the
  // list and every count past it must be 0.
  const char *countNames[4];
  uint16_t countMax[4];
  // Stores the descriptor's counts in the class record.
  void (*fillCounts)(CKestrimHandle device, const uint16_t (&counts)[4]);
};

// Null for a class the core does not know.
const DeviceClassInfo *findDeviceClass(int deviceClass);
const DeviceClassInfo *findDeviceClassByName(std::string_view name);

}  // namespace kestrim
