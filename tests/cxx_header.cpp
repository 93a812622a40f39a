// SPDX-License-Identifier: MIT
// kestrim21.hpp as an application builds it, once as C++17 and once as
// C++20 with -pedantic: every handler form instantiates, and errors carry
// the library's code. Needs no board; exits non-zero on failure.
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include "kestrim21.hpp"

namespace {

template <typename F>
int codeOf(F f) {
  try {
    f();
  } catch (const kestrim::Error &error) {
    return error.code().value();
  }
  return -1;
}

struct Functor {
  void operator()(int, int, const kestrim::Event &) const {}
};

}  // namespace

int main() {
  kestrim::Gyroscope gyro;
  kestrim::PortBank bank;
  gyro.onAttach([] {});
  gyro.onDetach([](const kestrim::Event &) {});
  gyro.onError([](int, const char *) {});
  bank.onError([](int, const std::string &, const kestrim::Event &) {});
  gyro.onAngularRateChange([](int, double) {});
  gyro.onAngularRateChange([](int, double, const kestrim::Event &) {});
  bank.onInputChange([](int, bool) {});
  bank.onOutputChange(Functor{});
  bank.onSensorChange(std::function<void(int, int)>([](int, int) {}));
  if (codeOf([&] { gyro.waitForAttachment(std::chrono::milliseconds(1)); }) != RESULT_NOT_OPEN)
    return 1;
  if (codeOf([&] { bank.sensorValue(0); }) != RESULT_INVALID_ARGUMENT) return 2;
  kestrim::Gyroscope moved = std::move(gyro);
  if (codeOf([&] { gyro.close(); }) != RESULT_INVALID_ARGUMENT) return 3;
  if (moved.deviceClass() != GYROSCOPE_DEVICE_CLASS) return 4;
  std::printf("%s\n", kestrim::Error(RESULT_TIMEOUT).what());
  return 0;
}
