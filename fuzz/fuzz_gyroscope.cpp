// SPDX-License-Identifier: MIT
// Drives the gyroscope's data callback with a stream of packets, trigger
// changes and identity changes, and checks every stored rate, reference and
// event against a plain model of the decoding and event rules.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ckestrimgyroscope.h"

namespace {

struct Event {
  int axis;
  double rate;
};

struct Model {
  uint16_t deviceId = GYROSCOPE_DECODED_DEVICE_ID;
  int32_t version = 100;
  double rate[3] = {}, trigger[3] = {}, last[3] = {};

  void input(const unsigned char *p, std::vector<Event> &events) {
    const bool decoded = deviceId == 40 && version <= 199;
    for (int a = 0; a < 3; ++a)
      rate[a] =
          decoded ? static_cast<double>((p[2 * a] | (p[2 * a + 1] << 8)) - 32768) / 196.605 : 0.0;
    for (int a = 0; a < 3; ++a) {
      if (std::fabs(rate[a] - last[a]) > trigger[a]) {
        events.push_back({a, rate[a]});
        last[a] = rate[a];
      }
    }
  }
};

std::vector<Event> seen;

int record(CKestrimGyroscopeHandle, void *, int axis, double rate) {
  seen.push_back({axis, rate});
  return 0;
}

bool same(double a, double b) {
  return (std::isnan(a) && std::isnan(b)) || a == b;
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  CKestrimGyroscopeHandle gyro = nullptr;
  if (CKestrimGyroscope_create(&gyro) != RESULT_OK) return 0;
  gyro->generic.deviceId = GYROSCOPE_DECODED_DEVICE_ID;
  gyro->generic.deviceVersion = 100;
  gyro->numAxis = 3;
  CKestrimGyroscope_set_OnAngularRateChange_Handler(gyro, record, nullptr);
  Model model;
  std::vector<Event> expected;

  // Each step is an opcode byte and its operands.
  size_t i = 0;
  while (i < size) {
    const uint8_t op = data[i++] % 4;
    if (op == 0 && size - i >= 6) {  // a packet
      seen.clear();
      expected.clear();
      check(CKestrimGyroscope_dataInput(&gyro->generic, data + i) == RESULT_OK);
      model.input(data + i, expected);
      i += 6;
      check(seen.size() == expected.size());
      for (size_t e = 0; e < seen.size(); ++e)
        check(seen[e].axis == expected[e].axis && same(seen[e].rate, expected[e].rate));
    } else if (op == 1 && size - i >= 1 + sizeof(double)) {  // a trigger, any bit pattern
      const int axis = data[i] % 4;  // 3 is out of range and must be refused
      double trigger;
      std::memcpy(&trigger, data + i + 1, sizeof trigger);
      i += 1 + sizeof trigger;
      if (axis < 3) {
        gyro->angularRateChangeTrigger[axis] = trigger;
        model.trigger[axis] = trigger;
      }
      double readBack = 0.0;
      const int rc = CKestrimGyroscope_getAngularRateChangeTrigger(gyro, axis, &readBack);
      check(axis < 3 ? rc == RESULT_OK && same(readBack, trigger) : rc == RESULT_INVALID_ARGUMENT);
    } else if (op == 2 && size - i >= 3) {  // the board's identity
      model.deviceId = gyro->generic.deviceId = 39 + data[i] % 3;
      model.version = gyro->generic.deviceVersion = 190 + (data[i + 1] | (data[i + 2] << 8)) % 20;
      i += 3;
    } else if (op == 3) {
      break;
    } else {
      break;
    }
    for (int a = 0; a < 3; ++a) {
      check(same(gyro->angularRate[a], model.rate[a]));
      check(same(gyro->angularRateLastReported[a], model.last[a]));
    }
  }
  CKestrim_delete(&gyro->generic);
  return 0;
}
