// SPDX-License-Identifier: MIT
// kestrim-mon's output: one line per event, plain (or as --format says) or
// one JSON object (JSON Lines). Events come from the library's threads;
// their lines are written whole, in order, by the tool's main thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

struct MonEvent {
  long long time = 0;  // CLOCK_MONOTONIC nanoseconds
  std::string type;    // the board's type name
  int deviceClass = 0;
  int serial = 0;
  const char *event = "";  // attach, detach, error, input, output, sensor, rate
  int index = -1;          // -1: none
  std::string value;       // formatted; empty: none
  bool hasSequence = false;
  unsigned long long sequence = 0;
  std::string error;  // error events
  int code = 0;
  unsigned long long lost = 0;  // packets lost before this one, for a gap's line
};

// Checks a --format text: false with a reason for an unknown directive.
bool checkFormat(const std::string &format, std::string *why);

std::string formatJson(const MonEvent &event);
// The plain line; format empty gives the default, "%t %T %s %e %i %v" without
// the empty fields, and for errors the code and text.
std::string formatPlain(const MonEvent &event, const std::string &format);

// The handlers hand their lines to the printer, and the tool's main thread
// writes them out as standard output takes them, so that a reader that stops
// reading holds up the handlers (up to a bound) but never the main thread:
// SIGINT and SIGTERM still end the tool, and the handlers waiting for room
// are let go.
class EventPrinter {
 public:
  // count 0: no limit.
  EventPrinter(bool json, std::string format, uint64_t count);
  ~EventPrinter();
  EventPrinter(const EventPrinter &) = delete;
  EventPrinter &operator=(const EventPrinter &) = delete;

  // Queues the event's line unless the limit was reached or the output is
  // gone; waits while QUEUED_MAX bytes are queued, until stop().
  void print(const MonEvent &event);
  // Readable once a line is queued into an empty queue, until
  // takeReady(): for the main thread's poll.
  int readyFd() const { return ready_; }
  void takeReady();
  bool pending();
  // Writes what standard output takes now without blocking on a pipe that
  // is full: called when poll says it takes more.
  void write();
  // Drops what is queued and lets the waiting handlers go; nothing is
  // queued any more.
  void stop();
  // True once the limit is reached or standard output cannot be written.
  bool done() const { return done_.load(); }
  // True when standard output failed (a closed pipe is not a failure).
  bool failed() const { return failed_.load(); }

 private:
  const bool json_;
  const std::string format_;
  const uint64_t limit_;
  // Bytes of lines queued beyond which print() waits.
  static constexpr size_t QUEUED_MAX = 1 << 20;
  std::mutex mutex_;
  std::condition_variable room_;
  std::deque<std::string> queue_;
  size_t queued_ = 0;     // bytes in queue_
  size_t written_ = 0;    // of queue_.front()
  uint64_t printed_ = 0;  // lines queued
  bool stopped_ = false;
  int ready_ = -1;  // an eventfd, readable while lines are queued
  std::atomic<bool> done_{false};
  std::atomic<bool> failed_{false};
};
