// SPDX-License-Identifier: MIT
#include "board_state.h"

#include <ctime>
#include <vector>

#include "common/board.h"
#include "common/json_writer.h"
#include "device/device_class.h"

using kestrim::tooling::JsonObject;
using kestrim::tooling::ValueKind;

namespace {

// ISO 8601 in UTC, to the millisecond.
std::string utcText(std::chrono::system_clock::time_point time) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
  // Whole seconds go through the calendar conversion and the remainder is printed separately:
  // 61005 ms gives 61 seconds and ".005Z".
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm utc{};
  // gmtime_r fills the caller's own struct, where gmtime would use a static one shared between
  // threads.
  gmtime_r(&seconds, &utc);
  char text[40];
  const size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  // Written over the terminator that strftime left, so the two parts join into one string.
  std::snprintf(text + length, sizeof text - length, ".%03dZ", static_cast<int>(ms % 1000));
  return text;
}

// Plural keys for the value arrays, in the order of the class's kinds.
const char *arrayKey(ValueKind kind) {
  switch (kind) {
    case ValueKind::Input:
      return "inputs";
    case ValueKind::Output:
      return "outputs";
    case ValueKind::Sensor:
      return "sensors";
    case ValueKind::Rate:
      return "rates";
    case ValueKind::Trigger:
      return "triggers";
  }
  // Reached only by a kind that the switch does not list.
  return "values";
}

}  // namespace

std::string boardStateDocument(const BoardDescriptor &descriptor, CKestrimHandle handle,
                               bool valuesKnown, bool attached,
                               std::chrono::system_clock::time_point time) {
  JsonObject object;
  object.text("type", descriptor.deviceType)
      .integer("serial", descriptor.serialNumber)
      .text("class", kestrim::tooling::boardClassName(descriptor.deviceClass))
      .integer("version", descriptor.deviceVersion)
      .boolean("attached", attached)
      .text("time", utcText(time));
  JsonObject counts;
  const kestrim::DeviceClassInfo *info = kestrim::findDeviceClass(descriptor.deviceClass);
  // The bound is tested before the name is read, and a null name ends a shorter list. A
  // gyroscope's single name gives {"axes":3}; an unknown class gives an empty object.
  for (int i = 0; info != nullptr && i < 4 && info->countNames[i] != nullptr; ++i)
    counts.integer(info->countNames[i], descriptor.counts[i]);
  object.raw("counts", counts.str());
  for (const ValueKind kind : kestrim::tooling::valueKinds(descriptor.deviceClass)) {
    // The key is left out altogether, so a reader can tell values not known yet from an empty
    // array.
    if (!valuesKnown && kind != ValueKind::Trigger) continue;
    std::vector<std::string> values;
    // The number of values comes from the handle, not from the descriptor's counts, so the handle
    // must still hold this board's values when the document is made, also for a board that has
    // gone.
    const int count = kestrim::tooling::valueCount(handle, kind);
    for (int index = 0; index < count; ++index) {
      double value = 0;
      kestrim::tooling::readValue(handle, kind, index, &value);
      values.push_back(kestrim::tooling::formatValue(kind, value));
    }
    object.raw(arrayKey(kind), kestrim::tooling::jsonArray(values));
  }
  return object.str();
}
