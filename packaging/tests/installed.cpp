// SPDX-License-Identifier: MIT
// A C++ application built against the installed packages through the CMake
// package: it opens the gyroscope a simulator serves and waits for a rate.
// Usage: installed-cpp SERIAL
//
// It uses the C header from C++. When the C++ header is among the public
// headers, this program is where to use it, so that the installed packages
// are shown to compile it too.
#include <kestrim21.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

std::atomic<int> rates{0};

int onRate(CKestrimGyroscopeHandle, void *, int, double) {
  ++rates;
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) return 2;
  const int serial = std::atoi(argv[1]);
  CKestrimGyroscopeHandle gyroscope = nullptr;
  int rc = CKestrimGyroscope_create(&gyroscope);
  if (rc == RESULT_OK)
    rc = CKestrimGyroscope_set_OnAngularRateChange_Handler(gyroscope, onRate, nullptr);
  const auto device = reinterpret_cast<CKestrimHandle>(gyroscope);
  if (rc == RESULT_OK) rc = CKestrim_open(device, serial);
  if (rc == RESULT_OK) rc = CKestrim_waitForAttachment(device, 10000);
  if (rc != RESULT_OK) {
    std::fprintf(stderr, "installed.cpp: %s\n", CKestrim_getErrorText(rc));
    return 1;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (rates == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  CKestrim_close(device);
  CKestrim_delete(device);
  if (rates == 0) {
    std::fprintf(stderr, "installed.cpp: no angular rate arrived\n");
    return 1;
  }
  std::printf("installed.cpp: libkestrim21 %s, gyroscope %d sends rates\n",
              CKestrim_getLibraryVersion(), serial);
  return 0;
}
