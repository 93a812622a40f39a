// SPDX-License-Identifier: MIT
// The web panel: kestrim-server's boards in a browser, live.
//
// An HTTP server (cpp-httplib, TLS when given a certificate) serves one page
// and its scripts, all from this program, and a stream of server-sent events
// at /events: a "board" event with a board's state document (board_state.h)
// when it appears or changes, a "gone" event ({"type":..,"serial":..}) when
// it leaves. A page's switch or trigger change is a POST to /set (type,
// serial, key, value), which the panel checks and hands to the server to send
// the way a remote client's set goes.
//
// The server tells the panel that a board appeared, changed or went, from
// any thread, and the panel reads a changed board's state on its own thread
// at most every UPDATE_INTERVAL, so a board sends at most 20 updates a second
// and each reaches the pages within one interval.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "device/device_attach.h"
#include "event_hub.h"
#include "panel_auth.h"
#include "panel_options.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

// A board as the panel shows it.
struct PanelBoard {
  BoardDescriptor descriptor{};
  std::string document;  // its state, as board_state.h writes it
};

// What the panel asks of the server that holds the boards.
class PanelBoards {
 public:
  // The board at path ("/KCK/<type>/<serial>"), false when it is not attached.
  virtual bool boardState(const std::string &path, PanelBoard *board) = 0;
  // Sends a set key of the board ("Output/3" = "1", "Trigger/0" = "0.5"),
  // already checked against the board's counts; false with a reason.
  virtual bool requestSet(const std::string &path, const std::string &name,
                          const std::string &value, std::string *why) = 0;

 protected:
  ~PanelBoards() = default;
};

class Panel {
 public:
  static constexpr std::chrono::milliseconds UPDATE_INTERVAL{50};
  static constexpr size_t MAX_PAGES = 32;

  // Binds and starts serving, returning once the listener runs; null with a
  // one-line reason on failure.
  static std::unique_ptr<Panel> start(const PanelOptions &options, const std::string &password,
                                      PanelBoards *boards, std::string *error);
  ~Panel();
  Panel(const Panel &) = delete;
  Panel &operator=(const Panel &) = delete;
  // Stops serving and reading boards; the board calls stay safe to make.
  void stop();

  void boardAppeared(const std::string &path);
  void boardChanged(const std::string &path);
  void boardGone(const std::string &path);

 private:
  struct Entry {
    bool present = true;
    bool dirty = true;
    bool shown = false;  // a "board" event went out
    BoardDescriptor descriptor{};
  };

  Panel(const std::string &password, PanelBoards *boards);
  void updateLoop();
  void update();
  bool allowed(const httplib::Request &request, httplib::Response &response) const;
  void serveEvents(httplib::Response &response);
  void serveSet(const httplib::Request &request, httplib::Response &response);

  PanelAuth auth_;
  PanelBoards *boards_;
  std::string chartScript_;
  std::unique_ptr<httplib::Server> http_;
  EventHub hub_;
  std::mutex mutex_;  // guards entries_ and stopping_
  std::condition_variable wake_;
  std::map<std::string, Entry> entries_;
  bool stopping_ = false;
  std::atomic<bool> listenerEnded_{false};
  std::thread listener_, updater_;
};
