// SPDX-License-Identifier: MIT
#include "panel.h"

#include <httplib.h>
#include <sys/socket.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "common/json_text.h"
#include "device/value_text.h"
#include "network/board_topics.h"
#include "panel_assets.h"

namespace {

// Threads for requests: every page's event stream holds one, and a few more
// answer the rest, so that pages at the limit still get their scripts.
constexpr size_t SPARE_THREADS = 8;
// A page's queue holds this many updates before it is cut off.
constexpr size_t MAX_QUEUED = 512;
// A comment line keeps an idle stream open, and finds pages that went.
constexpr std::chrono::seconds KEEP_ALIVE{15};
// The only bodies the panel takes are a set's three fields.
constexpr size_t MAX_BODY = 4096;

// Sent as a default header with the panel's responses. Without 'unsafe-inline' the browser refuses
// inline scripts and styles, so the page has to load both from files; connect-src covers /events
// and /set.
const char SECURITY_POLICY[] =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// An unreadable file and an empty one both give an empty string, which start() takes to mean that
// there is no chart script.
std::string readFile(const char *path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The blank line ends the event. The JSON must be on a single line, because a line break would end
// the data field.
std::string boardEvent(const std::string &json) {
  return "event: board\ndata: " + json + "\n\n";
}

std::string goneEvent(const BoardDescriptor &descriptor) {
  std::string data = "{\"type\":";
  kestrim::tooling::appendJsonString(&data, descriptor.deviceType);
  data += ",\"serial\":" + std::to_string(descriptor.serialNumber) + "}";
  return "event: gone\ndata: " + data + "\n\n";
}

// Host names a page may be reached by without a password: an address or
// localhost, never a name that an outside DNS server could point here.
bool isAddressHost(const std::string &host) {
  std::string name = host;
  if (!name.empty() && name.front() == '[') {
    const size_t close = name.find(']');
    if (close == std::string::npos) return false;
    name = name.substr(1, close - 1);
    return isLoopbackHost(name) ||
           name.find_first_not_of("0123456789abcdefABCDEF:.") == std::string::npos;
  }
  const size_t colon = name.find(':');
  if (colon != std::string::npos) name = name.substr(0, colon);
  if (name == "localhost") return true;
  // A missing Host header arrives here as an empty name and is refused.
  return !name.empty() && name.find_first_not_of("0123456789.") == std::string::npos;
}

// "Output/3" -> ("Output", 3).
bool splitKey(const std::string &key, std::string *name, int *index) {
  const size_t slash = key.find('/');
  if (slash == std::string::npos) return false;
  *name = key.substr(0, slash);
  // "Output/-1" decodes but fails the range test. *name is already set by then, so callers must go
  // by the result.
  return kestrim::decodeInt(std::string_view(key).substr(slash + 1), index) && *index >= 0;
}

void reply(httplib::Response &response, int status, const std::string &text) {
  response.status = status;
  response.set_content(text + "\n", "text/plain; charset=utf-8");
}

}  // namespace

Panel::Panel(const std::string &password, PanelBoards *boards)
    : auth_(password), boards_(boards), hub_(MAX_PAGES, MAX_QUEUED) {}

std::unique_ptr<Panel> Panel::start(const PanelOptions &options, const std::string &password,
                                    PanelBoards *boards, std::string *error) {
  std::unique_ptr<Panel> panel(new Panel(password, boards));
  if (!options.certFile.empty()) {
    auto tls =
        std::make_unique<httplib::SSLServer>(options.certFile.c_str(), options.keyFile.c_str());
    if (!tls->is_valid()) {
      *error =
          "cannot use the panel's certificate " + options.certFile + " and key " + options.keyFile;
      return nullptr;
    }
    panel->http_ = std::move(tls);
  } else {
    panel->http_ = std::make_unique<httplib::Server>();
  }
  panel->chartScript_ = readFile(KESTRIM_CHARTJS_FILE);
  if (panel->chartScript_.empty())
    std::fprintf(stderr, "kestrim-server: no Chart.js at %s; the panel plots nothing\n",
                 KESTRIM_CHARTJS_FILE);

  httplib::Server &http = *panel->http_;
  http.new_task_queue = [] { return new httplib::ThreadPool(MAX_PAGES + SPARE_THREADS); };
  // SO_REUSEADDR alone: httplib's own SO_REUSEPORT would let a second server
  // bind the same port and take half of the connections.
  http.set_socket_options([](int socket) {
    const int yes = 1;
    setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  http.set_payload_max_length(MAX_BODY);
  http.set_read_timeout(5, 0);
  http.set_write_timeout(5, 0);
  http.set_default_headers({{"Content-Security-Policy", SECURITY_POLICY},
                            {"X-Content-Type-Options", "nosniff"},
                            {"Referrer-Policy", "no-referrer"},
                            {"Cache-Control", "no-store"}});
  Panel *self = panel.get();
  http.set_pre_routing_handler(
      [self](const httplib::Request &request, httplib::Response &response) {
        return self->allowed(request, response) ? httplib::Server::HandlerResponse::Unhandled
                                                : httplib::Server::HandlerResponse::Handled;
      });
  for (const PanelAsset *asset = PANEL_ASSETS; asset->path != nullptr; ++asset) {
    const std::string route = std::string(asset->path) == "/index.html" ? "/" : asset->path;
    http.Get(route, [asset](const httplib::Request &, httplib::Response &response) {
      response.set_content(reinterpret_cast<const char *>(asset->data), asset->size,
                           asset->contentType);
    });
  }
  http.Get("/chart.js", [self](const httplib::Request &, httplib::Response &response) {
    if (self->chartScript_.empty()) return reply(response, 404, "Chart.js is not installed");
    response.set_content(self->chartScript_, "text/javascript; charset=utf-8");
  });
  http.Get("/events", [self](const httplib::Request &, httplib::Response &response) {
    self->serveEvents(response);
  });
  http.Post("/set", [self](const httplib::Request &request, httplib::Response &response) {
    self->serveSet(request, response);
  });

  if (!http.bind_to_port(options.host, options.port)) {
    *error = "cannot serve the panel on " + options.host + ":" + std::to_string(options.port) +
             ": " + std::strerror(errno);
    return nullptr;
  }
  panel->listener_ = std::thread([self] {
    self->http_->listen_after_bind();
    self->listenerEnded_ = true;
  });
  // httplib's stop() does nothing to a server whose listener has not begun
  // yet, so a stop() right after this would wait forever for the listener.
  while (!http.is_running() && !panel->listenerEnded_)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  panel->updater_ = std::thread([self] { self->updateLoop(); });
  return panel;
}

Panel::~Panel() {
  stop();
}

void Panel::stop() {
  {
    // Set under the mutex, so that updateLoop() cannot test stopping_, miss the notification and
    // then sleep on.
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // After this join the panel's own thread no longer calls boards_. The joinable() tests let the
  // destructor call stop() again after an explicit call.
  if (updater_.joinable()) updater_.join();
  // The streams end first, so that stop() finds no request thread waiting.
  hub_.close();
  if (http_ != nullptr) http_->stop();
  if (listener_.joinable()) listener_.join();
}

bool Panel::allowed(const httplib::Request &request, httplib::Response &response) const {
  if (!auth_.required() && !isAddressHost(request.get_header_value("Host"))) {
    // A page of another site whose name was pointed at this machine.
    reply(response, 403, "the panel without a password answers to an address only");
    return false;
  }
  // This also passes when no password is set, so the POST check below applies in both cases.
  if (!auth_.accepts(request.get_header_value("Authorization"))) {
    // This header is what makes a browser ask the user for the password.
    response.set_header("WWW-Authenticate", "Basic realm=\"kestrim-server\", charset=\"UTF-8\"");
    reply(response, 401, "the panel needs its password");
    return false;
  }
  // A form of another site can post here, with the browser's stored
  // password, but cannot add a header of its own without asking first.
  if (request.method == "POST" && request.get_header_value("X-Kestrim-Panel") != "1") {
    reply(response, 403, "a change comes from the panel's own page");
    return false;
  }
  return true;
}

void Panel::serveEvents(httplib::Response &response) {
  // The subscription takes one of the MAX_PAGES places until the release callback below gives it
  // back, so a 33rd page gets the 503.
  std::shared_ptr<EventHub::Subscriber> subscriber = hub_.subscribe();
  if (subscriber == nullptr) return reply(response, 503, "too many pages are open");
  // httplib calls the provider again and again until it calls done() or returns false. The lambda
  // is mutable because first changes, and both lambdas share ownership of the subscriber.
  response.set_chunked_content_provider(
      "text/event-stream",
      [this, subscriber, first = true](size_t, httplib::DataSink &sink) mutable {
        std::string out;
        if (first) {
          // The browser reconnects a second after the stream ends.
          first = false;
          out = "retry: 1000\n\n";
          return sink.write(out.data(), out.size());
        }
        if (!hub_.take(subscriber, KEEP_ALIVE, &out)) {
          // A cut-off page or a closed hub ends the body in the regular way, so true is returned;
          // false would mean a failed stream.
          sink.done();
          return true;
        }
        // take() timed out with no events. Browsers skip a line that starts with a colon, yet
        // writing it fails if the page has gone, and that ends the stream.
        if (out.empty()) out = ": keep-alive\n\n";
        return sink.write(out.data(), out.size());
      },
      [this, subscriber](bool) { hub_.unsubscribe(subscriber); });
}

void Panel::serveSet(const httplib::Request &request, httplib::Response &response) {
  const std::string type = request.get_param_value("type");
  const std::string key = request.get_param_value("key");
  const std::string value = request.get_param_value("value");
  int serial = 0;
  if (type.empty() || !kestrim::decodeInt(request.get_param_value("serial"), &serial))
    return reply(response, 400, "a set names the board's type and serial number");
  const std::string path = kestrim::topics::boardPath(type, serial);
  PanelBoard board;
  // Fetches the descriptor that the index checks below rely on.
  if (!boards_->boardState(path, &board)) return reply(response, 404, "no such board");
  std::string name, canonical;
  int index = 0;
  if (!splitKey(key, &name, &index)) return reply(response, 400, "key is not NAME/INDEX");
  const BoardDescriptor &d = board.descriptor;
  if (d.deviceClass == PORTBANK_DEVICE_CLASS && name == "Output") {
    int bit = 0;
    // For this class counts[1] is the number of outputs, so with 8 of them index 7 is the last one
    // taken.
    if (index >= d.counts[1]) return reply(response, 400, "no such output");
    if (!kestrim::decodeBit(value, &bit)) return reply(response, 400, "an output is 0 or 1");
    // The board is sent this rewritten value, not the text from the request.
    canonical = bit != 0 ? "1" : "0";
  } else if (d.deviceClass == GYROSCOPE_DEVICE_CLASS && name == "Trigger") {
    double trigger = 0.0;
    if (index >= d.counts[0]) return reply(response, 400, "no such axis");
    // isfinite is needed besides the range test: infinity is above 0, and NaN < 0.0 is false, so
    // both would pass without it.
    if (!kestrim::decodeDouble(value, &trigger) || !std::isfinite(trigger) || trigger < 0.0)
      return reply(response, 400, "a trigger is a number of 0 or more");
    canonical = kestrim::encodeDouble(trigger);
  } else {
    return reply(response, 400, "this board has no such key");
  }
  std::string why;
  if (!boards_->requestSet(path, key, canonical, &why)) return reply(response, 503, why);
  // The page shows the change once the board reports it.
  reply(response, 202, "sent");
}

void Panel::boardAppeared(const std::string &path) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Creates the entry, or revives one marked gone that update() has not removed yet. A board
    // that leaves and returns between two rounds therefore sends a new state and no "gone" event.
    Entry &entry = entries_[path];
    entry.present = true;
    entry.dirty = true;
  }
  wake_.notify_all();
}

void Panel::boardChanged(const std::string &path) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = entries_.find(path);
    // An entry that is already dirty has a round coming, so a burst of input packets wakes the
    // updater once and ends in one update. A path that did not appear first is ignored.
    if (found == entries_.end() || found->second.dirty) return;
    found->second.dirty = true;
  }
  wake_.notify_all();
}

