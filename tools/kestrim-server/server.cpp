// SPDX-License-Identifier: MIT
#include "server.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <thread>

#include "board_state.h"
#include "common/broker_options.h"
#include "common/plain_text.h"
#include "local/board_protocol.h"
#include "network/board_topics.h"

namespace topics = kestrim::topics;

namespace {

constexpr int SERVED_CLASSES[] = {GYROSCOPE_DEVICE_CLASS, PORTBANK_DEVICE_CLASS};
// Far above what the boards of one machine keep in flight while the broker
// keeps up, and a fixed ceiling on memory while it does not.
constexpr size_t SERVER_MAX_IN_FLIGHT = 4096;
const std::string ALL_ATTACHED = std::string(topics::ROOT) + "/+/+/" + topics::ATTACHED;
const std::string ALL_ONLINE = std::string(topics::ROOT) + "/+/" + topics::ONLINE;
// The State documents of one board go out at most this often.
constexpr auto STATE_INTERVAL = std::chrono::milliseconds(100);

std::string makeServerId() {
  char host[256] = "host";
  gethostname(host, sizeof host - 1);
  std::string id = "kestrim-server-";
  for (const char *c = host; *c != '\0' && id.size() < 40; ++c) {
    const bool ok = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') ||
                    (*c >= '0' && *c <= '9') || *c == '-' || *c == '.';
    id += ok ? *c : '_';
  }
  char tail[32];
  std::snprintf(tail, sizeof tail, "-%d-%08x", static_cast<int>(getpid()),
                static_cast<unsigned>(std::random_device{}()));
  return id + tail;
}

}  // namespace

std::unique_ptr<Server> Server::create(const ServerOptions &options, const std::string &password,
                                       std::string *error) {
  std::unique_ptr<Server> server(new (std::nothrow) Server());
  if (server == nullptr) {
    *error = "out of memory";
    return nullptr;
  }
  server->serverId_ = makeServerId();
  server->brokerName_ = options.host + ":" + std::to_string(options.port);
  server->panelWaited_ = options.panel.enabled();
  MqttOptions mqtt;
  mqtt.host = options.host;
  mqtt.port = options.port;
  mqtt.username = options.username;
  mqtt.password = password.empty() ? nullptr : password.c_str();
  mqtt.clientId = server->serverId_;
  mqtt.willTopic = topics::serverOnlineTopic(server->serverId_);
  mqtt.willPayload = "0";
  mqtt.tls.caFile = options.caFile;
  mqtt.tls.caPath = options.caPath;
  mqtt.tls.certFile = options.certFile;
  mqtt.tls.keyFile = options.keyFile;
  mqtt.keepAliveSeconds = options.keepAliveSeconds;
  mqtt.startNow = false;  // onConnected publishes through the dictionary client
  // A board packet goes to the broker from the I/O thread that read it.
  mqtt.sendOnCallerThread = true;
  // Ready before the connection starts, whose callbacks use it.
  Server *self = server.get();
  server->states_ = std::make_unique<StateThrottle>(
      STATE_INTERVAL, [self](const std::string &path) { return self->stateDocument(path); },
      [self](const std::string &path, const std::string &document) {
        return self->sendStateDocument(path, document);
      });
  int rc = RESULT_OK;
  std::string why;
  server->mqtt_ = MqttClient::create(mqtt, server.get(), &rc, &why);
  if (server->mqtt_ == nullptr && !why.empty()) {
    *error = why;
    return nullptr;
  }
  if (server->mqtt_ != nullptr) {
    // The cap is far above what the boards of one machine keep in flight.
    server->dictionary_ = new (std::nothrow) kdc_client(server->mqtt_, SERVER_MAX_IN_FLIGHT);
    rc = server->dictionary_ != nullptr ? server->mqtt_->start() : RESULT_NO_MEMORY;
  }
  if (rc != RESULT_OK) {
    *error = "cannot connect to " + server->brokerName_ + ": " + CKestrim_getErrorText(rc);
    return nullptr;
  }
  return server;
}

Server::~Server() {
  if (states_ != nullptr) states_->stop();
  // The connection stops before the dictionary client that it reports to.
  delete mqtt_;
  delete dictionary_;
}

