// SPDX-License-Identifier: MIT
#include "line_limiter.h"

bool LineLimiter::admit(const std::string &key, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto [it, added] = windows_.try_emplace(key);
  Window &window = it->second;
  // A window over with nothing left out ends here; one that left lines out
  // waits for takeLeftOut, so that its count is said before newer lines.
  if (added || (now - window.start >= window_ && window.leftOut == 0)) window = Window{now};
  if (window.written < perWindow_) {
    ++window.written;
    return true;
  }
  ++window.leftOut;
  return false;
}

std::vector<std::pair<std::string, uint64_t>> LineLimiter::takeLeftOut(Clock::time_point now) {
  std::vector<std::pair<std::string, uint64_t>> out;
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = windows_.begin(); it != windows_.end();) {
    if (now - it->second.start < window_) {
      ++it;
      continue;
    }
    if (it->second.leftOut != 0) out.emplace_back(it->first, it->second.leftOut);
    it = windows_.erase(it);
  }
  return out;
}
