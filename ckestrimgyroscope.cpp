// SPDX-License-Identifier: MIT
// The gyroscope device class: record creation, rate decoding and rate-change
// events, and the application's queries.
#include "ckestrimgyroscope.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "device/class_record.h"
#include "device/device_class.h"
#include "device/device_events.h"
#include "device/value_text.h"
#include "device/whole_value.h"

namespace {

using kestrim::loadWhole;
using kestrim::storeWhole;

_CKestrimGyroscope *asGyroscope(CKestrimHandle device) {
  return reinterpret_cast<_CKestrimGyroscope *>(device);
}

bool isDecodable(const _CKestrim &generic) {
  return generic.deviceId == GYROSCOPE_DECODED_DEVICE_ID &&
         generic.deviceVersion <= GYROSCOPE_LAST_DECODED_VERSION;
}

double decodeRate(const unsigned char *bytes) {
  const int raw = bytes[0] | (bytes[1] << 8);
  return static_cast<double>(raw - GYROSCOPE_RATE_ZERO) / GYROSCOPE_RATE_SCALE;
}

bool isGyroscope(CKestrimGyroscopeHandle device) {
  return kestrim::isOfClass(device, GYROSCOPE_DEVICE_CLASS);
}

bool axisInRange(CKestrimGyroscopeHandle device, int axis) {
  return axis >= 0 && axis < loadWhole(device->numAxis);
}

// No operation of this class queues output, so a fetch normally finds an
// empty packet; the core still asks, as it does of every class.
int CKestrimGyroscope_makePacket(CKestrimHandle device, unsigned char *buffer,
                                 unsigned int *length) {
  _CKestrimGyroscope *gyro = asGyroscope(device);
  CThread_mutex_lock(&device->outputLock);
  int rc = RESULT_INVALID_ARGUMENT;
  if (*length >= gyro->outputPacketLen) {
    *length = gyro->outputPacketLen;
    std::memcpy(buffer, gyro->outputPacket, gyro->outputPacketLen);
    gyro->outputPacketLen = 0;
    rc = RESULT_OK;
  }
  CThread_mutex_unlock(&device->outputLock);
  return rc;
}

void fillCounts(CKestrimHandle device, const uint16_t (&counts)[4]) {
  std::atomic_ref(asGyroscope(device)->numAxis).store(counts[0], std::memory_order_relaxed);
}

// The record's trigger is read by the data callback on this same thread and
// by application threads, so it is written whole.
int applyRemote(CKestrimHandle device, std::string_view name, std::string_view value) {
  _CKestrimGyroscope *gyro = asGyroscope(device);
  const std::string_view prefix = GYROSCOPE_TRIGGER_KEY;
  if (name.substr(0, prefix.size()) != prefix || name.substr(prefix.size(), 1) != "/")
    return RESULT_UNSUPPORTED;
  int axis = 0;
  double trigger = 0.0;
  if (!kestrim::decodeInt(name.substr(prefix.size() + 1), &axis) ||
      !kestrim::decodeDouble(value, &trigger))
    return RESULT_PROTOCOL;
  if (axis < 0 || axis >= GYROSCOPE_MAX_AXES) return RESULT_PROTOCOL;
  storeWhole(gyro->angularRateChangeTrigger[axis], trigger);
  return RESULT_OK;
}

// Stores the three rates of a packet (the raw counts of an input packet or of
// a state packet), every one before the first event, so that a handler
// reading another axis sees this packet's value.
void storeRates(CKestrimHandle device, const unsigned char *packet) {
  _CKestrimGyroscope *gyro = asGyroscope(device);
  double rates[GYROSCOPE_MAX_AXES] = {0.0, 0.0, 0.0};
  if (isDecodable(*device)) {
    for (int axis = 0; axis < GYROSCOPE_MAX_AXES; ++axis)
      rates[axis] = decodeRate(packet + 2 * axis);
  }
  for (int axis = 0; axis < GYROSCOPE_MAX_AXES; ++axis)
    storeWhole(gyro->angularRate[axis], rates[axis]);
}

// Raises the rate-change event of each axis whose stored rate moved further
// than its trigger since its last event.
void raiseRateEvents(CKestrimHandle device) {
  _CKestrimGyroscope *gyro = asGyroscope(device);
  for (int axis = 0; axis < GYROSCOPE_MAX_AXES; ++axis) {
    const double rate = loadWhole(gyro->angularRate[axis]);
    const double change = std::fabs(rate - loadWhole(gyro->angularRateLastReported[axis]));
    // A NaN on either side compares false and raises nothing.
    if (!(change > loadWhole(gyro->angularRateChangeTrigger[axis]))) continue;
    kestrim::queueEvent(device, KESTRIM_EVENT_ANGULAR_RATE, axis, rate);
    AngularRateChangeHandler handler =
        std::atomic_ref(gyro->fptrAngularRateChange).load(std::memory_order_acquire);
    if (handler != nullptr)
      handler(gyro, loadWhole(gyro->fptrAngularRateChangeContext), axis, rate);
    storeWhole(gyro->angularRateLastReported[axis], rate);
  }
}

// The state packet is an input packet's raw counts, written back from the
// stored rates.
void readState(CKestrimHandle device, unsigned char *out) {
  _CKestrimGyroscope *gyro = asGyroscope(device);
  for (int axis = 0; axis < GYROSCOPE_MAX_AXES; ++axis) {
    const long raw = std::lround(loadWhole(gyro->angularRate[axis]) * GYROSCOPE_RATE_SCALE +
                                 GYROSCOPE_RATE_ZERO);
    const long clamped = raw < 0 ? 0 : raw > 0xffff ? 0xffff : raw;
    out[2 * axis] = static_cast<unsigned char>(clamped & 0xff);
    out[2 * axis + 1] = static_cast<unsigned char>(clamped >> 8);
  }
}

}  // namespace

