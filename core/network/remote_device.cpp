// SPDX-License-Identifier: MIT
// Records of boards reached through kestrim-server over a network link.
//
// A remote record follows the boards the broker knows (their descriptors and
// attach states, and the servers' online keys), binds to the first one that
// fits its class and serial number, attaches once it has that board's state
// (or once it is clear that none is coming), is attached while the board is,
// and follows the board's input packets and applied keys. Everything runs on
// the link's network thread: attach, every data callback and handler, and
// detach.
//
// A board binds to one open handle per link at a time, as a local board does.
// When a handle lets its board go, it asks the broker to replay the servers'
// online keys so that a waiting handle on the same link looks again.
//
// A handle opened with -1 may see thousands of boards: each message makes it
// look again at the boards it changes (one board, or the boards of one
// server), never at all of them, so that taking in the broker's retained
// keys stays linear.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <utility>

#include "device/deferred_events.h"
#include "device/device_attach.h"
#include "device/device_class.h"
#include "device/record_use.h"
#include "device/whole_value.h"
#include "network/board_topics.h"
#include "network/dictionary_client.h"
#include "network/network_link.h"
#include "network/remote_applied.h"
#include "network/remote_device.h"
#include "network/remote_options.h"

namespace topics = kestrim::topics;

namespace {

using kestrim::storeWhole;

const std::string SERVERS_PATTERN = std::string(topics::ROOT) + "/+/" + topics::ONLINE;

using Clock = std::chrono::steady_clock;
// How long a bound handle waits for its board's state, the retained Input,
// before it attaches with the state unknown: a server of an older version
// publishes none, and a key cleared by hand holds none. The broker sends the
// retained Input behind what it had queued for the link already (all the
// boards' keys, for a handle that has just opened on a broker with
// thousands), so the wait runs from the last message on the link, up to a
// ceiling for a link that never goes quiet.
constexpr auto STATE_QUIET = std::chrono::seconds(1);
constexpr auto STATE_WAIT_MAX = std::chrono::seconds(5);

// Boards bound to a handle, per link.
std::mutex heldMutex;
std::set<std::pair<const NetworkLink *, std::string>> heldBoards;

bool hold(const NetworkLink *link, const std::string &path) {
  std::lock_guard<std::mutex> lock(heldMutex);
  return heldBoards.emplace(link, path).second;
}

void unhold(const NetworkLink *link, const std::string &path) {
  std::lock_guard<std::mutex> lock(heldMutex);
  heldBoards.erase({link, path});
}

struct Candidate {
  bool hasDescriptor = false;
  BoardDescriptor descriptor{};
  std::string server;  // the server it is attached to; empty: detached
};

bool sameDescriptor(const BoardDescriptor &a, const BoardDescriptor &b) {
  return topics::encodeDescriptor(a) == topics::encodeDescriptor(b);
}

int closeRemote(CKestrimHandle device, TransportState *state);
const TransportOps REMOTE_OPS = {closeRemote};

class RemoteDevice final : public TransportState, public LinkSubscriber {
 public:
  RemoteDevice(CKestrimHandle device, NetworkLink *link, int serialNumber)
      : device_(device), link_(link), wantedSerial_(serialNumber) {
    ops = &REMOTE_OPS;
  }

  // The subscriber and its patterns are added in one step, so that none of
  // its calls (and no handler that could close the handle) runs before all
  // are in place.
  int start() {
    const std::string serial = wantedSerial_ < 0 ? "+" : std::to_string(wantedSerial_);
    const std::string boards = std::string(topics::ROOT) + "/+/" + serial + "/";
    try {
      return link_->addSubscriber(
          this, {SERVERS_PATTERN, boards + topics::ATTACHED, boards + topics::DESCRIPTOR});
    } catch (...) {
      return RESULT_NO_MEMORY;
    }
  }

  // Stops every call into the record; the rest of the closing happens in
  // release(), at once or once the running dispatch is over. Not inlined:
  // GCC 12 then takes the TransportState for the whole object and warns of
  // an overflow that is not there.
  // The sets of the handle still in flight are no longer followed: the
  // handle is closing, so no handler of it is left to hear of them. (The
  // close has waited for the application's calls on the link, so no set
  // comes after.)
  [[gnu::noinline]] int close() {
    closing_ = true;
    CThread_mutex_lock(&device_->genericLockA);
    storeWhole(device_->networkInfo, static_cast<NetworkLink *>(nullptr));
    CThread_mutex_unlock(&device_->genericLockA);
    link_->forgetSets(device_);
    link_->retireSubscriber(this);
    return RESULT_OK;
  }

