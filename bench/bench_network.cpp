// SPDX-License-Identifier: MIT
// Network: rate events from a board through kestrim-server and a loopback
// Mosquitto broker to a remote record's handler, and acknowledged dictionary
// sets, each against plain libmosquitto clients through the same broker.
//
// The benchmark serves the gyroscope board itself, so that it knows when
// each packet left: packet i carries i on axis 1, which changes on every
// packet and so raises one event each (default trigger). The floor is a
// plain publisher sending the same six-byte packets, QoS 0 and retained as
// the server does, to a plain subscriber.
//
// Counters:
//   lib_events_per_s, plain_events_per_s   packets sent back to back, over
//                                          the time from the first arrival
//                                          to the last
//   lib_p50_us, lib_p99_us, plain_p50_us, plain_p99_us
//                                          latency at a paced 2000 a second
//   kdc_sets_per_s, plain_qos1_per_s       kdc_async_set until the broker has
//                                          acknowledged every set, against a
//                                          plain QoS 1 publish loop
// Both paths are up at once and take turns over five rounds; a rate is the
// best round's, a latency percentile is over the packets of every round.
// Sets are the best of five rounds.
//
// BM_NetworkHandles: CPU of the receiving thread per packet of a burst (the
// remote record's network thread, the plain subscriber's libmosquitto
// thread), with the remote record alone on its link and with 63 more remote
// handles on the same link, each following its own board's keys: the cost
// of a message must not grow with the handles a link serves. Counters
// plain_cpu_us, one_cpu_us, many_cpu_us (per packet, best of three rounds).
//
// BM_RemoteTrigger: CKestrimGyroscope_setAngularRateChangeTrigger on a
// remote record until the record holds the trigger the server applied,
// against a plain client publishing the same set (QoS 1, retained) to a
// plain responder that publishes it back as applied, on the same broker.
// Counters: round trips a second one after another, and p50, of each.
#include <benchmark/benchmark.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "ckestrimgyroscope.h"
#include "kestrim21.h"
#include "local/board_directory.h"
#include "local/board_protocol.h"
#include "network/dictionary_client.h"
#include "network/mqtt_client.h"
#include "support/bench_counters.h"
#include "support/bench_support.h"