int Server::run(const sigset_t &signals) {
  for (;;) {
    if (!maintainPool()) break;
    const timespec tick = {0, 50 * 1000 * 1000};
    const int signal = sigtimedwait(&signals, nullptr, &tick);
    // SIGHUP asks a daemon to reopen its logs; this one logs to stderr only.
    if ((signal > 0 && signal != SIGHUP) || fatal_.load()) break;
    reportDrops();
    reportLeftOutRefusals();
  }
  reportLeftOutRefusals(true);
  shutdown();
  if (!fatal_.load()) return 0;
  std::lock_guard<std::mutex> lock(mutex_);
  std::fprintf(stderr, "kestrim-server: %s\n",
               kestrim::tooling::printable(fatalText_, true).c_str());
  return 1;
}

void Server::say(const std::string &text) {
  std::fprintf(stderr, "kestrim-server: %s\n", kestrim::tooling::printable(text, true).c_str());
}

void Server::reportLeftOutRefusals(bool all) {
  auto now = std::chrono::steady_clock::now();
  if (all) now += std::chrono::seconds(1);
  for (const auto &[path, count] : refusalLines_.takeLeftOut(now))
    say(path + ": " + std::to_string(count) + " more refused set" + (count == 1 ? "" : "s") +
        " not shown");
}

// A set over the cap is counted rather than printed: a broker that stalls
// would otherwise get a line per board packet.
void Server::setFailed(void *context, int code, const char *text) {
  auto *server = static_cast<Server *>(context);
  if (code == RESULT_OVERFLOW) {
    server->setsDropped_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  server->say(text);
}

// A line when dropping starts, and one when it has stopped for a second.
void Server::reportDrops() {
  const uint64_t dropped = mqtt_->dropped() + setsDropped_.load(std::memory_order_relaxed);
  const auto now = std::chrono::steady_clock::now();
  if (dropped != dropsReported_) {
    if (!dropping_)
      say("the broker at " + brokerName_ +
          " does not keep up; dropping board packets and state it cannot take");
    dropping_ = true;
    lastDrop_ = now;
    dropsReported_ = dropped;
  } else if (dropping_ && now - lastDrop_ > std::chrono::seconds(1)) {
    dropping_ = false;
    say("the broker at " + brokerName_ + " keeps up again; " + std::to_string(dropped) +
        " packets and sets dropped since start");
  }
}

void Server::fail(const std::string &text) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (fatal_.exchange(true)) return;
  fatalText_ = text;
}

// One spare per class; extra spares are closed outside the lock, because a
// close waits for the handle's handlers, which take it.
bool Server::maintainPool() {
  std::vector<std::shared_ptr<BoardMirror>> extra;
  std::vector<int> missing;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (int deviceClass : SERVED_CLASSES) {
      bool haveSpare = false;
      for (auto it = pool_.begin(); it != pool_.end();) {
        if ((*it)->deviceClass() == deviceClass && !(*it)->attached()) {
          if (haveSpare) {
            extra.push_back(*it);
            it = pool_.erase(it);
            continue;
          }
          haveSpare = true;
        }
        ++it;
      }
      if (!haveSpare) missing.push_back(deviceClass);
    }
  }
  extra.clear();
  // In the pool before it opens: a board there attaches to it at once, and
  // boardAttached looks for it in the pool.
  for (int deviceClass : missing) {
    int rc = RESULT_OK;
    std::shared_ptr<BoardMirror> mirror = BoardMirror::create(deviceClass, this, &rc);
    if (mirror != nullptr) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        pool_.push_back(mirror);
      }
      rc = mirror->open();
      if (rc != RESULT_OK) {
        std::lock_guard<std::mutex> lock(mutex_);
        pool_.erase(std::find(pool_.begin(), pool_.end(), mirror));
      }
    }
    if (rc != RESULT_OK) {
      fail(std::string("cannot open the local boards: ") + CKestrim_getErrorText(rc));
      return false;
    }
  }
  return true;
}