void Panel::boardGone(const std::string &path) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = entries_.find(path);
    if (found == entries_.end()) return;
    // The entry stays until update() runs, which needs its shown flag and its descriptor for the
    // "gone" event.
    found->second.present = false;
    found->second.dirty = true;
  }
  wake_.notify_all();
}

// Waits for a change, sends it, then waits out the interval before the next
// round: the first change after a quiet spell goes out at once, and no board
// sends more than one update per interval.
void Panel::updateLoop() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    // The predicate looks at the flags themselves, so a change made while update() was running is
    // found without another notification.
    wake_.wait(lock, [this] {
      if (stopping_) return true;
      for (const auto &[path, entry] : entries_)
        if (entry.dirty) return true;
      return false;
    });
    if (stopping_) return;
    // update() locks mutex_ itself, and std::mutex cannot be locked twice by one thread.
    lock.unlock();
    update();
    lock.lock();
    // Only stopping_ ends this pause early. A change that comes 10 ms into it stays dirty and goes
    // out when the 50 ms are over.
    wake_.wait_for(lock, UPDATE_INTERVAL, [this] { return stopping_; });
  }
}

// Collects the work under the lock, then calls the server and the hub without it, so threads
// reporting board changes do not wait for a state to be read.
void Panel::update() {
  std::vector<std::pair<std::string, BoardDescriptor>> gone;
  std::vector<std::string> changed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      Entry &entry = it->second;
      if (!entry.present) {
        // A board that left before its first state went out was never on a page, so its entry is
        // dropped silently.
        if (entry.shown) gone.emplace_back(it->first, entry.descriptor);
        it = entries_.erase(it);
        continue;
      }
      if (entry.dirty) changed.push_back(it->first);
      // Cleared before the state is read: a change during the read sets it again and gets another
      // round, where clearing it afterwards would lose that change.
      entry.dirty = false;
      ++it;
    }
  }
  for (const auto &[path, descriptor] : gone) hub_.forget(path, goneEvent(descriptor));
  for (const std::string &path : changed) {
    PanelBoard board;
    // The server no longer has the board; its boardGone() call brings the "gone" event.
    if (!boards_->boardState(path, &board)) continue;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto found = entries_.find(path);
      // Gone meanwhile: the next round says so.
      if (found == entries_.end() || !found->second.present) continue;
      found->second.shown = true;
      // Kept for goneEvent(), because the board cannot be asked once it has left.
      found->second.descriptor = board.descriptor;
    }
    // Sent from the same thread as forget(), so a board's "gone" event cannot overtake its state.
    hub_.retain(path, boardEvent(board.document));
  }
}
