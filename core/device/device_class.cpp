// SPDX-License-Identifier: MIT
#include "device/device_class.h"

#include <atomic>

#include "local/board_protocol.h"
#include "ckestrimgyroscope.h"
#include "classes/portbank.h"

namespace kestrim {

namespace {

void fillGyroscopeCounts(CKestrimHandle device, const uint16_t (&counts)[4]) {
  auto *gyro = reinterpret_cast<_CKestrimGyroscope *>(device);
  std::atomic_ref(gyro->numAxis).store(counts[0], std::memory_order_relaxed);
}

constexpr DeviceClassInfo CLASSES[] = {
    {PORTBANK_DEVICE_CLASS,
     "portbank",
     PORTBANK_REPORT_LENGTH,
     PORTBANK_COMMAND_LENGTH,
     {"inputs", "outputs", "sensors", nullptr},
     {PORTBANK_MAX_INPUTS, PORTBANK_MAX_OUTPUTS, PORTBANK_MAX_SENSORS, 0},
     CKestrimPortBank_fillCounts},
    {GYROSCOPE_DEVICE_CLASS,
     "gyroscope",
     GYROSCOPE_INPUT_PACKET_LENGTH,
     sizeof(_CKestrimGyroscope::outputPacket),
     {"axes", nullptr, nullptr, nullptr},
     {GYROSCOPE_MAX_AXES, 0, 0, 0},
     fillGyroscopeCounts},
};

}  // namespace

const DeviceClassInfo *findDeviceClass(int deviceClass) {
  for (const DeviceClassInfo &info : CLASSES)
    if (info.deviceClass == deviceClass) return &info;
  return nullptr;
}

const DeviceClassInfo *findDeviceClassByName(std::string_view name) {
  for (const DeviceClassInfo &info : CLASSES)
    if (name == info.name) return &info;
  return nullptr;
}

}  // namespace kestrim
