// SPDX-License-Identifier: MIT
// Shared MQTT links: the registry that hands out one link per broker and
// credentials, the fan-out of link events to subscribers, and the closing of
// links that may be let go from their own network thread.
#include "network/network_link.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <new>
#include <random>
#include <thread>

#include "network/dictionary_client.h"

namespace {

std::mutex registryMutex;
std::vector<NetworkLink *> registry;  // guarded by registryMutex

uint64_t fingerprint(const char *password) {
  static const uint64_t salt = std::random_device{}() * 0x9e3779b97f4a7c15ull;
  if (password == nullptr) return 0;
  uint64_t hash = 0xcbf29ce484222325ull ^ salt;
  for (const char *c = password; *c != '\0'; ++c) {
    hash ^= static_cast<unsigned char>(*c);
    hash *= 0x100000001b3ull;
  }
  return hash | 1;  // never 0, the print of "no password"
}

// Closes links let go on their own network thread, where libmosquitto cannot
// stop its thread. Started on first use; its destructor, at exit, closes the
// links still waiting.
class Closer {
 public:
  template <typename Fn>
  void schedule(Fn fn) {
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.emplace_back(std::move(fn));
    if (!worker_.joinable()) worker_ = std::thread([this] { run(); });
    wake_.notify_one();
  }
  ~Closer() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
      wake_.notify_one();
    }
    if (worker_.joinable()) worker_.join();
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::thread worker_;
};

Closer &closer() {
  static Closer instance;
  return instance;
}

}  // namespace

NetworkLink *NetworkLink::acquire(const char *host, int port, const char *username,
                                  const char *password, const LinkOptions &options, int *result) {
  int ignored;
  if (result == nullptr) result = &ignored;
  if (host == nullptr || *host == '\0' || port <= 0 || port > 65535) {
    *result = RESULT_INVALID_ARGUMENT;
    return nullptr;
  }
  const std::string user = username != nullptr ? username : "";
  const uint64_t print = fingerprint(password);

  auto find = [&]() -> NetworkLink * {
    for (NetworkLink *link : registry)
      if (link->host_ == host && link->port_ == port && link->username_ == user &&
          link->passwordPrint_ == print && link->options_ == options) {
        ++link->references_;
        return link;
      }
    return nullptr;
  };
  {
    std::lock_guard<std::mutex> lock(registryMutex);
    if (NetworkLink *shared = find()) {
      *result = RESULT_OK;
      return shared;
    }
  }

  // Made without the registry lock, which the link's own thread takes when
  // a handle lets go of it from a handler.
  auto *link = new (std::nothrow) NetworkLink();
  if (link == nullptr) {
    *result = RESULT_NO_MEMORY;
    return nullptr;
  }
  try {
    link->host_ = host;
    link->port_ = port;
    link->username_ = user;
    link->passwordPrint_ = print;
    link->options_ = options;
    link->name_ = std::string(host) + ":" + std::to_string(port);
  } catch (...) {
    delete link;
    *result = RESULT_NO_MEMORY;
    return nullptr;
  }
  MqttOptions mqtt;
  mqtt.host = host;
  mqtt.port = port;
  mqtt.username = user;
  mqtt.password = password;
  mqtt.tls = options.tls;
  mqtt.keepAliveSeconds = options.keepAliveSeconds;
  mqtt.startNow = false;  // the dictionary client first: the link's calls reach it
  link->connection_ = MqttClient::create(mqtt, link, result);
  if (link->connection_ != nullptr) {
    link->dictionaryHandle = new (std::nothrow) kdc_client(link->connection_);
    *result = link->dictionaryHandle != nullptr ? link->connection_->start() : RESULT_NO_MEMORY;
  }
  if (link->connection_ == nullptr || *result != RESULT_OK) {
    delete link;
    return nullptr;
  }

  NetworkLink *shared = nullptr;
  {
    std::lock_guard<std::mutex> lock(registryMutex);
    // Another thread may have made the same link meanwhile: use that one.
    shared = find();
    if (shared == nullptr) {
      try {
        registry.push_back(link);
        link->references_ = 1;
      } catch (...) {
        *result = RESULT_NO_MEMORY;
      }
    }
  }
  if (shared != nullptr || *result != RESULT_OK) {
    delete link;
    return shared;
  }
  *result = RESULT_OK;
  return link;
}

