// SPDX-License-Identifier: MIT
// Watches a gyroscope and prints every rate change with the time its packet
// was read and the packet's number; a jump in the numbers says how many
// packets were lost. Runs until SIGINT or SIGTERM, or until it has printed
// the given number of changes.
//
//   kestrim-gyroscope-watch [serial-number [changes]]
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "kestrim21.hpp"

int main(int argc, char **argv) {
  const int serial = argc > 1 ? std::atoi(argv[1]) : -1;
  const long limit = argc > 2 ? std::atol(argv[2]) : 0;

  // Signals are taken by sigtimedwait below; the library's threads, made
  // after this, inherit the mask.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  std::atomic<long> printed{0};
  std::mutex out;
  unsigned long long lastSequence = 0;
  try {
    kestrim::Gyroscope gyro;
    gyro.onAttach(
        [&] { std::printf("attached: %s %d\n", gyro.deviceType().c_str(), gyro.serialNumber()); });
    gyro.onDetach([] { std::printf("detached\n"); });
    gyro.onError(
        [](int code, const char *text) { std::fprintf(stderr, "error %d: %s\n", code, text); });
    gyro.onAngularRateChange([&](int axis, double rate, const kestrim::Event &event) {
      std::lock_guard<std::mutex> lock(out);
      if (limit != 0 && printed.load() >= limit) return;
      // Several axes may change with one packet: they share its number.
      if (lastSequence != 0 && event.sequence > lastSequence + 1)
        std::printf("(%llu packets lost)\n", event.sequence - lastSequence - 1);
      lastSequence = event.sequence;
      const long long ns = event.nanoseconds();
      std::printf("%lld.%06lld #%llu axis %d %+.4f\n", ns / 1000000000LL, ns % 1000000000LL / 1000,
                  static_cast<unsigned long long>(event.sequence), axis, rate);
      std::fflush(stdout);
      ++printed;
    });
    gyro.open(serial);
    const timespec tick{0, 100 * 1000 * 1000};
    while (limit == 0 || printed.load() < limit)
      if (sigtimedwait(&stop, nullptr, &tick) > 0) break;
    gyro.close();
  } catch (const kestrim::Error &error) {
    std::fprintf(stderr, "kestrim-gyroscope-watch: %s\n", error.what());
    return 1;
  }
  return 0;
}
