// SPDX-License-Identifier: MIT
// The PortBank record, private to the library: a board with digital inputs,
// digital outputs and sensor inputs.
#pragma once

#include <cstdint>

#include "classes/portbank_protocol.h"
#include "device/kestrim_device.h"

// Commands waiting for the core to send them; more are refused with
// RESULT_OVERFLOW until it has.
inline constexpr int PORTBANK_COMMAND_QUEUE = 64;

// Counts, states and the handler fields are written by the core's thread and
// read by application threads at once: each is accessed whole through
// std::atomic_ref. The command queue is guarded by generic.outputLock.
struct _CKestrimPortBank {
  _CKestrim generic;
  int32_t numInputs;  // filled by the core on attach
  int32_t numOutputs;
  int32_t numSensors;
  CKestrimPortBankChangeHandler fptrInputChange;
  void *fptrInputChangeContext;
  CKestrimPortBankChangeHandler fptrOutputChange;
  void *fptrOutputChangeContext;
  CKestrimPortBankChangeHandler fptrSensorChange;
  void *fptrSensorChangeContext;
  // The values the board last reported.
  int32_t inputState[kestrim::PORTBANK_MAX_INPUTS];
  int32_t outputState[kestrim::PORTBANK_MAX_OUTPUTS];
  int32_t sensorValue[kestrim::PORTBANK_MAX_SENSORS];
  // Values a board's state changed at attach, bit i for channel i, whose
  // change events are still to be raised. Only the thread that attaches the
  // board touches them.
  uint32_t stateChangedInputs;
  uint32_t stateChangedOutputs;
  uint32_t stateChangedSensors;
  kestrim::PortBankCommand commands[PORTBANK_COMMAND_QUEUE];
  uint32_t commandHead;
  uint32_t commandCount;
};

namespace kestrim {
struct DeviceClassInfo;
// The class's entry in the class table.
extern const DeviceClassInfo PORTBANK_CLASS;
}  // namespace kestrim

extern "C" {
KESTRIM21_INTERNAL int CKestrimPortBank_initAfterOpen(CKestrimHandle device);
KESTRIM21_INTERNAL int CKestrimPortBank_dataInput(CKestrimHandle device,
                                                  const unsigned char *packet);
KESTRIM21_INTERNAL int CKestrimPortBank_makePacket(CKestrimHandle device, unsigned char *buffer,
                                                   unsigned int *length);
}
