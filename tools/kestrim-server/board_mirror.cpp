// SPDX-License-Identifier: MIT
#include "board_mirror.h"

#include <shared_mutex>
#include <unordered_map>

#include "ckestrimgyroscope.h"
#include "classes/portbank.h"
#include "device/device_class.h"
#include "device/whole_value.h"
#include "network/board_topics.h"

namespace topics = kestrim::topics;

namespace {

// The data tap finds its mirror by handle.
std::shared_mutex tapsMutex;
std::unordered_map<CKestrimHandle, BoardMirror *> taps;

using kestrim::loadWhole;

// Runs in the attach handler, where it turns the attached handle into a plain copy that board()
// can hand out later. The descriptor starts zeroed and only the counts its class has are filled
// in: a gyroscope with three axes gets counts[0] = 3 and zeros after it, while a port bank fills
// inputs, outputs and sensors in that order.
BoardDescriptor describe(CKestrimHandle device) {
  BoardDescriptor d{};
  d.deviceClass = device->deviceClass;
  d.deviceId = loadWhole(device->deviceId);
  d.deviceVersion = loadWhole(device->deviceVersion);
  d.serialNumber = loadWhole(device->serialNumber);
  std::snprintf(d.deviceType, sizeof d.deviceType, "%s", device->deviceType);
  int count = 0;
  if (d.deviceClass == GYROSCOPE_DEVICE_CLASS) {
    CKestrimGyroscope_getNumAxis(reinterpret_cast<CKestrimGyroscopeHandle>(device), &count);
    d.counts[0] = static_cast<uint16_t>(count);
  } else if (d.deviceClass == PORTBANK_DEVICE_CLASS) {
    auto *bank = reinterpret_cast<CKestrimPortBankHandle>(device);
    CKestrimPortBank_getNumInputs(bank, &count);
    d.counts[0] = static_cast<uint16_t>(count);
    CKestrimPortBank_getNumOutputs(bank, &count);
    d.counts[1] = static_cast<uint16_t>(count);
    CKestrimPortBank_getNumSensors(bank, &count);
    d.counts[2] = static_cast<uint16_t>(count);
  }
  return d;
}

// Each class has its own create function and handle type, so the result is cast to the common
// handle here. *out is written even when the create call fails, so the caller must go by the
// return code; for any other class *out is left untouched.
int createHandle(int deviceClass, CKestrimHandle *out) {
  if (deviceClass == GYROSCOPE_DEVICE_CLASS) {
    CKestrimGyroscopeHandle gyro = nullptr;
    const int rc = CKestrimGyroscope_create(&gyro);
    *out = reinterpret_cast<CKestrimHandle>(gyro);
    return rc;
  }
  if (deviceClass == PORTBANK_DEVICE_CLASS) {
    CKestrimPortBankHandle bank = nullptr;
    const int rc = CKestrimPortBank_create(&bank);
    *out = reinterpret_cast<CKestrimHandle>(bank);
    return rc;
  }
  return RESULT_UNSUPPORTED;
}

// "<prefix>/<n>" with n a decimal int.
bool indexedName(std::string_view name, std::string_view prefix, int *index) {
  // For "Trigger/1" with prefix "Trigger", the first 7 characters match, character 7 is the slash
  // and "1" is decoded. The order of the tests matters: a name shorter than the prefix fails the
  // first one, before a substr past its end could throw. A bare "Trigger" fails on the missing
  // slash.
  if (name.substr(0, prefix.size()) != prefix || name.substr(prefix.size(), 1) != "/") return false;
  return topics::decodeInt(name.substr(prefix.size() + 1), index);
}

}  // namespace

