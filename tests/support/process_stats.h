// SPDX-License-Identifier: MIT
// What this process holds, read from /proc: for tests that check that
// repeated work gives every descriptor, thread and page back.
#pragma once

#include "common/process_stats.h"

using kestrim::tooling::openDescriptors;
using kestrim::tooling::residentKiB;
using kestrim::tooling::threadCount;
