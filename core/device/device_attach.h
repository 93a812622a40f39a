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

// Attaches a record to a board, before the caller delivers its first input:
// fills the identity fields and class counts from the descriptor, calls
// fptrInit, stores the board's state packet (the class's stateLength bytes;
// null when the board sent none, and its values are then those the record
// held until its first report), marks the handle attached, queues the attach
// event and runs the attach handler. Packet numbers start again from here.
// readTime is when the descriptor was read (CLOCK_MONOTONIC ns), the attach
// event's timestamp; 0 takes the time now. Unless that handler closed the
// handle (the transport knows; the record may be gone), the transport then
// calls kestrim_attachCompleted.
KESTRIM21_INTERNAL int kestrim_attach(CKestrimHandle device, const BoardDescriptor &descriptor,
                                      const unsigned char *state, int64_t readTime = 0);

// Ends an attach: wakes the handle's waiters, whose wait now returns
// RESULT_OK, then, when kestrim_attach stored a state, raises one change
// event for each value it changed. state is then the state's stamp: when it
// was read and the number of the last packet it holds (0 for a board's own
// state message, which is not a numbered packet); null when there was none.
KESTRIM21_INTERNAL void kestrim_attachCompleted(CKestrimHandle device,
                                                const kestrim::EventStamp *state);

// Nonzero when the last kestrim_attach stored a state the board sent; zero
// when it sent none. Valid from inside the attach handler on.
KESTRIM21_INTERNAL int kestrim_attachedWithState(CKestrimHandle device);

// Nonzero once kestrim_attach has run the attach handler, until the detach or
// close.
KESTRIM21_INTERNAL int kestrim_attachDone(CKestrimHandle device);

// Hands one input packet to fptrData after checking its length against the
// class's input length; a short packet raises the error event and is dropped.
// The packet's read time and number are the stamp of every event it raises.
KESTRIM21_INTERNAL int kestrim_deliverInput(CKestrimHandle device, const unsigned char *packet,
                                            size_t length, const kestrim::EventStamp &stamp);

// Marks the handle detached, queues the detach event and runs the detach
// handler.
KESTRIM21_INTERNAL void kestrim_detach(CKestrimHandle device);

// Marks the handle detached without any handler, as a close does.
KESTRIM21_INTERNAL void kestrim_markDetached(CKestrimHandle device);

// Checks a descriptor for the given handle's class: known class, counts in
// range, a type name that is printable, has no '/', '+' or '#', and fits.
KESTRIM21_INTERNAL int kestrim_checkDescriptor(const BoardDescriptor &descriptor);

// The same check, saying what is wrong: null for a good descriptor, else a
// sentence (static storage or errorText).
KESTRIM21_INTERNAL const char *kestrim_describeDescriptorFault(const BoardDescriptor &descriptor,
                                                               char (&errorText)[128]);
