// The connection of network boards to their server.
#pragma once

#include "kestrim_device.h"

// Shared by every handle opened on one server; the core owns it.
struct NetworkLink {
  kdc_client *dictionaryHandle;  // the dictionary client's connection
};