void Server::shutdown() {
  // The panel first: it reads the boards that go next. It stays until the
  // server goes, since board handlers may still be telling it of changes.
  if (panel_ != nullptr) panel_->stop();
  mqtt_->stopReconnecting();
  std::vector<std::shared_ptr<BoardMirror>> pool;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pool.swap(pool_);
  }
  // Boards first, so that none attaches again while the server leaves.
  std::vector<std::string> attached;
  std::vector<std::pair<std::string, std::string>> lastStates;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto &[path, held] : byPath_) {
      if (held.state != Held::Claiming && held.state != Held::Owned) continue;
      attached.push_back(path);
      BoardDescriptor descriptor;
      std::string boardPath;
      if (auto mirror = held.mirror.lock();
          mirror != nullptr && mirror->board(&descriptor, &boardPath))
        lastStates.emplace_back(
            path, boardStateDocument(descriptor, mirror->handle(), mirror->stateKnown(), false,
                                     std::chrono::system_clock::now()));
    }
  }
  pool.clear();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    byPath_.clear();
  }
  // The last documents say the boards are gone; nothing else follows them.
  states_->stop();
  stopping_ = true;
  if (!mqtt_->isConnected()) return;
  for (const std::string &path : attached)
    publishState(path + "/" + topics::ATTACHED, topics::DETACHED);
  for (const auto &[path, document] : lastStates)
    publishState(path + "/" + STATE_DOCUMENT_KEY, document);
  // A clean disconnect sends no last will, so the broker must have the last
  // states before it. Once every board says it is detached the server's
  // online key is cleared rather than set to "0", so that servers that come
  // and go leave nothing behind (a crashed one leaves its will's "0").
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  auto settle = [&](auto done) {
    while (!done() && mqtt_->isConnected() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  };
  settle([&] { return dictionary_->inFlight() == 0; });
  const std::string online = topics::serverOnlineTopic(serverId_);
  {
    // Held across the publish, since its acknowledgement may come first.
    std::lock_guard<std::mutex> lock(clearMutex_);
    int mid = 0;
    if (mqtt_->publish(online.c_str(), "", 0, 1, true, &mid) != RESULT_OK) return;
    clearMid_ = mid;
  }
  settle([&] { return cleared_.load(); });
}

void Server::publishState(const std::string &topic, const std::string &value) {
  dictionary_->set(topic.c_str(), value.c_str(), setFailed, this);
}

void Server::publishRefusal(const std::string &path, std::string_view key,
                            const std::string &refusal) {
  const std::string topic = path + "/" + topics::REFUSED + "/" + std::string(key);
  int mid = 0;
  mqtt_->publish(topic.c_str(), refusal.data(), refusal.size(), 1, false, &mid);
}

// A board this server publishes gets its document now, or a fresh one once
// it is claimed again after a reconnect. The last document of a board that
// went waits until the server has synced with the broker again, and is then
// sent unless another live server has the board now, so that the board's
// State says it went, as its Attached key does.
bool Server::sendStateDocument(const std::string &path, const std::string &document) {
  if (!mqtt_->isConnected()) return false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!synced_) return false;
    std::string owner;
    if (byPath_.find(path) == byPath_.end() && ownedByOther(path, &owner)) return true;
  }
  publishState(path + "/" + STATE_DOCUMENT_KEY, document);
  return true;
}

std::optional<std::string> Server::stateDocument(const std::string &path) {
  std::shared_ptr<BoardMirror> mirror;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = byPath_.find(path);
    if (found == byPath_.end() ||
        (found->second.state != Held::Claiming && found->second.state != Held::Owned))
      return std::nullopt;
    mirror = found->second.mirror.lock();
  }
  BoardDescriptor descriptor;
  std::string attachedPath;
  if (mirror == nullptr || !mirror->board(&descriptor, &attachedPath) || attachedPath != path)
    return std::nullopt;
  return boardStateDocument(descriptor, mirror->handle(), mirror->stateKnown(), true,
                            std::chrono::system_clock::now());
}

// The board's state goes first, as its retained Input, so that a client that
// sees the board attached and then follows its Input is given this
// attachment's state (or a later packet), never an earlier board's last
// packet. A board whose state is not known (it sent none, and no input yet)
// has a retained Input of the header alone: a client then attaches with the
// board's values unknown. It goes at QoS 1, unlike the live packets, so that
// a full queue never drops it and leaves an earlier board's packet retained.
void Server::publishBoard(const BoardDescriptor &descriptor, const std::string &path,
                          const BoardMirror &mirror) {
  std::vector<unsigned char> state;
  long long readTime = 0;
  unsigned long long sequence = 0;
  if (mirror.state(&state, &readTime, &sequence))
    publishInput(path, topics::InputHeader{sequence, readTime}, state.data(), state.size(),
                 topics::STATE_QOS);
  else
    publishInput(path, topics::InputHeader{sequence, readTime}, nullptr, 0, topics::STATE_QOS);
  publishState(path + "/" + topics::DESCRIPTOR, topics::encodeDescriptor(descriptor));
  for (const auto &[name, value] : mirror.appliedState())
    publishState(path + "/" + topics::APPLIED + "/" + name, value);
  publishState(path + "/" + topics::ATTACHED, topics::encodeAttached(serverId_));
}

