// SPDX-License-Identifier: MIT
#include "board_state.h"

#include <cstdio>
#include <ctime>

#include "common/json_text.h"

using kestrim::tooling::appendJsonNumber;
using kestrim::tooling::appendJsonString;

namespace {

// ISO 8601 in UTC, to the millisecond.
std::string utcText(std::chrono::system_clock::time_point time) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[40];
  const size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  std::snprintf(text + length, sizeof text - length, ".%03dZ", static_cast<int>(ms % 1000));
  return text;
}

// ,"name":[v0,v1,...] with get(index, &value) for each of count values; a
// value that cannot be read is 0.
template <typename Value, typename Get>
void appendValues(std::string *out, const char *name, int count, Get get) {
  out->append(",\"").append(name).append("\":[");
  for (int i = 0; i < count; ++i) {
    Value value{};
    get(i, &value);
    if (i > 0) out->push_back(',');
    if constexpr (std::is_same_v<Value, double>)
      appendJsonNumber(out, value);
    else
      out->append(std::to_string(value));
  }
  out->push_back(']');
}

}  // namespace

std::string boardStateDocument(const BoardDescriptor &descriptor, CKestrimHandle handle,
                               bool attached, std::chrono::system_clock::time_point time) {
  const BoardDescriptor &d = descriptor;
  const bool gyroscope = d.deviceClass == GYROSCOPE_DEVICE_CLASS;
  std::string out = "{\"type\":";
  appendJsonString(&out, d.deviceType);
  out.append(",\"serial\":").append(std::to_string(d.serialNumber));
  out.append(",\"class\":\"").append(gyroscope ? "gyroscope" : "portbank").append("\"");
  out.append(",\"version\":").append(std::to_string(d.deviceVersion));
  out.append(",\"attached\":").append(attached ? "true" : "false");
  out.append(",\"time\":\"").append(utcText(time)).append("\"");
  if (gyroscope) {
    auto *gyro = reinterpret_cast<CKestrimGyroscopeHandle>(handle);
    out.append(",\"counts\":{\"axes\":").append(std::to_string(d.counts[0])).append("}");
    appendValues<double>(&out, "rates", d.counts[0], [&](int axis, double *value) {
      CKestrimGyroscope_getAngularRate(gyro, axis, value);
    });
    appendValues<double>(&out, "triggers", d.counts[0], [&](int axis, double *value) {
      CKestrimGyroscope_getAngularRateChangeTrigger(gyro, axis, value);
    });
  } else {
    auto *bank = reinterpret_cast<CKestrimPortBankHandle>(handle);
    out.append(",\"counts\":{\"inputs\":").append(std::to_string(d.counts[0]));
    out.append(",\"outputs\":").append(std::to_string(d.counts[1]));
    out.append(",\"sensors\":").append(std::to_string(d.counts[2])).append("}");
    appendValues<int>(&out, "inputs", d.counts[0],
                      [&](int i, int *value) { CKestrimPortBank_getInputState(bank, i, value); });
    appendValues<int>(&out, "outputs", d.counts[1],
                      [&](int i, int *value) { CKestrimPortBank_getOutputState(bank, i, value); });
    appendValues<int>(&out, "sensors", d.counts[2],
                      [&](int i, int *value) { CKestrimPortBank_getSensorValue(bank, i, value); });
  }
  out.push_back('}');
  return out;
}
