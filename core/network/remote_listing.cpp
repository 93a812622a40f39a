// SPDX-License-Identifier: MIT
// Listing the boards a broker publishes: a short-lived connection of its own
// subscribes to every board's descriptor and attach state and to the servers'
// online keys, takes the retained copies the broker holds, and goes.
//
// The broker sends a subscription's retained messages before anything
// published after the subscription, so the listing publishes a marker to a
// topic of its own once subscribed: when the marker comes back, everything
// retained has arrived. A broker that forbids the marker never returns it;
// the listing then ends once nothing has arrived for a short while. A TLS
// handshake that fails ends it at once.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>

#include "device/device_attach.h"
#include "network/board_topics.h"
#include "network/mqtt_client.h"
#include "network/remote_options.h"

namespace topics = kestrim::topics;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::chrono::milliseconds QUIET = 300ms;
constexpr int DEFAULT_TIMEOUT_MS = 5000;

struct Published {
  bool hasDescriptor = false;
  BoardDescriptor descriptor{};
  std::string server;  // attached to; empty: detached
};

class Listing final : public MqttClient::Listener {
 public:
  explicit Listing(std::string marker) : marker_(std::move(marker)) {}

  void attach(MqttClient *client) { client_ = client; }

  void onConnected() override {
    const std::string boards = std::string(topics::ROOT) + "/+/+/";
    client_->subscribe((boards + topics::DESCRIPTOR).c_str(), 1);
    client_->subscribe((boards + topics::ATTACHED).c_str(), 1);
    client_->subscribe((std::string(topics::ROOT) + "/+/" + topics::ONLINE).c_str(), 1);
    client_->subscribe(marker_.c_str(), 1);
    int mid = 0;
    client_->publish(marker_.c_str(), "", 0, 1, false, &mid);
    std::lock_guard<std::mutex> lock(mutex_);
    connected_ = true;
    lastActivity_ = Clock::now();
    changed_.notify_all();
  }

  void onRefused(int result, const char *) override {
    std::lock_guard<std::mutex> lock(mutex_);
    refused_ = result;
    changed_.notify_all();
  }

  // A broker that cannot be reached yet may be there before the deadline;
  // one whose TLS handshake failed answers the same way on every try.
  void onUnreachable(int result, const char *, bool) override {
    if (result != RESULT_ACCESS_DENIED) return;
    std::lock_guard<std::mutex> lock(mutex_);
    refused_ = result;
    changed_.notify_all();
  }
  void onDisconnected() override {}
  void onPublished(int, int) override {}

  void onMessage(const char *topic, const void *payload, size_t length, bool) override {
    std::lock_guard<std::mutex> lock(mutex_);
    lastActivity_ = Clock::now();
    if (marker_ == topic) {
      complete_ = true;
      changed_.notify_all();
      return;
    }
    const std::string_view text(static_cast<const char *>(payload), length);
    topics::Topic parsed;
    if (!topics::parseTopic(topic, &parsed)) return;
    if (parsed.kind == topics::Topic::Server) {
      servers_[std::string(parsed.serverId)] = text == "1";
      return;
    }
    Published &board = boards_[std::string(parsed.boardPath)];
    if (parsed.leaf == topics::DESCRIPTOR) {
      const char *why = nullptr;
      board.hasDescriptor = !text.empty() &&
                            topics::decodeDescriptor(text, &board.descriptor, &why) &&
                            kestrim_checkDescriptor(board.descriptor) == RESULT_OK &&
                            board.descriptor.serialNumber == parsed.serialNumber &&
                            parsed.type == std::string_view(board.descriptor.deviceType);
    } else if (parsed.leaf == topics::ATTACHED) {
      if (!topics::decodeAttached(text, &board.server)) board.server.clear();
    }
  }

