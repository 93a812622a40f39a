// SPDX-License-Identifier: MIT
// The MQTT 5 connection over libmosquitto, on a network thread of its own:
// libmosquitto's loop thread gives up for good after a TLS error or a bad
// packet and says nothing of a connect that fails, so the client runs the
// loop steps itself. Every callback is installed before that thread starts
// (installing one later can deadlock against a running callback).
#include "network/mqtt_client.h"

#include <fcntl.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <random>
#include <string>

namespace {

// The client whose Listener call is running on this thread, if any.
thread_local const MqttClient *dispatching = nullptr;

class Dispatching {
 public:
  explicit Dispatching(const MqttClient *client) : previous_(dispatching) { dispatching = client; }
  ~Dispatching() { dispatching = previous_; }
  Dispatching(const Dispatching &) = delete;
  Dispatching &operator=(const Dispatching &) = delete;

 private:
  const MqttClient *previous_;
};

void initialiseLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

int resultForMosquitto(int rc) {
  switch (rc) {
    case MOSQ_ERR_SUCCESS:
      return RESULT_OK;
    case MOSQ_ERR_NOMEM:
      return RESULT_NO_MEMORY;
    case MOSQ_ERR_INVAL:
    case MOSQ_ERR_MALFORMED_UTF8:
    case MOSQ_ERR_PAYLOAD_SIZE:
    case MOSQ_ERR_OVERSIZE_PACKET:
      return RESULT_INVALID_ARGUMENT;
    case MOSQ_ERR_NO_CONN:
    case MOSQ_ERR_CONN_LOST:
      return RESULT_NOT_CONNECTED;
    case MOSQ_ERR_PROTOCOL:
      return RESULT_PROTOCOL;
    case MOSQ_ERR_NOT_SUPPORTED:
      return RESULT_UNSUPPORTED;
    default:
      return RESULT_IO;
  }
}

// A client id of our own rather than one the broker assigns: libmosquitto
// stores an assigned one on the network thread while another thread's
// subscribe or publish may be reading it for its log line. 23 characters,
// the length every broker takes.
std::string clientIdFor(const MqttOptions &options) {
  if (!options.clientId.empty()) return options.clientId;
  static const char digits[] = "0123456789abcdef";
  std::random_device random;
  std::string id = "kestrim-";
  while (id.size() < 23) id += digits[random() % 16];
  return id;
}

}  // namespace

// libmosquitto calls these with the MqttClient as its user data, always from
// inside a call into it: on a connection that sends on the caller's thread,
// with the calls lock held, so they queue what they report.
struct MqttCallbacks {
  using Event = MqttClient::Event;
  static MqttClient *self(void *userdata) { return static_cast<MqttClient *>(userdata); }

  static void connect(mosquitto *, void *userdata, int rc, int, const mosquitto_property *) {
    MqttClient *client = self(userdata);
    if (rc == 0) {
      client->connected_.store(true, std::memory_order_release);
      client->lastFault_.clear();
      client->lastHeard_ = std::chrono::steady_clock::now();
      client->raise({Event::Connected});
    } else {
      client->refused_ = true;
      client->raise(
          {Event::Refused, MqttClient::resultForReason(rc), rc, MqttClient::reasonText(rc)});
    }
  }

  static void disconnect(mosquitto *, void *userdata, int, const mosquitto_property *) {
    MqttClient *client = self(userdata);
    // A refused connect also ends in a disconnect; report only a lost link.
    if (client->connected_.exchange(false, std::memory_order_acq_rel))
      client->raise({Event::Disconnected});
  }

