// SPDX-License-Identifier: MIT
// The connection options a remote handle keeps for its next open
// (CKestrim_setRemoteOptions), stored in the record as one flat block.
#pragma once

#include "device/kestrim_device.h"
#include "network/network_link.h"

namespace kestrim {

// The options stored in the record, or the defaults. Under genericLockA.
LinkOptions storedRemoteOptions(CKestrimHandle device);

}  // namespace kestrim
