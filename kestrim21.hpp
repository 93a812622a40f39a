// SPDX-License-Identifier: MIT
// libkestrim21 for C++17 and later: a thin, header-only layer over the C API
// of kestrim21.h. It adds no symbol to the library; a program links the
// same libkestrim21.so as a C program does.
//
//   kestrim::Gyroscope gyro;
//   gyro.onAngularRateChange([](int axis, double rate, const kestrim::Event &e) {
//     std::printf("%lld ns: axis %d %f\n", e.nanoseconds(), axis, rate);
//   });
//   gyro.open();
//   gyro.waitForAttachment(std::chrono::seconds(5));  // throws kestrim::Error
//
// - Objects own their handle: move-only, and the destructor closes and
//   deletes it. A moved-from object holds no handle; its operations throw
//   kestrim::Error with RESULT_INVALID_ARGUMENT.
// - Every failure throws kestrim::Error, a std::system_error whose
//   code().value() is the library's result code and whose what() is the
//   library's text for it.
// - Handlers are any callable. Each may take the Event it was called for as
//   its last argument, with the packet's read time and number; the stamp is
//   only fetched for a handler that takes it. The object keeps every callable
//   it was given alive until it is destroyed, and none is called once close()
//   (or the destructor) has returned. Handlers run on a library thread; one
//   must not throw (an exception leaving it ends the program through
//   std::terminate, as one leaving a std::thread does), and must not destroy
//   its own object.
// - The event queue (events(), readEvents()) serves a program with its own
//   event loop; handlers keep running beside it.
#ifndef KESTRIM21_HPP
#define KESTRIM21_HPP

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "kestrim21.h"

namespace kestrim {

// ------------------------------------------------------------------ errors

class ErrorCategory final : public std::error_category {
 public:
  const char *name() const noexcept override { return "kestrim21"; }
  std::string message(int result) const override { return CKestrim_getErrorText(result); }
};

inline const std::error_category &errorCategory() {
  static const ErrorCategory category;
  return category;
}

class Error : public std::system_error {
 public:
  explicit Error(int result) : std::system_error(result, errorCategory()) {}
};

// Throws Error for any result but RESULT_OK.
inline void check(int result) {
  if (result != RESULT_OK) throw Error(result);
}

// ------------------------------------------------------------------ events

// The library's timestamps are CLOCK_MONOTONIC, the clock steady_clock reads
// on Linux.
struct Event {
  enum class Kind {
    Attach = KESTRIM_EVENT_ATTACH,
    Detach = KESTRIM_EVENT_DETACH,
    Error = KESTRIM_EVENT_ERROR,
    Input = KESTRIM_EVENT_INPUT,
    Output = KESTRIM_EVENT_OUTPUT,
    Sensor = KESTRIM_EVENT_SENSOR,
    AngularRate = KESTRIM_EVENT_ANGULAR_RATE,
  };
  Kind kind = Kind::Attach;
  int index = -1;      // input, output or sensor index, or axis
  double value = 0.0;  // the new value or rate
  int errorCode = 0;   // Kind::Error
  // Queue only: events the full queue dropped just before this one.
  unsigned int dropped = 0;
  std::chrono::steady_clock::time_point timestamp{};
  std::uint64_t sequence = 0;

  long long nanoseconds() const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(timestamp.time_since_epoch())
        .count();
  }

  static Event fromC(const CKestrimEvent &e) {
    Event event;
    event.kind = static_cast<Kind>(e.kind);
    event.index = e.index;
    event.value = e.value;
    event.errorCode = e.errorCode;
    event.dropped = e.dropped;
    event.timestamp = timePoint(e.timestamp);
    event.sequence = e.sequence;
    return event;
  }

  static std::chrono::steady_clock::time_point timePoint(long long nanoseconds) {
    return std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::nanoseconds(nanoseconds)));
  }
};

// ------------------------------------------------------------------ boards

struct BoardInfo {
  int deviceClass = 0;
  std::string deviceType;  // empty when the board did not say
  int serialNumber = 0;
  int version = -1;  // -1 when the board did not say
  bool held = false;
};

