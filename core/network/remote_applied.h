// SPDX-License-Identifier: MIT
// What a remote record takes from its board's applied keys: the class state
// that the server keeps on the board and that no input packet carries (a
// gyroscope's change triggers).
#pragma once

#include <string_view>

#include "device/kestrim_device.h"

namespace kestrim {

// Applies one applied key, named by its part after "Applied/" (for example
// "Trigger/1"), to the record. RESULT_OK, RESULT_PROTOCOL for a value or name
// that does not parse, RESULT_UNSUPPORTED for a key the class does not have.
int applyRemoteState(CKestrimHandle device, std::string_view name, std::string_view value);

}  // namespace kestrim