void NetworkLink::release() {
  {
    std::lock_guard<std::mutex> lock(registryMutex);
    if (--references_ > 0) return;
    registry.erase(std::find(registry.begin(), registry.end(), this));
  }
  if (connection_->onNetworkThread())
    closer().schedule([this] { delete this; });
  else
    delete this;
}

NetworkLink::~NetworkLink() {
  // The connection stops first, so no acknowledgement races the report of
  // what is still in flight.
  delete connection_;
  delete dictionaryHandle;
}

// A handle that joins a link during an outage hears of it at the next
// failed try, on the network thread. (Reporting it here would run the
// handler inside the open, where closing the handle cannot be deferred.)
int NetworkLink::addSubscriber(LinkSubscriber *subscriber,
                               const std::vector<std::string> &patterns) {
  std::lock_guard<std::recursive_mutex> lock(dispatchMutex_);
  try {
    subscribers_.push_back(Entry{subscriber, false, 0});
  } catch (...) {
    return RESULT_NO_MEMORY;
  }
  for (const std::string &pattern : patterns) {
    const int rc = follow(subscriber, pattern);
    if (rc != RESULT_OK) return rc;
  }
  return RESULT_OK;
}

void NetworkLink::retireSubscriber(LinkSubscriber *subscriber) {
  std::unique_lock<std::recursive_mutex> lock(dispatchMutex_);
  for (auto it = follows_.begin(); it != follows_.end();) {
    if (it->subscriber == subscriber) {
      if (index_.remove(it->pattern, subscriber)) connection_->unsubscribe(it->pattern.c_str());
      it = follows_.erase(it);
    } else {
      ++it;
    }
  }
  for (Entry &entry : subscribers_)
    if (entry.subscriber == subscriber && !entry.retired) {
      entry.retired = true;
      ++retiredEntries_;
    }
  if (dispatchDepth_ > 0) return;  // endDispatch releases it
  subscribers_.erase(std::remove_if(subscribers_.begin(), subscribers_.end(),
                                    [&](const Entry &e) { return e.subscriber == subscriber; }),
                     subscribers_.end());
  retiredEntries_ = 0;
  lock.unlock();
  subscriber->release();
}

int NetworkLink::follow(LinkSubscriber *subscriber, const std::string &pattern) {
  std::lock_guard<std::recursive_mutex> lock(dispatchMutex_);
  try {
    follows_.push_back(Follow{subscriber, pattern});
    try {
      index_.add(pattern, subscriber);
    } catch (...) {
      follows_.pop_back();
      throw;
    }
  } catch (...) {
    return RESULT_NO_MEMORY;
  }
  return connection_->subscribe(pattern.c_str(), 1);
}

void NetworkLink::unfollow(LinkSubscriber *subscriber, const std::string &pattern) {
  std::lock_guard<std::recursive_mutex> lock(dispatchMutex_);
  auto it = std::find_if(follows_.begin(), follows_.end(), [&](const Follow &f) {
    return f.subscriber == subscriber && f.pattern == pattern;
  });
  if (it == follows_.end()) return;
  follows_.erase(it);
  if (index_.remove(pattern, subscriber)) connection_->unsubscribe(pattern.c_str());
}

void NetworkLink::refresh(const std::string &pattern) {
  std::lock_guard<std::recursive_mutex> lock(dispatchMutex_);
  if (index_.followed(pattern)) connection_->subscribe(pattern.c_str(), 1);
}

void NetworkLink::forgetSets(void *context) {
  std::lock_guard<std::recursive_mutex> lock(dispatchMutex_);
  dictionaryHandle->forget(context);
}

int NetworkLink::publish(const char *topic, const void *payload, size_t length, int qos,
                         bool retain) {
  if (!MqttClient::isPublishableTopic(topic, nullptr)) return RESULT_INVALID_ARGUMENT;
  int mid = 0;
  return connection_->publish(topic, payload, length, qos, retain, &mid);
}

// Subscribers may be added or retired by the calls made here (a handler that
// opens or closes a handle), so the list is walked by index and retired
// entries are only dropped once the outermost dispatch is over.
template <typename Fn>
void NetworkLink::forEachSubscriber(Fn &&fn) {
  std::unique_lock<std::recursive_mutex> lock(dispatchMutex_);
  ++dispatchDepth_;
  for (size_t i = 0; i < subscribers_.size(); ++i) {
    if (!subscribers_[i].retired) fn(subscribers_[i].subscriber);
  }
  endDispatch(lock);
}

