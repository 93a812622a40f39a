// SPDX-License-Identifier: MIT
// The class table: what the core and the transports know about each device
// class, given by the class itself. Its name, the input packet length it
// reads, the output packet length it makes, the counts its descriptor carries
// and where they go, and how a remote board's applied keys land in its record.
//
// The core includes no class. Each class defines its DeviceClassInfo in its
// own module; the layer above the classes (open/device_classes.cpp) lists
// them in DEVICE_CLASSES. The table is constant data, complete before any
// code runs, and the list's references pull every class into a static link.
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
  // Applies one applied key of a remote board, named by its part after
  // "Applied/" (for example "Trigger/1"), to the record: RESULT_OK,
  // RESULT_PROTOCOL for a value or name that does not parse,
  // RESULT_UNSUPPORTED for a key the class does not have. Null for a class
  // with no applied keys.
  int (*applyRemote)(CKestrimHandle device, std::string_view name, std::string_view value);
  // Length of the class's state packet: the board's complete current state
  // (what a board sends right after its descriptor). A state packet has the
  // form of an input packet, as every class's input is the board's complete
  // state: kestrim-server publishes the state at attach as the board's
  // retained Input, and a remote record attaches with the first Input it
  // gets as the state. A class whose input packet is only part of its state
  // needs a hook here that maps one to the other.
  size_t stateLength;
  // Stores a state packet (stateLength bytes) in the record as the board's
  // values, raising no event, and marks each value that differs from the one
  // the record held.
  void (*storeState)(CKestrimHandle device, const unsigned char *state);
  // Raises one change event for each value storeState marked, and clears the
  // marks.
  void (*announceState)(CKestrimHandle device);
  // Writes the record's current values as a state packet of stateLength
  // bytes.
  void (*readState)(CKestrimHandle device, unsigned char *out);
};

// The classes the library is built with, ended by a null.
extern const DeviceClassInfo *const DEVICE_CLASSES[];

// Null for a class the core does not know.
const DeviceClassInfo *findDeviceClass(int deviceClass);
const DeviceClassInfo *findDeviceClassByName(std::string_view name);

}  // namespace kestrim