std::shared_ptr<BoardMirror> BoardMirror::create(int deviceClass, MirrorSink *sink, int *result) {
  const kestrim::DeviceClassInfo *info = kestrim::findDeviceClass(deviceClass);
  if (info == nullptr) {
    *result = RESULT_UNSUPPORTED;
    return nullptr;
  }
  // The constructor is private, which rules out std::make_shared.
  std::shared_ptr<BoardMirror> mirror(new (std::nothrow) BoardMirror());
  if (mirror == nullptr) {
    *result = RESULT_NO_MEMORY;
    return nullptr;
  }
  mirror->deviceClass_ = deviceClass;
  mirror->sink_ = sink;
  mirror->inputLength_ = info->inputLength;
  mirror->info_ = info;
  *result = createHandle(deviceClass, &mirror->handle_);
  if (*result != RESULT_OK) {
    // A null handle_ makes the destructor return early, so a handle that was never created is
    // neither closed nor deleted.
    mirror->handle_ = nullptr;
    return nullptr;
  }
  CKestrimHandle handle = mirror->handle_;
  // The class's own data function is saved before the tap replaces it, because tapData passes each
  // packet on to it. Both this and the entry in taps must be in place before open(), after which
  // packets can arrive.
  mirror->classData_ = handle->fptrData;
  handle->fptrData = tapData;
  {
    std::unique_lock<std::shared_mutex> lock(tapsMutex);
    taps[handle] = mirror.get();
  }
  // The handlers get a raw pointer that does not keep the mirror alive; the destructor's close is
  // what ends their use of it.
  CKestrim_set_OnAttach_Handler(handle, onAttach, mirror.get());
  CKestrim_set_OnDetach_Handler(handle, onDetach, mirror.get());
  CKestrim_set_OnError_Handler(handle, onError, mirror.get());
  return mirror;
}

int BoardMirror::open() {
  return CKestrim_open(handle_, -1);
}

BoardMirror::~BoardMirror() {
  if (handle_ == nullptr) return;
  // After the close no handler or tap of the handle runs any more.
  CKestrim_close(handle_);
  {
    std::unique_lock<std::shared_mutex> lock(tapsMutex);
    // Erased after the close, so that a last tap still finds its mirror, and before the delete,
    // because a new handle could reuse the address and would then lose its own entry.
    taps.erase(handle_);
  }
  CKestrim_delete(handle_);
}

bool BoardMirror::attached() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return attached_;
}

bool BoardMirror::board(BoardDescriptor *descriptor, std::string *path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // When nothing is attached, both outputs keep what the caller had in them.
  if (!attached_) return false;
  *descriptor = descriptor_;
  *path = path_;
  return true;
}

int BoardMirror::onAttach(CKestrimHandle device, void *context) {
  auto *mirror = static_cast<BoardMirror *>(context);
  {
    // Descriptor, path and flag change under one lock, so board() never pairs one board's
    // descriptor with another's path.
    std::lock_guard<std::mutex> lock(mirror->mutex_);
    mirror->descriptor_ = describe(device);
    mirror->path_ =
        topics::boardPath(mirror->descriptor_.deviceType, mirror->descriptor_.serialNumber);
    mirror->attached_ = true;
  }
  // The attach runs in the descriptor's stamp; the state the board sent
  // right after it is not a numbered packet, so it carries number 0.
  long long readTime = 0;
  CKestrim_getEventTimestamp(device, &readTime);
  {
    std::lock_guard<std::mutex> lock(mirror->stampMutex_);
    mirror->stateReadTime_ = readTime;
    mirror->stateSequence_ = 0;
  }
  // A spare handle still holds the values of the board it had before.
  mirror->stateKnown_ = kestrim_attachedWithState(device) != 0;
  // Called last and with no lock held: the sink may call board() or state() from here, and these
  // take the same non-recursive mutexes.
  mirror->sink_->boardAttached(*mirror);
  return 0;
}

int BoardMirror::onDetach(CKestrimHandle, void *context) {
  auto *mirror = static_cast<BoardMirror *>(context);
  // The sink is told while attached_ is still true, so it can still get the leaving board's
  // descriptor and path from board(). The lock comes after the call, since board() takes it too.
  mirror->sink_->boardDetached(*mirror);
  std::lock_guard<std::mutex> lock(mirror->mutex_);
  mirror->attached_ = false;
  return 0;
}

int BoardMirror::onError(CKestrimHandle, void *context, int code, const char *text) {
  auto *mirror = static_cast<BoardMirror *>(context);
  mirror->sink_->boardError(*mirror, code, text);
  return 0;
}