// Every Input goes out here, at the input QoS, so that the one at attach and
// the live ones leave in the order they are made, ahead of the keys
// published after them. Each carries its header; the header alone says that
// the board's state is not known. The state published at attach carries the stamp
// of the last message it holds (BoardMirror::state): number 0 and the
// descriptor's read time before any input, so that a remote handle sees the
// first live packet, 1, follow it without a gap; after a reconnect, the last
// input's number and read time, for the same reason.
void Server::publishInput(const std::string &path, const topics::InputHeader &header,
                          const unsigned char *packet, size_t length, int qos) {
  const std::string topic = path + "/" + topics::INPUT;
  unsigned char message[topics::INPUT_HEADER_LENGTH + kestrim::BOARD_MESSAGE_MAX];
  const size_t size = topics::encodeInput(header, packet, length, message, sizeof message);
  if (size == 0) return;
  int mid = 0;
  mqtt_->publish(topic.c_str(), message, size, qos, true, &mid);
}

void Server::followSetKeys(const std::string &path, bool follow) {
  for (const char *key : {topics::TRIGGER, topics::OUTPUT}) {
    const std::string pattern = path + "/" + key + "/+";
    if (follow)
      mqtt_->subscribe(pattern.c_str(), 1);
    else
      mqtt_->unsubscribe(pattern.c_str());
  }
}

// The broker's retained Attached and Online keys come first; the server's
// own Online, published after subscribing, comes back behind them, and only
// then does it claim its boards (takeOnline).
void Server::onConnected() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    synced_ = false;
    owners_.clear();
    online_.clear();
    for (auto &[path, held] : byPath_) held.state = Held::Unclaimed;
    if (unreachableSaid_) say("connected to the broker at " + brokerName_);
    unreachableSaid_ = false;
  }
  mqtt_->subscribe(ALL_ONLINE.c_str(), 1);
  mqtt_->subscribe(ALL_ATTACHED.c_str(), 1);
  publishState(topics::serverOnlineTopic(serverId_), "1");
  brokerConnected_ = true;
  announceIfReady();
}

void Server::announceIfReady() {
  if (!brokerConnected_ || panelWaited_) return;
  if (!announced_.exchange(true)) {
    std::printf("ready\n");
    std::fflush(stdout);
  }
}

// Credentials the broker refuses do not get better by retrying: the server
// stops.
void Server::onRefused(int, const char *text) {
  fail("the broker at " + brokerName_ + " refused the connection: " + text);
}

// A broker that is away, a host name that does not resolve or a TLS
// handshake that fails may all be mended while the server runs: it keeps
// trying, with a line when the cause changes.
void Server::onUnreachable(int, const char *text, bool changed) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!changed) return;
  unreachableSaid_ = true;
  say(std::string(text) + "; retrying");
}

void Server::onDisconnected() {
  if (stopping_) return;
  std::lock_guard<std::mutex> lock(mutex_);
  unreachableSaid_ = true;
  say("lost the broker at " + brokerName_ + "; reconnecting");
}

bool Server::ownedByOther(const std::string &path, std::string *owner) const {
  auto found = owners_.find(path);
  if (found == owners_.end() || found->second.empty() || found->second == serverId_) return false;
  auto live = online_.find(found->second);
  if (live == online_.end() || !live->second) return false;
  *owner = found->second;
  return true;
}

void Server::claim(const std::string &path, Held &held) {
  std::shared_ptr<BoardMirror> mirror = held.mirror.lock();
  BoardDescriptor descriptor;
  std::string boardPath;
  if (mirror == nullptr || !mirror->board(&descriptor, &boardPath)) return;
  held.state = Held::Claiming;
  // The set keys are followed first, so that a set made once a client sees
  // the board attached reaches it as a live message.
  followSetKeys(path, true);
  publishBoard(descriptor, path, *mirror);
  states_->changed(path);
}

void Server::settle(const std::string &path, Held &held) {
  if (!synced_ || !mqtt_->isConnected()) return;
  std::string owner;
  const bool other = ownedByOther(path, &owner);
  switch (held.state) {
    case Held::Unclaimed:
      if (other) {
        held.state = Held::Waiting;
        say(path + " is published by " + owner + "; not publishing it until that server stops");
      } else {
        claim(path, held);
      }
      break;
    case Held::Waiting:
      if (!other) {
        say(path + " is free; publishing it");
        claim(path, held);
      }
      break;
    case Held::Claiming:
      break;  // until our own claim comes back (takeOwnership)
    case Held::Owned:
      if (other) {
        held.state = Held::Waiting;
        followSetKeys(path, false);
        say(path + " was claimed by " + owner + " too; leaving it to that server");
      }
      break;
  }
}