  // RESULT_OK once everything retained is in, RESULT_TIMEOUT, or the
  // broker's refusal.
  int wait(Clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      if (complete_) return RESULT_OK;
      if (refused_ != RESULT_OK) return refused_;
      const Clock::time_point now = Clock::now();
      if (connected_ && now - lastActivity_ >= QUIET) return RESULT_OK;
      if (now >= deadline) return RESULT_TIMEOUT;
      const Clock::time_point next =
          connected_ ? std::min(deadline, lastActivity_ + QUIET) : deadline;
      changed_.wait_until(lock, next);
    }
  }

  // Boards with a good descriptor, attached to a server that is online, in
  // topic order.
  std::vector<BoardDescriptor> boards() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<BoardDescriptor> out;
    for (const auto &[path, board] : boards_) {
      if (!board.hasDescriptor || board.server.empty()) continue;
      const auto online = servers_.find(board.server);
      if (online != servers_.end() && online->second) out.push_back(board.descriptor);
    }
    return out;
  }

 private:
  const std::string marker_;
  MqttClient *client_ = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool connected_ = false;
  bool complete_ = false;
  int refused_ = RESULT_OK;
  Clock::time_point lastActivity_{};
  std::map<std::string, Published> boards_;
  std::map<std::string, bool> servers_;
};

std::string markerTopic() {
  std::random_device random;
  char text[64];
  std::snprintf(text, sizeof text, "kestrim21/listing/%08x%08x", random(), random());
  return text;
}

}  // namespace

extern "C" KESTRIM21_API int CKestrim_listRemoteBoardsWithOptions(
    const char *host, int port, const char *username, const char *password,
    const CKestrimRemoteOptions *remoteOptions, int milliseconds, CKestrimBoardInfo *boards,
    int capacity, int *count) {
  if (host == nullptr || *host == '\0' || port <= 0 || port > 65535 || milliseconds < 0 ||
      count == nullptr || capacity < 0 || (capacity > 0 && boards == nullptr) ||
      (password != nullptr && username == nullptr))
    return RESULT_INVALID_ARGUMENT;
  *count = 0;
  const Clock::time_point deadline =
      Clock::now() +
      std::chrono::milliseconds(milliseconds > 0 ? milliseconds : DEFAULT_TIMEOUT_MS);
  LinkOptions link;
  int rc = kestrim::readRemoteOptions(remoteOptions, &link);
  if (rc != RESULT_OK) return rc;
  std::unique_ptr<Listing> listing;
  std::unique_ptr<MqttClient> client;
  try {
    listing = std::make_unique<Listing>(markerTopic());
    MqttOptions options;
    options.host = host;
    options.port = port;
    if (username != nullptr) options.username = username;
    options.password = password;
    options.tls = link.tls;
    options.keepAliveSeconds = link.keepAliveSeconds;
    options.startNow = false;
    client.reset(MqttClient::create(options, listing.get(), &rc));
  } catch (...) {
    return RESULT_NO_MEMORY;
  }
  if (client == nullptr) return rc;
  listing->attach(client.get());
  rc = client->start();
  if (rc == RESULT_OK) rc = listing->wait(deadline);
  client.reset();  // stops the network thread: no listener call after this
  if (rc != RESULT_OK) return rc;
  const std::vector<BoardDescriptor> found = listing->boards();
  for (size_t i = 0; i < found.size() && i < static_cast<size_t>(capacity); ++i) {
    CKestrimBoardInfo &info = boards[i];
    info = CKestrimBoardInfo{};
    info.deviceClass = found[i].deviceClass;
    info.serialNumber = found[i].serialNumber;
    info.deviceVersion = found[i].deviceVersion;
    std::snprintf(info.deviceType, sizeof info.deviceType, "%s", found[i].deviceType);
  }
  *count = static_cast<int>(found.size());
  return RESULT_OK;
}

extern "C" KESTRIM21_API int CKestrim_listRemoteBoards(const char *host, int port,
                                                       const char *username, const char *password,
                                                       int milliseconds, CKestrimBoardInfo *boards,
                                                       int capacity, int *count) {
  return CKestrim_listRemoteBoardsWithOptions(host, port, username, password, nullptr, milliseconds,
                                              boards, capacity, count);
}