const kestrim::DeviceClassInfo kestrim::GYROSCOPE_CLASS = {
    GYROSCOPE_DEVICE_CLASS,
    "gyroscope",
    GYROSCOPE_INPUT_PACKET_LENGTH,
    sizeof(_CKestrimGyroscope::outputPacket),
    {"axes", nullptr, nullptr, nullptr},
    {GYROSCOPE_MAX_AXES, 0, 0, 0},
    fillCounts,
    applyRemote,
    GYROSCOPE_INPUT_PACKET_LENGTH,
    storeRates,
    raiseRateEvents,
    readState,
};

extern "C" {

KESTRIM21_API int CKestrimGyroscope_create(CKestrimGyroscopeHandle *out) {
  return kestrim::createClassRecord(out, GYROSCOPE_DEVICE_CLASS, CKestrimGyroscope_initAfterOpen,
                                    CKestrimGyroscope_dataInput, CKestrimGyroscope_makePacket);
}

// Opening keeps every rate, trigger and reference as it was.
int CKestrimGyroscope_initAfterOpen(CKestrimHandle) {
  return RESULT_OK;
}

int CKestrimGyroscope_dataInput(CKestrimHandle device, const unsigned char *packet) {
  if (device == nullptr) return RESULT_INVALID_ARGUMENT;
  storeRates(device, packet);
  raiseRateEvents(device);
  return RESULT_OK;
}

KESTRIM21_API int CKestrimGyroscope_set_OnAngularRateChange_Handler(CKestrimGyroscopeHandle device,
                                                                    AngularRateChangeHandler fptr,
                                                                    void *context) {
  if (!isGyroscope(device)) return RESULT_INVALID_ARGUMENT;
  kestrim::publishHandler(device->fptrAngularRateChange, device->fptrAngularRateChangeContext, fptr,
                          context);
  return RESULT_OK;
}

KESTRIM21_API int CKestrimGyroscope_getNumAxis(CKestrimGyroscopeHandle device, int *numAxis) {
  if (!isGyroscope(device) || numAxis == nullptr) return RESULT_INVALID_ARGUMENT;
  *numAxis = loadWhole(device->numAxis);
  return RESULT_OK;
}

KESTRIM21_API int CKestrimGyroscope_getAngularRate(CKestrimGyroscopeHandle device, int axis,
                                                   double *angularRate) {
  if (!isGyroscope(device) || angularRate == nullptr || !axisInRange(device, axis))
    return RESULT_INVALID_ARGUMENT;
  *angularRate = loadWhole(device->angularRate[axis]);
  return RESULT_OK;
}

KESTRIM21_API int CKestrimGyroscope_getAngularRateChangeTrigger(CKestrimGyroscopeHandle device,
                                                                int axis, double *trigger) {
  if (!isGyroscope(device) || trigger == nullptr || !axisInRange(device, axis))
    return RESULT_INVALID_ARGUMENT;
  *trigger = loadWhole(device->angularRateChangeTrigger[axis]);
  return RESULT_OK;
}

// A local board takes the trigger at once. A remote board's trigger lives in
// the server's dictionary: the set is queued there and the record's trigger
// follows only once the server has applied it, so the record is left alone.
// The link is held for the call, so that a close on another thread cannot
// take it away half-way; a failure of the set reaches the error handler
// later, on a library thread.
KESTRIM21_API int CKestrimGyroscope_setAngularRateChangeTrigger(CKestrimGyroscopeHandle device,
                                                                int axis, double trigger) {
  if (!isGyroscope(device) || !axisInRange(device, axis)) return RESULT_INVALID_ARGUMENT;
  NetworkLink *link = CKestrim_holdNetworkLink(&device->generic);
  if (link == nullptr) {
    storeWhole(device->angularRateChangeTrigger[axis], trigger);
    return RESULT_OK;
  }
  int rc = RESULT_OK;
  if (CKestrimSocketClient_isAttached(link) == 0) {
    rc = RESULT_NOT_CONNECTED;
  } else {
    char value[1024];
    std::snprintf(value, sizeof value, "%lf", trigger);
    kestrim::setRemoteChannel(&device->generic, link, GYROSCOPE_TRIGGER_KEY, axis, value, 0);
  }
  CKestrim_releaseNetworkLink(&device->generic);
  return rc;
}

}  // extern "C"
