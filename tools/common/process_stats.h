// SPDX-License-Identifier: MIT
// What this process holds, read from /proc: for checks that repeated or
// long-running work gives every descriptor, thread and page back.
#pragma once

#include <cstddef>

namespace kestrim::tooling {

// Entries of /proc/self/fd (the directory's own descriptor not counted).
size_t openDescriptors();
// Entries of /proc/self/task.
size_t threadCount();
// VmRSS of /proc/self/status, in KiB; 0 if it cannot be read.
size_t residentKiB();

}  // namespace kestrim::tooling
