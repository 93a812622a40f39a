// SPDX-License-Identifier: MIT
#include "portbank_probe.h"

#include <chrono>
#include <thread>

namespace {

// Collects what a PortBank handle reports, as values read through its getters and as a log of
// handler calls. watch passes the probe itself as the handlers' context, so the probe has to stay
// in place for as long as they can run. onAttach stores the values it reads, and the three change
// handlers go through add, which logs the event and judges whether it was early. mutex_ guards
// that record between handlers and test, and changed_ wakes waitForEvents.
std::vector<int> readAll(CKestrimPortBankHandle bank, int (*count)(CKestrimPortBankHandle, int *),
                         int (*get)(CKestrimPortBankHandle, int, int *)) {
  int n = 0;
  count(bank, &n);
  // Slots start at -1, so an index whose getter writes nothing stands out instead of passing for a
  // real 0.
  std::vector<int> values(n, -1);
  for (int i = 0; i < n; ++i) get(bank, i, &values[i]);
  return values;
}

}  // namespace

PortBankValues PortBankValues::read(CKestrimPortBankHandle bank) {
  return {readAll(bank, CKestrimPortBank_getNumInputs, CKestrimPortBank_getInputState),
          readAll(bank, CKestrimPortBank_getNumOutputs, CKestrimPortBank_getOutputState),
          readAll(bank, CKestrimPortBank_getNumSensors, CKestrimPortBank_getSensorValue)};
}

void PrintTo(const PortBankValues &values, std::ostream *out) {
  const auto list = [&](const char *name, const std::vector<int> &v) {
    *out << name;
    for (int value : v) *out << " " << value;
  };
  list("inputs", values.inputs);
  list(" | outputs", values.outputs);
  list(" | sensors", values.sensors);
}

void PortBankProbe::watch(CKestrimPortBankHandle bank) {
  CKestrim_set_OnAttach_Handler(reinterpret_cast<CKestrimHandle>(bank), onAttach, this);
  CKestrimPortBank_set_OnInputChange_Handler(bank, onInput, this);
  CKestrimPortBank_set_OnOutputChange_Handler(bank, onOutput, this);
  CKestrimPortBank_set_OnSensorChange_Handler(bank, onSensor, this);
}

// With attaches_ back at 0, events count as early until the next attach handler finishes, just as
// on a new probe.
void PortBankProbe::reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  attaches_ = 0;
  atAttach_ = {};
  events_.clear();
  early_ = 0;
}

int PortBankProbe::attaches() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return attaches_;
}

PortBankValues PortBankProbe::atAttach() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return atAttach_;
}

std::vector<std::string> PortBankProbe::events() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

int PortBankProbe::early() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return early_;
}

bool PortBankProbe::waitForEvents(size_t count) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // The events counted are those since the last reset; the result is false if 20 seconds pass with
  // too few.
  return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return events_.size() >= count; });
}

// The getters are read inside the handler, where they must already give the
// board's values; a change event seen meanwhile would be early.
int PortBankProbe::onAttach(CKestrimHandle device, void *context) {
  auto *probe = static_cast<PortBankProbe *>(context);
  {
    // The lock ends with this block. Held through the sleep and the getters, it would make add
    // wait until the handler was done, and an event raised meanwhile would no longer count as
    // early.
    std::lock_guard<std::mutex> lock(probe->mutex_);
    probe->inAttach_ = true;
  }
  // A slow handler, so that a wait returning before it has, or an event
  // raised while it runs, shows.
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const PortBankValues values =
      PortBankValues::read(reinterpret_cast<CKestrimPortBankHandle>(device));
  std::lock_guard<std::mutex> lock(probe->mutex_);
  probe->atAttach_ = values;
  ++probe->attaches_;
  probe->inAttach_ = false;
  probe->changed_.notify_all();
  return 0;
}

void PortBankProbe::add(const char *kind, int index, int value) {
  std::lock_guard<std::mutex> lock(mutex_);
  events_.push_back(std::string(kind) + " " + std::to_string(index) + "=" + std::to_string(value));
  // attaches_ == 0 catches events before the first attach handler has finished, inAttach_ those
  // during a later one: in a second attach attaches_ is already 1, and only the flag shows it.
  if (inAttach_ || attaches_ == 0) ++early_;
  changed_.notify_all();
}

int PortBankProbe::onInput(CKestrimPortBankHandle, void *context, int index, int value) {
  static_cast<PortBankProbe *>(context)->add("input", index, value);
  return 0;
}

int PortBankProbe::onOutput(CKestrimPortBankHandle, void *context, int index, int value) {
  static_cast<PortBankProbe *>(context)->add("output", index, value);
  return 0;
}

int PortBankProbe::onSensor(CKestrimPortBankHandle, void *context, int index, int value) {
  static_cast<PortBankProbe *>(context)->add("sensor", index, value);
  return 0;
}
