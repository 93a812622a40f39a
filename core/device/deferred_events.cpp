// SPDX-License-Identifier: MIT
#include "device/deferred_events.h"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "device/record_use.h"

namespace kestrim {

namespace {

class EventThread {
 public:
  void defer(CKestrimHandle device, std::function<void(CKestrimHandle)> deliver) {
    std::lock_guard<std::mutex> lock(mutex_);
    try {
      if (!worker_.joinable()) worker_ = std::thread([this] { run(); });
      queue_.push_back(Item{device, std::move(deliver)});
    } catch (...) {
      return;  // out of memory or threads: the event is lost
    }
    wake_.notify_all();
  }

  void drop(CKestrimHandle device) {
    std::unique_lock<std::mutex> lock(mutex_);
    std::erase_if(queue_, [&](const Item &item) { return item.device == device; });
    if (std::this_thread::get_id() == worker_.get_id()) return;
    wake_.wait(lock, [&] { return delivering_ != device; });
  }

 private:
  struct Item {
    CKestrimHandle device;
    std::function<void(CKestrimHandle)> deliver;
  };

  void run() {
    pthread_setname_np(pthread_self(), "kestrim-events");
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return !queue_.empty(); });
      Item item = std::move(queue_.front());
      queue_.pop_front();
      delivering_ = item.device;
      {
        // Taken while the event is still the queue's, so the record is alive:
        // a close drops queued events and waits for this one.
        RecordUse use(item.device);
        lock.unlock();
        item.deliver(item.device);
      }
      lock.lock();
      delivering_ = nullptr;
      wake_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Item> queue_;
  CKestrimHandle delivering_ = nullptr;
  std::thread worker_;
};

// Never destroyed: threads of handles left open may still defer events
// while the process exits, and the event thread ends with the process.
EventThread &eventThread() {
  static EventThread *instance = new EventThread;
  return *instance;
}

}  // namespace

void deferEvent(CKestrimHandle device, std::function<void(CKestrimHandle)> deliver) {
  if (device != nullptr) eventThread().defer(device, std::move(deliver));
}

void deferError(CKestrimHandle device, int code, const char *text) {
  try {
    std::string copy = text != nullptr ? text : "";
    deferEvent(device, [code, copy = std::move(copy)](CKestrimHandle record) {
      CKestrim_raiseError(record, code, copy.c_str());
    });
  } catch (...) {
    // Out of memory: the report is lost, as the deferral says.
  }
}

void dropDeferredEvents(CKestrimHandle device) {
  eventThread().drop(device);
}

}  // namespace kestrim
