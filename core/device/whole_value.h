// SPDX-License-Identifier: MIT
// Whole-value access to fields that one thread writes while others read them
// without a lock: a reader never sees half of an old value and half of a new
// one. Relaxed order, because each field stands alone.
#pragma once

#include <atomic>

namespace kestrim {

template <typename T>
T loadWhole(T &field) {
  return std::atomic_ref<T>(field).load(std::memory_order_relaxed);
}

template <typename T>
void storeWhole(T &field, T value) {
  std::atomic_ref<T>(field).store(value, std::memory_order_relaxed);
}

}  // namespace kestrim