  static void message(mosquitto *, void *userdata, const mosquitto_message *message,
                      const mosquitto_property *) {
    MqttClient *client = self(userdata);
    const auto *payload = static_cast<const char *>(message->payload);
    const size_t length = message->payloadlen > 0 ? size_t(message->payloadlen) : 0;
    // Copied only where it is queued; otherwise handed on as it is.
    if (client->sendOnCallerThread_) {
      Event event{Event::Message};
      event.topic = message->topic;
      event.payload.assign(payload, length);
      event.retained = message->retain;
      client->raise(std::move(event));
      return;
    }
    Dispatching scope(client);
    client->listener_->onMessage(message->topic, payload, length, message->retain);
  }

  static void publish(mosquitto *, void *userdata, int mid, int reason,
                      const mosquitto_property *) {
    MqttClient *client = self(userdata);
    // Raised inside a publish, it reports a QoS 0 message written out, which
    // no one waits for: only QoS 1 messages are acknowledged.
    if (client->sendOnCallerThread_ && client->inPublish_) return;
    client->raise({Event::Published, mid, reason});
  }
};

// Around every call into libmosquitto made off the network thread. On a
// connection that sends on the caller's thread it holds the calls lock, and a
// call that left data to write or a report to make wakes the network thread
// for it; on any other libmosquitto only queued the packet, and the network
// thread is woken to write it.
//
// A packet queued while a connect is being made could go out ahead of its
// CONNECT (libmosquitto takes packets once the socket exists, before it has
// queued the CONNECT), and the broker drops a connection whose first packet is
// not a CONNECT. So calls wait for a connect being started, and only for that:
// under the calls lock, or behind the connect gate. A Listener call needs
// neither: it runs on the network thread, which is not connecting then.
class MqttClient::Calls {
 public:
  explicit Calls(MqttClient &client)
      : client_(client), gated_(!client.sendOnCallerThread_ && !client.onNetworkThread()) {
    if (client_.sendOnCallerThread_)
      client_.calls_.lock();
    else if (gated_)
      client_.enterGate();
  }
  ~Calls() {
    if (!client_.sendOnCallerThread_) {
      if (gated_) client_.leaveGate();
      client_.wakeNetworkThread();
      return;
    }
    const bool wake = !client_.pending_.empty() || mosquitto_want_write(client_.mosq_);
    client_.calls_.unlock();
    if (wake) client_.wakeNetworkThread();
  }
  Calls(const Calls &) = delete;
  Calls &operator=(const Calls &) = delete;

 private:
  MqttClient &client_;
  const bool gated_;
};

// The gate's lock is only ever held on its own, never around another lock or
// a call into libmosquitto, so that it orders against nothing.
void MqttClient::enterGate() {
  std::unique_lock<std::mutex> lock(gate_);
  gateChanged_.wait(lock, [this] { return !gateClosed_; });
  ++gateCallers_;
}

void MqttClient::leaveGate() {
  std::lock_guard<std::mutex> lock(gate_);
  if (--gateCallers_ == 0) gateChanged_.notify_all();
}

// Network thread: no call passes the gate until it opens again, and the calls
// already in libmosquitto are over once this returns.
void MqttClient::closeGate() {
  std::unique_lock<std::mutex> lock(gate_);
  gateClosed_ = true;
  gateChanged_.wait(lock, [this] { return gateCallers_ == 0; });
}

void MqttClient::openGate() {
  {
    std::lock_guard<std::mutex> lock(gate_);
    gateClosed_ = false;
  }
  gateChanged_.notify_all();
}

void MqttClient::raise(Event event) {
  if (sendOnCallerThread_)
    pending_.push_back(std::move(event));
  else
    deliver(event);
}

void MqttClient::deliver(const Event &event) {
  Dispatching scope(this);
  switch (event.kind) {
    case Event::Connected:
      listener_->onConnected();
      break;
    case Event::Refused:
      listener_->onRefused(event.code, event.text);
      break;
    case Event::Unreachable:
      listener_->onUnreachable(event.code, event.payload.c_str(), event.reason != 0);
      break;
    case Event::Disconnected:
      listener_->onDisconnected();
      break;
    case Event::Message:
      listener_->onMessage(event.topic.c_str(), event.payload.data(), event.payload.size(),
                           event.retained);
      break;
    case Event::Published:
      listener_->onPublished(event.code, event.reason);
      break;
  }
}

