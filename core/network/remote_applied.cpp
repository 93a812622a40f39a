// SPDX-License-Identifier: MIT
// Applied keys of remote boards, per class.
#include "network/remote_applied.h"

#include "network/board_topics.h"
#include "ckestrimgyroscope.h"
#include "device/whole_value.h"

namespace kestrim {

namespace {

// The record's trigger is read by the data callback on this same thread and
// by application threads, so it is written whole.
int applyGyroscope(CKestrimHandle device, std::string_view name, std::string_view value) {
  auto *gyro = reinterpret_cast<_CKestrimGyroscope *>(device);
  std::string_view prefix = topics::TRIGGER;
  if (name.substr(0, prefix.size()) != prefix || name.substr(prefix.size(), 1) != "/")
    return RESULT_UNSUPPORTED;
  int axis = 0;
  double trigger = 0.0;
  if (!topics::decodeInt(name.substr(prefix.size() + 1), &axis) ||
      !topics::decodeDouble(value, &trigger))
    return RESULT_PROTOCOL;
  if (axis < 0 || axis >= GYROSCOPE_MAX_AXES) return RESULT_PROTOCOL;
  storeWhole(gyro->angularRateChangeTrigger[axis], trigger);
  return RESULT_OK;
}

}  // namespace

int applyRemoteState(CKestrimHandle device, std::string_view name, std::string_view value) {
  if (device == nullptr) return RESULT_INVALID_ARGUMENT;
  switch (device->deviceClass) {
    case GYROSCOPE_DEVICE_CLASS:
      return applyGyroscope(device, name, value);
    default:
      return RESULT_UNSUPPORTED;
  }
}

}  // namespace kestrim
