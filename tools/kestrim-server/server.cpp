// SPDX-License-Identifier: MIT
#include "server.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <thread>

#include "board_state.h"
#include "local/board_protocol.h"
#include "network/board_topics.h"

namespace topics = kestrim::topics;

namespace {

constexpr int SERVED_CLASSES[] = {GYROSCOPE_DEVICE_CLASS, PORTBANK_DEVICE_CLASS};
constexpr size_t SERVER_MAX_IN_FLIGHT = 1 << 20;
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

void printSetError(void *, int, const char *text) {
  std::fprintf(stderr, "kestrim-server: %s\n", text);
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
  MqttOptions mqtt;
  mqtt.host = options.host;
  mqtt.port = options.port;
  mqtt.username = options.username;
  mqtt.password = password.empty() ? nullptr : password.c_str();
  mqtt.clientId = server->serverId_;
  mqtt.willTopic = topics::serverOnlineTopic(server->serverId_);
  mqtt.willPayload = "0";
  mqtt.startNow = false;  // onConnected publishes through the dictionary client
  // A board packet goes to the broker from the I/O thread that read it.
  mqtt.sendOnCallerThread = true;
  // Ready before the connection starts, whose callbacks use it.
  Server *self = server.get();
  server->states_ = std::make_unique<StateThrottle>(
      STATE_INTERVAL, [self](const std::string &path) { return self->stateDocument(path); },
      [self](const std::string &path, const std::string &document) {
        if (self->mqtt_->isConnected())
          self->publishState(path + "/" + STATE_DOCUMENT_KEY, document);
      });
  int rc = RESULT_OK;
  server->mqtt_ = MqttClient::create(mqtt, server.get(), &rc);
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
    if (signal > 0 || fatal_.load()) break;
  }
  shutdown();
  if (!fatal_.load()) return 0;
  std::lock_guard<std::mutex> lock(mutex_);
  std::fprintf(stderr, "kestrim-server: %s\n", fatalText_.c_str());
  return 1;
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
  for (int deviceClass : missing) {
    int rc = RESULT_OK;
    std::shared_ptr<BoardMirror> mirror = BoardMirror::open(deviceClass, this, &rc);
    if (mirror == nullptr) {
      fail(std::string("cannot open the local boards: ") + CKestrim_getErrorText(rc));
      return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    pool_.push_back(std::move(mirror));
  }
  return true;
}

void Server::shutdown() {
  mqtt_->stopReconnecting();
  std::vector<std::shared_ptr<BoardMirror>> pool;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pool.swap(pool_);
  }
  // Boards first, so that none attaches again while the server leaves.
  std::vector<std::string> attached;
  std::vector<std::pair<std::string, std::string>> lastStates;
  for (auto &mirror : pool) {
    BoardDescriptor descriptor;
    std::string path;
    if (!mirror->board(&descriptor, &path)) continue;
    attached.push_back(path);
    lastStates.emplace_back(path, boardStateDocument(descriptor, mirror->handle(), false,
                                                     std::chrono::system_clock::now()));
  }
  pool.clear();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    byPath_.clear();
  }
  // The last documents say the boards are gone; nothing else follows them.
  if (states_ != nullptr) states_->stop();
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
  dictionary_->set(topic.c_str(), value.c_str(), printSetError, nullptr);
}

std::optional<std::string> Server::stateDocument(const std::string &path) {
  std::shared_ptr<BoardMirror> mirror;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = byPath_.find(path);
    if (found != byPath_.end()) mirror = found->second.lock();
  }
  BoardDescriptor descriptor;
  std::string attachedPath;
  if (mirror == nullptr || !mirror->board(&descriptor, &attachedPath) || attachedPath != path)
    return std::nullopt;
  return boardStateDocument(descriptor, mirror->handle(), true, std::chrono::system_clock::now());
}