MqttClient *MqttClient::create(const MqttOptions &options, Listener *listener, int *result,
                               std::string *error) {
  int ignored;
  if (result == nullptr) result = &ignored;
  std::string unused;
  if (error == nullptr) error = &unused;
  if (listener == nullptr || options.host.empty() || options.port <= 0 || options.port > 65535 ||
      options.keepAliveSeconds < MQTT_MIN_KEEP_ALIVE || options.keepAliveSeconds > 65535 ||
      options.maxPacketSize == 0) {
    *result = RESULT_INVALID_ARGUMENT;
    *error = "invalid connection options";
    return nullptr;
  }
  initialiseLibrary();
  auto *client = new (std::nothrow) MqttClient();
  if (client == nullptr) {
    *result = RESULT_NO_MEMORY;
    return nullptr;
  }
  client->listener_ = listener;
  client->mosq_ = mosquitto_new(clientIdFor(options).c_str(), true, client);
  if (client->mosq_ == nullptr) {
    delete client;
    *result = RESULT_NO_MEMORY;
    return nullptr;
  }
  mosquitto *mosq = client->mosq_;
  int rc = mosquitto_int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
  // Board packets and sets are small: send each at once rather than hold it
  // back behind an unacknowledged segment.
  if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_int_option(mosq, MOSQ_OPT_TCP_NODELAY, 1);
  // Off the caller's thread a publish only queues; the network thread writes.
  if (rc == MOSQ_ERR_SUCCESS && !options.sendOnCallerThread)
    rc = mosquitto_threaded_set(mosq, true);
  if (rc == MOSQ_ERR_SUCCESS && !options.username.empty())
    rc = mosquitto_username_pw_set(mosq, options.username.c_str(), options.password);
  if (rc == MOSQ_ERR_SUCCESS && !options.willTopic.empty())
    rc = mosquitto_will_set_v5(mosq, options.willTopic.c_str(),
                               static_cast<int>(options.willPayload.size()),
                               options.willPayload.data(), 1, true, nullptr);
  if (rc == MOSQ_ERR_SUCCESS)
    rc = mosquitto_property_add_int32(&client->connectProperties_, MQTT_PROP_MAXIMUM_PACKET_SIZE,
                                      options.maxPacketSize);
  if (rc == MOSQ_ERR_SUCCESS && options.tls.enabled()) {
    SSL_CTX *context = makeTlsContext(options.tls, options.host, &client->tlsFailure_, error);
    if (context == nullptr) {
      delete client;
      *result = RESULT_INVALID_ARGUMENT;
      return nullptr;
    }
    // Without libmosquitto's defaults, which would replace the verify callback.
    rc = mosquitto_int_option(mosq, MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 0);
    if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_void_option(mosq, MOSQ_OPT_SSL_CTX, context);
    SSL_CTX_free(context);  // libmosquitto holds its own reference
  }
  if (rc == MOSQ_ERR_SUCCESS) {
    mosquitto_connect_v5_callback_set(mosq, MqttCallbacks::connect);
    mosquitto_disconnect_v5_callback_set(mosq, MqttCallbacks::disconnect);
    mosquitto_message_v5_callback_set(mosq, MqttCallbacks::message);
    mosquitto_publish_v5_callback_set(mosq, MqttCallbacks::publish);
    mosquitto_log_callback_set(mosq, MqttClient::log);
  }
  if (rc != MOSQ_ERR_SUCCESS) {
    *result = resultForMosquitto(rc);
    *error = mosquitto_strerror(rc);
    delete client;
    return nullptr;
  }
  client->host_ = options.host;
  client->port_ = options.port;
  client->name_ =
      (options.host.find(':') != std::string::npos ? "[" + options.host + "]" : options.host) +
      ":" + std::to_string(options.port);
  // Pings go out after half the keep-alive without traffic, so that an
  // unanswered one is noticed by the time the keep-alive has passed.
  const int keepAlive = options.keepAliveSeconds;
  client->keepAliveSeconds_ = std::max(MQTT_MIN_KEEP_ALIVE, keepAlive / 2);
  client->silenceLimit_ = std::chrono::seconds(std::max(keepAlive, client->keepAliveSeconds_ + 2));
  client->reconnectMinSeconds_ = std::max(1, options.reconnectMinSeconds);
  client->reconnectMaxSeconds_ =
      std::max(client->reconnectMinSeconds_, options.reconnectMaxSeconds);
  client->sendOnCallerThread_ = options.sendOnCallerThread;
  client->maxQueuedQos0_ = options.maxQueuedQos0;
  *result = options.startNow ? client->start() : RESULT_OK;
  if (*result != RESULT_OK) {
    delete client;
    return nullptr;
  }
  return client;
}

