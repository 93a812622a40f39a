// SPDX-License-Identifier: MIT
// The test's own MQTT client, written straight on libmosquitto.
#include "mqtt_probe.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <chrono>

namespace {
constexpr auto kWait = std::chrono::seconds(20);
}

// The callbacks run on libmosquitto's network thread. Each one changes the probe's state under
// mutex_ and then wakes the test thread waiting on changed_.
struct MqttProbe::Callbacks {
  // p is the probe that connect() handed to mosquitto_new().
  static MqttProbe *self(void *p) { return static_cast<MqttProbe *>(p); }
  static void connect(mosquitto *, void *p, int rc, int, const mosquitto_property *) {
    std::lock_guard<std::mutex> lock(self(p)->mutex_);
    self(p)->connectResult_ = rc;
    self(p)->changed_.notify_all();
  }
  static void subscribe(mosquitto *, void *p, int, int, const int *, const mosquitto_property *) {
    std::lock_guard<std::mutex> lock(self(p)->mutex_);
    self(p)->subscribed_ = true;
    self(p)->changed_.notify_all();
  }
  // For the QoS 1 messages sent here, this runs when the broker's acknowledgement arrives. The
  // message id lets publish() pick out its own answer.
  static void publish(mosquitto *, void *p, int mid, int reason, const mosquitto_property *) {
    std::lock_guard<std::mutex> lock(self(p)->mutex_);
    self(p)->lastMid_ = mid;
    self(p)->lastReason_ = reason;
    self(p)->changed_.notify_all();
  }
  static void message(mosquitto *, void *p, const mosquitto_message *m,
                      const mosquitto_property *) {
    std::lock_guard<std::mutex> lock(self(p)->mutex_);
    // Copies everything, as the library frees the message after the callback. The explicit length
    // keeps zero bytes within the payload.
    self(p)->messages_.push_back(
        {m->topic, std::string(static_cast<const char *>(m->payload), size_t(m->payloadlen)),
         m->retain});
    self(p)->changed_.notify_all();
  }
};

MqttProbe::~MqttProbe() {
  if (mosq_ == nullptr) return;
  // Disconnecting first lets the network thread finish, since loop_stop without force waits for it
  // to end. Only then can the client be destroyed with no callback still using this probe.
  mosquitto_disconnect(mosq_);
  mosquitto_loop_stop(mosq_, false);
  mosquitto_destroy(mosq_);
}

bool MqttProbe::connect(int port, const char *username, const char *password) {
  mosquitto_lib_init();
  // A null id with a clean session makes the library generate one, so several probes can share a
  // broker.
  mosq_ = mosquitto_new(nullptr, true, this);
  if (mosq_ == nullptr) return false;
  // MQTT 5 acknowledgements carry reason codes, which publish() returns. The version must be
  // chosen before connecting.
  mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
  if (username != nullptr) mosquitto_username_pw_set(mosq_, username, password);
  mosquitto_connect_v5_callback_set(mosq_, Callbacks::connect);
  mosquitto_subscribe_v5_callback_set(mosq_, Callbacks::subscribe);
  mosquitto_publish_v5_callback_set(mosq_, Callbacks::publish);
  mosquitto_message_v5_callback_set(mosq_, Callbacks::message);
  if (mosquitto_loop_start(mosq_) != MOSQ_ERR_SUCCESS) return false;
  if (mosquitto_connect_async(mosq_, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS) return false;
  std::unique_lock<std::mutex> lock(mutex_);
  // The asynchronous connect returns before the broker has answered, so this waits for the
  // callback. A refusal also ends the wait, with a result above zero, and gives false.
  changed_.wait_for(lock, kWait, [&] { return connectResult_ >= 0; });
  return connectResult_ == 0;
}

bool MqttProbe::subscribe(const std::string &pattern) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Reset before the request goes out, so a fast answer is not overwritten and an earlier
  // subscription's answer is not taken for this one.
  subscribed_ = false;
  lock.unlock();
  if (mosquitto_subscribe_v5(mosq_, nullptr, pattern.c_str(), 1, 0, nullptr) != MOSQ_ERR_SUCCESS)
    return false;
  lock.lock();
  return changed_.wait_for(lock, kWait, [&] { return subscribed_; });
}

int MqttProbe::publish(const std::string &topic, const std::string &payload, bool retain) {
  int mid = 0;
  // Held across the send so that the callback cannot record an acknowledgement until wait_for
  // releases the mutex, by which time mid is set.
  std::unique_lock<std::mutex> lock(mutex_);
  if (mosquitto_publish_v5(mosq_, &mid, topic.c_str(), static_cast<int>(payload.size()),
                           payload.data(), 1, retain, nullptr) != MOSQ_ERR_SUCCESS)
    return -1;
  if (!changed_.wait_for(lock, kWait, [&] { return lastMid_ == mid; })) return -1;
  // Zero is success and a positive value is the broker's reason, such as 135 for not authorized;
  // -1 means the send failed or no answer came in time.
  return lastReason_;
}

bool MqttProbe::waitFor(const std::string &topic, const char *payload, int timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Searches everything received since the last clear(), so a message that came before the call
  // counts too. A null payload matches any content.
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
    for (const Message &m : messages_)
      if (m.topic == topic && (payload == nullptr || m.payload == payload)) return true;
    return false;
  });
}

std::vector<MqttProbe::Message> MqttProbe::messages() {
  std::lock_guard<std::mutex> lock(mutex_);
  return messages_;
}

void MqttProbe::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  messages_.clear();
}