// Where a remote board's broker is, who connects, and how: the TLS and
// keep-alive fields are CKestrimRemoteOptions's (empty: not given).
struct RemoteOptions {
  std::string host = "127.0.0.1";
  int port = 1883;
  std::string username;               // empty: anonymous
  std::string password;               // only with a username
  std::string caFile;                 // CA certificates (PEM) that verify the broker; TLS on
  std::string caPath;                 // or a directory of hashed ones; TLS on
  std::string certFile;               // client certificate chain (PEM), with keyFile
  std::string keyFile;                // its private key (PEM, not encrypted)
  std::chrono::seconds keepAlive{0};  // 5 s to 65535 s; 0: 10 s
};

namespace detail {

inline const char *orNull(const std::string &text) {
  return text.empty() ? nullptr : text.c_str();
}

template <typename Fill>
std::vector<BoardInfo> collectBoards(Fill fill) {
  std::vector<CKestrimBoardInfo> raw(16);
  int count = 0;
  for (;;) {
    check(fill(raw.data(), static_cast<int>(raw.size()), &count));
    if (count <= static_cast<int>(raw.size())) break;
    raw.resize(static_cast<size_t>(count));  // boards appeared meanwhile: ask again
  }
  std::vector<BoardInfo> boards;
  boards.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    const CKestrimBoardInfo &b = raw[static_cast<size_t>(i)];
    boards.push_back(
        BoardInfo{b.deviceClass, b.deviceType, b.serialNumber, b.deviceVersion, b.held != 0});
  }
  return boards;
}

// options as the C structure, pointing into options' texts.
inline CKestrimRemoteOptions remoteOptions(const RemoteOptions &options) {
  CKestrimRemoteOptions c{};
  c.size = sizeof c;
  c.caFile = orNull(options.caFile);
  c.caPath = orNull(options.caPath);
  c.certFile = orNull(options.certFile);
  c.keyFile = orNull(options.keyFile);
  // Out of range stays out of range, for the library to refuse.
  c.keepAliveSeconds = static_cast<int>(
      std::max<long long>(-1, std::min<long long>(options.keepAlive.count(), INT_MAX)));
  return c;
}

// The event a handler of device runs for, its stamp fetched in one call.
inline Event stampedEvent(CKestrimHandle device, Event::Kind kind, int index, double value,
                          int errorCode) {
  long long nanoseconds = 0;
  unsigned long long sequence = 0;
  CKestrim_getEventStamp(device, &nanoseconds, &sequence);
  Event event;
  event.kind = kind;
  event.index = index;
  event.value = value;
  event.errorCode = errorCode;
  event.timestamp = Event::timePoint(nanoseconds);
  event.sequence = sequence;
  return event;
}

// A stored handler: the callable itself, so that its trampoline, made for
// its type, calls it directly.
template <typename Fn>
struct Callback {
  Fn fn;
  // The object's closed flag: set by close(), so that no handler is called
  // once it returns, not even for the rest of a packet when a handler closed
  // its own handle.
  const std::atomic<bool> *closed = nullptr;
};

// Whether a handler of type Fn taking Args takes the Event as well; one that
// can be called either way is given it.
template <typename Fn, typename... Args>
constexpr bool takesEvent() {
  static_assert(
      std::is_invocable_v<Fn &, Args..., const Event &> || std::is_invocable_v<Fn &, Args...>,
      "a handler takes the event's values, and optionally the Event last");
  return std::is_invocable_v<Fn &, Args..., const Event &>;
}

template <typename F>
std::unique_ptr<Callback<std::decay_t<F>>> makeCallback(F &&f) {
  return std::unique_ptr<Callback<std::decay_t<F>>>(
      new Callback<std::decay_t<F>>{std::decay_t<F>(std::forward<F>(f)), nullptr});
}

// The body of every trampoline: the stamp is fetched, and an Event built,
// only for a handler that takes it.
template <typename Fn, typename... Args>
void invoke(void *context, CKestrimHandle device, Event::Kind kind, int index, double value,
            int errorCode, Args... args) noexcept {
  auto *callback = static_cast<Callback<Fn> *>(context);
  if (callback->closed->load(std::memory_order_acquire)) return;
  if constexpr (takesEvent<Fn, Args...>())
    static_cast<void>(callback->fn(args..., stampedEvent(device, kind, index, value, errorCode)));
  else
    static_cast<void>(callback->fn(args...));
}

}  // namespace detail

// The boards this process can see; the boards a broker publishes.
inline std::vector<BoardInfo> listBoards() {
  return detail::collectBoards(CKestrim_listBoards);
}