namespace {

using namespace std::chrono_literals;
using bench::Clock;

constexpr int SERIAL = 5000;
constexpr int PACE_PER_SECOND = 2000;

int burstPackets() {
  return static_cast<int>(bench::environmentNumber("KESTRIM_BENCH_NETWORK_PACKETS", 100000));
}
int pacedPackets() {
  return static_cast<int>(bench::environmentNumber("KESTRIM_BENCH_NETWORK_PACED", 5000));
}
int dictionarySets() {
  return static_cast<int>(bench::environmentNumber("KESTRIM_BENCH_NETWORK_SETS", 20000));
}

int64_t ticks() {
  return Clock::now().time_since_epoch().count();
}

double microseconds(int64_t t) {
  return std::chrono::duration<double, std::micro>(Clock::duration(t)).count();
}

// Packet i: axis 0 and 2 still, axis 1 carrying i.
void makePacket(int i, unsigned char (&packet)[6]) {
  const unsigned values[3] = {GYROSCOPE_RATE_ZERO, 1000u + static_cast<unsigned>(i % 60000),
                              GYROSCOPE_RATE_ZERO};
  for (int axis = 0; axis < 3; ++axis) {
    packet[2 * axis] = values[axis] & 0xff;
    packet[2 * axis + 1] = values[axis] >> 8;
  }
}
int sequenceOf(const unsigned char *packet) {
  return (packet[2] | (packet[3] << 8)) - 1000;
}

// Arrivals, by sequence number, from whichever receiver runs.
struct Arrivals {
  std::vector<std::atomic<int64_t>> at;
  std::atomic<int64_t> first{0}, last{0};
  std::atomic<int> count{0};
  std::atomic<int> thread{0};  // the receiving thread
  explicit Arrivals(size_t n) : at(n) {}
  void arrived(int sequence) {
    const int64_t now = ticks();
    if (thread.load(std::memory_order_relaxed) == 0) thread.store(bench::currentThreadId());
    if (count.fetch_add(1, std::memory_order_relaxed) == 0) first.store(now);
    last.store(now);
    if (sequence >= 0 && static_cast<size_t>(sequence) < at.size()) at[sequence].store(now);
  }
  void reset() {
    for (auto &a : at) a.store(0);
    count = 0;
  }
  // Waits until n arrived or nothing has come for a second.
  void settle(int n) const {
    int seen = -1;
    while (count.load() < n) {
      const int now = count.load();
      if (now == seen) return;
      seen = now;
      std::this_thread::sleep_for(1s);
    }
  }
};

std::vector<double> latencies(const Arrivals &arrivals, const std::vector<int64_t> &sent) {
  std::vector<double> samples;
  for (size_t i = 0; i < sent.size(); ++i) {
    const int64_t at = arrivals.at[i].load();
    if (at != 0) samples.push_back(microseconds(at - sent[i]));
  }
  return samples;
}

// The gyroscope board kestrim-server reads: a socket in the board
// directory, the server's connection and the descriptor sent on it.
class Board {
 public:
  bool serve() {
    const std::string name = kestrim::formatBoardName(GYROSCOPE_DEVICE_CLASS, SERIAL);
    path_ = kestrim::boardDirectoryPath() + "/" + name;
    const std::string hidden = kestrim::boardDirectoryPath() + "/." + name + ".setup";
    listener_ = bench::listenSeqpacket(hidden);
    if (listener_ < 0 || ::rename(hidden.c_str(), path_.c_str()) != 0) return false;
    client_ = bench::acceptReader(listener_, 10000);
    return client_ >= 0 && bench::sendGyroscopeDescriptor(client_, SERIAL);
  }
  void send(const unsigned char *packet) {
    unsigned char message[7];
    const size_t length = kestrim::encodeClassPacket(kestrim::BoardMessageKind::Input, packet, 6,
                                                     message, sizeof message);
    ::send(client_, message, length, MSG_NOSIGNAL);
  }
  ~Board() {
    if (!path_.empty()) ::unlink(path_.c_str());
    if (client_ >= 0) ::close(client_);
    if (listener_ >= 0) ::close(listener_);
  }

