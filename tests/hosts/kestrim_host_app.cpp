// SPDX-License-Identifier: MIT
// An application for the test of hosts apart (scripts/test-hosts.sh): opens
// a remote gyroscope, sets one axis's trigger at a steady pace and writes
// what happens, one line each, with the milliseconds since it started:
//
//   <ms> attach | detach | rate (the first after each attach, then every 100th)
//   <ms> set <value> <result> [applied <round trip ms>]
//   <ms> error <code> <text>
//   <ms> end <trigger now> <rate events>
//
// It ends after SECONDS, or as soon as STOP_FILE exists.
// Usage: kestrim-host-app HOST PORT SERIAL AXIS SECONDS [SET_EVERY_MS [STOP_FILE]]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <unistd.h>

#include "kestrim21.h"

namespace {

using Clock = std::chrono::steady_clock;
const Clock::time_point start = Clock::now();
std::mutex outputMutex;
std::atomic<long> rates{0};

long sinceStart() {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

template <typename... Args>
void say(const char *format, Args... args) {
  std::lock_guard<std::mutex> lock(outputMutex);
  std::printf("%ld ", sinceStart());
  std::printf(format, args...);
  std::printf("\n");
  std::fflush(stdout);
}

int onAttach(CKestrimHandle, void *) {
  rates = 0;
  say("attach");
  return 0;
}
int onDetach(CKestrimHandle, void *) {
  say("detach");
  return 0;
}
int onError(CKestrimHandle, void *, int code, const char *text) {
  say("error %d %s", code, text);
  return 0;
}
int onRate(CKestrimGyroscopeHandle, void *, int, double) {
  if (rates++ % 100 == 0) say("rate");
  return 0;
}

double triggerOf(CKestrimGyroscopeHandle gyro, int axis) {
  double value = -1.0;
  CKestrimGyroscope_getAngularRateChangeTrigger(gyro, axis, &value);
  return value;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: %s HOST PORT SERIAL AXIS SECONDS [SET_EVERY_MS [STOP_FILE]]\n",
                 argv[0]);
    return 2;
  }
  const char *host = argv[1];
  const int port = std::atoi(argv[2]);
  const int serial = std::atoi(argv[3]);
  const int axis = std::atoi(argv[4]);
  const auto until = start + std::chrono::seconds(std::atoi(argv[5]));
  const auto every = std::chrono::milliseconds(argc > 6 ? std::atoi(argv[6]) : 500);
  const char *stopFile = argc > 7 ? argv[7] : nullptr;

  CKestrimGyroscopeHandle gyro = nullptr;
  if (CKestrimGyroscope_create(&gyro) != RESULT_OK) return 1;
  CKestrimHandle device = reinterpret_cast<CKestrimHandle>(gyro);
  CKestrim_set_OnAttach_Handler(device, onAttach, nullptr);
  CKestrim_set_OnDetach_Handler(device, onDetach, nullptr);
  CKestrim_set_OnError_Handler(device, onError, nullptr);
  CKestrimGyroscope_set_OnAngularRateChange_Handler(gyro, onRate, nullptr);
  CKestrimRemoteOptions options{sizeof options, nullptr, nullptr, nullptr, nullptr, 5};
  CKestrim_setRemoteOptions(device, &options);
  say("open %d", CKestrim_openRemote(device, serial, host, port, nullptr, nullptr));

  // Values that differ from every earlier one, so that each set can be told
  // apart in what the server says it applied.
  // Sets go on while the board is away too: each is either applied once it
  // is back (the last of a key wins) or refused with a result.
  for (int n = 1; Clock::now() < until && (stopFile == nullptr || access(stopFile, F_OK) != 0);
       ++n) {
    const auto next = Clock::now() + every;
    {
      const double value = axis + n / 1000.0;
      const auto sent = Clock::now();
      const int rc = CKestrimGyroscope_setAngularRateChangeTrigger(gyro, axis, value);
      bool applied = false;
      while (rc == RESULT_OK && !applied && Clock::now() < next) {
        applied = triggerOf(gyro, axis) == value;
        if (!applied) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      const long rtt = static_cast<long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent).count());
      if (applied)
        say("set %.6f %d applied %ld", value, rc, rtt);
      else
        say("set %.6f %d", value, rc);
    }
    std::this_thread::sleep_until(next);
  }
  say("end %.6f %ld", triggerOf(gyro, axis), rates.load());
  CKestrim_delete(device);
  return 0;
}