int BoardMirror::tapData(CKestrimHandle device, const unsigned char *packet) {
  BoardMirror *mirror = nullptr;
  {
    // Lookups share the lock, so taps of several handles do not hold each other up; only create()
    // and the destructor take it exclusively. It is released before the class and the sink are
    // called.
    std::shared_lock<std::shared_mutex> lock(tapsMutex);
    auto found = taps.find(device);
    if (found != taps.end()) mirror = found->second;
  }
  if (mirror == nullptr) return RESULT_UNEXPECTED;
  // The tap runs inside the delivery of the packet, so its stamp is there.
  long long readTime = 0;
  unsigned long long sequence = 0;
  CKestrim_getEventTimestamp(device, &readTime);
  CKestrim_getEventSequence(device, &sequence);
  const int rc = mirror->classData_(device, packet);
  {
    std::lock_guard<std::mutex> lock(mirror->stampMutex_);
    mirror->stateReadTime_ = readTime;
    mirror->stateSequence_ = sequence;
  }
  mirror->stateKnown_ = true;
  // The packet comes without a length, so the class's fixed input length is passed on. Stamp and
  // stateKnown_ are already set, so a state() call from either callback covers this packet.
  mirror->sink_->boardInput(*mirror, packet, mirror->inputLength_, readTime, sequence);
  mirror->sink_->boardChanged(*mirror);
  return rc;
}

bool BoardMirror::state(std::vector<unsigned char> *out, long long *readTime,
                        unsigned long long *sequence) const {
  if (!stateKnown_) return false;
  // Sized first, because readState writes through a bare pointer.
  out->resize(info_->stateLength);
  info_->readState(handle_, out->data());
  std::lock_guard<std::mutex> lock(stampMutex_);
  *readTime = stateReadTime_;
  *sequence = stateSequence_;
  return true;
}

int BoardMirror::applySet(std::string_view name, std::string_view value, AppliedKeys *applied,
                          std::string *why) {
  int index = 0;
  // Class and key must both match, so "Output/0" sent to a gyroscope falls through to the last
  // return.
  if (deviceClass_ == GYROSCOPE_DEVICE_CLASS && indexedName(name, topics::TRIGGER, &index)) {
    double trigger = 0.0;
    if (!topics::decodeDouble(value, &trigger)) {
      *why = "not a number";
      return RESULT_PROTOCOL;
    }
    auto *gyro = reinterpret_cast<CKestrimGyroscopeHandle>(handle_);
    const int rc = CKestrimGyroscope_setAngularRateChangeTrigger(gyro, index, trigger);
    if (rc != RESULT_OK) {
      *why = CKestrim_getErrorText(rc);
      return rc;
    }
    double now = 0.0;
    // Read back so that the applied key carries the value the handle now holds, in the server's
    // own format: a set of "0.5" that is taken as it stands is recorded as "0.500000".
    CKestrimGyroscope_getAngularRateChangeTrigger(gyro, index, &now);
    applied->emplace_back(std::string(name), topics::encodeDouble(now));
    return RESULT_OK;
  }
  if (deviceClass_ == PORTBANK_DEVICE_CLASS && indexedName(name, topics::OUTPUT, &index)) {
    int state = 0;
    if (!topics::decodeBit(value, &state)) {
      *why = "not 0 or 1";
      return RESULT_PROTOCOL;
    }
    // An output leaves *applied empty even on success, in line with appliedState(), which lists
    // triggers only.
    const int rc = CKestrimPortBank_setOutputState(
        reinterpret_cast<CKestrimPortBankHandle>(handle_), index, state);
    if (rc != RESULT_OK) *why = CKestrim_getErrorText(rc);
    return rc;
  }
  *why = "no such key for this board";
  return RESULT_UNSUPPORTED;
}

AppliedKeys BoardMirror::appliedState() const {
  AppliedKeys keys;
  if (deviceClass_ != GYROSCOPE_DEVICE_CLASS) return keys;
  auto *gyro = reinterpret_cast<CKestrimGyroscopeHandle>(handle_);
  int axes = 0;
  CKestrimGyroscope_getNumAxis(gyro, &axes);
  // Builds the same names that applySet accepts: three axes give Trigger/0 to Trigger/2.
  for (int axis = 0; axis < axes; ++axis) {
    double trigger = 0.0;
    CKestrimGyroscope_getAngularRateChangeTrigger(gyro, axis, &trigger);
    keys.emplace_back(std::string(topics::TRIGGER) + "/" + std::to_string(axis),
                      topics::encodeDouble(trigger));
  }
  return keys;
}
