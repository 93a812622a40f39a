// SPDX-License-Identifier: MIT
// The dictionary client: sets keys in the server's dictionary, which lives in
// the broker as retained messages.
//
// A set is published retained at QoS 1 and tracked by its message id until
// the broker acknowledges it. What becomes of every accepted set:
// - the broker acknowledges it with a success reason (0x10, no matching
//   subscribers, is a success for a retained key): done, nothing reported;
// - the broker refuses it (a reason of 0x80 or more, an access-control denial
//   for one): reported to its error function;
// - the connection drops before the acknowledgement, or the set was made
//   while it was down: it stays tracked, because the connection resends it
//   once it is back and the acknowledgement comes then;
// - its owner gives up on it (a handle closes, the client is destroyed) before
//   the acknowledgement: reported to its error function.
// Sets refused before publishing (a key the broker would not take, an empty
// value, more than the cap in flight) are returned, and reported at once
// unless the caller asks for the result alone. So no set is lost without a
// report, except those its owner forgets (a handle that closes: no handler
// of it runs any more).
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

#include "device/kestrim_device.h"

class MqttClient;

// Sets in flight on one client beyond which new ones are refused with
// RESULT_OVERFLOW: the connection's queue has no bound of its own.
inline constexpr size_t KDC_DEFAULT_MAX_IN_FLIGHT = 1024;

struct kdc_client {
 public:
  kdc_client(MqttClient *connection, size_t maxInFlight = KDC_DEFAULT_MAX_IN_FLIGHT)
      : connection_(connection), maxInFlight_(maxInFlight) {}
  // Reports every set still in flight.
  ~kdc_client();
  kdc_client(const kdc_client &) = delete;
  kdc_client &operator=(const kdc_client &) = delete;

  // reportEarly false: a set refused before publishing is only returned.
  int set(const char *key, const char *value, kdc_error_fn errorFn, void *context,
          bool reportEarly = true);

  // The broker's acknowledgement of message mid; unknown ids are ignored.
  // Calls the error function, if any, after the client's lock is released.
  void acknowledged(int mid, int reason);

  // Stops tracking the sets made with context and reports each to its error
  // function with the reason given.
  void abandon(void *context, const char *reason);
  // Stops tracking the sets made with context, reporting none.
  void forget(void *context);

  // Both read without the lock, so that polling them does not hold up the
  // acknowledgements.
  size_t inFlight() const { return inFlight_.load(std::memory_order_acquire); }
  // Sets the broker has acknowledged with a success reason, since creation:
  // with inFlight() and the reports, a test accounts for every set.
  size_t acknowledgedCount() const { return acknowledged_.load(std::memory_order_acquire); }

 private:
  struct Pending {
    std::string key;
    kdc_error_fn errorFn;
    void *context;
  };

  MqttClient *connection_;
  const size_t maxInFlight_;
  // Held around each publish and the insertion of its id, and taken by the
  // acknowledgement, which can arrive before publish has returned.
  mutable std::mutex mutex_;
  std::unordered_map<int, Pending> pending_;
  // Written under the lock.
  std::atomic<size_t> inFlight_{0};
  std::atomic<size_t> acknowledged_{0};
};
