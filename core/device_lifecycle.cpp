// Opening and closing handles.
#include "kestrim_device.h"

extern "C" {

KESTRIM21_API int CKestrim_close(CKestrimHandle device) {
  if (device == nullptr) return RESULT_INVALID_ARGUMENT;
  if (device->coreState == nullptr) return RESULT_OK;
  return RESULT_OK;
}

}  // extern "C"
