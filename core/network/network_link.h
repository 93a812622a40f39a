// SPDX-License-Identifier: MIT
// The connection of network boards to their server: one MQTT link to a
// broker, shared by every handle opened on the same broker with the same
// credentials and connection options (TLS, keep-alive), and closed when the
// last of them lets go.
//
// Everything that arrives on the link (connection changes, messages) is handed
// to the link's subscribers on the link's network thread, one call at a time,
// under the link's dispatch lock. Removing a subscriber takes that lock, so
// once removeSubscriber returns no call reaches it any more, unless it was
// removed from inside one of its own calls.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "device/kestrim_device.h"
#include "network/mqtt_client.h"
#include "network/topic_index.h"

class LinkSubscriber {
 public:
  virtual void onLinkUp() = 0;
  virtual void onLinkDown() = 0;
  // The link cannot connect: the broker refused it (bad credentials), the
  // TLS handshake failed, or the broker cannot be reached. Each subscriber
  // hears of an outage once, and again only when its cause changes.
  virtual void onLinkRefused(int code, const char *text) = 0;
  virtual void onLinkMessage(const char *topic, const void *payload, size_t length,
                             bool retained) = 0;
  // A time some subscriber asked for with NetworkLink::tickAt has come; each
  // subscriber hears of it and looks at its own deadlines.
  virtual void onLinkTick() {}
  // Called by the link instead of deleting: the subscriber was retired and no
  // dispatch is running any more.
  virtual void release() = 0;

 protected:
  ~LinkSubscriber() = default;
};

// How a link connects, beside its broker and credentials.
struct LinkOptions {
  MqttTlsOptions tls;
  int keepAliveSeconds = 10;
  bool operator==(const LinkOptions &) const = default;
};

struct NetworkLink final : private MqttClient::Listener {
  kdc_client *dictionaryHandle = nullptr;  // the dictionary client's connection

  // The link to host:port for these credentials and options, made on first
  // use; one reference more. username and password may be null. The password
  // goes to the connection and is kept nowhere else (a salted fingerprint of
  // it tells links apart).
  static NetworkLink *acquire(const char *host, int port, const char *username,
                              const char *password, const LinkOptions &options, int *result);
  // Drops a reference; the last one closes the link, reporting the sets still
  // in flight. Safe from the link's own network thread: the link is then
  // closed on another thread.
  void release();

  bool isUp() const { return connection_ != nullptr && connection_->isConnected(); }
  // host:port, for messages.
  const std::string &name() const { return name_; }

  // A subscriber starts receiving the link's events (from the next one on;
  // isUp() tells the state now), following the given topic patterns. No call
  // reaches it before all of them are followed.
  int addSubscriber(LinkSubscriber *subscriber, const std::vector<std::string> &patterns);
  // Stops every call to the subscriber and then releases it: at once, or once
  // the dispatch running now (the caller's own, from inside a call) is over.
  void retireSubscriber(LinkSubscriber *subscriber);

  // Subscribes the subscriber to a topic pattern; the broker sends the
  // pattern's retained messages again.
  int follow(LinkSubscriber *subscriber, const std::string &pattern);
  void unfollow(LinkSubscriber *subscriber, const std::string &pattern);
  // Asks the broker to send a followed pattern's retained messages again, to
  // every follower, on the network thread.
  void refresh(const std::string &pattern);

  // Stops following the dictionary sets made with context, reporting none.
  // Under the dispatch lock, so that an acknowledgement being handled now
  // has made its report before this returns, and none is made after it.
  void forgetSets(void *context);

  // Asks for onLinkTick at the time given or soon after (see
  // MqttClient::tickAt).
  void tickAt(std::chrono::steady_clock::time_point at) { connection_->tickAt(at); }
  // When the last message came on the link. Network thread only.
  std::chrono::steady_clock::time_point lastMessageAt() const { return lastMessageAt_; }

  // Publishes without tracking: for QoS 0 values where a loss is harmless.
  int publish(const char *topic, const void *payload, size_t length, int qos, bool retain);

 private:
  struct Follow {
    LinkSubscriber *subscriber;
    std::string pattern;
  };
  struct Entry {
    LinkSubscriber *subscriber;
    bool retired;
    unsigned toldFault;  // the fault generation it last heard of
  };

  NetworkLink() = default;
  ~NetworkLink();
  static void destroy(NetworkLink *link);

  void onConnected() override;
  void onRefused(int result, const char *text) override;
  void onUnreachable(int result, const char *text, bool changed) override;
  void reportFault(int code, const std::string &text, bool changed);
  void onDisconnected() override;
  void onMessage(const char *topic, const void *payload, size_t length, bool retained) override;
  void onPublished(int mid, int reason) override;
  void onTick() override;

  void endDispatch(std::unique_lock<std::recursive_mutex> &lock);
  bool isRetired(const LinkSubscriber *subscriber) const;
  template <typename Fn>
  void forEachSubscriber(Fn &&fn);

  // Registry key: which links may be shared.
  std::string host_;
  int port_ = 0;
  std::string username_;
  uint64_t passwordPrint_ = 0;
  LinkOptions options_;
  std::string name_;
  int references_ = 0;  // guarded by the registry lock

  MqttClient *connection_ = nullptr;
  // Held while a subscriber is called, and by every change of the subscriber
  // and follow lists; recursive because a subscriber's call may open or close
  // handles on this link.
  std::recursive_mutex dispatchMutex_;
  int dispatchDepth_ = 0;
  std::vector<Entry> subscribers_;
  // Entries of subscribers_ marked retired and not yet dropped.
  size_t retiredEntries_ = 0;
  // Every follow, for letting go of a subscriber's; the index finds the
  // followers of a message.
  std::vector<Follow> follows_;
  kestrim::TopicIndex index_;
  // The followers of the message being dispatched by the outermost dispatch;
  // kept to spare an allocation a message.
  std::vector<LinkSubscriber *> matched_;
  // Counts the link's faults: a new one each time the cause changes or after
  // a connection. Under the dispatch lock.
  unsigned faultGeneration_ = 1;
  std::string lastFaultText_;
  std::chrono::steady_clock::time_point lastMessageAt_{};  // network thread only
};
