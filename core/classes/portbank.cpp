// SPDX-License-Identifier: MIT
// The PortBank device class: record creation, state reports and change
// events, output commands and the application's queries.
#include "classes/portbank.h"

#include <atomic>
#include <cstring>

#include "device/class_record.h"
#include "device/device_class.h"
#include "device/device_events.h"
#include "device/whole_value.h"

namespace {

using kestrim::loadWhole;
using kestrim::storeWhole;

using kestrim::PortBankCommand;
using kestrim::PortBankReport;

_CKestrimPortBank *asPortBank(CKestrimHandle device) {
  return reinterpret_cast<_CKestrimPortBank *>(device);
}

bool isPortBank(CKestrimPortBankHandle device) {
  return kestrim::isOfClass(device, PORTBANK_DEVICE_CLASS);
}

// Stores a reported value and, when it differs from the stored one, raises
// the change event. The value is stored before the handler runs so that a
// handler reading it back sees the new value. Once a handler has closed the
// handle the rest of the report is stored without events.
void updateValue(_CKestrimPortBank *bank, int32_t &stored, int kind, int index, int32_t value,
                 CKestrimPortBankChangeHandler &handlerField, void *&contextField) {
  if (loadWhole(stored) == value) return;
  storeWhole(stored, value);
  if (CKestrim_isClosing(&bank->generic)) return;
  kestrim::queueEvent(&bank->generic, kind, index, value);
  CKestrimPortBankChangeHandler handler =
      std::atomic_ref(handlerField).load(std::memory_order_acquire);
  if (handler != nullptr) handler(bank, loadWhole(contextField), index, value);
}

int countOf(int32_t &field, int *count) {
  if (count == nullptr) return RESULT_INVALID_ARGUMENT;
  *count = loadWhole(field);
  return RESULT_OK;
}

int valueOf(int32_t *values, int32_t &countField, int index, int *out) {
  if (out == nullptr || index < 0 || index >= loadWhole(countField)) return RESULT_INVALID_ARGUMENT;
  *out = loadWhole(values[index]);
  return RESULT_OK;
}

// A remote board's output goes through the network link rather than the
// local command queue: it is a key in the server's dictionary, which the
// server applies to the board. The output-change event follows once the
// board reports the new state back. A set refused before it is sent (too
// many in flight, a key the broker cannot take) is returned; one the broker
// refuses later reaches the error handler. The caller holds the link.
int setOutputStateRemote(_CKestrimPortBank *bank, NetworkLink *link, int index, int state) {
  if (CKestrimSocketClient_isAttached(link) == 0) return RESULT_NOT_CONNECTED;
  return kestrim::setRemoteChannel(&bank->generic, link, "Output", index, state ? "1" : "0",
                                   KDC_RETURN_EARLY_FAILURES);
}

int queueCommand(_CKestrimPortBank *bank, int index, int state) {
  CThread_mutex_lock(&bank->generic.outputLock);
  int rc = RESULT_OVERFLOW;
  if (bank->commandCount < PORTBANK_COMMAND_QUEUE) {
    const uint32_t slot = (bank->commandHead + bank->commandCount) % PORTBANK_COMMAND_QUEUE;
    bank->commands[slot] =
        PortBankCommand{static_cast<uint8_t>(index), static_cast<uint8_t>(state)};
    ++bank->commandCount;
    rc = RESULT_OK;
  }
  CThread_mutex_unlock(&bank->generic.outputLock);
  return rc;
}

// Stores one value of a board's state; marks it in changed when it differs.
void storeStateValue(int32_t &stored, int index, int32_t value, uint32_t &changed) {
  if (loadWhole(stored) == value) return;
  storeWhole(stored, value);
  changed |= 1u << index;
}

// The board's state is its report: every input, output and sensor. Marks
// left by a state that was never announced (the handle closed during its
// attach) are dropped: the values it stored are what the record holds now.
void storeState(CKestrimHandle device, const unsigned char *state) {
  _CKestrimPortBank *bank = asPortBank(device);
  bank->stateChangedInputs = 0;
  bank->stateChangedOutputs = 0;
  bank->stateChangedSensors = 0;
  const PortBankReport report = kestrim::decodePortBankReport(state);
  for (int i = 0; i < loadWhole(bank->numInputs); ++i)
    storeStateValue(bank->inputState[i], i, (report.inputs >> i) & 1u, bank->stateChangedInputs);
  for (int i = 0; i < loadWhole(bank->numOutputs); ++i)
    storeStateValue(bank->outputState[i], i, (report.outputs >> i) & 1u, bank->stateChangedOutputs);
  for (int i = 0; i < loadWhole(bank->numSensors); ++i)
    storeStateValue(bank->sensorValue[i], i, report.sensors[i], bank->stateChangedSensors);
}

// Raises the change events of the values marked: queued first, then the
// handler, as updateValue does for a report. A close on another thread waits
// for these, as for the attach step they end; once a handler has closed the
// handle, the rest are dropped.
void announceChanged(_CKestrimPortBank *bank, int kind, int32_t *values, uint32_t &changed,
                     CKestrimPortBankChangeHandler &handlerField, void *&contextField) {
  const uint32_t marks = changed;
  changed = 0;
  for (int i = 0; i < 32; ++i) {
    if ((marks & (1u << i)) == 0) continue;
    if (CKestrim_isClosing(&bank->generic)) return;
    kestrim::queueEvent(&bank->generic, kind, i, loadWhole(values[i]));
    CKestrimPortBankChangeHandler handler =
        std::atomic_ref(handlerField).load(std::memory_order_acquire);
    if (handler != nullptr) handler(bank, loadWhole(contextField), i, loadWhole(values[i]));
  }
}

void announceState(CKestrimHandle device) {
  _CKestrimPortBank *bank = asPortBank(device);
  announceChanged(bank, KESTRIM_EVENT_INPUT, bank->inputState, bank->stateChangedInputs,
                  bank->fptrInputChange, bank->fptrInputChangeContext);
  announceChanged(bank, KESTRIM_EVENT_OUTPUT, bank->outputState, bank->stateChangedOutputs,
                  bank->fptrOutputChange, bank->fptrOutputChangeContext);
  announceChanged(bank, KESTRIM_EVENT_SENSOR, bank->sensorValue, bank->stateChangedSensors,
                  bank->fptrSensorChange, bank->fptrSensorChangeContext);
}

void readState(CKestrimHandle device, unsigned char *out) {
  _CKestrimPortBank *bank = asPortBank(device);
  PortBankReport report{};
  for (int i = 0; i < loadWhole(bank->numInputs); ++i)
    if (loadWhole(bank->inputState[i]) != 0) report.inputs |= 1u << i;
  for (int i = 0; i < loadWhole(bank->numOutputs); ++i)
    if (loadWhole(bank->outputState[i]) != 0) report.outputs |= 1u << i;
  for (int i = 0; i < loadWhole(bank->numSensors); ++i)
    report.sensors[i] = static_cast<uint16_t>(loadWhole(bank->sensorValue[i]));
  unsigned char bytes[kestrim::PORTBANK_REPORT_LENGTH];
  kestrim::encodePortBankReport(report, bytes);
  std::memcpy(out, bytes, sizeof bytes);
}

// Stores a descriptor's inputs, outputs and sensors counts in the record.
void fillCounts(CKestrimHandle device, const uint16_t (&counts)[4]) {
  _CKestrimPortBank *bank = asPortBank(device);
  storeWhole(bank->numInputs, static_cast<int32_t>(counts[0]));
  storeWhole(bank->numOutputs, static_cast<int32_t>(counts[1]));
  storeWhole(bank->numSensors, static_cast<int32_t>(counts[2]));
}

}  // namespace