  // Runs once no call reaches the subscriber any more, maybe after the
  // record was deleted: device_ is not touched here.
  void release() override {
    if (!bound_.empty()) {
      unhold(link_, bound_);
      link_->refresh(SERVERS_PATTERN);
    }
    link_->release();
    delete this;
  }

  void onLinkUp() override {}

  void onLinkDown() override {
    kestrim::RecordUse use(device_);
    candidates_.clear();
    servers_.clear();
    byServer_.clear();
    if (!bound_.empty()) unbind();
  }

  void onLinkRefused(int code, const char *text) override {
    kestrim::RecordUse use(device_);
    CKestrim_raiseError(device_, code, text);
  }

  void onLinkTick() override {
    if (closing_ || !awaitingState_) return;
    kestrim::RecordUse use(device_);
    const Clock::time_point deadline =
        std::min(link_->lastMessageAt() + STATE_QUIET, stateWaitEnd_);
    if (Clock::now() < deadline) {
      link_->tickAt(deadline);
      return;
    }
    attachWithoutState();
  }

  void onLinkMessage(const char *topic, const void *payload, size_t length,
                     bool retained) override {
    if (closing_) return;
    kestrim::RecordUse use(device_);
    const std::string_view text(static_cast<const char *>(payload), length);
    topics::Topic parsed;
    if (!topics::parseTopic(topic, &parsed)) return;
    if (parsed.kind == topics::Topic::Server) {
      const std::string server(parsed.serverId);
      servers_[server] = text == "1";
      if (!keepBound()) {
        auto found = byServer_.find(server);
        if (found != byServer_.end())
          for (const std::string &path : found->second)
            if (tryBind(path)) break;
      }
      return;
    }
    const std::string path(parsed.boardPath);
    const std::string_view leaf = parsed.leaf;
    if (leaf == topics::INPUT) {
      if (path == bound_) takeInput(static_cast<const unsigned char *>(payload), length, retained);
    } else if (leaf.substr(0, 8) == "Applied/") {
      if (path == bound_) applyAppliedKey(path, leaf.substr(8), text);
    } else if (leaf.substr(0, 8) == "Refused/") {
      // A retained refusal answers a set made before this handle followed
      // the board (left by a server, or by any client): not one of its own.
      if (path == bound_ && length > 0 && !retained) reportRefusal(path, leaf.substr(8), text);
    } else if (leaf == topics::DESCRIPTOR) {
      takeDescriptor(path, parsed, text);
      if (!keepBound()) tryBind(path);
    } else if (leaf == topics::ATTACHED) {
      std::string server;
      if (!topics::decodeAttached(text, &server)) {
        server.clear();
        reportOnce(path + "/Attached", "board " + path + " published a malformed attach state");
      }
      setServer(path, server);
      if (!keepBound()) tryBind(path);
    }
  }

 private:
  void takeDescriptor(const std::string &path, const topics::Topic &parsed, std::string_view text) {
    Candidate &candidate = candidates_[path];
    candidate.hasDescriptor = false;
    if (text.empty()) return;  // the key was cleared
    BoardDescriptor descriptor;
    const char *why = nullptr;
    if (!topics::decodeDescriptor(text, &descriptor, &why)) {
      reportOnce(path + "/Descriptor", "board " + path + ": " + why);
      return;
    }
    if (descriptor.deviceClass != device_->deviceClass) return;
    char fault[128];
    const char *problem = kestrim_describeDescriptorFault(descriptor, fault);
    if (problem == nullptr && (descriptor.serialNumber != parsed.serialNumber ||
                               parsed.type != std::string_view(descriptor.deviceType)))
      problem = "its descriptor names another board than its topic";
    if (problem != nullptr) {
      reportOnce(path + "/Descriptor", "board " + path + ": " + problem);
      return;
    }
    candidate.hasDescriptor = true;
    candidate.descriptor = descriptor;
  }

