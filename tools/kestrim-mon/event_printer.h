// SPDX-License-Identifier: MIT
// kestrim-mon's output: one line per event, plain (or as --format says) or
// one JSON object (JSON Lines), written whole under one lock since events
// come from the library's threads.
#pragma once

#include <atomic>
#include <cstdint>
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

class EventPrinter {
 public:
  // count 0: no limit.
  EventPrinter(bool json, std::string format, uint64_t count)
      : json_(json), format_(std::move(format)), limit_(count) {}

  // Writes the event unless the limit was reached or the output is gone.
  void print(const MonEvent &event);
  // True once the limit is reached or standard output cannot be written.
  bool done() const { return done_.load(); }
  // True when standard output failed (a closed pipe is not a failure).
  bool failed() const { return failed_.load(); }

 private:
  const bool json_;
  const std::string format_;
  const uint64_t limit_;
  std::mutex mutex_;
  uint64_t printed_ = 0;
  std::atomic<bool> done_{false};
  std::atomic<bool> failed_{false};
};