 private:
  std::string path_;
  int listener_ = -1;
  int client_ = -1;
};

int onRate(CKestrimGyroscopeHandle, void *context, int axis, double rate) {
  if (axis != 1) return 0;
  const int raw = static_cast<int>(std::lround(rate * GYROSCOPE_RATE_SCALE)) + GYROSCOPE_RATE_ZERO;
  static_cast<Arrivals *>(context)->arrived(raw - 1000);
  return 0;
}

double rateOf(const Arrivals &arrivals) {
  const double span = microseconds(arrivals.last.load() - arrivals.first.load()) / 1e6;
  return span > 0 ? (arrivals.count.load() - 1) / span : 0;
}

mosquitto *plainClient(int port, void *context) {
  mosquitto *client = mosquitto_new(nullptr, true, context);
  mosquitto_int_option(client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
  // As the library's connections do.
  mosquitto_int_option(client, MOSQ_OPT_TCP_NODELAY, 1);
  if (mosquitto_connect(client, "127.0.0.1", port, 10) != MOSQ_ERR_SUCCESS ||
      mosquitto_loop_start(client) != MOSQ_ERR_SUCCESS) {
    mosquitto_destroy(client);
    return nullptr;
  }
  return client;
}

void plainClose(mosquitto *client) {
  if (client == nullptr) return;
  mosquitto_disconnect(client);
  mosquitto_loop_stop(client, false);
  mosquitto_destroy(client);
}

// A private board directory and a broker in it; false, with the benchmark
// skipped, when the broker does not start.
bool startBroker(benchmark::State &state, const bench::PrivateRuntime &runtime,
                 bench::LoopbackBroker &broker) {
  runtime.boardDirectory();
  if (broker.start(runtime.path())) return true;
  state.SkipWithError("mosquitto did not start");
  return false;
}

// One way for packets to reach a handler: what sends them and where they
// arrive.
class Path {
 public:
  Arrivals arrivals{static_cast<size_t>(std::max(burstPackets(), pacedPackets()))};
  virtual ~Path() = default;
  virtual bool ready() const = 0;
  virtual void send(const unsigned char *packet) = 0;

  // Sends count packets at rate a second (0: back to back), with their send
  // times in sent when given.
  void sendPackets(int count, int rate, std::vector<int64_t> *sent) {
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < count; ++i) {
      if (rate > 0) {
        const Clock::time_point due = start + std::chrono::nanoseconds(1000000000LL * i / rate);
        while (Clock::now() < due) std::this_thread::sleep_for(20us);
      }
      unsigned char packet[6];
      makePacket(i, packet);
      if (sent != nullptr) (*sent)[i] = ticks();
      send(packet);
    }
  }
};

// The floor: a plain publisher and a plain subscriber.
class PlainPath : public Path {
 public:
  explicit PlainPath(int port) {
    subscriber_ = plainClient(port, this);
    publisher_ = plainClient(port, nullptr);
    if (subscriber_ == nullptr || publisher_ == nullptr) return;
    mosquitto_message_callback_set(
        subscriber_, [](mosquitto *, void *self, const mosquitto_message *message) {
          if (message->payloadlen == 6)
            static_cast<PlainPath *>(self)->arrivals.arrived(
                sequenceOf(static_cast<const unsigned char *>(message->payload)));
        });
    mosquitto_subscribe_callback_set(subscriber_,
                                     [](mosquitto *, void *self, int, int, const int *) {
                                       static_cast<PlainPath *>(self)->subscribed_.store(true);
                                     });
    const Clock::time_point deadline = Clock::now() + 10s;
    while (mosquitto_subscribe(subscriber_, nullptr, TOPIC, 0) != MOSQ_ERR_SUCCESS &&
           Clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    while (!subscribed_.load() && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  }
  ~PlainPath() override {
    plainClose(publisher_);
    plainClose(subscriber_);
  }
  bool ready() const override { return subscribed_.load(); }
  void send(const unsigned char *packet) override {
    mosquitto_publish(publisher_, nullptr, TOPIC, 6, packet, 0, true);
  }

 private:
  static constexpr const char *TOPIC = "/KCK/Plain/1/Input";
  mosquitto *subscriber_ = nullptr;
  mosquitto *publisher_ = nullptr;
  std::atomic<bool> subscribed_{false};
};

// The library: the board, kestrim-server and a remote record.
class LibraryPath : public Path {
 public:
  explicit LibraryPath(int port) {
    server_ = bench::Child::start(
        {bench::binPath("kestrim-server"), "--broker", "127.0.0.1:" + std::to_string(port)},
        "ready");
    // The server opens every local board; the board is served once it listens.
    if (!server_ || !board_.serve()) return;
    CKestrimGyroscopeHandle gyro = nullptr;
    CKestrimGyroscope_create(&gyro);
    device_ = reinterpret_cast<CKestrimHandle>(gyro);
    CKestrimGyroscope_set_OnAngularRateChange_Handler(gyro, onRate, &arrivals);
    ready_ =
        CKestrim_openRemote(device_, SERIAL, "127.0.0.1", port, nullptr, nullptr) == RESULT_OK &&
        CKestrim_waitForAttachment(device_, 10000) == RESULT_OK;
  }
  ~LibraryPath() override { CKestrim_delete(device_); }
  bool ready() const override { return ready_; }
  CKestrimHandle device() const { return device_; }
  void send(const unsigned char *packet) override { board_.send(packet); }

 private:
  std::unique_ptr<bench::Child> server_;
  Board board_;
  CKestrimHandle device_ = nullptr;
  bool ready_ = false;
};

struct Figures {
  double eventsPerSecond = 0;   // the best burst
  std::vector<double> latency;  // every paced packet of every round
};

// ROUNDS rounds of a burst and a paced run on each path in turn, so that a
// busy spell of a shared machine falls on both paths alike rather than on
// whichever ran then. Latency pools every round's packets.
constexpr int ROUNDS = 5;
std::vector<Figures> measureInterleaved(const std::vector<Path *> &paths) {
  std::vector<Figures> figures(paths.size());
  // One packet through first, so that each receiver has its bearings.
  for (Path *path : paths) {
    path->sendPackets(1, 0, nullptr);
    path->arrivals.settle(1);
  }
  for (int round = 0; round < ROUNDS; ++round) {
    for (size_t i = 0; i < paths.size(); ++i) {
      Path &path = *paths[i];
      path.arrivals.reset();
      path.sendPackets(burstPackets(), 0, nullptr);
      path.arrivals.settle(burstPackets());
      figures[i].eventsPerSecond = std::max(figures[i].eventsPerSecond, rateOf(path.arrivals));
    }
    for (size_t i = 0; i < paths.size(); ++i) {
      Path &path = *paths[i];
      path.arrivals.reset();
      std::vector<int64_t> sent(pacedPackets());
      path.sendPackets(pacedPackets(), PACE_PER_SECOND, &sent);
      path.arrivals.settle(pacedPackets());
      const std::vector<double> latency = latencies(path.arrivals, sent);
      figures[i].latency.insert(figures[i].latency.end(), latency.begin(), latency.end());
    }
  }
  return figures;
}

// The dictionary client on its own connection, as a network link holds it.
class DictionaryListener : public MqttClient::Listener {
 public:
  kdc_client *dictionary = nullptr;
  void onConnected() override {}
  void onRefused(int, const char *) override {}
  void onUnreachable(int, const char *, bool) override {}
  void onDisconnected() override {}
  void onMessage(const char *, const void *, size_t, bool) override {}
  void onPublished(int mid, int reason) override {
    if (dictionary != nullptr) dictionary->acknowledged(mid, reason);
  }
};

void countError(void *context, int, const char *) {
  static_cast<std::atomic<int> *>(context)->fetch_add(1);
}

double dictionaryRate(int port, int *errors) {
  DictionaryListener listener;
  MqttOptions options;
  options.host = "127.0.0.1";
  options.port = port;
  int rc = 0;
  std::unique_ptr<MqttClient> connection(MqttClient::create(options, &listener, &rc));
  if (!connection) return 0;
  kdc_client dictionary(connection.get());
  listener.dictionary = &dictionary;
  const Clock::time_point deadline = Clock::now() + 10s;
  while (!connection->isConnected() && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  std::atomic<int> failed{0};
  const int sets = dictionarySets();
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < sets; ++i) {
    // The client takes at most KDC_DEFAULT_MAX_IN_FLIGHT at a time.
    while (dictionary.inFlight() >= KDC_DEFAULT_MAX_IN_FLIGHT - 1) std::this_thread::yield();
    char value[64];
    std::snprintf(value, sizeof value, "%lf", i * 0.5);
    kdc_async_set(&dictionary, "/KCK/KestrimGyroscope/9/Trigger/0", value, 0, countError, &failed);
  }
  while (dictionary.acknowledgedCount() + failed.load() < static_cast<size_t>(sets) &&
         Clock::now() < start + 60s)
    std::this_thread::yield();
  const double seconds = bench::secondsSince(start);
  *errors = failed.load();
  const size_t done = dictionary.acknowledgedCount();
  connection.reset();
  listener.dictionary = nullptr;
  return done == static_cast<size_t>(sets) ? sets / seconds : 0;
}

double plainQos1Rate(int port) {
  std::atomic<int> acknowledged{0};
  mosquitto *client = plainClient(port, &acknowledged);
  if (client == nullptr) return 0;
  mosquitto_publish_v5_callback_set(
      client, [](mosquitto *, void *c, int, int reason, const mosquitto_property *) {
        if (reason < 0x80) static_cast<std::atomic<int> *>(c)->fetch_add(1);
      });
  std::this_thread::sleep_for(200ms);
  const int sets = dictionarySets();
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < sets; ++i) {
    char value[64];
    const int length = std::snprintf(value, sizeof value, "%lf", i * 0.5);
    mosquitto_publish_v5(client, nullptr, "/KCK/KestrimGyroscope/9/Trigger/1", length, value, 1,
                         true, nullptr);
  }
  while (acknowledged.load() < sets && Clock::now() < start + 60s) std::this_thread::yield();
  const double seconds = bench::secondsSince(start);
  const bool all = acknowledged.load() == sets;
  plainClose(client);
  return all ? sets / seconds : 0;
}

constexpr int SET_ROUNDS = 5;

void BM_Network(benchmark::State &state) {
  for (auto _ : state) {
    bench::PrivateRuntime runtime;
    bench::LoopbackBroker broker;
    if (!startBroker(state, runtime, broker)) return;
    Figures floor, lib;
    {
      PlainPath plainPath(broker.port());
      LibraryPath libraryPath(broker.port());
      if (!plainPath.ready() || !libraryPath.ready()) {
        state.SkipWithError("the paths did not come up");
        return;
      }
      std::vector<Figures> figures = measureInterleaved({&plainPath, &libraryPath});
      floor = std::move(figures[0]);
      lib = std::move(figures[1]);
    }
    if (floor.latency.empty() || lib.latency.empty()) {
      state.SkipWithError("events did not come through");
      return;
    }
    int errors = 0;
    double plainSets = 0, kdcSets = 0;
    for (int round = 0; round < SET_ROUNDS; ++round) {
      plainSets = std::max(plainSets, plainQos1Rate(broker.port()));
      kdcSets = std::max(kdcSets, dictionaryRate(broker.port(), &errors));
    }
    if (plainSets <= 0 || kdcSets <= 0) {
      state.SkipWithError("sets were not all acknowledged");
      return;
    }
    state.counters["lib_events_per_s"] = lib.eventsPerSecond;
    state.counters["plain_events_per_s"] = floor.eventsPerSecond;
    bench::reportMedianAndTail(state, "lib", lib.latency, "us");
    bench::reportMedianAndTail(state, "plain", floor.latency, "us");
    state.counters["lib_paced_received"] = static_cast<double>(lib.latency.size());
    state.counters["plain_paced_received"] = static_cast<double>(floor.latency.size());
    state.counters["kdc_sets_per_s"] = kdcSets;
    state.counters["plain_qos1_per_s"] = plainSets;
    state.counters["kdc_errors"] = errors;
  }
}

BENCHMARK(BM_Network)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

constexpr int CPU_BURST = 50000;
constexpr int CPU_ROUNDS = 3;
constexpr int EXTRA_HANDLES = 63;

// CPU seconds per packet of the thread that received a burst.
double receiveCpuPerPacket(Path &path) {
  const int thread = path.arrivals.thread.load();
  path.arrivals.reset();
  const double before = bench::threadCpuSeconds(thread);
  path.sendPackets(CPU_BURST, 0, nullptr);
  path.arrivals.settle(CPU_BURST);
  const int received = path.arrivals.count.load();
  return received > 0 ? (bench::threadCpuSeconds(thread) - before) / received : 0;
}

void BM_NetworkHandles(benchmark::State &state) {
  for (auto _ : state) {
    bench::PrivateRuntime runtime;
    bench::LoopbackBroker broker;
    if (!startBroker(state, runtime, broker)) return;
    PlainPath plainPath(broker.port());
    LibraryPath libraryPath(broker.port());
    if (!plainPath.ready() || !libraryPath.ready()) {
      state.SkipWithError("the paths did not come up");
      return;
    }
    for (Path *path : {static_cast<Path *>(&plainPath), static_cast<Path *>(&libraryPath)}) {
      path->sendPackets(1, 0, nullptr);
      path->arrivals.settle(1);
    }
    // Rounds alternate between one handle and many, so that a slow spell of
    // the machine or the broker falls on both alike.
    double plain = 1e9, one = 1e9, many = 1e9;
    bool opened = true;
    for (int round = 0; round < CPU_ROUNDS; ++round) {
      plain = std::min(plain, receiveCpuPerPacket(plainPath));
      one = std::min(one, receiveCpuPerPacket(libraryPath));
      // Handles for boards no server has: each follows its board's keys on
      // the same link, as a handle waiting for its board does.
      std::vector<CKestrimHandle> extra;
      for (int i = 0; i < EXTRA_HANDLES; ++i) {
        CKestrimGyroscopeHandle gyro = nullptr;
        CKestrimGyroscope_create(&gyro);
        extra.push_back(reinterpret_cast<CKestrimHandle>(gyro));
        opened = opened && CKestrim_openRemote(extra.back(), SERIAL + 1 + i, "127.0.0.1",
                                               broker.port(), nullptr, nullptr) == RESULT_OK;
      }
      // Their subscriptions reach the broker before the bursts.
      std::this_thread::sleep_for(300ms);
      plain = std::min(plain, receiveCpuPerPacket(plainPath));
      many = std::min(many, receiveCpuPerPacket(libraryPath));
      for (CKestrimHandle device : extra) CKestrim_delete(device);
      std::this_thread::sleep_for(300ms);
    }
    if (!opened || plain <= 0 || one <= 0 || many <= 0) {
      state.SkipWithError("a remote handle did not open, or a burst did not arrive");
      return;
    }
    state.counters["remote_handles"] = EXTRA_HANDLES + 1;
    state.counters["plain_cpu_us"] = plain * 1e6;
    state.counters["one_cpu_us"] = one * 1e6;
    state.counters["many_cpu_us"] = many * 1e6;
  }
}

BENCHMARK(BM_NetworkHandles)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

constexpr int TRIGGER_ROUNDS = 5;
constexpr int TRIGGERS_PER_ROUND = 100;

// The plain pair: a client that sets a key and waits for it to come back as
// applied, and a responder that applies whatever set it sees.
class PlainTrigger {
 public:
  explicit PlainTrigger(int port) {
    client_ = plainClient(port, this);
    responder_ = plainClient(port, this);
    if (client_ == nullptr || responder_ == nullptr) return;
    mosquitto_message_callback_set(
        responder_, [](mosquitto *m, void *, const mosquitto_message *message) {
          mosquitto_publish(m, nullptr, APPLIED, message->payloadlen, message->payload, 1, true);
        });
    mosquitto_message_callback_set(
        client_, [](mosquitto *, void *self, const mosquitto_message *message) {
          const std::string text(static_cast<const char *>(message->payload), message->payloadlen);
          static_cast<PlainTrigger *>(self)->applied_.store(std::atof(text.c_str()));
        });
    mosquitto_subscribe_callback_set(client_, [](mosquitto *, void *self, int, int, const int *) {
      static_cast<PlainTrigger *>(self)->subscribed_.fetch_add(1);
    });
    mosquitto_subscribe_callback_set(responder_,
                                     [](mosquitto *, void *self, int, int, const int *) {
                                       static_cast<PlainTrigger *>(self)->subscribed_.fetch_add(1);
                                     });
    const Clock::time_point deadline = Clock::now() + 10s;
    while ((mosquitto_subscribe(client_, nullptr, APPLIED, 1) != MOSQ_ERR_SUCCESS ||
            mosquitto_subscribe(responder_, nullptr, SETS, 1) != MOSQ_ERR_SUCCESS) &&
           Clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    while (subscribed_.load() < 2 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  }
  ~PlainTrigger() {
    plainClose(client_);
    plainClose(responder_);
  }
  bool ready() const { return subscribed_.load() >= 2; }
  // Sets the trigger and waits until it is back as applied: false after 2 s.
  bool set(double trigger) {
    char value[64];
    const int length = std::snprintf(value, sizeof value, "%lf", trigger);
    mosquitto_publish(client_, nullptr, SET, length, value, 1, true);
    return waitFor([&] { return applied_.load() == trigger; });
  }

  template <typename Done>
  static bool waitFor(Done done) {
    const Clock::time_point deadline = Clock::now() + 2s;
    while (!done())
      if (Clock::now() > deadline) return false;
    return true;
  }

 private:
  static constexpr const char *SET = "/KCK/Plain/9/Trigger/0";
  static constexpr const char *SETS = "/KCK/Plain/9/Trigger/+";
  static constexpr const char *APPLIED = "/KCK/Plain/9/Applied/Trigger/0";
  mosquitto *client_ = nullptr;
  mosquitto *responder_ = nullptr;
  std::atomic<double> applied_{-1};
  std::atomic<int> subscribed_{0};
};

bool libraryTrigger(CKestrimHandle device, double trigger) {
  auto gyro = reinterpret_cast<CKestrimGyroscopeHandle>(device);
  if (CKestrimGyroscope_setAngularRateChangeTrigger(gyro, 0, trigger) != RESULT_OK) return false;
  return PlainTrigger::waitFor([&] {
    double now = 0;
    return CKestrimGyroscope_getAngularRateChangeTrigger(gyro, 0, &now) == RESULT_OK &&
           now == trigger;
  });
}

void BM_RemoteTrigger(benchmark::State &state) {
  for (auto _ : state) {
    bench::PrivateRuntime runtime;
    bench::LoopbackBroker broker;
    if (!startBroker(state, runtime, broker)) return;
    PlainTrigger plainPath(broker.port());
    LibraryPath libraryPath(broker.port());
    if (!plainPath.ready() || !libraryPath.ready()) {
      state.SkipWithError("the paths did not come up");
      return;
    }
    std::vector<double> plain, lib;
    double plainSeconds = 0, librarySeconds = 0;
    bool ok = true;
    int n = 0;
    for (int round = 0; ok && round < TRIGGER_ROUNDS; ++round) {
      for (int turn = 0; ok && turn < 2; ++turn) {
        std::vector<double> &samples = turn == 0 ? plain : lib;
        const Clock::time_point start = Clock::now();
        for (int i = 0; ok && i < TRIGGERS_PER_ROUND; ++i) {
          // A new value each time, exact in the decimal text of a set.
          const double trigger = 1.0 + 0.25 * ++n;
          const Clock::time_point begin = Clock::now();
          ok = turn == 0 ? plainPath.set(trigger) : libraryTrigger(libraryPath.device(), trigger);
          samples.push_back(
              std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
        }
        (turn == 0 ? plainSeconds : librarySeconds) += bench::secondsSince(start);
      }
    }
    if (!ok) {
      state.SkipWithError("a trigger did not come back applied");
      return;
    }
    state.counters["lib_per_s"] = static_cast<double>(lib.size()) / librarySeconds;
    state.counters["plain_per_s"] = static_cast<double>(plain.size()) / plainSeconds;
    state.counters["lib_p50_us"] = bench::percentile(lib, 0.50);
    state.counters["plain_p50_us"] = bench::percentile(plain, 0.50);
  }
}

BENCHMARK(BM_RemoteTrigger)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
