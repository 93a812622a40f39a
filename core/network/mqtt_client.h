// SPDX-License-Identifier: MIT
// One MQTT 5 client connection to a broker, with its own network thread.
//
// This is the only part of the library that talks to libmosquitto; everything
// above it (the network link, the dictionary client, kestrim-server) sees the
// plain interface below. The connection:
// - speaks MQTT 5 only, because only MQTT 5 tells a publisher that the broker
//   refused its message (a PUBACK reason code of 0x80 or more);
// - connects in the background, never blocking on a broker that does not
//   answer, and reconnects by itself with a growing delay,
//   so that it comes up whether or not the broker is there yet, and says why
//   each time a connect fails (onUnreachable);
// - runs TLS when asked (MqttTlsOptions), verifying the broker and its host
//   name, and then never sends a byte in clear text;
// - tells the broker the largest packet it takes, so that a bigger message
//   is dropped by the broker instead of buffered here;
// - notices a broker that stops answering within the keep-alive: it pings
//   after half of it without traffic and drops the connection once the
//   keep-alive has passed with nothing from the broker;
// - resends the QoS 1 messages not yet acknowledged once it reconnects: a
//   publish made while the connection is down stays queued and is sent later;
// - calls its Listener on the network thread, one call at a time.
// A connection that has been stopped cannot be started again: make a new one.
//
// The network thread is the client's own (libmosquitto's loop thread stops
// for good on a TLS error). Where a publish is sent is the connection's choice
// (MqttOptions::sendOnCallerThread):
// - by default the network thread sends it, and a publish only queues the
//   message and wakes that thread; it waits only while that thread starts a
//   connect (a few system calls and the host name's lookup), so that nothing
//   is queued ahead of the CONNECT;
// - a connection that sends on the caller's thread writes each publish to the
//   socket before the publish returns, saving a thread hand-off and a wake-up
//   per message. Its network thread reads, keeps the connection alive and
//   reconnects, and it runs the Listener calls with no lock held. Every call into libmosquitto
//   takes one lock, so a publish waits while that thread reads or connects (a QoS 0 publish made
//   while disconnected is refused at once instead). kestrim-server forwards board packets this way,
//   in the same wake-up that read them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device/kestrim_device.h"
#include "device/unique_fd.h"
#include "network/mqtt_tls.h"

struct mosquitto;
struct mqtt5__property;
typedef struct mqtt5__property mosquitto_property;

// libmosquitto refuses shorter keep-alives.
inline constexpr int MQTT_MIN_KEEP_ALIVE = 5;

struct MqttOptions {
  std::string host;
  int port = 1883;
  std::string username;            // empty: no username
  const char *password = nullptr;  // read once by MqttClient::create, never kept here
  std::string clientId;            // empty: a random one
  // A last will the broker publishes (retained, QoS 1) when the connection
  // dies without a clean disconnect; empty topic: none.
  std::string willTopic;
  std::string willPayload;
  MqttTlsOptions tls;  // off unless a CA is given
  // At least 5 (libmosquitto's floor).
  int keepAliveSeconds = 10;
  // The largest packet the broker may send this connection; it drops bigger
  // ones for this client rather than sending them.
  uint32_t maxPacketSize = 256 * 1024;
  // QoS 0 messages a stalled broker leaves queued beyond which more are
  // dropped (counted in MqttClient::dropped()); QoS 1 ones are bounded by
  // their sender (kdc_client's cap).
  size_t maxQueuedQos0 = 256;
  int reconnectMinSeconds = 1;
  int reconnectMaxSeconds = 8;
  // false: the caller calls start() once what its listener uses is ready.
  bool startNow = true;
  // true: a publish is written to the socket on the thread that calls it.
  bool sendOnCallerThread = false;
};

class MqttClient {
 public:
  // Calls from the network thread. A listener never deletes the client from
  // inside one of these.
  class Listener {
   public:
    virtual void onConnected() = 0;
    // The broker refused the connection (bad credentials, not authorised...);
    // the client keeps retrying. text describes reason.
    virtual void onRefused(int result, const char *text) = 0;
    // A connect failed before the broker answered it: the broker cannot be
    // reached (RESULT_NOT_CONNECTED), or the TLS handshake failed
    // (RESULT_ACCESS_DENIED); text names the broker and the cause. Called at
    // each failed try; changed is true for the first one after a connection
    // and whenever the cause differs from the previous one's.
    virtual void onUnreachable(int result, const char *text, bool changed) = 0;
    virtual void onDisconnected() = 0;
    virtual void onMessage(const char *topic, const void *payload, size_t length,
                           bool retained) = 0;
    // The broker acknowledged the QoS 1 message mid with an MQTT reason code.
    virtual void onPublished(int mid, int reason) = 0;
    // A time asked for with tickAt() has come.
    virtual void onTick() {}

   protected:
    ~Listener() = default;
  };

  // Creates the connection and, unless options.startNow is false, starts it.
  // On failure returns null and a result code in *result. The password is
  // handed to libmosquitto for the connects and is not copied anywhere else.
  // A TLS setting that cannot be used (a file that does not load) gives
  // RESULT_INVALID_ARGUMENT and, when error is not null, a sentence there.
  static MqttClient *create(const MqttOptions &options, Listener *listener, int *result,
                            std::string *error = nullptr);
  // Starts the network thread and connecting; the listener gets its first
  // call from then on, so whatever it uses must be ready by now. Once only.
  int start();

  // Disconnects cleanly (no last will), stops the network thread and frees the
  // connection. Never call it on the network thread.
  ~MqttClient();

