// SPDX-License-Identifier: MIT
// A plain MQTT 5 client for tests, independent of the library's own link: it
// watches what reaches the broker and publishes as any other client would.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

struct mosquitto;

class MqttProbe {
 public:
  struct Message {
    std::string topic;
    std::string payload;
    bool retained;
  };

  MqttProbe() = default;
  ~MqttProbe();
  MqttProbe(const MqttProbe &) = delete;
  MqttProbe &operator=(const MqttProbe &) = delete;

  // Connects and waits for the broker's answer: true once accepted.
  bool connect(int port, const char *username = nullptr, const char *password = nullptr);
  // Subscribes and waits for the acknowledgement.
  bool subscribe(const std::string &pattern);
  // Publishes at QoS 1 and waits for the acknowledgement: its reason code, or
  // -1 when none came.
  int publish(const std::string &topic, const std::string &payload, bool retain = true);

  // Waits until a message with this topic (and payload, unless null) arrived.
  bool waitFor(const std::string &topic, const char *payload = nullptr, int timeoutMs = 20000);
  std::vector<Message> messages();
  void clear();

 private:
  struct Callbacks;
  mosquitto *mosq_ = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;
  int connectResult_ = -1;
  bool subscribed_ = false;
  int lastMid_ = 0;
  int lastReason_ = -1;
  std::vector<Message> messages_;
};

// Whether a publish's reason code says the broker took it (0x10, no matching
// subscribers, included).
inline bool accepted(int reason) {
  return reason >= 0 && reason < 0x80;
}
