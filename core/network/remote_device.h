// SPDX-License-Identifier: MIT
// Opening a record on a board that kestrim-server publishes in a broker
// (remote_device.cpp tells how a remote record follows its board).
#pragma once

#include "device/kestrim_device.h"

namespace kestrim {

// CKestrim_openRemote's work: checks the arguments and the class, joins the
// link to host:port for these credentials, and makes the handle follow the
// boards there. The handle is open when it returns RESULT_OK. *closeAfter is
// set when the handle was opened but could not start following: the caller
// then closes it (CKestrim_close) and returns the result.
int remoteOpen(CKestrimHandle device, int serialNumber, const char *host, int port,
               const char *username, const char *password, bool *closeAfter);

}  // namespace kestrim