int MqttClient::start() {
  if (loopStarted_) return RESULT_ALREADY_OPEN;
  wake_.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wake_) return RESULT_UNEXPECTED;
  try {
    network_ = std::thread([this] { serve(); });
  } catch (...) {
    return RESULT_UNEXPECTED;
  }
  loopStarted_ = true;
  return RESULT_OK;
}

MqttClient::~MqttClient() {
  if (mosq_ != nullptr && network_.joinable()) {
    {
      // Under the lock, so that the network thread, which checks under it
      // before connecting, never connects again after this disconnect.
      std::lock_guard<std::mutex> lock(calls_);
      mosquitto_disconnect_v5(mosq_, MQTT_RC_NORMAL_DISCONNECTION, nullptr);
      stopping_.store(true);
    }
    wakeNetworkThread();
    network_.join();
  }
  if (mosq_ != nullptr) mosquitto_destroy(mosq_);
  mosquitto_property_free_all(&connectProperties_);
}

void MqttClient::log(mosquitto *, void *userdata, int level, const char *text) {
  // Only errors; they carry OpenSSL's reason for a failed handshake.
  if (level == MOSQ_LOG_ERR && text != nullptr)
    static_cast<MqttClient *>(userdata)->lastLogError_ = text;
}

// Starts a connect without waiting for the broker: the socket connects in
// the background and the loop in serve() carries it on (TCP, TLS handshake,
// CONNECT, CONNACK), so a broker that drops every packet holds up neither
// this thread nor the destructor; the silence limit ends the try. Under the
// calls lock, on the network thread.
int MqttClient::connectOnce(bool first) {
  tlsFailure_.clear();
  lastLogError_.clear();
  refused_ = false;
  connectErrno_ = 0;
  lastHeard_ = std::chrono::steady_clock::now();
  closeGate();
  int rc = MOSQ_ERR_SUCCESS;
  if (first) {
    // Only the blocking connect takes CONNECT properties; libmosquitto keeps
    // them for every later connect. Given a keep-alive it refuses, it stores
    // them and returns before connecting; the connect itself follows.
    rc = mosquitto_connect_bind_v5(mosq_, host_.c_str(), port_, 1, nullptr, connectProperties_);
    rc = rc == MOSQ_ERR_INVAL
             ? mosquitto_connect_bind_async(mosq_, host_.c_str(), port_, keepAliveSeconds_, nullptr)
             : MOSQ_ERR_UNKNOWN;
  } else {
    // A reconnect closes the socket left from before.
    rc = mosquitto_reconnect_async(mosq_);
  }
  if (rc == MOSQ_ERR_ERRNO) connectErrno_ = errno;
  openGate();
  return rc;
}

