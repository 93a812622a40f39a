// SPDX-License-Identifier: MIT
#include "board_state.h"

#include <chrono>
#include <type_traits>

#include "common/json_text.h"

using kestrim::tooling::appendJsonNumber;
using kestrim::tooling::appendJsonString;

namespace {

template <typename Value>
void appendArray(std::string *out, const char *name, const std::vector<Value> &values) {
  out->append(",\"").append(name).append("\":[");
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out->push_back(',');
    if constexpr (std::is_same_v<Value, double>)
      appendJsonNumber(out, values[i]);
    else
      out->append(std::to_string(values[i]));
  }
  out->push_back(']');
}

// Reads count values with get(index, &value); a failed read leaves 0.
template <typename Value, typename Get>
std::vector<Value> readValues(int count, Get get) {
  std::vector<Value> values(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) get(i, &values[static_cast<size_t>(i)]);
  return values;
}

}  // namespace

void readBoardState(CKestrimHandle handle, const BoardDescriptor &descriptor,
                    const std::string &path, BoardState *state) {
  state->descriptor = descriptor;
  state->path = path;
  int status = 0;
  state->attached = CKestrim_getDeviceStatus(handle, &status) == RESULT_OK && status == 1;
  if (descriptor.deviceClass == GYROSCOPE_DEVICE_CLASS) {
    auto *gyro = reinterpret_cast<CKestrimGyroscopeHandle>(handle);
    const int axes = descriptor.counts[0];
    state->rates = readValues<double>(axes, [&](int axis, double *value) {
      CKestrimGyroscope_getAngularRate(gyro, axis, value);
    });
    state->triggers = readValues<double>(axes, [&](int axis, double *value) {
      CKestrimGyroscope_getAngularRateChangeTrigger(gyro, axis, value);
    });
  } else if (descriptor.deviceClass == PORTBANK_DEVICE_CLASS) {
    auto *bank = reinterpret_cast<CKestrimPortBankHandle>(handle);
    state->inputs = readValues<int>(descriptor.counts[0], [&](int i, int *value) {
      CKestrimPortBank_getInputState(bank, i, value);
    });
    state->outputs = readValues<int>(descriptor.counts[1], [&](int i, int *value) {
      CKestrimPortBank_getOutputState(bank, i, value);
    });
    state->sensors = readValues<int>(descriptor.counts[2], [&](int i, int *value) {
      CKestrimPortBank_getSensorValue(bank, i, value);
    });
  }
  state->timeMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
}

std::string boardStateJson(const BoardState &state) {
  const BoardDescriptor &d = state.descriptor;
  const bool gyroscope = d.deviceClass == GYROSCOPE_DEVICE_CLASS;
  std::string out = "{\"path\":";
  appendJsonString(&out, state.path);
  out.append(",\"type\":");
  appendJsonString(&out, d.deviceType);
  out.append(",\"serial\":").append(std::to_string(d.serialNumber));
  out.append(",\"class\":\"").append(gyroscope ? "Gyroscope" : "PortBank").append("\"");
  out.append(",\"deviceClass\":").append(std::to_string(d.deviceClass));
  out.append(",\"deviceId\":").append(std::to_string(d.deviceId));
  out.append(",\"version\":").append(std::to_string(d.deviceVersion));
  out.append(",\"attached\":").append(state.attached ? "true" : "false");
  if (gyroscope) {
    out.append(",\"counts\":{\"axes\":").append(std::to_string(d.counts[0])).append("}");
    appendArray(&out, "rates", state.rates);
    appendArray(&out, "triggers", state.triggers);
  } else {
    out.append(",\"counts\":{\"inputs\":").append(std::to_string(d.counts[0]));
    out.append(",\"outputs\":").append(std::to_string(d.counts[1]));
    out.append(",\"sensors\":").append(std::to_string(d.counts[2])).append("}");
    appendArray(&out, "inputs", state.inputs);
    appendArray(&out, "outputs", state.outputs);
    appendArray(&out, "sensors", state.sensors);
  }
  out.append(",\"time\":").append(std::to_string(state.timeMs)).append("}");
  return out;
}
