// SPDX-License-Identifier: MIT
// Paces the State documents: at most one per board per interval, and the
// latest state always sent. A change marks the board; its own thread sends
// a fresh document at once when the board's last one went out an interval
// ago or more, otherwise once the interval is over, so changes in between
// fold into one document that holds them all. A board's last document (it
// is gone) that cannot be sent now is tried again every interval, since
// nothing else will say that the board went; a fresh one is built again
// when the next change asks for it. A board is forgotten once nothing of it
// waits and its interval is over, so that boards that come and go under
// ever new names cost nothing once gone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

class StateThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  // Makes the document for a board's path, or nothing when the board is no
  // longer there.
  using Build = std::function<std::optional<std::string>(const std::string &path)>;
  // Sends a document: false when it cannot go now (the broker is away).
  using Send = std::function<bool(const std::string &path, const std::string &document)>;

  // Starts the thread; build and send are called on it, never under a lock
  // of the throttle's.
  StateThrottle(Clock::duration interval, Build build, Send send);
  // Stops the thread; what was still waiting is dropped, and nothing is
  // sent any more. Safe to call more than once.
  void stop();
  ~StateThrottle() { stop(); }
  StateThrottle(const StateThrottle &) = delete;
  StateThrottle &operator=(const StateThrottle &) = delete;

  // The board's values changed: a document follows, built when it is due.
  void changed(const std::string &path);
  // The board is gone: this document is its last, sent when due.
  void finished(const std::string &path, std::string document);
  // The boards it keeps now, sent or waiting: for tests.
  size_t boards();

 private:
  struct Board {
    Clock::time_point lastSent{};
    bool waiting = false;
    std::optional<std::string> last;  // set by finished()
  };
  void run();
  void mark(Board &board);

  const Clock::duration interval_;
  const Build build_;
  const Send send_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::map<std::string, Board> boards_;
  bool stopping_ = false;
  std::thread thread_;
};
