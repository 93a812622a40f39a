// SPDX-License-Identifier: MIT
// The library's version, set by the build from the project's one version.
#include "kestrim21.h"

#ifndef KESTRIM21_VERSION
#error "the build defines KESTRIM21_VERSION"
#endif

extern "C" KESTRIM21_API const char *CKestrim_getLibraryVersion(void) {
  return KESTRIM21_VERSION;
}
