// SPDX-License-Identifier: MIT
// kestrim-server's work: one MQTT connection to the broker, a pool of local
// handles that take every board as it comes, and the mirroring between them.
//
// The pool keeps, for each class, exactly one open handle that has no board
// yet: when it attaches another is opened, so every board present is taken;
// when a board leaves, its handle becomes the spare or is closed.
#pragma once

#include <signal.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "board_mirror.h"
#include "network/dictionary_client.h"
#include "network/mqtt_client.h"
#include "server_options.h"
#include "state_throttle.h"

class Server final : private MqttClient::Listener, private MirrorSink {
 public:
  // Connects in the background; null with a one-line reason on failure.
  static std::unique_ptr<Server> create(const ServerOptions &options, const std::string &password,
                                        std::string *error);
  ~Server();

  // Serves until one of signals arrives (they must be blocked) or a fatal
  // failure; returns the exit status.
  int run(const sigset_t &signals);

 private:
  Server() = default;

  // MQTT side, on the connection's thread.
  void onConnected() override;
  void onRefused(int result, const char *text) override;
  void onDisconnected() override;
  void onMessage(const char *topic, const void *payload, size_t length, bool retained) override;
  void onPublished(int mid, int reason) override;

  // Board side, on the library's I/O thread.
  void boardAttached(BoardMirror &mirror) override;
  void boardDetached(BoardMirror &mirror) override;
  void boardInput(BoardMirror &mirror, const unsigned char *packet, size_t length,
                  long long readTime, unsigned long long sequence) override;
  void boardError(BoardMirror &mirror, int code, const char *text) override;

  void publishBoard(const BoardDescriptor &descriptor, const std::string &path,
                    const AppliedKeys &applied);
  void publishState(const std::string &topic, const std::string &value);
  // The State document of the board at path while it is attached.
  std::optional<std::string> stateDocument(const std::string &path);
  void followSetKeys(const std::string &path, bool follow);
  bool maintainPool();
  void shutdown();
  void fail(const std::string &text);

  std::string serverId_;
  std::string brokerName_;
  MqttClient *mqtt_ = nullptr;
  kdc_client *dictionary_ = nullptr;
  std::mutex mutex_;  // guards the pool, byPath_ and fatalText_
  std::vector<std::shared_ptr<BoardMirror>> pool_;
  // The pool owns the mirrors; a mirror must never be destroyed from its own
  // handler, so the attached ones are found here without owning them.
  std::unordered_map<std::string, std::weak_ptr<BoardMirror>> byPath_;
  std::atomic<bool> fatal_{false};
  std::string fatalText_;
  std::atomic<bool> announced_{false};
  std::atomic<bool> stopping_{false};
  std::mutex clearMutex_;
  int clearMid_ = -1;  // the publish that clears the online key
  std::atomic<bool> cleared_{false};
  // Declared last, so that its thread stops before what it uses goes.
  std::unique_ptr<StateThrottle> states_;
};
