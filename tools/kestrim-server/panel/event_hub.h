// SPDX-License-Identifier: MIT
// The panel's server-sent events: every open page subscribes and gets each
// event the panel publishes. The hub keeps the last event for each board, so
// a page that subscribes gets every board's current state first, in the same
// order as the events that follow it.
//
// A subscriber's queue is bounded: a page that does not read is cut off (its
// browser reconnects and starts again from the current states), so a slow
// page never holds memory or delays the others.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

class EventHub {
 public:
  struct Subscriber {
    std::deque<std::string> queue;  // under the hub's mutex
    bool cutOff = false;
  };

  EventHub(size_t maxSubscribers, size_t maxQueued)
      : maxSubscribers_(maxSubscribers), maxQueued_(maxQueued) {}

  // Publishes a board's state event and keeps it as that board's last.
  void retain(const std::string &key, const std::string &event);
  // Publishes that a board has gone and drops its last event.
  void forget(const std::string &key, const std::string &event);

  // Null when there are maxSubscribers already or the hub is closed.
  std::shared_ptr<Subscriber> subscribe();
  void unsubscribe(const std::shared_ptr<Subscriber> &subscriber);
  // Waits up to timeout for events; moves them into *out. False once the
  // subscriber is cut off or the hub closed, and it should end.
  bool take(const std::shared_ptr<Subscriber> &subscriber, std::chrono::milliseconds timeout,
            std::string *out);
  // Ends every subscription and refuses new ones.
  void close();
  size_t subscribers() const;

 private:
  void publishLocked(const std::string &event);

  const size_t maxSubscribers_, maxQueued_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, std::string> retained_;
  std::map<Subscriber *, std::shared_ptr<Subscriber>> subscribers_;
  bool closed_ = false;
};