inline std::vector<BoardInfo> listRemoteBoards(
    const RemoteOptions &options,
    std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
  const int ms =
      static_cast<int>(std::max<long long>(1, std::min<long long>(timeout.count(), INT_MAX)));
  return detail::collectBoards([&](CKestrimBoardInfo *boards, int capacity, int *count) {
    const CKestrimRemoteOptions c = detail::remoteOptions(options);
    return CKestrim_listRemoteBoardsWithOptions(
        options.host.c_str(), options.port, detail::orNull(options.username),
        detail::orNull(options.password), &c, ms, boards, capacity, count);
  });
}

// ------------------------------------------------------------------ devices

// What every board class offers.
class Device {
 public:
  Device(const Device &) = delete;
  Device &operator=(const Device &) = delete;
  Device(Device &&other) noexcept
      : handle_(std::exchange(other.handle_, nullptr)),
        closed_(std::move(other.closed_)),
        callbacks_(std::move(other.callbacks_)),
        queueFd_(std::exchange(other.queueFd_, -1)) {}
  Device &operator=(Device &&other) noexcept {
    if (this != &other) {
      release();
      handle_ = std::exchange(other.handle_, nullptr);
      closed_ = std::move(other.closed_);
      callbacks_ = std::move(other.callbacks_);
      queueFd_ = std::exchange(other.queueFd_, -1);
    }
    return *this;
  }
  ~Device() { release(); }

  // A local board of the class; -1 takes any free one. The handle attaches
  // when such a board is present, now or later.
  void open(int serialNumber = -1) {
    reopen();
    check(CKestrim_open(handle_, serialNumber));
  }
  void openRemote(const RemoteOptions &options, int serialNumber = -1) {
    reopen();
    const CKestrimRemoteOptions c = detail::remoteOptions(options);
    check(CKestrim_setRemoteOptions(handle_, &c));
    check(CKestrim_openRemote(handle_, serialNumber, options.host.c_str(), options.port,
                              detail::orNull(options.username), detail::orNull(options.password)));
  }
  // Returns once attached; throws Error(RESULT_TIMEOUT) when timeout passes
  // first (0 looks once), Error(RESULT_NOT_OPEN) when the handle is closed.
  void waitForAttachment(std::chrono::milliseconds timeout) {
    const long long ms = std::max<long long>(1, std::min<long long>(timeout.count(), INT_MAX));
    check(CKestrim_waitForAttachment(handle_, static_cast<int>(ms)));
  }
  // Waits without a limit.
  void waitForAttachment() { check(CKestrim_waitForAttachment(handle_, 0)); }
  // No handler runs once it returns (called from a handler: once that
  // handler returns).
  void close() {
    if (closed_ != nullptr) closed_->store(true, std::memory_order_release);
    check(CKestrim_close(handle_));
  }

  bool attached() const {
    int status = 0;
    check(CKestrim_getDeviceStatus(handle_, &status));
    return status != 0;
  }
  std::string deviceType() const {
    const char *type = nullptr;
    check(CKestrim_getDeviceType(handle_, &type));
    return type;
  }
  int serialNumber() const { return get(CKestrim_getSerialNumber); }
  int version() const { return get(CKestrim_getDeviceVersion); }
  int deviceClass() const { return get(CKestrim_getDeviceClass); }

  // f() or f(const Event &).
  template <typename F>
  void onAttach(F &&f) {
    detail::takesEvent<std::decay_t<F>>();
    void *cb = keep(detail::makeCallback(std::forward<F>(f)));
    check(CKestrim_set_OnAttach_Handler(handle_, attachTrampoline<std::decay_t<F>>, cb));
  }
  template <typename F>
  void onDetach(F &&f) {
    detail::takesEvent<std::decay_t<F>>();
    void *cb = keep(detail::makeCallback(std::forward<F>(f)));
    check(CKestrim_set_OnDetach_Handler(handle_, detachTrampoline<std::decay_t<F>>, cb));
  }
  // f(int code, const char *text) or f(code, text, const Event &).
  template <typename F>
  void onError(F &&f) {
    detail::takesEvent<std::decay_t<F>, int, const char *>();
    void *cb = keep(detail::makeCallback(std::forward<F>(f)));
    check(CKestrim_set_OnError_Handler(handle_, errorTrampoline<std::decay_t<F>>, cb));
  }

