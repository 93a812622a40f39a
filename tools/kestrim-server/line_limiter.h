// SPDX-License-Identifier: MIT
// Bounds the lines a source outside the server can make it log: any MQTT
// client can send a stream of sets that the server refuses, and a line for
// each would flood its log. Lines are counted per key (a board's path): the
// first few of a window are written, the rest only counted, and once the
// window is over one line says how many were left out.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

class LineLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  // At most perWindow lines of a key in each window, which starts with the
  // key's first line after the last window ended.
  LineLimiter(unsigned perWindow, Clock::duration window)
      : perWindow_(perWindow), window_(window) {}

  // True when a line of key may be written now; false when it is counted as
  // left out instead. Safe from any thread.
  bool admit(const std::string &key, Clock::time_point now);

  // The keys whose window is over with lines left out, with how many. Their
  // windows end here, and a key that had nothing left out is forgotten.
  std::vector<std::pair<std::string, uint64_t>> takeLeftOut(Clock::time_point now);

 private:
  struct Window {
    Clock::time_point start;
    unsigned written = 0;
    uint64_t leftOut = 0;
  };

  const unsigned perWindow_;
  const Clock::duration window_;
  std::mutex mutex_;
  std::map<std::string, Window> windows_;
};