// Why a connect failed, rc being what the connect or the first reads gave.
// Under the calls lock, on the network thread.
std::string MqttClient::connectFailure(int rc, bool silent) const {
  if (silent || rc == MOSQ_ERR_KEEPALIVE) return "the broker at " + name_ + " does not answer";
  if (rc == MOSQ_ERR_TLS) {
    std::string why = tlsFailure_;
    if (why.empty()) {
      why = lastLogError_;
      const size_t colon = why.rfind(':');
      if (colon != std::string::npos && colon + 1 < why.size()) why = why.substr(colon + 1);
    }
    if (why.empty()) why = "no reason given";
    return "the TLS handshake with the broker at " + name_ + " failed: " + why;
  }
  if (rc == MOSQ_ERR_EAI) return "cannot find the address of the broker's host " + host_;
  // The socket's own error (a refused or unreachable connect), unless it only
  // says that the broker closed the connection.
  if (connectErrno_ != 0 && connectErrno_ != EPIPE && connectErrno_ != ECONNRESET)
    return "cannot connect to the broker at " + name_ + ": " + std::strerror(connectErrno_);
  if (rc == MOSQ_ERR_ERRNO || rc == MOSQ_ERR_CONN_LOST || rc == MOSQ_ERR_PROTOCOL ||
      rc == MOSQ_ERR_NO_CONN)
    return "the broker at " + name_ + " closed the connection before accepting it";
  return "cannot connect to the broker at " + name_ + ": " + mosquitto_strerror(rc) + " (" +
         std::to_string(rc) + ")";
}

// The broker's refusal left unread on a socket libmosquitto has closed: a
// CONNACK with a failure reason, raised as libmosquitto would have. Under the
// calls lock, on the network thread.
void MqttClient::readRefusal(int socket) {
  unsigned char packet[8];
  const ssize_t n = ::recv(socket, packet, sizeof packet, MSG_DONTWAIT);
  // Fixed header 0x20, a one-byte remaining length, the flags, the reason.
  if (n < 4 || packet[0] != CMD_CONNACK || packet[1] < 2 || packet[1] > 127) return;
  const int reason = packet[3];
  if (reason < 0x80) return;
  refused_ = true;
  raise({Event::Refused, resultForReason(reason), reason, reasonText(reason)});
}

// Reported on the network thread, without the calls lock.
void MqttClient::unreachable(int code, std::string text) {
  const std::string key = std::to_string(code) + " " + text;
  const bool changed = key != lastFault_;
  lastFault_ = key;
  Event event{Event::Unreachable, code, changed ? 1 : 0};
  event.payload = std::move(text);
  {
    std::lock_guard<std::mutex> lock(calls_);
    pending_.push_back(std::move(event));
  }
  deliverPending();
}

bool MqttClient::brokerSilent() const {
  return std::chrono::steady_clock::now() - lastHeard_ > silenceLimit_;
}

