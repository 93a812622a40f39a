// SPDX-License-Identifier: MIT
#include "event_printer.h"

#include <limits.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "common/board.h"
#include "common/json_writer.h"
#include "common/plain_text.h"

using kestrim::tooling::boardClassName;
using kestrim::tooling::JsonObject;
using kestrim::tooling::printable;

namespace {

// checkFormat accepts exactly these characters after a %. field() has a case for each but '%',
// which takes its default, as would a letter added here alone.
constexpr const char DIRECTIVES[] = "tnTsceivqEC%";

std::string seconds(long long ns) {
  // The remainder is padded to nine digits, so 1000000005 ns gives 1.000000005 and not 1.5. This
  // expects a time that is not negative.
  char text[40];
  std::snprintf(text, sizeof text, "%lld.%09lld", ns / 1000000000LL, ns % 1000000000LL);
  return text;
}

// One directive's text; empty for a field the event does not have.
std::string field(const MonEvent &event, char directive) {
  switch (directive) {
    case 't':
      return seconds(event.time);
    case 'n':
      return std::to_string(event.time);
    case 'T':
      return printable(event.type);
    case 's':
      return std::to_string(event.serial);
    case 'c':
      return boardClassName(event.deviceClass);
    case 'e':
      return event.event;
    case 'i':
      return event.index >= 0 ? std::to_string(event.index) : "";
    case 'v':
      return event.value;
    case 'q':
      return event.hasSequence ? std::to_string(event.sequence) : "";
    case 'E':
      return printable(event.error, true);
    case 'C':
      // Presence goes by the error text, not the code, so an error whose code is 0 still shows it.
      return event.error.empty() ? "" : std::to_string(event.code);
    default:
      return "%";
  }
}

}  // namespace

bool checkFormat(const std::string &format, std::string *why) {
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') continue;
    if (i + 1 == format.size()) {
      *why = "--format ends in a lone %";
      return false;
    }
    if (std::string_view(DIRECTIVES).find(format[i + 1]) == std::string_view::npos) {
      *why = std::string("unknown directive %") + format[i + 1] + " in --format";
      return false;
    }
    // Steps over the directive's own character; otherwise the second % of "%%" would be taken as
    // the start of another directive.
    ++i;
  }
  return true;
}

std::string formatJson(const MonEvent &event) {
  JsonObject object;
  object.integer("time", event.time)
      .text("type", event.type)
      .integer("serial", event.serial)
      .text("event", event.event);
  if (event.index >= 0) object.integer("index", event.index);
  if (!event.value.empty()) object.raw("value", event.value);
  if (event.hasSequence) object.unsignedInteger("sequence", event.sequence);
  if (!event.error.empty()) object.text("error", event.error).integer("code", event.code);
  if (event.lost != 0) object.unsignedInteger("lost", event.lost);
  return object.str();
}

std::string formatPlain(const MonEvent &event, const std::string &format) {
  std::string line;
  if (format.empty()) {
    // TYPE and SERIAL keep their columns for an event of no board yet.
    const bool noBoard = event.type.empty();
    for (const char directive : {'t', 'T', 's', 'e', 'i', 'v', 'C'}) {
      std::string text = field(event, directive);
      // An error with code 5 at 12 s from a handle without a board gives "12.000000000 - - error 5
      // " and then the text.
      if (noBoard && (directive == 'T' || directive == 's')) text = "-";
      if (!text.empty()) line += (line.empty() ? "" : " ") + text;
    }
    // The error's text may hold anything; it ends the line.
    if (!event.error.empty()) line += " " + printable(event.error, true);
    return line;
  }
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size()) {
      line += field(event, format[++i]);
    } else {
      line += format[i];
    }
  }
  return line;
}

EventPrinter::EventPrinter(bool json, std::string format, uint64_t count)
    : json_(json),
      format_(std::move(format)),
      limit_(count),
      ready_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

EventPrinter::~EventPrinter() {
  if (ready_ >= 0) ::close(ready_);
}

void EventPrinter::print(const MonEvent &event) {
  std::string line = (json_ ? formatJson(event) : formatPlain(event, format_)) + "\n";
  std::unique_lock<std::mutex> lock(mutex_);
  // The bound is tested before the line is added, so the queue can pass QUEUED_MAX by the length
  // of one line.
  room_.wait(lock, [&] { return stopped_ || queued_ < QUEUED_MAX; });
  // Tested after the wait, since stop() or another handler reaching the limit may have come
  // meanwhile.
  if (stopped_ || done_.load()) return;
  const bool wasEmpty = queue_.empty();
  queued_ += line.size();
  queue_.push_back(std::move(line));
  // Counts lines as they are queued, lost-packet lines included. The main loop therefore goes on
  // while pending() is true, to write out the last ones.
  if (limit_ != 0 && ++printed_ >= limit_) done_ = true;
  // Only the step from empty to filled needs a wake-up: while lines are pending, the main loop
  // polls standard output instead.
  if (wasEmpty) {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(ready_, &one, sizeof one);
  }
}

bool EventPrinter::pending() {
  std::lock_guard<std::mutex> lock(mutex_);
  return !queue_.empty();
}

void EventPrinter::takeReady() {
  uint64_t value = 0;
  // Reading resets the eventfd to zero and, as it is non-blocking, returns at once if nothing was
  // signalled. The main loop asks pending() again afterwards, so a line queued just before the
  // read is not missed.
  [[maybe_unused]] const ssize_t n = ::read(ready_, &value, sizeof value);
}

void EventPrinter::write() {
  // One write of at most PIPE_BUF bytes: a pipe that poll says takes more
  // takes that much whole, so the call never waits for the reader.
  std::string chunk;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only the front line can be partly written, so the offset applies to it alone and is zeroed
    // for the lines after it.
    size_t skip = written_;
    for (const std::string &line : queue_) {
      if (chunk.size() >= PIPE_BUF) break;
      chunk.append(line, skip, PIPE_BUF - chunk.size());
      skip = 0;
    }
  }
  if (chunk.empty()) return;
  // Written without the mutex, so handlers can go on queueing. They only append, so the bytes sent
  // still match the front of the queue below.
  ssize_t sent = ::write(STDOUT_FILENO, chunk.data(), chunk.size());
  // Nothing was taken off the queue, so the same bytes go out at the next call.
  if (sent < 0 && errno == EINTR) return;
  if (sent < 0) {
    if (errno != EPIPE) failed_ = true;
    done_ = true;
    // stop() locks the mutex itself, so it must be called before the lock below is taken.
    stop();
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  size_t left = static_cast<size_t>(sent);
  // With lines of 10 and 20 bytes, written_ at 4 and 15 bytes sent, 6 finish the first line and
  // written_ becomes 9 in the second.
  while (left > 0 && !queue_.empty()) {
    const size_t rest = queue_.front().size() - written_;
    if (left < rest) {
      written_ += left;
      break;
    }
    left -= rest;
    // A line counts in full until its last byte is out, so a partly written one frees no room yet.
    queued_ -= queue_.front().size();
    queue_.pop_front();
    written_ = 0;
  }
  room_.notify_all();
}

void EventPrinter::stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Set under the mutex, so a handler about to wait in print() cannot miss both the flag and the
  // wake-up.
  stopped_ = true;
  queue_.clear();
  queued_ = 0;
  written_ = 0;
  room_.notify_all();
}
