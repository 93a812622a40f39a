// SPDX-License-Identifier: MIT
#include "stream_tracker.h"

#include <cmath>
#include <cstdio>

namespace {

// Writes packets that carry their own numbers and, on the receiving side, rebuilds each number
// from two axis rates to count gaps and repeats. The handlers get the tracker back through the
// context pointer that follow registers, and they share its atomic counters with the reading
// thread. Rounding to the nearest raw step matters, since an error of one step would change the
// number.
uint32_t rawOf(double rate) {
  return static_cast<uint32_t>(std::lround(rate * 196.605) + 32768) & 0xffffu;
}

}  // namespace

bool writeNumberedPackets(const std::string &path, uint64_t count) {
  std::FILE *file = std::fopen(path.c_str(), "w");
  if (file == nullptr) return false;
  for (uint64_t i = 0; i < count; ++i) {
    const unsigned low = i & 0xffffu, high = (i >> 16) & 0xffffu;
    // Each half goes out low byte first: packet 65538 has low 2 and high 1, giving 020001000080.
    std::fprintf(file, "%02x%02x%02x%02x0080\n", low & 0xff, low >> 8, high & 0xff, high >> 8);
  }
  return std::fclose(file) == 0;
}

void StreamTracker::follow(CKestrimGyroscopeHandle gyro) {
  CKestrimGyroscope_set_OnAngularRateChange_Handler(gyro, onRate, this);
  CKestrim_set_OnDetach_Handler(reinterpret_cast<CKestrimHandle>(gyro), onDetach, this);
  CKestrim_set_OnError_Handler(reinterpret_cast<CKestrimHandle>(gyro), onError, this);
}

std::string StreamTracker::firstError() const {
  return hasError_.load(std::memory_order_acquire) ? firstError_ : "";
}

int StreamTracker::onRate(CKestrimGyroscopeHandle gyro, void *context, int axis, double rate) {
  if (axis != 0) return 0;
  auto *self = static_cast<StreamTracker *>(context);
  double high = 0.0;
  CKestrimGyroscope_getAngularRate(gyro, 1, &high);
  const int64_t number = rawOf(rate) | (static_cast<int64_t>(rawOf(high)) << 16);
  const int64_t last = self->last_.load(std::memory_order_relaxed);
  // A repeat leaves last_ alone, so it stays the highest number. After 5, the sequence 9, 7 adds 3
  // skipped and then 1 repeated.
  if (last >= 0 && number <= last) {
    self->repeated_.fetch_add(1, std::memory_order_relaxed);
  } else {
    if (last >= 0)
      self->skipped_.fetch_add(number - last - 1, std::memory_order_relaxed);
    else
      self->first_.store(number, std::memory_order_relaxed);
    self->last_.store(number, std::memory_order_relaxed);
  }
  self->received_.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

int StreamTracker::onDetach(CKestrimHandle, void *context) {
  static_cast<StreamTracker *>(context)->detaches_.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

int StreamTracker::onError(CKestrimHandle, void *context, int code, const char *text) {
  auto *self = static_cast<StreamTracker *>(context);
  // Only the first error writes the text, and the release store follows it, so a reader that sees
  // the flag sees the whole text.
  if (self->errors_.fetch_add(1, std::memory_order_relaxed) == 0) {
    std::snprintf(self->firstError_, sizeof self->firstError_, "%d %s", code, text);
    self->hasError_.store(true, std::memory_order_release);
  }
  return 0;
}