void Server::takeOwnership(const topics::Topic &topic, std::string_view value) {
  std::string server;
  if (!topics::decodeAttached(value, &server)) server.clear();  // malformed or cleared
  const std::string path(topic.boardPath);
  std::lock_guard<std::mutex> lock(mutex_);
  owners_[path] = server;
  auto found = byPath_.find(path);
  if (found == byPath_.end()) {
    // A claim of ours for a board that left while the broker was away.
    if (synced_ && server == serverId_)
      publishState(path + "/" + topics::ATTACHED, topics::DETACHED);
    return;
  }
  Held &held = found->second;
  if (held.state == Held::Claiming) {
    if (server == serverId_) held.state = Held::Owned;
    return;  // another's claim seen first is older than ours
  }
  if (held.state == Held::Owned && server.empty()) {
    claim(path, held);  // cleared by someone else: put it back
    return;
  }
  settle(path, held);
}

void Server::takeOnline(std::string_view serverId, std::string_view value) {
  std::lock_guard<std::mutex> lock(mutex_);
  const bool live = value == "1";
  online_[std::string(serverId)] = live;
  if (serverId == serverId_) {
    if (!live) {
      // An old will of ours, published after this connection began.
      if (!stopping_) publishState(topics::serverOnlineTopic(serverId_), "1");
      return;
    }
    if (synced_) return;
    synced_ = true;
    // Claims of ours that no board backs any more.
    for (const auto &[path, owner] : owners_)
      if (owner == serverId_ && byPath_.find(path) == byPath_.end())
        publishState(path + "/" + topics::ATTACHED, topics::DETACHED);
  }
  for (auto &[path, held] : byPath_) settle(path, held);
}

void Server::onMessage(const char *topic, const void *payload, size_t length, bool retained) {
  topics::Topic parsed;
  if (!topics::parseTopic(topic, &parsed)) return;
  const std::string_view value(static_cast<const char *>(payload), length);
  if (parsed.kind == topics::Topic::Server) {
    takeOnline(parsed.serverId, value);
    return;
  }
  if (parsed.kind != topics::Topic::Board) return;
  if (parsed.leaf == topics::ATTACHED) {
    takeOwnership(parsed, value);
    return;
  }
  // An empty message is the retained key being cleared, not a value.
  if (length == 0) return;
  std::shared_ptr<BoardMirror> mirror;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = byPath_.find(std::string(parsed.boardPath));
    if (found == byPath_.end() || found->second.state == Held::Waiting ||
        found->second.state == Held::Unclaimed)
      return;
    mirror = found->second.mirror.lock();
  }
  if (mirror == nullptr) return;
  // A retained Output was set for an earlier attachment (or before this
  // server followed the board): outputs are commands to the board attached
  // at the time, so only a live one is applied.
  if (retained && parsed.leaf.substr(0, std::string_view(topics::OUTPUT).size() + 1) ==
                      std::string(topics::OUTPUT) + "/")
    return;
  AppliedKeys applied;
  std::string why;
  const int rc = mirror->applySet(parsed.leaf, value, &applied, &why);
  const std::string path(parsed.boardPath);
  if (rc != RESULT_OK) {
    // Said to the applications too, since they took the set for done. Any
    // client can send refused sets as fast as it likes: the lines are limited.
    if (refusalLines_.admit(path, std::chrono::steady_clock::now()))
      say("could not apply " + kestrim::tooling::clipped(topic, REFUSED_TOPIC_SHOWN) + ": " + why);
    publishRefusal(path, parsed.leaf, topics::encodeRefusal(rc, value, why));
    return;
  }
  for (const auto &[name, text] : applied)
    publishState(path + "/" + topics::APPLIED + "/" + name, text);
  states_->changed(path);
}

void Server::onPublished(int mid, int reason) {
  {
    std::lock_guard<std::mutex> lock(clearMutex_);
    if (mid == clearMid_) cleared_ = true;
  }
  dictionary_->acknowledged(mid, reason);
}