// The network thread: connects, reads, keeps the connection alive and writes
// what publishes left, taking the calls lock for each step and making the
// Listener calls outside it (those raised by libmosquitto itself on a
// connection that sends on the caller's thread are queued and made after).
// After a failed connect or a lost connection it waits, twice as long each
// time up to the maximum, and connects again.
void MqttClient::serve() {
  pthread_setname_np(pthread_self(), "kestrim-mqtt");
  bool connectNext = true;
  bool triedBefore = false;
  int delay = reconnectMinSeconds_;
  const auto backOff = [&] {
    pause(delay * 1000);
    delay = std::min(delay * 2, reconnectMaxSeconds_);
    connectNext = true;
  };
  const auto failed = [&](int rc, bool silent) {
    const int code = rc == MOSQ_ERR_TLS ? RESULT_ACCESS_DENIED : RESULT_NOT_CONNECTED;
    std::string text;
    {
      std::lock_guard<std::mutex> lock(calls_);
      text = connectFailure(rc, silent);
    }
    unreachable(code, std::move(text));
  };
  while (!stopping_.load()) {
    if (connectNext) {
      if (triedBefore && !reconnect_.load()) {
        pause(1000);
        continue;
      }
      int rc;
      {
        std::lock_guard<std::mutex> lock(calls_);
        if (stopping_.load()) break;
        rc = connectOnce(!triedBefore);
        triedBefore = true;
      }
      deliverPending();
      if (rc != MOSQ_ERR_SUCCESS) {
        if (!stopping_.load()) failed(rc, false);
        backOff();
        continue;
      }
      connectNext = false;
    }
    int socket;
    bool write;
    {
      std::lock_guard<std::mutex> lock(calls_);
      socket = mosquitto_socket(mosq_);
      write = mosquitto_want_write(mosq_);
    }
    if (socket < 0) {  // closed by libmosquitto, after a keep-alive timeout
      backOff();
      continue;
    }
    pollfd ready[2] = {{socket, static_cast<short>(POLLIN | (write ? POLLOUT : 0)), 0},
                       {wake_.get(), POLLIN, 0}};
    // loop_misc sends the keep-alive pings; once a second is often enough.
    ::poll(ready, 2, pollTimeout(1000));
    if ((ready[1].revents & POLLIN) != 0) {
      uint64_t count;
      [[maybe_unused]] ssize_t n = ::read(wake_.get(), &count, sizeof count);
    }
    // A broker that has sent nothing for the keep-alive, not even the answer
    // to a ping, is taken for gone: the socket is shut so that the read below
    // fails and the connection is made anew.
    const bool heard = (ready[0].revents & POLLIN) != 0;
    const bool silent = !heard && brokerSilent();
    if (silent) ::shutdown(socket, SHUT_RDWR);
    // A connect that failed: its reason, before the read below closes it.
    if ((ready[0].revents & POLLERR) != 0 && !isConnected()) {
      int error = 0;
      socklen_t length = sizeof error;
      if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error != 0)
        connectErrno_ = error;
    }
    // While connecting, a writable socket may be a TLS handshake that wants
    // to go on: libmosquitto carries the handshake on in its read step.
    const short progress = POLLIN | POLLERR | POLLHUP | (isConnected() ? 0 : POLLOUT);
    int rc = MOSQ_ERR_SUCCESS;
    bool lost = false, refused = false;
    {
      std::lock_guard<std::mutex> lock(calls_);
      if (silent || (ready[0].revents & progress) != 0) rc = mosquitto_loop_read(mosq_, 1);
      if (rc == MOSQ_ERR_ERRNO && connectErrno_ == 0) connectErrno_ = errno;
      if (rc == MOSQ_ERR_SUCCESS && heard) lastHeard_ = std::chrono::steady_clock::now();
      if (rc == MOSQ_ERR_SUCCESS && mosquitto_want_write(mosq_)) {
        // Before the broker's answer, packets queued behind the CONNECT may
        // meet a socket the broker closed after refusing the login; the
        // failed write makes libmosquitto close it with the refusal unread.
        // A duplicate keeps what was received readable.
        const int spare = isConnected() ? -1 : ::fcntl(mosquitto_socket(mosq_), F_DUPFD_CLOEXEC, 0);
        rc = mosquitto_loop_write(mosq_, 1);
        if (rc != MOSQ_ERR_SUCCESS && spare >= 0 && !refused_ && !isConnected()) readRefusal(spare);
        if (spare >= 0) ::close(spare);
      }
      if (rc == MOSQ_ERR_SUCCESS && !mosquitto_want_write(mosq_)) queuedQos0_.store(0);
      if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_loop_misc(mosq_);
      if (silent && rc == MOSQ_ERR_SUCCESS) rc = MOSQ_ERR_CONN_LOST;
      if (rc != MOSQ_ERR_SUCCESS) {
        lost = connected_.exchange(false, std::memory_order_acq_rel);
        if (lost) pending_.push_back({Event::Disconnected});
        refused = refused_;
      }
    }
    deliverPending();
    tickIfDue();
    if (isConnected()) delay = reconnectMinSeconds_;
    if (rc != MOSQ_ERR_SUCCESS && !stopping_.load()) {
      // Failed before the broker accepted the connection: say why.
      if (!lost && !refused) failed(rc, silent);
      backOff();
    }
  }
  flushBeforeStopping();
}

