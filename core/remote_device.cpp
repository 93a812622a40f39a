// Records of boards reached through kestrim-server over a network link.
#include "kestrim_device.h"

extern "C" void internal_async_network_error_handler(void *record, int code, const char *text) {
  CKestrim_raiseError(static_cast<CKestrimHandle>(record), code, text);
}
