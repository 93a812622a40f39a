// SPDX-License-Identifier: MIT
// A C++ application built against the installed packages through the CMake
// package: it opens the gyroscope a simulator serves through the installed
// C++ header, kestrim21.hpp, and waits for a rate.
// Usage: installed-cpp SERIAL
#include <kestrim21.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

int main(int argc, char **argv) {
  if (argc != 2) return 2;
  const int serial = std::atoi(argv[1]);
  std::atomic<int> rates{0};
  try {
    kestrim::Gyroscope gyroscope;
    gyroscope.onAngularRateChange([&](int, double) { ++rates; });
    gyroscope.open(serial);
    gyroscope.waitForAttachment(std::chrono::seconds(10));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (rates == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    gyroscope.close();
  } catch (const kestrim::Error &error) {
    std::fprintf(stderr, "installed.cpp: %s\n", error.what());
    return 1;
  }
  if (rates == 0) {
    std::fprintf(stderr, "installed.cpp: no angular rate arrived\n");
    return 1;
  }
  std::printf("installed.cpp: libkestrim21 %s, gyroscope %d sends rates\n",
              CKestrim_getLibraryVersion(), serial);
  return 0;
}
