/* SPDX-License-Identifier: MIT */
/* The library reports the version it was built as, MAJOR.MINOR.PATCH, and
 * the file it was loaded from carries the same MAJOR: libkestrim21.so.MAJOR;
 * and how it reads local boards, one of two names. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include "kestrim21.h"

int main(void) {
  const char *version = CKestrim_getLibraryVersion();
  unsigned major = 0, minor = 0, patch = 0;
  char end = 0;
  if (version == NULL || sscanf(version, "%u.%u.%u%c", &major, &minor, &patch, &end) != 3) {
    fprintf(stderr, "c_version: '%s' is not MAJOR.MINOR.PATCH\n", version ? version : "(null)");
    return 1;
  }
  if (strcmp(version, KESTRIM_VERSION) != 0) {
    fprintf(stderr, "c_version: the library says %s, the build %s\n", version, KESTRIM_VERSION);
    return 1;
  }
  Dl_info info;
  /* The string lies in the library's own data. */
  if (dladdr(version, &info) == 0 || info.dli_fname == NULL) return 1;
  const char *name = strrchr(info.dli_fname, '/');
  name = name != NULL ? name + 1 : info.dli_fname;
  char expected[64];
  snprintf(expected, sizeof expected, "libkestrim21.so.%u", major);
  if (strcmp(name, expected) != 0) {
    fprintf(stderr, "c_version: loaded from %s, not %s\n", name, expected);
    return 1;
  }
  const char *method = CKestrim_getLocalIoMethod();
  if (method == NULL || (strcmp(method, "epoll") != 0 && strcmp(method, "io_uring") != 0)) {
    fprintf(stderr, "c_version: local I/O method '%s'\n", method ? method : "(null)");
    return 1;
  }
  printf("%s from %s, local I/O %s\n", version, name, method);
  return 0;
}
