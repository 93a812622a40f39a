// SPDX-License-Identifier: MIT
// The dictionary client's sets and their tracking until acknowledged.
#include "network/dictionary_client.h"

#include <cstring>
#include <utility>
#include <vector>

#include "network/mqtt_client.h"

namespace {

// Without a handler the report is dropped. The text passed on is valid only during the call, so a
// handler that keeps it must copy it.
void report(kdc_error_fn errorFn, void *context, int code, const std::string &text) {
  if (errorFn != nullptr) errorFn(context, code, text.c_str());
}

std::string describe(const char *what, const char *key, const char *why) {
  std::string text = what;
  text += key != nullptr ? key : "(no key)";
  text += ": ";
  text += why;
  return text;
}

}  // namespace

// The null context selects every pending set, so each one that has a handler is reported before
// the members it relies on are destroyed.
kdc_client::~kdc_client() {
  abandon(nullptr, "the link closed before the broker acknowledged it");
}

// Publishes the set at QoS 1, retained, and files it under its message id until acknowledged,
// abandon or forget removes it. Reports are made without holding mutex_, so a handler that calls
// set again does not deadlock on it.
int kdc_client::set(const char *key, const char *value, kdc_error_fn errorFn, void *context,
                    bool reportEarly) {
  // Refusals found here go to early; the broker's later ones to errorFn.
  const kdc_error_fn early = reportEarly ? errorFn : nullptr;
  const char *why = nullptr;
  if (key == nullptr || value == nullptr) {
    report(early, context, RESULT_INVALID_ARGUMENT,
           describe("cannot set ", key, "no key or no value"));
    return RESULT_INVALID_ARGUMENT;
  }
  if (!MqttClient::isPublishableTopic(key, &why)) {
    report(early, context, RESULT_INVALID_ARGUMENT, describe("cannot set ", key, why));
    return RESULT_INVALID_ARGUMENT;
  }
  // An empty retained payload would delete the key instead of setting it.
  const size_t length = std::strlen(value);
  if (length == 0) {
    report(early, context, RESULT_INVALID_ARGUMENT,
           describe("cannot set ", key, "an empty value would clear the key"));
    return RESULT_INVALID_ARGUMENT;
  }

  int rc;
  Pending entry;
  try {
    // Copying the key can throw, so it is done before the publish: running out of memory here
    // means nothing was sent.
    entry = Pending{key, errorFn, context};
  } catch (...) {
    report(early, context, RESULT_NO_MEMORY, describe("cannot set ", key, "out of memory"));
    return RESULT_NO_MEMORY;
  }
  {
    // The lock spans both the publish and the insert. An acknowledgement arriving in between waits
    // in acknowledged for mutex_ and then finds the entry; otherwise it would be ignored and the
    // set would stay pending.
    std::lock_guard<std::mutex> lock(mutex_);
    // At the limit nothing is published, and the caller gets RESULT_OVERFLOW.
    if (pending_.size() >= maxInFlight_) {
      rc = RESULT_OVERFLOW;
    } else {
      int mid = 0;
      rc = connection_->publish(key, value, length, 1, true, &mid);
      // Out of memory here the set is out but untracked: say so.
      if (rc == RESULT_OK) try {
          pending_.insert_or_assign(mid, std::move(entry));
          inFlight_.store(pending_.size(), std::memory_order_release);
        } catch (...) {
          rc = RESULT_NO_MEMORY;
        }
    }
  }
  if (rc == RESULT_OVERFLOW)
    report(early, context, rc, describe("dropped the set of ", key, "too many sets in flight"));
  else if (rc != RESULT_OK)
    report(early, context, rc,
           describe("could not send the set of ", key, CKestrim_getErrorText(rc)));
  return rc;
}

// An id that is not pending, such as one already abandoned or forgotten, is ignored. The entry is
// moved out under the lock so that its handler can run after the lock is released.
void kdc_client::acknowledged(int mid, int reason) {
  Pending done;
  const int code = MqttClient::resultForReason(reason);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = pending_.find(mid);
    if (found == pending_.end()) return;
    done = std::move(found->second);
    pending_.erase(found);
    inFlight_.store(pending_.size(), std::memory_order_release);
    // Only sets the broker accepted are counted; a refused one just leaves pending_.
    if (code == RESULT_OK) acknowledged_.fetch_add(1, std::memory_order_release);
  }
  if (code != RESULT_OK)
    report(done.errorFn, done.context, code,
           describe("the broker refused the set of ", done.key.c_str(),
                    MqttClient::reasonText(reason)));
}

// Entries leave pending_ before their handlers run, so a late acknowledgement finds nothing and no
// set is reported twice. A null context matches every set.
void kdc_client::abandon(void *context, const char *reason) {
  std::vector<Pending> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (context == nullptr || it->second.context == context) {
        dropped.push_back(std::move(it->second));
        it = pending_.erase(it);
      } else {
        ++it;
      }
    }
    inFlight_.store(pending_.size(), std::memory_order_release);
  }
  for (const Pending &set : dropped)
    report(set.errorFn, set.context, RESULT_NOT_CONNECTED,
           describe("the set of ", set.key.c_str(), reason));
}

// Unlike abandon, this reports nothing, and a null context matches only sets made with a null
// context. Sets already published are not recalled.
void kdc_client::forget(void *context) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::erase_if(pending_, [&](const auto &entry) { return entry.second.context == context; });
  inFlight_.store(pending_.size(), std::memory_order_release);
}

extern "C" int kdc_async_set(kdc_client *client, const char *key, const char *value, int flags,
                             kdc_error_fn errorFn, void *context) {
  // The flag silences only failures that the return value already tells; a later refusal by the
  // broker still reaches errorFn.
  const bool reportEarly = (flags & KDC_RETURN_EARLY_FAILURES) == 0;
  if (client == nullptr) {
    if (reportEarly)
      report(errorFn, context, RESULT_NOT_CONNECTED,
             describe("cannot set ", key, "the handle has no network link"));
    return RESULT_NOT_CONNECTED;
  }
  return client->set(key, value, errorFn, context, reportEarly);
}
