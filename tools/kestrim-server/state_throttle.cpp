// SPDX-License-Identifier: MIT
#include "state_throttle.h"

#include <pthread.h>

#include <iterator>
#include <utility>
#include <vector>

// Runs one thread that decides when each board's document goes out. Callers only mark a board as
// waiting under the mutex and wake the thread, which collects the due boards, releases the lock,
// builds and sends, then sleeps until the next board is due or a new mark arrives.
StateThrottle::StateThrottle(Clock::duration interval, Build build, Send send)
    : interval_(interval), build_(std::move(build)), send_(std::move(send)) {
  thread_ = std::thread([this] { run(); });
  pthread_setname_np(thread_.native_handle(), "kestrim-state");
}

void StateThrottle::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void StateThrottle::mark(Board &board) {
  if (board.waiting) return;
  board.waiting = true;
  wake_.notify_all();
}

void StateThrottle::changed(const std::string &path) {
  std::lock_guard<std::mutex> lock(mutex_);
  Board &board = boards_[path];
  // Drops a final document not yet sent, so that the board gets a fresh one.
  board.last.reset();
  mark(board);
}

void StateThrottle::finished(const std::string &path, std::string document) {
  std::lock_guard<std::mutex> lock(mutex_);
  Board &board = boards_[path];
  board.last = std::move(document);
  mark(board);
}

size_t StateThrottle::boards() {
  std::lock_guard<std::mutex> lock(mutex_);
  return boards_.size();
}

void StateThrottle::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    const Clock::time_point now = Clock::now();
    Clock::time_point next = Clock::time_point::max();
    // (path, the last document or nothing to build a fresh one)
    std::vector<std::pair<std::string, std::optional<std::string>>> due;
    for (auto it = boards_.begin(); it != boards_.end();) {
      auto &[path, board] = *it;
      const Clock::time_point at = board.lastSent + interval_;
      if (!board.waiting) {
        it = at <= now ? boards_.erase(it) : std::next(it);
        if (at > now && at < next) next = at;
        continue;
      }
      ++it;
      if (at <= now) {
        due.emplace_back(path, std::move(board.last));
        board.last.reset();
        board.waiting = false;
        board.lastSent = now;
      } else if (at < next) {
        next = at;
      }
    }
    if (!due.empty()) {
      lock.unlock();
      // (path, a last document that did not go)
      std::vector<std::pair<std::string, std::string>> unsent;
      for (auto &[path, last] : due) {
        const bool isLast = last.has_value();
        std::optional<std::string> document = isLast ? std::move(last) : build_(path);
        if (document && !send_(path, *document) && isLast)
          unsent.emplace_back(path, std::move(*document));
      }
      // The interval counts from the send, so that the times the documents
      // carry are an interval apart too.
      const Clock::time_point sent = Clock::now();
      lock.lock();
      for (const auto &entry : due) boards_[entry.first].lastSent = sent;
      // Tried again after an interval, unless the board came back or went
      // again meanwhile, which made a newer document.
      for (auto &[path, document] : unsent) {
        Board &board = boards_[path];
        if (board.waiting) continue;
        board.last = std::move(document);
        board.waiting = true;
      }
      continue;
    }
    if (next == Clock::time_point::max())
      wake_.wait(lock);
    else
      wake_.wait_until(lock, next);
  }
}