  // Gives the handle an event queue of capacity events and returns its
  // descriptor, readable while events wait. Error(RESULT_DUPLICATE) when it
  // has one.
  int enableEventQueue(int capacity) {
    int fd = -1;
    check(CKestrim_enableEventQueue(handle_, capacity, &fd));
    queueFd_ = fd;
    return fd;
  }
  // The queue's descriptor, enabling a queue of 1024 events the first time.
  int events() { return queueFd_ >= 0 ? queueFd_ : enableEventQueue(1024); }
  // Takes up to max waiting events, oldest first, without waiting.
  std::vector<Event> readEvents(size_t max = 1024) {
    std::vector<Event> out;
    CKestrimEvent chunk[64];
    while (out.size() < max) {
      const int want = static_cast<int>(std::min<size_t>(64, max - out.size()));
      int count = 0;
      check(CKestrim_readEvents(handle_, chunk, want, &count));
      for (int i = 0; i < count; ++i) out.push_back(Event::fromC(chunk[i]));
      if (count < want) break;
    }
    return out;
  }

  // The C handle, for calls this layer does not wrap. Still owned here.
  CKestrimHandle handle() const noexcept { return handle_; }

 protected:
  explicit Device(CKestrimHandle handle) : handle_(handle) {
    try {
      closed_ = std::make_unique<std::atomic<bool>>(false);
    } catch (...) {
      CKestrim_delete(handle);
      throw;
    }
  }

  template <typename Fn>
  void *keep(std::unique_ptr<detail::Callback<Fn>> callback) {
    if (handle_ == nullptr) throw Error(RESULT_INVALID_ARGUMENT);
    callback->closed = closed_.get();
    detail::Callback<Fn> *raw = callback.get();
    // A handler being replaced may still be running: every callable lives
    // as long as the object.
    callbacks_.push_back(std::shared_ptr<void>(std::move(callback)));
    return raw;
  }

 private:
  template <typename Getter>
  int get(Getter getter) const {
    int value = 0;
    check(getter(handle_, &value));
    return value;
  }

  // Handlers run again once the handle opens.
  void reopen() {
    if (handle_ != nullptr) closed_->store(false, std::memory_order_release);
  }

  // Closes first, so that a handler still running may use the object until
  // the close has waited for it; only then is the handle let go.
  void release() noexcept {
    if (handle_ != nullptr) {
      if (closed_ != nullptr) closed_->store(true, std::memory_order_release);
      CKestrim_close(handle_);
      CKestrim_delete(std::exchange(handle_, nullptr));
    }
    callbacks_.clear();
    queueFd_ = -1;
  }

  template <typename Fn>
  static int attachTrampoline(CKestrimHandle device, void *context) noexcept {
    detail::invoke<Fn>(context, device, Event::Kind::Attach, -1, 0.0, 0);
    return 0;
  }
  template <typename Fn>
  static int detachTrampoline(CKestrimHandle device, void *context) noexcept {
    detail::invoke<Fn>(context, device, Event::Kind::Detach, -1, 0.0, 0);
    return 0;
  }
  template <typename Fn>
  static int errorTrampoline(CKestrimHandle device, void *context, int code,
                             const char *text) noexcept {
    detail::invoke<Fn, int, const char *>(context, device, Event::Kind::Error, -1, 0.0, code, code,
                                          text);
    return 0;
  }

  CKestrimHandle handle_ = nullptr;
  // On the heap, so that callbacks keep its address across moves.
  std::unique_ptr<std::atomic<bool>> closed_;
  std::vector<std::shared_ptr<void>> callbacks_;
  int queueFd_ = -1;
};

class Gyroscope : public Device {
 public:
  Gyroscope() : Device(create()) {}