// Ends a dispatch and, after the outermost one, releases the subscribers
// retired during it. release() may drop the last reference to this link, so
// the lock is given up first and nothing of the link is touched after.
void NetworkLink::endDispatch(std::unique_lock<std::recursive_mutex> &lock) {
  if (--dispatchDepth_ > 0) return;
  std::vector<LinkSubscriber *> retired;
  for (const Entry &entry : subscribers_)
    if (entry.retired) retired.push_back(entry.subscriber);
  subscribers_.erase(std::remove_if(subscribers_.begin(), subscribers_.end(),
                                    [](const Entry &e) { return e.retired; }),
                     subscribers_.end());
  retiredEntries_ = 0;
  lock.unlock();
  for (LinkSubscriber *subscriber : retired) subscriber->release();
}

bool NetworkLink::isRetired(const LinkSubscriber *subscriber) const {
  return std::any_of(subscribers_.begin(), subscribers_.end(),
                     [&](const Entry &e) { return e.subscriber == subscriber && e.retired; });
}

void NetworkLink::onConnected() {
  {
    std::lock_guard<std::recursive_mutex> lock(dispatchMutex_);
    ++faultGeneration_;  // the next outage is news to everyone
    // The broker starts each connection with a clean session.
    index_.forEachPattern(
        [this](const std::string &pattern) { connection_->subscribe(pattern.c_str(), 1); });
  }
  forEachSubscriber([](LinkSubscriber *s) { s->onLinkUp(); });
}

void NetworkLink::onRefused(int result, const char *text) {
  reportFault(result, "the broker at " + name_ + " refused the connection: " + text, false);
}

void NetworkLink::onUnreachable(int result, const char *text, bool changed) {
  reportFault(result, text, changed);
}

// Tells each subscriber that has not heard of this fault yet. A refusal has
// no changed flag of its own: one with another text is a new fault too.
void NetworkLink::reportFault(int code, const std::string &text, bool changed) {
  std::unique_lock<std::recursive_mutex> lock(dispatchMutex_);
  if (changed || text != lastFaultText_) ++faultGeneration_;
  lastFaultText_ = text;
  const unsigned generation = faultGeneration_;
  ++dispatchDepth_;
  for (size_t i = 0; i < subscribers_.size(); ++i) {
    if (subscribers_[i].retired || subscribers_[i].toldFault == generation) continue;
    subscribers_[i].toldFault = generation;
    subscribers_[i].subscriber->onLinkRefused(code, text.c_str());
  }
  endDispatch(lock);
}

void NetworkLink::onDisconnected() {
  forEachSubscriber([](LinkSubscriber *s) { s->onLinkDown(); });
}

void NetworkLink::onTick() {
  forEachSubscriber([](LinkSubscriber *s) { s->onLinkTick(); });
}

// The followers are found through the index, so a message costs the same
// however many handles share the link. A follower retired by an earlier
// follower's call is skipped.
void NetworkLink::onMessage(const char *topic, const void *payload, size_t length, bool retained) {
  lastMessageAt_ = std::chrono::steady_clock::now();
  std::unique_lock<std::recursive_mutex> lock(dispatchMutex_);
  ++dispatchDepth_;
  std::vector<LinkSubscriber *> nested;
  std::vector<LinkSubscriber *> &matched = dispatchDepth_ == 1 ? matched_ : nested;
  matched.clear();
  try {
    index_.match(topic, matched);
  } catch (...) {
    // Out of memory: the followers found so far still get it.
  }
  for (LinkSubscriber *subscriber : matched) {
    if (retiredEntries_ > 0 && isRetired(subscriber)) continue;
    subscriber->onLinkMessage(topic, payload, length, retained);
  }
  endDispatch(lock);
}

// Under the dispatch lock, so that a record that is closing waits for an
// error report about one of its sets to finish.
void NetworkLink::onPublished(int mid, int reason) {
  std::unique_lock<std::recursive_mutex> lock(dispatchMutex_);
  ++dispatchDepth_;
  dictionaryHandle->acknowledged(mid, reason);
  endDispatch(lock);
}

extern "C" int CKestrimSocketClient_isAttached(NetworkLink *link) {
  return link != nullptr && link->isUp() ? 1 : 0;
}

extern "C" kdc_client *CKestrimSocketClient_dictionary(NetworkLink *link) {
  return link->dictionaryHandle;
}
