/* SPDX-License-Identifier: MIT */
/* Links the library it was built with as a subproject, checks the version it
   reports and makes and deletes a handle. */
#include <stdio.h>
#include <string.h>

#include "kestrim21.h"

int main(void) {
  const char *version = CKestrim_getLibraryVersion();
  if (strcmp(version, EXPECTED_VERSION) != 0) {
    fprintf(stderr, "consumer: the library says %s, the build %s\n", version, EXPECTED_VERSION);
    return 1;
  }
  CKestrimGyroscopeHandle gyroscope = NULL;
  if (CKestrimGyroscope_create(&gyroscope) != RESULT_OK) return 1;
  if (CKestrim_delete((CKestrimHandle)gyroscope) != RESULT_OK) return 1;
  printf("consumer: libkestrim21 %s\n", version);
  return 0;
}
