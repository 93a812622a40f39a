// SPDX-License-Identifier: MIT
// iodemo: exercises one PortBank board through the library's C API.
//
// It reports every event of the board as a line, prints the board's identity
// and counts, blinks output 0 and closes the board. Arguments are ignored and
// the exit status is always 0.
//
// The handlers run on library threads while the main sequence runs here, so
// every line is written by a single stdio call on a line-buffered stdout: the
// stream's lock keeps each line whole, and lines interleave only as lines.
#include <unistd.h>

#include <cstdio>

#include "kestrim21.h"

namespace {

int PB_AttachHandler(CKestrimHandle, void *) {
  std::puts("Attach handler ran!");
  return 0;
}

int PB_DetachHandler(CKestrimHandle, void *) {
  std::puts("Detach handler ran!");
  return 0;
}

int PB_ErrorHandler(CKestrimHandle, void *, int, const char *) {
  std::puts("Error handler ran!");
  return 0;
}

int PB_OutputChangeHandler(CKestrimPortBankHandle, void *, int Index, int Value) {
  std::printf("Output %d is %d\n", Index, Value);
  return 0;
}

int PB_InputChangeHandler(CKestrimPortBankHandle, void *, int Index, int Value) {
  std::printf("Input %d is %d\n", Index, Value);
  return 0;
}

int PB_SensorChangeHandler(CKestrimPortBankHandle, void *, int Index, int Value) {
  std::printf("Sensor %d is %d\n", Index, Value);
  return 0;
}

CKestrimHandle generic(CKestrimPortBankHandle PB) {
  // Every class record begins with the generic record.
  return reinterpret_cast<CKestrimHandle>(PB);
}

void display_generic_properties(CKestrimHandle device) {
  // Initialised so that a board lost between the wait and here prints an
  // empty type line and zeros rather than garbage.
  const char *deviceptr = nullptr;
  int version = 0;
  int sernum = 0;

  CKestrim_getDeviceType(device, &deviceptr);
  CKestrim_getSerialNumber(device, &sernum);
  CKestrim_getDeviceVersion(device, &version);

  std::puts(deviceptr != nullptr ? deviceptr : "");
  std::printf("Version: %8d SerialNumber: %10d\n", version, sernum);
}

void test_portbank() {
  CKestrimPortBankHandle PB = nullptr;
  int numInputs = 0;
  int numOutputs = 0;
  int numSensors = 0;

  std::puts("ASDF");

  CKestrimPortBank_create(&PB);

  CKestrimPortBank_set_OnInputChange_Handler(PB, PB_InputChangeHandler, nullptr);
  CKestrimPortBank_set_OnOutputChange_Handler(PB, PB_OutputChangeHandler, nullptr);
  CKestrimPortBank_set_OnSensorChange_Handler(PB, PB_SensorChangeHandler, nullptr);
  CKestrim_set_OnAttach_Handler(generic(PB), PB_AttachHandler, nullptr);
  CKestrim_set_OnDetach_Handler(generic(PB), PB_DetachHandler, nullptr);
  CKestrim_set_OnError_Handler(generic(PB), PB_ErrorHandler, nullptr);

  CKestrim_open(generic(PB), -1);

  if (CKestrim_waitForAttachment(generic(PB), 5000) == 0) {
    display_generic_properties(generic(PB));

    CKestrimPortBank_getNumOutputs(PB, &numOutputs);
    CKestrimPortBank_getNumInputs(PB, &numInputs);
    CKestrimPortBank_getNumSensors(PB, &numSensors);

    CKestrimPortBank_setOutputState(PB, 0, 1);
    std::printf("Sensors:%d Inputs:%d Outputs:%d\n", numSensors, numInputs, numOutputs);

    // Output 0 is on already: this command changes nothing on the board.
    CKestrimPortBank_setOutputState(PB, 0, 1);
    sleep(1);
    CKestrimPortBank_setOutputState(PB, 0, 0);
    sleep(1);
    CKestrimPortBank_setOutputState(PB, 0, 1);
    sleep(1);
    CKestrimPortBank_setOutputState(PB, 0, 0);
    sleep(5);
  }

  CKestrim_close(generic(PB));
  CKestrim_delete(generic(PB));
}

}  // namespace

int main(int, char **) {
  // Line-buffered even into a pipe, so each line leaves whole and at once.
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  test_portbank();
  return 0;
}
