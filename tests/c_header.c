// SPDX-License-Identifier: MIT
/* The public header compiles as C99 with -pedantic and is enough to create,
 * query and release a gyroscope handle. */
#include <stdio.h>

#include "kestrim21.h"

static int onRate(CKestrimGyroscopeHandle device, void *context, int axis, double rate) {
  (void)device;
  (void)context;
  (void)axis;
  (void)rate;
  return 0;
}

int main(void) {
  CKestrimGyroscopeHandle gyro = NULL;
  int axes = -1;
  double rate = -1.0;
  int deviceClass = 0;
  if (CKestrimGyroscope_create(&gyro) != RESULT_OK || gyro == NULL) return 1;
  if (CKestrimGyroscope_set_OnAngularRateChange_Handler(gyro, onRate, NULL) != RESULT_OK) return 2;
  if (CKestrimGyroscope_getNumAxis(gyro, &axes) != RESULT_OK || axes != 0) return 3;
  if (CKestrimGyroscope_getAngularRate(gyro, 0, &rate) != RESULT_INVALID_ARGUMENT) return 4;
  if (CKestrim_getDeviceClass((CKestrimHandle)gyro, &deviceClass) != RESULT_OK ||
      deviceClass != GYROSCOPE_DEVICE_CLASS)
    return 5;
  if (CKestrim_delete((CKestrimHandle)gyro) != RESULT_OK) return 6;
  printf("%s\n", CKestrim_getErrorText(RESULT_NOT_CONNECTED));
  return 0;
}
