// SPDX-License-Identifier: MIT
// Drives a PortBank from a poll loop through the handle's event queue, with
// no handler at all: every input change is copied to the output of the same
// index, and every event is printed with the time its packet was read. Runs
// until SIGINT or SIGTERM, or until it has handled the given number of
// events.
//
//   kestrim-portbank-loop [serial-number [events]]
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "kestrim21.hpp"

namespace {

const char *kindName(kestrim::Event::Kind kind) {
  switch (kind) {
    case kestrim::Event::Kind::Attach:
      return "attach";
    case kestrim::Event::Kind::Detach:
      return "detach";
    case kestrim::Event::Kind::Error:
      return "error";
    case kestrim::Event::Kind::Input:
      return "input";
    case kestrim::Event::Kind::Output:
      return "output";
    case kestrim::Event::Kind::Sensor:
      return "sensor";
    case kestrim::Event::Kind::AngularRate:
      return "rate";
  }
  return "?";
}

}  // namespace

int main(int argc, char **argv) {
  const int serial = argc > 1 ? std::atoi(argv[1]) : -1;
  const long limit = argc > 2 ? std::atol(argv[2]) : 0;

  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  const int signals = signalfd(-1, &stop, SFD_CLOEXEC);

  try {
    kestrim::PortBank bank;
    pollfd watched[2] = {{bank.events(), POLLIN, 0}, {signals, POLLIN, 0}};
    bank.open(serial);
    long handled = 0;
    while (limit == 0 || handled < limit) {
      if (poll(watched, 2, -1) < 0) continue;
      if (watched[1].revents != 0) break;
      for (const kestrim::Event &event : bank.readEvents()) {
        if (event.dropped > 0) std::printf("(%u events dropped)\n", event.dropped);
        const long long ns = event.nanoseconds();
        std::printf("%lld.%06lld #%llu %s %d %g\n", ns / 1000000000LL, ns % 1000000000LL / 1000,
                    static_cast<unsigned long long>(event.sequence), kindName(event.kind),
                    event.index, event.value);
        if (event.kind == kestrim::Event::Kind::Input && event.index < bank.numOutputs()) {
          try {
            bank.setOutputState(event.index, event.value != 0.0);
          } catch (const kestrim::Error &error) {
            // The board may have gone meanwhile: its detach event follows.
            std::printf("output %d not set: %s\n", event.index, error.what());
          }
        }
        ++handled;
      }
      std::fflush(stdout);
    }
    bank.close();
  } catch (const kestrim::Error &error) {
    std::fprintf(stderr, "kestrim-portbank-loop: %s\n", error.what());
    return 1;
  }
  return 0;
}
