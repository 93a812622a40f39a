// SPDX-License-Identifier: MIT
// How a transport (local sockets or the network link) drives a record:
// the board's description, the attach and detach steps, input delivery,
// and the per-handle transport state behind coreState.
#pragma once

#include <cstddef>
#include <cstdint>

#include "device/device_events.h"
#include "device/kestrim_device.h"

// What a board says about itself when it attaches.
struct BoardDescriptor {
  uint16_t deviceClass;
  uint16_t deviceId;
  int32_t deviceVersion;
  int32_t serialNumber;
  char deviceType[KESTRIM_TYPE_NAME_MAX + 1];
  // Class counts: a gyroscope's axes in counts[0]; a PortBank's inputs,
  // outputs and sensors in counts[0], counts[1] and counts[2].
  uint16_t counts[4];
};

// Per-handle transport state. coreState points at one while the handle is
// open; the transport that opened the handle owns it and frees it in close.
struct TransportState;
struct TransportOps {
  // Stops all traffic for the handle, runs no handler after it returns
  // (unless called from one), and frees the state.
  int (*close)(CKestrimHandle device, TransportState *state);
};
struct TransportState {
  const TransportOps *ops;
};

// Fills the identity fields and class counts from the descriptor, calls
// fptrInit, marks the handle attached, wakes waiters, queues the attach event
// and runs the attach handler, all before the caller delivers the first
// input. Packet numbers start again from here. readTime is when the
// descriptor was read (CLOCK_MONOTONIC ns), the attach event's timestamp; 0
// takes the time now.
KESTRIM21_INTERNAL int kestrim_attach(CKestrimHandle device, const BoardDescriptor &descriptor,
                                      int64_t readTime = 0);

// Hands one input packet to fptrData after checking its length against the
// class's input length; a short packet raises the error event and is dropped.
// The packet's read time and number are the stamp of every event it raises.
KESTRIM21_INTERNAL int kestrim_deliverInput(CKestrimHandle device, const unsigned char *packet,
                                            size_t length, const kestrim::EventStamp &stamp);

// Marks the handle detached, queues the detach event and runs the detach
// handler.
KESTRIM21_INTERNAL void kestrim_detach(CKestrimHandle device);

// Checks a descriptor for the given handle's class: known class, counts in
// range, a type name that is printable, has no '/', '+' or '#', and fits.
KESTRIM21_INTERNAL int kestrim_checkDescriptor(const BoardDescriptor &descriptor);

// The same check, saying what is wrong: null for a good descriptor, else a
// sentence (static storage or errorText).
KESTRIM21_INTERNAL const char *kestrim_describeDescriptorFault(const BoardDescriptor &descriptor,
                                                               char (&errorText)[128]);