  // The packet's number is the server's. Its read time is mapped onto this
  // machine's clock with the smallest difference yet seen between arrival
  // here and reading there, which is the clocks' offset plus the shortest
  // transit: a mapped time never lies after the arrival, and never before
  // the previous packet's.
  int64_t mapReadTime(int64_t readTime) {
    const int64_t now = kestrim::monotonicNanoseconds();
    int64_t difference = 0;
    if (__builtin_sub_overflow(now, readTime, &difference)) difference = 0;
    if (!haveOffset_ || difference < clockOffset_) clockOffset_ = difference;
    haveOffset_ = true;
    int64_t mapped = 0;
    if (__builtin_add_overflow(readTime, clockOffset_, &mapped) || mapped > now) mapped = now;
    if (mapped < lastMapped_) mapped = lastMapped_;
    lastMapped_ = mapped;
    return mapped;
  }

  bool available(const Candidate &candidate) const {
    if (!candidate.hasDescriptor || candidate.server.empty()) return false;
    auto online = servers_.find(candidate.server);
    return online != servers_.end() && online->second;
  }

  void setServer(const std::string &path, const std::string &server) {
    Candidate &candidate = candidates_[path];
    if (candidate.server == server) return;
    if (!candidate.server.empty()) {
      auto found = byServer_.find(candidate.server);
      if (found != byServer_.end()) found->second.erase(path);
    }
    candidate.server = server;
    if (!server.empty()) byServer_[server].insert(path);
  }

  // True while the bound board is still the one bound; otherwise it is let
  // go and, unless the handle is closing, false (look for another).
  bool keepBound() {
    if (bound_.empty()) return false;
    auto it = candidates_.find(bound_);
    if (it != candidates_.end() && available(it->second) &&
        sameDescriptor(it->second.descriptor, boundDescriptor_))
      return true;
    unbind();
    if (closing_) return true;
    // Once per board let go: look at every board for one to take instead.
    for (auto &[path, candidate] : candidates_)
      if (tryBind(path)) break;
    return true;
  }

  bool tryBind(const std::string &path) {
    if (closing_ || !bound_.empty()) return false;
    auto it = candidates_.find(path);
    if (it == candidates_.end() || !available(it->second) || !hold(link_, path)) return false;
    bind(path, it->second.descriptor);
    return !bound_.empty();
  }

  // Applied keys first, so that the record holds the board's triggers before
  // its state arrives. The server publishes the board's state at attach as
  // its retained Input before it marks the board attached, and the handle
  // follows the Input only once it has seen that mark: the broker keeps the
  // server's messages in order, so the retained Input the handle is given
  // belongs to this attachment (or is a later packet). From a server that
  // has no state for the board the retained Input is the header alone, and
  // the handle attaches with the board's values unknown; so it does when no
  // Input comes at all (see STATE_QUIET).
  void bind(const std::string &path, const BoardDescriptor &descriptor) {
    bound_ = path;
    haveOffset_ = false;
    // Nothing is stamped before the bind, not even a retained packet the
    // server read long before.
    lastMapped_ = kestrim::monotonicNanoseconds();
    boundDescriptor_ = descriptor;
    awaitingState_ = true;
    stateWaitEnd_ = Clock::now() + STATE_WAIT_MAX;
    link_->tickAt(Clock::now() + STATE_QUIET);
    link_->follow(this, path + "/" + topics::APPLIED + "/#");
    link_->follow(this, path + "/" + topics::REFUSED + "/#");
    link_->follow(this, path + "/" + topics::INPUT);
  }