void Server::publishBoard(const BoardDescriptor &descriptor, const std::string &path,
                          const AppliedKeys &applied) {
  publishState(path + "/" + topics::DESCRIPTOR, topics::encodeDescriptor(descriptor));
  for (const auto &[name, value] : applied)
    publishState(path + "/" + topics::APPLIED + "/" + name, value);
  publishState(path + "/" + topics::ATTACHED, topics::encodeAttached(serverId_));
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

void Server::onConnected() {
  publishState(topics::serverOnlineTopic(serverId_), "1");
  std::vector<std::shared_ptr<BoardMirror>> boards;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto &[path, mirror] : byPath_)
      if (auto held = mirror.lock()) boards.push_back(std::move(held));
  }
  for (auto &mirror : boards) {
    BoardDescriptor descriptor;
    std::string path;
    if (!mirror->board(&descriptor, &path)) continue;
    publishBoard(descriptor, path, mirror->appliedState());
    followSetKeys(path, true);
    states_->changed(path);
  }
  if (!announced_.exchange(true)) {
    std::printf("ready\n");
    std::fflush(stdout);
  }
}

// A refusal does not go away by retrying: the server stops.
void Server::onRefused(int, const char *text) {
  fail("the broker at " + brokerName_ + " refused the connection: " + text);
}

void Server::onDisconnected() {
  if (stopping_) return;
  std::fprintf(stderr, "kestrim-server: lost the broker at %s; reconnecting\n",
               brokerName_.c_str());
}

void Server::onMessage(const char *topic, const void *payload, size_t length, bool) {
  topics::Topic parsed;
  if (!topics::parseTopic(topic, &parsed) || parsed.kind != topics::Topic::Board) return;
  // An empty message is the retained key being cleared, not a value.
  if (length == 0) return;
  std::shared_ptr<BoardMirror> mirror;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = byPath_.find(std::string(parsed.boardPath));
    if (found == byPath_.end()) return;
    mirror = found->second.lock();
  }
  if (mirror == nullptr) return;
  const std::string_view value(static_cast<const char *>(payload), length);
  AppliedKeys applied;
  std::string why;
  if (mirror->applySet(parsed.leaf, value, &applied, &why) != RESULT_OK) {
    std::fprintf(stderr, "kestrim-server: ignored %s: %s\n", topic, why.c_str());
    return;
  }
  const std::string path(parsed.boardPath);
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
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto &held : pool_)
      if (held.get() == &mirror) byPath_[path] = held;
  }
  // Published at once on this thread, so the descriptor and attach state go
  // out before the board's first input packet. A link that is down gets them
  // in onConnected.
  states_->changed(path);
  if (!mqtt_->isConnected()) return;
  publishBoard(descriptor, path, mirror.appliedState());
  followSetKeys(path, true);
}

void Server::boardDetached(BoardMirror &mirror) {
  BoardDescriptor descriptor;
  std::string path;
  if (!mirror.board(&descriptor, &path)) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    byPath_.erase(path);
  }
  states_->finished(path, boardStateDocument(descriptor, mirror.handle(), false,
                                             std::chrono::system_clock::now()));
  if (!mqtt_->isConnected()) return;
  followSetKeys(path, false);
  publishState(path + "/" + topics::ATTACHED, topics::DETACHED);
}

void Server::boardInput(BoardMirror &mirror, const unsigned char *packet, size_t length,
                        long long readTime, unsigned long long sequence) {
  BoardDescriptor descriptor;
  std::string path;
  if (!mirror.board(&descriptor, &path)) return;
  states_->changed(path);
  const std::string topic = path + "/" + topics::INPUT;
  unsigned char message[topics::INPUT_HEADER_LENGTH + kestrim::BOARD_MESSAGE_MAX];
  const size_t size = topics::encodeInput(topics::InputHeader{sequence, readTime}, packet, length,
                                          message, sizeof message);
  if (size == 0) return;
  int mid = 0;
  mqtt_->publish(topic.c_str(), message, size, topics::INPUT_QOS, true, &mid);
}

void Server::boardError(BoardMirror &mirror, int, const char *text) {
  BoardDescriptor descriptor;
  std::string path;
  if (mirror.board(&descriptor, &path))
    std::fprintf(stderr, "kestrim-server: %s: %s\n", path.c_str(), text);
  else
    std::fprintf(stderr, "kestrim-server: %s\n", text);
}
