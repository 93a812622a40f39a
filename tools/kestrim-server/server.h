// SPDX-License-Identifier: MIT
// kestrim-server's work: one MQTT connection to the broker, a pool of local
// handles that take every board as it comes, and the mirroring between them.
//
// The pool keeps, for each class, exactly one open handle that has no board
// yet: when it attaches another is opened, so every board present is taken;
// when a board leaves, its handle becomes the spare or is closed.
//
// A board has one publisher. The server follows every board's Attached key
// and every server's Online key; it publishes a board only when no other
// live server names it in Attached, and once it has seen its own Online
// come back after subscribing (so the broker's retained keys are all in).
// Two servers that claim a board at once settle on the claim the broker took
// last: a claim seen before one's own echo is older and ignored, one seen
// after it wins. A server whose board is published by another waits, saying
// so on stderr, and takes over when that server goes offline.
//
// What goes to a broker that does not keep up is bounded: input packets
// beyond a small queue are dropped, sets beyond SERVER_MAX_IN_FLIGHT too,
// and both are counted and reported once per episode. So is what any client
// can make it log: the lines of refused sets are limited per board.
#pragma once

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "board_mirror.h"
#include "line_limiter.h"
#include "network/board_topics.h"
#include "network/dictionary_client.h"
#include "network/mqtt_client.h"
#include "panel/panel.h"
#include "server_options.h"
#include "state_throttle.h"

// A board's refused sets each get a line, up to this many a second.
inline constexpr unsigned REFUSAL_LINES_PER_SECOND = 5;
// The bytes of a refused set's topic that its line shows: a client may send
// one as long as the broker takes (64 KiB), which would make each of those
// few lines a flood of its own.
inline constexpr size_t REFUSED_TOPIC_SHOWN = 200;

class Server final : private MqttClient::Listener, private MirrorSink, private PanelBoards {
 public:
  // Connects in the background; null with a one-line reason on failure.
  static std::unique_ptr<Server> create(const ServerOptions &options, const std::string &password,
                                        std::string *error);
  ~Server();

  // Serves the web panel too; call it before run().
  bool startPanel(const PanelOptions &options, std::string *error);

  // Serves until one of signals arrives (they must be blocked) or a fatal
  // failure; returns the exit status.
  int run(const sigset_t &signals);

 private:
  Server() = default;

  // MQTT side, on the connection's thread.
  void onConnected() override;
  void onRefused(int result, const char *text) override;
  void onUnreachable(int result, const char *text, bool changed) override;
  void onDisconnected() override;
  void onMessage(const char *topic, const void *payload, size_t length, bool retained) override;
  void onPublished(int mid, int reason) override;

  // Board side, on the library's I/O thread.
  void boardAttached(BoardMirror &mirror) override;
  void boardDetached(BoardMirror &mirror) override;
  void boardInput(BoardMirror &mirror, const unsigned char *packet, size_t length,
                  long long readTime, unsigned long long sequence) override;
  void boardError(BoardMirror &mirror, int code, const char *text) override;
  void boardChanged(BoardMirror &mirror) override;

  // What the panel reads and sets, from its own threads.
  bool boardState(const std::string &path, PanelBoard *board) override;
  bool requestSet(const std::string &path, const std::string &name, const std::string &value,
                  std::string *why) override;

  // A board this server holds, by its topic path.
  struct Held {
    std::weak_ptr<BoardMirror> mirror;
    enum State { Unclaimed, Waiting, Claiming, Owned } state = Unclaimed;
  };

  void publishBoard(const BoardDescriptor &descriptor, const std::string &path,
                    const BoardMirror &mirror);
  void publishState(const std::string &topic, const std::string &value);
  // A set the server could not apply, under path's Refused key: QoS 1, not
  // retained, so that only the applications following the board now, whose
  // set it may be, hear of it.
  void publishRefusal(const std::string &path, std::string_view key, const std::string &refusal);
  // The State document of the board at path while this server publishes it.
  std::optional<std::string> stateDocument(const std::string &path);
  // Publishes a State document; false when it cannot go yet.
  bool sendStateDocument(const std::string &path, const std::string &document);
  // The board's Input key, retained; an empty packet (the header alone) says
  // that the board's state is not known.
  void publishInput(const std::string &path, const kestrim::topics::InputHeader &header,
                    const unsigned char *packet, size_t length,
                    int qos = kestrim::topics::INPUT_QOS);
  void followSetKeys(const std::string &path, bool follow);
  // Under mutex_: decides whether a held board is published, and does it.
  void settle(const std::string &path, Held &held);
  void claim(const std::string &path, Held &held);
  bool ownedByOther(const std::string &path, std::string *owner) const;
  void takeOwnership(const kestrim::topics::Topic &topic, std::string_view value);
  void takeOnline(std::string_view serverId, std::string_view value);
  void reportDrops();
  // The refused sets of each board whose lines were left out, once their
  // window is over (or, at the end, at once).
  void reportLeftOutRefusals(bool all = false);
  static void setFailed(void *context, int code, const char *text);
  // A line on stderr; what came from a board or a broker in it is escaped
  // (common/plain_text.h).
  void say(const std::string &text);
  bool maintainPool();
  void shutdown();
  void fail(const std::string &text);

  // Set before run() opens any board and declared before the pool, so that it outlives every board:
  // the board handlers read it without a lock.
  std::unique_ptr<Panel> panel_;
  std::string serverId_;
  std::string brokerName_;
  MqttClient *mqtt_ = nullptr;
  kdc_client *dictionary_ = nullptr;
  std::mutex mutex_;  // guards the pool, byPath_ and fatalText_
  std::vector<std::shared_ptr<BoardMirror>> pool_;
  // The pool owns the mirrors; a mirror must never be destroyed from its own
  // handler, so the attached ones are found here without owning them.
  std::unordered_map<std::string, Held> byPath_;
  // What the broker says (under mutex_): the server each board's Attached
  // names ("" when detached) and whether each server is online.
  std::unordered_map<std::string, std::string> owners_;
  std::unordered_map<std::string, bool> online_;
  bool synced_ = false;  // our Online came back since the last connect
  // Failure lines: one per change of state.
  bool unreachableSaid_ = false;
  std::atomic<uint64_t> setsDropped_{0};
  uint64_t dropsReported_ = 0;  // run() thread only
  bool dropping_ = false;
  std::chrono::steady_clock::time_point lastDrop_;
  LineLimiter refusalLines_{REFUSAL_LINES_PER_SECOND, std::chrono::seconds(1)};
  std::atomic<bool> fatal_{false};
  std::string fatalText_;
  // "ready" goes out once the broker is connected and, when the panel is
  // asked for, the panel listens: whichever comes second prints it.
  void announceIfReady();
  std::atomic<bool> brokerConnected_{false};
  std::atomic<bool> panelWaited_{false};
  std::atomic<bool> announced_{false};
  std::atomic<bool> stopping_{false};
  std::mutex clearMutex_;
  int clearMid_ = -1;  // the publish that clears the online key
  std::atomic<bool> cleared_{false};
  // Declared last, so that its thread stops before what it uses goes.
  std::unique_ptr<StateThrottle> states_;
};