// What the closing disconnect could not write at once (it queues behind
// anything a publish left) goes out now, for a second at most: without its
// disconnect the broker would publish the connection's last will.
void MqttClient::flushBeforeStopping() {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (std::chrono::steady_clock::now() < until) {
    int socket;
    {
      std::lock_guard<std::mutex> lock(calls_);
      socket = mosquitto_socket(mosq_);
      if (socket < 0 || !mosquitto_want_write(mosq_)) return;
    }
    pollfd ready{socket, POLLOUT, 0};
    ::poll(&ready, 1, 100);
    std::lock_guard<std::mutex> lock(calls_);
    if (mosquitto_loop_write(mosq_, 1) != MOSQ_ERR_SUCCESS) return;
  }
}

void MqttClient::tickAt(std::chrono::steady_clock::time_point at) {
  const auto wanted = at.time_since_epoch().count();
  auto due = tickAt_.load();
  while (wanted < due && !tickAt_.compare_exchange_weak(due, wanted)) {
  }
  if (wanted < due) wakeNetworkThread();
}

int MqttClient::pollTimeout(int longest) const {
  const auto due = tickAt_.load();
  if (due == std::chrono::steady_clock::duration::max().count()) return longest;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(
      std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(due)) -
      std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<long long>(left.count(), 0, longest));
}

// The tick asked for is cleared before the call, so that one asked for from
// inside it stands.
void MqttClient::tickIfDue() {
  const auto none = std::chrono::steady_clock::duration::max().count();
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  auto due = tickAt_.load();
  while (due <= now && !tickAt_.compare_exchange_weak(due, none)) {
  }
  if (due > now) return;
  Dispatching scope(this);
  listener_->onTick();
}

void MqttClient::deliverPending() {
  std::vector<Event> events;
  {
    std::lock_guard<std::mutex> lock(calls_);
    events.swap(pending_);
  }
  for (const Event &event : events) deliver(event);
}

void MqttClient::wakeNetworkThread() const {
  const uint64_t one = 1;
  if (wake_) [[maybe_unused]]
    ssize_t n = ::write(wake_.get(), &one, sizeof one);
}

// Sleeps the given time, or less if the connection stops. Wake-ups from
// publishes are taken and ignored: with the connection down they would
// otherwise make it reconnect at the rate of the publishes.
void MqttClient::pause(int milliseconds) const {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  while (!stopping_.load()) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd ready{wake_.get(), POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
    uint64_t count;
    [[maybe_unused]] ssize_t n = ::read(wake_.get(), &count, sizeof count);
  }
}

bool MqttClient::onNetworkThread() const {
  return dispatching == this;
}

int MqttClient::publish(const char *topic, const void *payload, size_t length, int qos, bool retain,
                        int *mid, bool *queuedOffline) {
  if (queuedOffline != nullptr) *queuedOffline = false;
  if (length > 268435455) return RESULT_INVALID_ARGUMENT;
  // Not kept while disconnected anyway, and not worth waiting on a connect.
  if (sendOnCallerThread_ && qos == 0 && !isConnected()) return RESULT_NOT_CONNECTED;
  int rc;
  {
    Calls scope(*this);
    // The socket has not taken the last messages: the broker is slow or
    // stalled, and a stream message is better dropped than piled up.
    if (qos == 0 && queuedQos0_.load() >= maxQueuedQos0_ && mosquitto_want_write(mosq_)) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return RESULT_OVERFLOW;
    }
    if (sendOnCallerThread_) inPublish_ = true;
    rc = mosquitto_publish_v5(mosq_, mid, topic, static_cast<int>(length), payload, qos, retain,
                              nullptr);
    if (sendOnCallerThread_) inPublish_ = false;
    if (rc == MOSQ_ERR_SUCCESS && qos == 0) {
      if (mosquitto_want_write(mosq_))
        queuedQos0_.fetch_add(1);
      else
        queuedQos0_.store(0);
    }
  }
  // libmosquitto keeps a QoS 1 message made while disconnected and sends it
  // after reconnecting; it is as good as queued.
  if (rc == MOSQ_ERR_NO_CONN && qos > 0) {
    if (queuedOffline != nullptr) *queuedOffline = true;
    return RESULT_OK;
  }
  return resultForMosquitto(rc);
}

