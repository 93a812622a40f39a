// SPDX-License-Identifier: MIT
// The connection options of a remote handle (CKestrim_setRemoteOptions) and
// of a remote listing: checked once, and kept in the record as one flat block
// until the handle's next open.
#pragma once

#include "device/kestrim_device.h"
#include "network/network_link.h"

namespace kestrim {

// Checks options as the C ABI documents them and gives what they ask for;
// null options are the defaults. RESULT_OK, RESULT_INVALID_ARGUMENT,
// RESULT_UNSUPPORTED (a larger structure than this library knows) or
// RESULT_NOT_FOUND (a file or directory that cannot be read).
int readRemoteOptions(const CKestrimRemoteOptions *options, LinkOptions *out);

// The options stored in the record, or the defaults. Under genericLockA.
LinkOptions storedRemoteOptions(CKestrimHandle device);

}  // namespace kestrim
