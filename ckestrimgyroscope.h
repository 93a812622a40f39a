// SPDX-License-Identifier: MIT
// The gyroscope record, private to the library.
#pragma once

#include <cstdint>

#include "device/kestrim_device.h"

inline constexpr int GYROSCOPE_DECODED_DEVICE_ID = 40;
// Boards from this version on use an encoding this module does not decode.
inline constexpr int GYROSCOPE_LAST_DECODED_VERSION = 199;
inline constexpr int GYROSCOPE_RATE_ZERO = 32768;
inline constexpr double GYROSCOPE_RATE_SCALE = 196.605;  // raw steps per rate unit
inline constexpr int GYROSCOPE_MAX_AXES = 3;
// The input packet: three raw rates, 16-bit little-endian each.
inline constexpr unsigned GYROSCOPE_INPUT_PACKET_LENGTH = 6;
// A remote board's applied key for an axis's trigger: "Trigger/<axis>".
inline constexpr const char *GYROSCOPE_TRIGGER_KEY = "Trigger";

// Rates, triggers, last-reported values and the handler fields are written by
// the core's thread and the application's threads at once, without a lock:
// each is read and written whole through std::atomic_ref.
struct _CKestrimGyroscope {
  _CKestrim generic;
  int32_t numAxis;  // filled by the core on attach, at most 3
  AngularRateChangeHandler fptrAngularRateChange;
  void *fptrAngularRateChangeContext;
  double angularRate[GYROSCOPE_MAX_AXES];
  double angularRateChangeTrigger[GYROSCOPE_MAX_AXES];
  double angularRateLastReported[GYROSCOPE_MAX_AXES];
  unsigned char outputPacket[8];
  uint32_t outputPacketLen;  // guarded by generic.outputLock, with outputPacket
};

namespace kestrim {
struct DeviceClassInfo;
// The class's entry in the class table.
extern const DeviceClassInfo GYROSCOPE_CLASS;
}  // namespace kestrim

extern "C" {
KESTRIM21_INTERNAL int CKestrimGyroscope_initAfterOpen(CKestrimHandle device);
KESTRIM21_INTERNAL int CKestrimGyroscope_dataInput(CKestrimHandle device,
                                                   const unsigned char *packet);
}