  MqttClient(const MqttClient &) = delete;
  MqttClient &operator=(const MqttClient &) = delete;

  bool isConnected() const { return connected_.load(std::memory_order_acquire); }
  // On a connection that sends on the caller's thread: no connect after this
  // one drops, so that a process on its way out does not have its last
  // publishes wait on a reconnect. (Through libmosquitto's own thread a
  // publish never waits, and that thread keeps reconnecting.)
  void stopReconnecting() { reconnect_.store(false); }
  // True when called from inside one of this connection's Listener calls.
  bool onNetworkThread() const;
  // QoS 0 messages dropped since creation because the broker did not take
  // them fast enough (see MqttOptions::maxQueuedQos0).
  uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

  // Queues a publish and stores its message id in *mid (QoS 1). A publish made
  // while the connection is down is queued too and reported as RESULT_OK with
  // *queuedOffline set: it goes out after reconnecting. A QoS 0 publish that
  // finds maxQueuedQos0 messages waiting for a slow broker is dropped and
  // gives RESULT_OVERFLOW. Safe from any thread.
  int publish(const char *topic, const void *payload, size_t length, int qos, bool retain, int *mid,
              bool *queuedOffline = nullptr);
  // Subscribing again to a pattern makes the broker resend its retained
  // messages. While disconnected it does nothing: resubscribe on connect.
  int subscribe(const char *pattern, int qos);
  int unsubscribe(const char *pattern);
  // Asks for one Listener onTick() call at the time given or soon after; one
  // due while the connection is down comes once it is up again. An earlier
  // time asked for stands. Safe from any thread.
  void tickAt(std::chrono::steady_clock::time_point at);

  // A topic the broker accepts for publishing: valid UTF-8, no wildcard,
  // at most 65535 bytes and 200 levels. Otherwise the broker would drop the
  // connection.
  static bool isPublishableTopic(const char *topic, const char **why);
  static bool topicMatches(const char *pattern, const char *topic);
  // A sentence for an MQTT reason code.
  static const char *reasonText(int reason);
  // The result code the library reports for a broker's refusal reason.
  static int resultForReason(int reason);

 private:
  MqttClient() = default;

  // A Listener call raised inside libmosquitto while the calls lock is held,
  // made once it is released.
  struct Event {
    enum Kind { Connected, Refused, Unreachable, Disconnected, Message, Published };
    Event(Kind what, int result = 0, int why = 0, const char *words = nullptr)
        : kind(what), code(result), reason(why), text(words) {}
    Kind kind;
    int code;  // refusal result or message id
    int reason;
    const char *text;
    std::string topic;
    std::string payload;
    bool retained = false;
  };

  class Calls;
  void raise(Event event);
  void deliver(const Event &event);
  // The network thread of a connection that sends on the caller's thread.
  void serve();
  void flushBeforeStopping();
  void deliverPending();
  // The network thread's poll timeout: a second, or less when a tick is due
  // sooner.
  int pollTimeout(int longest) const;
  void tickIfDue();
  void wakeNetworkThread() const;
  void enterGate();
  void leaveGate();
  void closeGate();
  void openGate();
  void pause(int milliseconds) const;
  int connectOnce(bool first);
  void unreachable(int code, std::string text);
  std::string connectFailure(int rc, bool silent) const;
  void readRefusal(int socket);
  bool brokerSilent() const;
  static void log(mosquitto *, void *userdata, int level, const char *text);

  mosquitto *mosq_ = nullptr;
  Listener *listener_ = nullptr;
  std::atomic<bool> connected_{false};
  bool loopStarted_ = false;
  std::string host_;
  int port_ = 0;
  std::string name_;          // host:port, for messages
  int keepAliveSeconds_ = 0;  // the one libmosquitto pings by
  int connectErrno_ = 0;
  mosquitto_property *connectProperties_ = nullptr;
  std::chrono::milliseconds silenceLimit_{0};
  std::chrono::steady_clock::time_point lastHeard_;  // network thread only
  int reconnectMinSeconds_ = 1;
  int reconnectMaxSeconds_ = 8;

  bool sendOnCallerThread_ = false;
  // Held by the network thread around its calls into libmosquitto, and on a
  // connection that sends on the caller's thread around every other one too.
  std::mutex calls_;
  // Closed by the network thread while it starts a connect; calls made
  // elsewhere on a connection that sends on the network thread pass it (see
  // Calls).
  std::mutex gate_;
  std::condition_variable gateChanged_;
  bool gateClosed_ = false;     // under gate_
  int gateCallers_ = 0;         // under gate_
  std::vector<Event> pending_;  // under calls_
  bool inPublish_ = false;      // under calls_
  // Under calls_, on the network thread: why the current connect failed.
  std::string tlsFailure_;  // written by the TLS context's verify callback
  std::string lastLogError_;
  bool refused_ = false;   // the broker answered this connect with a refusal
  std::string lastFault_;  // the cause reported last; empty once connected
  // QoS 0 messages queued since the socket last took everything.
  std::atomic<size_t> queuedQos0_{0};
  size_t maxQueuedQos0_ = 0;
  std::atomic<uint64_t> dropped_{0};
  std::thread network_;
  UniqueFd wake_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> reconnect_{true};
  // When the next onTick() is due, in steady_clock ticks; max: none.
  std::atomic<std::chrono::steady_clock::rep> tickAt_{
      std::chrono::steady_clock::duration::max().count()};
  friend struct MqttCallbacks;
};
