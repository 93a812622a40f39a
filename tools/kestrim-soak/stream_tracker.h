// SPDX-License-Identifier: MIT
// Follows one board's stream of numbered packets through the handle's
// rate-change events. Packet i carries i's low 16 bits as axis 0's raw rate
// and its high bits as axis 1's, so axis 0 changes with every packet and,
// with a trigger of 0, every packet raises exactly one axis 0 event.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "kestrim21.h"

// Writes packets 0 to count - 1 as kestrim-sim --packets reads them.
bool writeNumberedPackets(const std::string &path, uint64_t count);

class StreamTracker {
 public:
  // Registers the handlers on the handle; the tracker must outlive it.
  void follow(CKestrimGyroscopeHandle gyro);

  uint64_t received() const { return received_.load(std::memory_order_relaxed); }
  // Numbers jumped over between two packets that arrived.
  uint64_t skipped() const { return skipped_.load(std::memory_order_relaxed); }
  // Packets whose number was not above the one before.
  uint64_t repeated() const { return repeated_.load(std::memory_order_relaxed); }
  // The first number seen and the highest, -1 before the first packet.
  int64_t first() const { return first_.load(std::memory_order_relaxed); }
  int64_t last() const { return last_.load(std::memory_order_relaxed); }
  uint64_t detaches() const { return detaches_.load(std::memory_order_relaxed); }
  uint64_t errors() const { return errors_.load(std::memory_order_relaxed); }
  // The first error text, for the report.
  std::string firstError() const;

 private:
  static int onRate(CKestrimGyroscopeHandle gyro, void *context, int axis, double rate);
  static int onDetach(CKestrimHandle device, void *context);
  static int onError(CKestrimHandle device, void *context, int code, const char *text);

  // Written by the one library thread that serves the handle.
  std::atomic<uint64_t> received_{0}, skipped_{0}, repeated_{0}, detaches_{0}, errors_{0};
  std::atomic<int64_t> first_{-1}, last_{-1};
  std::atomic<bool> hasError_{false};
  char firstError_[256] = {};
};