int MqttClient::subscribe(const char *pattern, int qos) {
  int rc;
  {
    Calls scope(*this);
    rc = mosquitto_subscribe_v5(mosq_, nullptr, pattern, qos, 0, nullptr);
  }
  return rc == MOSQ_ERR_NO_CONN ? RESULT_OK : resultForMosquitto(rc);
}

int MqttClient::unsubscribe(const char *pattern) {
  int rc;
  {
    Calls scope(*this);
    rc = mosquitto_unsubscribe_v5(mosq_, nullptr, pattern, nullptr);
  }
  return rc == MOSQ_ERR_NO_CONN ? RESULT_OK : resultForMosquitto(rc);
}

bool MqttClient::isPublishableTopic(const char *topic, const char **why) {
  const char *ignored;
  if (why == nullptr) why = &ignored;
  if (topic == nullptr || *topic == '\0') {
    *why = "the key is empty";
    return false;
  }
  const size_t length = std::strlen(topic);
  if (length > 65535) {
    *why = "the key is longer than 65535 bytes";
    return false;
  }
  if (mosquitto_validate_utf8(topic, static_cast<int>(length)) != MOSQ_ERR_SUCCESS) {
    *why = "the key is not valid UTF-8";
    return false;
  }
  int levels = 1;
  for (const char *c = topic; *c != '\0'; ++c) levels += (*c == '/');
  if (levels > 200) {
    *why = "the key has more than 200 levels";
    return false;
  }
  if (mosquitto_pub_topic_check2(topic, length) != MOSQ_ERR_SUCCESS) {
    *why = "the key contains a wildcard";
    return false;
  }
  return true;
}

bool MqttClient::topicMatches(const char *pattern, const char *topic) {
  bool match = false;
  return mosquitto_topic_matches_sub(pattern, topic, &match) == MOSQ_ERR_SUCCESS && match;
}

const char *MqttClient::reasonText(int reason) {
  return mosquitto_reason_string(reason);
}

int MqttClient::resultForReason(int reason) {
  switch (reason) {
    case MQTT_RC_SUCCESS:
    case MQTT_RC_NO_MATCHING_SUBSCRIBERS:
      return RESULT_OK;
    case MQTT_RC_NOT_AUTHORIZED:
    case MQTT_RC_BAD_USERNAME_OR_PASSWORD:
    case MQTT_RC_BANNED:
    case MQTT_RC_BAD_AUTHENTICATION_METHOD:
      return RESULT_ACCESS_DENIED;
    case MQTT_RC_QUOTA_EXCEEDED:
    case MQTT_RC_RECEIVE_MAXIMUM_EXCEEDED:
    case MQTT_RC_PACKET_TOO_LARGE:
    case MQTT_RC_MESSAGE_RATE_TOO_HIGH:
      return RESULT_OVERFLOW;
    case MQTT_RC_TOPIC_NAME_INVALID:
    case MQTT_RC_PAYLOAD_FORMAT_INVALID:
      return RESULT_INVALID_ARGUMENT;
    case MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION:
    case MQTT_RC_RETAIN_NOT_SUPPORTED:
    case MQTT_RC_QOS_NOT_SUPPORTED:
      return RESULT_UNSUPPORTED;
    default:
      return reason >= 0x80 ? RESULT_IO : RESULT_OK;
  }
}
