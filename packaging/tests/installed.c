/* SPDX-License-Identifier: MIT */
/* A C application built against the installed packages: it checks the
   library's version, opens the PortBank a simulator serves and reads what the
   board says about itself. Usage: installed VERSION SERIAL */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <kestrim21.h>

int main(int argc, char **argv) {
  if (argc != 3) return 2;
  const char *version = CKestrim_getLibraryVersion();
  if (strcmp(version, argv[1]) != 0) {
    fprintf(stderr, "installed.c: the library says %s, the package %s\n", version, argv[1]);
    return 1;
  }
  const int serial = atoi(argv[2]);
  CKestrimPortBankHandle board = NULL;
  int rc = CKestrimPortBank_create(&board);
  if (rc == RESULT_OK) rc = CKestrim_open((CKestrimHandle)board, serial);
  if (rc == RESULT_OK) rc = CKestrim_waitForAttachment((CKestrimHandle)board, 10000);
  int got = -1, outputs = -1;
  if (rc == RESULT_OK) rc = CKestrim_getSerialNumber((CKestrimHandle)board, &got);
  if (rc == RESULT_OK) rc = CKestrimPortBank_getNumOutputs(board, &outputs);
  if (rc != RESULT_OK) {
    fprintf(stderr, "installed.c: %s\n", CKestrim_getErrorText(rc));
    return 1;
  }
  CKestrim_close((CKestrimHandle)board);
  CKestrim_delete((CKestrimHandle)board);
  if (got != serial) return 1;
  printf("installed.c: libkestrim21 %s, PortBank %d with %d outputs\n", version, got, outputs);
  return 0;
}