void Server::boardAttached(BoardMirror &mirror) {
  BoardDescriptor descriptor;
  std::string path;
  if (!mirror.board(&descriptor, &path)) return;
  std::lock_guard<std::mutex> lock(mutex_);
  std::shared_ptr<BoardMirror> owner;
  for (auto &held : pool_)
    if (held.get() == &mirror) owner = held;
  if (owner == nullptr) return;
  auto [it, added] = byPath_.try_emplace(path);
  if (!added) {
    // Two boards here with one topic: the second would take the first's
    // topic over. Its handle stays open but is not published.
    say("a board of class " + std::to_string(descriptor.deviceClass) + " named '" +
        descriptor.deviceType + "' serial " + std::to_string(descriptor.serialNumber) +
        " has the topic " + path + " of another board of this server; not publishing it");
    return;
  }
  it->second.mirror = owner;
  if (panel_ != nullptr) panel_->boardAppeared(path);
  // Settled at once on this thread, so the descriptor and attach state go
  // out before the board's first input packet. A link that is down claims it
  // once it has synced again.
  settle(path, it->second);
}

void Server::boardDetached(BoardMirror &mirror) {
  BoardDescriptor descriptor;
  std::string path;
  if (!mirror.board(&descriptor, &path)) return;
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = byPath_.find(path);
  if (found == byPath_.end() || found->second.mirror.lock().get() != &mirror) return;
  const Held::State state = found->second.state;
  byPath_.erase(found);
  if (panel_ != nullptr) panel_->boardGone(path);
  if (state != Held::Claiming && state != Held::Owned) return;
  states_->finished(path, boardStateDocument(descriptor, mirror.handle(), mirror.stateKnown(),
                                             false, std::chrono::system_clock::now()));
  if (!mqtt_->isConnected()) return;  // put right once synced again
  followSetKeys(path, false);
  publishState(path + "/" + topics::ATTACHED, topics::DETACHED);
}

void Server::boardInput(BoardMirror &mirror, const unsigned char *packet, size_t length,
                        long long readTime, unsigned long long sequence) {
  BoardDescriptor descriptor;
  std::string path;
  if (!mirror.board(&descriptor, &path)) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = byPath_.find(path);
    if (found == byPath_.end() || found->second.mirror.lock().get() != &mirror ||
        (found->second.state != Held::Claiming && found->second.state != Held::Owned))
      return;
  }
  states_->changed(path);
  publishInput(path, topics::InputHeader{sequence, readTime}, packet, length);
}

void Server::boardError(BoardMirror &mirror, int code, const char *text) {
  BoardDescriptor descriptor;
  std::string path;
  if (!mirror.board(&descriptor, &path)) {
    say(text);
    return;
  }
  say(path + ": " + text);
  // An output the board's socket did not take is a set that was not
  // applied: the applications hear of it, though not which one it was.
  if (code != RESULT_IO || std::string_view(text).find("output dropped") == std::string_view::npos)
    return;
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = byPath_.find(path);
  if (found == byPath_.end() || found->second.state != Held::Owned) return;
  publishRefusal(path, topics::OUTPUT, topics::encodeRefusal(code, topics::UNKNOWN_VALUE, text));
}

void Server::boardChanged(BoardMirror &mirror) {
  if (panel_ == nullptr) return;
  BoardDescriptor descriptor;
  std::string path;
  if (mirror.board(&descriptor, &path)) panel_->boardChanged(path);
}

bool Server::startPanel(const PanelOptions &options, std::string *error) {
  std::string password;
  if (!options.passwordFile.empty() &&
      !kestrim::tooling::readPasswordFile(options.passwordFile, &password, error))
    return false;
  panel_ = Panel::start(options, password, this, error);
  for (char &c : password) c = '\0';
  if (panel_ == nullptr) return false;
  panelWaited_ = false;
  announceIfReady();
  return true;
}

bool Server::boardState(const std::string &path, PanelBoard *board) {
  std::shared_ptr<BoardMirror> mirror;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = byPath_.find(path);
    if (found != byPath_.end()) mirror = found->second.mirror.lock();
  }
  std::string held;
  if (mirror == nullptr || !mirror->board(&board->descriptor, &held) || held != path) return false;
  board->document = boardStateDocument(board->descriptor, mirror->handle(), mirror->stateKnown(),
                                       true, std::chrono::system_clock::now());
  return true;
}

// The panel's change goes to the broker as a remote client's set does, so
// it takes the same way to the board, and the set key keeps the last value.
bool Server::requestSet(const std::string &path, const std::string &name, const std::string &value,
                        std::string *why) {
  if (!mqtt_->isConnected()) {
    *why = "not connected to the broker at " + brokerName_;
    return false;
  }
  publishState(path + "/" + name, value);
  return true;
}