  // Every Input of the bound board comes here. Its header is read first: one
  // without it, or of another format, is reported and dropped. Each packet
  // is a complete state of the board (the class table's state packet has the
  // input packet's form), so the first one after the bind is the state the
  // handle attaches with; the later ones are delivered as inputs. A first
  // one that is malformed is no state: the handle attaches with the board's
  // values unknown, as it does from a short one, rather than wait for a
  // packet that a quiet board may never send.
  void takeInput(const unsigned char *data, size_t length, bool retained) {
    // An empty message only clears the retained copy: once it is cleared,
    // no state is left to wait for.
    if (length == 0) {
      if (awaitingState_) attachWithoutState();
      return;
    }
    topics::InputHeader header{};
    const unsigned char *packet = nullptr;
    size_t packetLength = 0;
    const char *why = nullptr;
    // Each malformed packet is reported, as a local board's are.
    if (!topics::decodeInput(data, length, &header, &packet, &packetLength, &why)) {
      const std::string text = "board " + bound_ + ": " + why + "; dropped";
      CKestrim_raiseError(device_, RESULT_PROTOCOL, text.c_str());
      if (awaitingState_) attachWithoutState();
      return;
    }
    if (awaitingState_) {
      attachBound(header, packet, packetLength);
      return;
    }
    // A retained copy once attached is a replay, no newer than what the
    // handle already has, unless the handle has no state yet (it stopped
    // waiting for this one); the header alone says only that the state is
    // not known, which is no news once attached.
    if ((retained && stateKnown_) || packetLength == 0) return;
    stateKnown_ = true;
    kestrim_deliverInput(device_, packet, packetLength,
                         kestrim::EventStamp{mapReadTime(header.readTime), header.sequence});
  }

  // No state is coming for the bound board (see STATE_QUIET): it attaches
  // with its values unknown, at the time of the bind, as no read time of the
  // server stands behind it.
  void attachWithoutState() {
    awaitingState_ = false;
    attachWith(nullptr, lastMapped_, 0);
  }

  // Attaches to the bound board holding the state packet; a short one is
  // reported, and the board attaches with its values unknown. The attach
  // event and the state's change events take the state's mapped read time,
  // so no later input is stamped before them; the change events also take
  // its number, the board's last packet folded into it (0 for the state the
  // board sent at attach), so the next live packet shows no gap. False when
  // the board cannot attach and was let go.
  bool attachBound(const topics::InputHeader &header, const unsigned char *state, size_t length) {
    const std::string path = bound_;
    const kestrim::DeviceClassInfo *info = kestrim::findDeviceClass(device_->deviceClass);
    // The header alone: the server has no state for the board. The attach
    // takes the time of the bind, as no read time of the server stands
    // behind it.
    if (length == 0) {
      awaitingState_ = false;
      return attachWith(nullptr, lastMapped_, header.sequence);
    }
    if (length < info->stateLength) {
      reportOnce(path + "/Input", "board " + path + " published an input shorter than " +
                                      std::to_string(info->stateLength) + " bytes");
      state = nullptr;
    }
    awaitingState_ = false;
    return attachWith(state, mapReadTime(header.readTime), header.sequence);
  }

  // Attaches to the bound board with the state (null: unknown), readTime
  // (mapped) and the number of the last packet the state holds.
  bool attachWith(const unsigned char *state, int64_t readTime, uint64_t sequence) {
    const std::string path = bound_;
    if (kestrim_attach(device_, boundDescriptor_, state, readTime) != RESULT_OK) {
      reportOnce(path + "/Descriptor", "board " + path + " cannot attach to this handle");
      candidates_[path].hasDescriptor = false;
      unbind();
      return false;
    }
    attached_ = true;
    stateKnown_ = state != nullptr;
    // A handler that closed the handle ends the attach there: the record may
    // be gone once it returns.
    if (closing_) return true;
    const kestrim::EventStamp stamp{readTime, sequence};
    kestrim_attachCompleted(device_, state != nullptr ? &stamp : nullptr);
    return true;
  }

  void unbind() {
    const std::string path = std::move(bound_);
    bound_.clear();
    link_->unfollow(this, path + "/" + topics::APPLIED + "/#");
    link_->unfollow(this, path + "/" + topics::REFUSED + "/#");
    link_->unfollow(this, path + "/" + topics::INPUT);
    unhold(link_, path);
    awaitingState_ = false;
    if (attached_) kestrim_detach(device_);
    attached_ = false;
    link_->refresh(SERVERS_PATTERN);
  }

  void applyAppliedKey(const std::string &path, std::string_view name, std::string_view value) {
    if (value.empty()) return;
    if (kestrim::applyRemoteState(device_, name, value) == RESULT_PROTOCOL)
      reportOnce(path + "/Applied/" + std::string(name),
                 "board " + path + " published a malformed " + std::string(name));
  }

