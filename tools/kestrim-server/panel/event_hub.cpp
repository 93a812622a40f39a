// SPDX-License-Identifier: MIT
#include "event_hub.h"

// The caller holds mutex_. With a limit of 512, the event that finds 512 others unread cuts the
// subscriber off.
void EventHub::publishLocked(const std::string &event) {
  for (auto &[raw, subscriber] : subscribers_) {
    if (subscriber->cutOff) continue;
    if (subscriber->queue.size() >= maxQueued_) {
      subscriber->cutOff = true;
      // The memory goes at once, but the entry counts towards maxSubscribers_ until unsubscribe().
      subscriber->queue.clear();
      continue;
    }
    subscriber->queue.push_back(event);
  }
  // All takers wait on this one condition variable, and each then tests its own subscriber.
  changed_.notify_all();
}

void EventHub::retain(const std::string &key, const std::string &event) {
  // One lock covers storing and publishing, so a page subscribing meanwhile gets the event exactly
  // once.
  std::lock_guard<std::mutex> lock(mutex_);
  retained_[key] = event;
  publishLocked(event);
}

void EventHub::forget(const std::string &key, const std::string &event) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A key that was not retained has no state to withdraw, so nothing is sent.
  if (retained_.erase(key) == 0) return;
  publishLocked(event);
}

std::shared_ptr<EventHub::Subscriber> EventHub::subscribe() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (closed_ || subscribers_.size() >= maxSubscribers_) return nullptr;
  auto subscriber = std::make_shared<Subscriber>();
  for (const auto &[key, event] : retained_) subscriber->queue.push_back(event);
  subscribers_[subscriber.get()] = subscriber;
  return subscriber;
}

void EventHub::unsubscribe(const std::shared_ptr<Subscriber> &subscriber) {
  std::lock_guard<std::mutex> lock(mutex_);
  subscribers_.erase(subscriber.get());
}

bool EventHub::take(const std::shared_ptr<Subscriber> &subscriber,
                    std::chrono::milliseconds timeout, std::string *out) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait_for(lock, timeout,
                    [&] { return closed_ || subscriber->cutOff || !subscriber->queue.empty(); });
  // A timeout passes this test and returns true with nothing added to *out.
  if (closed_ || subscriber->cutOff) return false;
  for (std::string &event : subscriber->queue) out->append(event);
  subscriber->queue.clear();
  return true;
}

void EventHub::close() {
  std::lock_guard<std::mutex> lock(mutex_);
  closed_ = true;
  // Wakes waiting takers now instead of at their timeout.
  changed_.notify_all();
}

size_t EventHub::subscribers() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return subscribers_.size();
}