  int numAxis() const {
    int count = 0;
    check(CKestrimGyroscope_getNumAxis(gyro(), &count));
    return count;
  }
  double angularRate(int axis) const {
    double rate = 0.0;
    check(CKestrimGyroscope_getAngularRate(gyro(), axis, &rate));
    return rate;
  }
  double angularRateChangeTrigger(int axis) const {
    double trigger = 0.0;
    check(CKestrimGyroscope_getAngularRateChangeTrigger(gyro(), axis, &trigger));
    return trigger;
  }
  void setAngularRateChangeTrigger(int axis, double trigger) {
    check(CKestrimGyroscope_setAngularRateChangeTrigger(gyro(), axis, trigger));
  }
  // f(int axis, double rate) or f(axis, rate, const Event &).
  template <typename F>
  void onAngularRateChange(F &&f) {
    detail::takesEvent<std::decay_t<F>, int, double>();
    void *cb = keep(detail::makeCallback(std::forward<F>(f)));
    check(CKestrimGyroscope_set_OnAngularRateChange_Handler(gyro(), rateTrampoline<std::decay_t<F>>,
                                                            cb));
  }

 private:
  static CKestrimHandle create() {
    CKestrimGyroscopeHandle gyro = nullptr;
    check(CKestrimGyroscope_create(&gyro));
    return reinterpret_cast<CKestrimHandle>(gyro);
  }
  CKestrimGyroscopeHandle gyro() const {
    return reinterpret_cast<CKestrimGyroscopeHandle>(handle());
  }
  template <typename Fn>
  static int rateTrampoline(CKestrimGyroscopeHandle device, void *context, int axis,
                            double rate) noexcept {
    detail::invoke<Fn, int, double>(context, reinterpret_cast<CKestrimHandle>(device),
                                    Event::Kind::AngularRate, axis, rate, 0, axis, rate);
    return 0;
  }
};

class PortBank : public Device {
 public:
  PortBank() : Device(create()) {}

  int numInputs() const { return count(CKestrimPortBank_getNumInputs); }
  int numOutputs() const { return count(CKestrimPortBank_getNumOutputs); }
  int numSensors() const { return count(CKestrimPortBank_getNumSensors); }
  bool inputState(int index) const { return value(CKestrimPortBank_getInputState, index) != 0; }
  bool outputState(int index) const { return value(CKestrimPortBank_getOutputState, index) != 0; }
  int sensorValue(int index) const { return value(CKestrimPortBank_getSensorValue, index); }
  void setOutputState(int index, bool on) {
    check(CKestrimPortBank_setOutputState(bank(), index, on ? 1 : 0));
  }

  // f(int index, int value) or f(index, value, const Event &).
  template <typename F>
  void onInputChange(F &&f) {
    detail::takesEvent<std::decay_t<F>, int, int>();
    void *cb = keep(detail::makeCallback(std::forward<F>(f)));
    check(CKestrimPortBank_set_OnInputChange_Handler(
        bank(), changeTrampoline<Event::Kind::Input, std::decay_t<F>>, cb));
  }
  template <typename F>
  void onOutputChange(F &&f) {
    detail::takesEvent<std::decay_t<F>, int, int>();
    void *cb = keep(detail::makeCallback(std::forward<F>(f)));
    check(CKestrimPortBank_set_OnOutputChange_Handler(
        bank(), changeTrampoline<Event::Kind::Output, std::decay_t<F>>, cb));
  }
  template <typename F>
  void onSensorChange(F &&f) {
    detail::takesEvent<std::decay_t<F>, int, int>();
    void *cb = keep(detail::makeCallback(std::forward<F>(f)));
    check(CKestrimPortBank_set_OnSensorChange_Handler(
        bank(), changeTrampoline<Event::Kind::Sensor, std::decay_t<F>>, cb));
  }

 private:
  static CKestrimHandle create() {
    CKestrimPortBankHandle bank = nullptr;
    check(CKestrimPortBank_create(&bank));
    return reinterpret_cast<CKestrimHandle>(bank);
  }
  CKestrimPortBankHandle bank() const { return reinterpret_cast<CKestrimPortBankHandle>(handle()); }
  template <typename Getter>
  int count(Getter getter) const {
    int n = 0;
    check(getter(bank(), &n));
    return n;
  }
  template <typename Getter>
  int value(Getter getter, int index) const {
    int v = 0;
    check(getter(bank(), index, &v));
    return v;
  }
  template <Event::Kind kind, typename Fn>
  static int changeTrampoline(CKestrimPortBankHandle device, void *context, int index,
                              int value) noexcept {
    detail::invoke<Fn, int, int>(context, reinterpret_cast<CKestrimHandle>(device), kind, index,
                                 value, 0, index, value);
    return 0;
  }
};

}  // namespace kestrim

#endif  // KESTRIM21_HPP