  void reportRefusal(const std::string &path, std::string_view key, std::string_view text) {
    topics::Refusal refusal;
    if (!topics::decodeRefusal(text, &refusal)) {
      reportOnce(path + "/Refused", "board " + path + " published a malformed refusal");
      return;
    }
    const std::string what = refusal.value == topics::UNKNOWN_VALUE
                                 ? "apply a set of " + std::string(key)
                                 : "set " + std::string(key) + " to " + refusal.value;
    const std::string message =
        "board " + path + ": the server could not " + what + ": " + refusal.why;
    CKestrim_raiseError(device_, refusal.code, message.c_str());
  }

  // Malformed keys stay in the broker until replaced; one report each.
  void reportOnce(const std::string &key, const std::string &text) {
    if (!reported_.insert(key).second) return;
    CKestrim_raiseError(device_, RESULT_PROTOCOL, text.c_str());
  }

  CKestrimHandle device_;
  NetworkLink *link_;
  const int wantedSerial_;
  std::atomic<bool> closing_{false};
  std::map<std::string, Candidate> candidates_;
  std::map<std::string, bool> servers_;
  // The boards whose Attached names each server.
  std::map<std::string, std::set<std::string>> byServer_;
  std::set<std::string> reported_;
  std::string bound_;
  BoardDescriptor boundDescriptor_{};
  // Bound, waiting for the board's first Input, its state, to attach: until
  // the link has been quiet for STATE_QUIET, or stateWaitEnd_.
  bool awaitingState_ = false;
  Clock::time_point stateWaitEnd_{};
  bool attached_ = false;
  // Attached holding the board's state, or a packet since.
  bool stateKnown_ = false;
  // Mapping the server's read times, for the bound board.
  bool haveOffset_ = false;
  int64_t clockOffset_ = 0;
  int64_t lastMapped_ = 0;
};

int closeRemote(CKestrimHandle, TransportState *state) {
  return static_cast<RemoteDevice *>(state)->close();
}

}  // namespace

// The link is made and the record starts following it outside genericLockA:
// the link's thread takes that lock when a handler closes a handle, so
// holding it here across the link's own locks could deadlock. The open holds
// the link as an application call does, so that a close on another thread
// waits for the record to be in place before it takes it apart.
int kestrim::remoteOpen(CKestrimHandle device, int serialNumber, const char *host, int port,
                        const char *username, const char *password, bool *closeAfter) {
  *closeAfter = false;
  if (device == nullptr || serialNumber < -1 || host == nullptr || *host == '\0' || port <= 0 ||
      port > 65535 || (password != nullptr && username == nullptr))
    return RESULT_INVALID_ARGUMENT;
  if (kestrim::findDeviceClass(device->deviceClass) == nullptr) return RESULT_UNSUPPORTED;
  CThread_mutex_lock(&device->genericLockA);
  const bool open = device->coreState != nullptr;
  LinkOptions options;
  try {
    options = kestrim::storedRemoteOptions(device);
  } catch (...) {
    CThread_mutex_unlock(&device->genericLockA);
    return RESULT_NO_MEMORY;
  }
  CThread_mutex_unlock(&device->genericLockA);
  if (open) return RESULT_ALREADY_OPEN;

  int rc = RESULT_OK;
  NetworkLink *link = NetworkLink::acquire(host, port, username, password, options, &rc);
  if (link == nullptr) return rc;
  auto *remote = new (std::nothrow) RemoteDevice(device, link, serialNumber);
  if (remote == nullptr) {
    link->release();
    return RESULT_NO_MEMORY;
  }

  CThread_mutex_lock(&device->genericLockA);
  rc = device->coreState == nullptr ? RESULT_OK : RESULT_ALREADY_OPEN;
  if (rc == RESULT_OK) {
    CThread_reset_event(&device->genericEventA);
    storeWhole(device->closing, 0);
    storeWhole(device->networkInfo, link);
    device->coreState = static_cast<TransportState *>(remote);
    CThread_count_add(&device->linkCalls);
  }
  CThread_mutex_unlock(&device->genericLockA);
  if (rc != RESULT_OK) {
    remote->release();
    return rc;
  }
  rc = remote->start();
  CKestrim_releaseNetworkLink(device);
  *closeAfter = rc != RESULT_OK;
  return rc;
}

// Reached inside the application's set (a set refused before sending) and
// on the network thread (a refusal by the broker): either way the handler
// runs on the event thread.
extern "C" void internal_async_network_error_handler(void *record, int code, const char *text) {
  kestrim::deferError(static_cast<CKestrimHandle>(record), code, text);
}