// A PortBank's outputs come back in its input reports, so it has no applied
// keys.
const kestrim::DeviceClassInfo kestrim::PORTBANK_CLASS = {
    PORTBANK_DEVICE_CLASS,
    "portbank",
    PORTBANK_REPORT_LENGTH,
    PORTBANK_COMMAND_LENGTH,
    {"inputs", "outputs", "sensors", nullptr},
    {PORTBANK_MAX_INPUTS, PORTBANK_MAX_OUTPUTS, PORTBANK_MAX_SENSORS, 0},
    fillCounts,
    nullptr,
    PORTBANK_REPORT_LENGTH,
    storeState,
    announceState,
    readState,
};

extern "C" {

// Commands queued for an earlier attachment are not replayed to the board
// that attaches now: outputs are commands to the board attached at the time.
// The last reported values stay until the new board's state (or, from a
// board that sends none, its first report) replaces them, raising events
// only for what differs.
int CKestrimPortBank_initAfterOpen(CKestrimHandle device) {
  CThread_mutex_lock(&device->outputLock);
  asPortBank(device)->commandCount = 0;
  CThread_mutex_unlock(&device->outputLock);
  return RESULT_OK;
}

int CKestrimPortBank_dataInput(CKestrimHandle device, const unsigned char *packet) {
  if (device == nullptr || packet == nullptr) return RESULT_INVALID_ARGUMENT;
  _CKestrimPortBank *bank = asPortBank(device);
  const PortBankReport report = kestrim::decodePortBankReport(packet);
  const int inputs = loadWhole(bank->numInputs);
  for (int i = 0; i < inputs; ++i)
    updateValue(bank, bank->inputState[i], KESTRIM_EVENT_INPUT, i, (report.inputs >> i) & 1u,
                bank->fptrInputChange, bank->fptrInputChangeContext);
  const int outputs = loadWhole(bank->numOutputs);
  for (int i = 0; i < outputs; ++i)
    updateValue(bank, bank->outputState[i], KESTRIM_EVENT_OUTPUT, i, (report.outputs >> i) & 1u,
                bank->fptrOutputChange, bank->fptrOutputChangeContext);
  const int sensors = loadWhole(bank->numSensors);
  for (int i = 0; i < sensors; ++i)
    updateValue(bank, bank->sensorValue[i], KESTRIM_EVENT_SENSOR, i, report.sensors[i],
                bank->fptrSensorChange, bank->fptrSensorChangeContext);
  return RESULT_OK;
}

// Hands the core the oldest queued command, or a packet of length 0 when none
// is queued.
int CKestrimPortBank_makePacket(CKestrimHandle device, unsigned char *buffer,
                                unsigned int *length) {
  _CKestrimPortBank *bank = asPortBank(device);
  CThread_mutex_lock(&device->outputLock);
  int rc = RESULT_OK;
  if (bank->commandCount == 0) {
    *length = 0;
  } else if (*length < kestrim::PORTBANK_COMMAND_LENGTH) {
    rc = RESULT_INVALID_ARGUMENT;
  } else {
    unsigned char bytes[kestrim::PORTBANK_COMMAND_LENGTH];
    kestrim::encodePortBankCommand(bank->commands[bank->commandHead], bytes);
    std::memcpy(buffer, bytes, sizeof bytes);
    *length = sizeof bytes;
    bank->commandHead = (bank->commandHead + 1) % PORTBANK_COMMAND_QUEUE;
    --bank->commandCount;
  }
  CThread_mutex_unlock(&device->outputLock);
  return rc;
}

KESTRIM21_API int CKestrimPortBank_create(CKestrimPortBankHandle *out) {
  return kestrim::createClassRecord(out, PORTBANK_DEVICE_CLASS, CKestrimPortBank_initAfterOpen,
                                    CKestrimPortBank_dataInput, CKestrimPortBank_makePacket);
}

KESTRIM21_API int CKestrimPortBank_set_OnInputChange_Handler(CKestrimPortBankHandle device,
                                                             CKestrimPortBankChangeHandler fptr,
                                                             void *context) {
  if (!isPortBank(device)) return RESULT_INVALID_ARGUMENT;
  kestrim::publishHandler(device->fptrInputChange, device->fptrInputChangeContext, fptr, context);
  return RESULT_OK;
}

KESTRIM21_API int CKestrimPortBank_set_OnOutputChange_Handler(CKestrimPortBankHandle device,
                                                              CKestrimPortBankChangeHandler fptr,
                                                              void *context) {
  if (!isPortBank(device)) return RESULT_INVALID_ARGUMENT;
  kestrim::publishHandler(device->fptrOutputChange, device->fptrOutputChangeContext, fptr, context);
  return RESULT_OK;
}

KESTRIM21_API int CKestrimPortBank_set_OnSensorChange_Handler(CKestrimPortBankHandle device,
                                                              CKestrimPortBankChangeHandler fptr,
                                                              void *context) {
  if (!isPortBank(device)) return RESULT_INVALID_ARGUMENT;
  kestrim::publishHandler(device->fptrSensorChange, device->fptrSensorChangeContext, fptr, context);
  return RESULT_OK;
}

KESTRIM21_API int CKestrimPortBank_getNumInputs(CKestrimPortBankHandle device, int *count) {
  if (!isPortBank(device)) return RESULT_INVALID_ARGUMENT;
  return countOf(device->numInputs, count);
}

KESTRIM21_API int CKestrimPortBank_getNumOutputs(CKestrimPortBankHandle device, int *count) {
  if (!isPortBank(device)) return RESULT_INVALID_ARGUMENT;
  return countOf(device->numOutputs, count);
}

KESTRIM21_API int CKestrimPortBank_getNumSensors(CKestrimPortBankHandle device, int *count) {
  if (!isPortBank(device)) return RESULT_INVALID_ARGUMENT;
  return countOf(device->numSensors, count);
}

KESTRIM21_API int CKestrimPortBank_getInputState(CKestrimPortBankHandle device, int index,
                                                 int *state) {
  if (!isPortBank(device)) return RESULT_INVALID_ARGUMENT;
  return valueOf(device->inputState, device->numInputs, index, state);
}

KESTRIM21_API int CKestrimPortBank_getOutputState(CKestrimPortBankHandle device, int index,
                                                  int *state) {
  if (!isPortBank(device)) return RESULT_INVALID_ARGUMENT;
  return valueOf(device->outputState, device->numOutputs, index, state);
}

KESTRIM21_API int CKestrimPortBank_getSensorValue(CKestrimPortBankHandle device, int index,
                                                  int *value) {
  if (!isPortBank(device)) return RESULT_INVALID_ARGUMENT;
  return valueOf(device->sensorValue, device->numSensors, index, value);
}

KESTRIM21_API int CKestrimPortBank_setOutputState(CKestrimPortBankHandle device, int index,
                                                  int state) {
  if (!isPortBank(device) || (state != 0 && state != 1)) return RESULT_INVALID_ARGUMENT;
  int attached = 0;
  CKestrim_getDeviceStatus(&device->generic, &attached);
  if (!attached) return RESULT_NOT_ATTACHED;
  if (index < 0 || index >= loadWhole(device->numOutputs)) return RESULT_INVALID_ARGUMENT;
  if (NetworkLink *link = CKestrim_holdNetworkLink(&device->generic)) {
    const int rc = setOutputStateRemote(device, link, index, state);
    CKestrim_releaseNetworkLink(&device->generic);
    return rc;
  }
  const int rc = queueCommand(device, index, state);
  if (rc == RESULT_OK) CKestrim_requestOutput(&device->generic);
  return rc;
}

}  // extern "C"
