// SPDX-License-Identifier: MIT
// What a deployment meets, measured: kestrim-server's memory while the
// broker is stopped and a board floods, and the time a serial -1 remote
// handle takes to attach among many retained boards.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <string>
#include <thread>

#include "bench/support/bench_support.h"
#include "ckestrimgyroscope.h"
#include "network/board_topics.h"
#include "network/mqtt_client.h"

namespace {

namespace topics = kestrim::topics;
using namespace std::chrono_literals;

// VmRSS of another process, in MiB; 0 when it cannot be read.
double residentMiBOf(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string word;
  while (status >> word)
    if (word == "VmRSS:") {
      double kib = 0;
      status >> kib;
      return kib / 1024.0;
    }
  return 0;
}

// A broker stopped for KESTRIM_BENCH_STALL_SECONDS (20) under a gyroscope
// that sends as fast as it is read: the server's resident memory before and
// at its highest.
void BM_StalledBrokerServerMemory(benchmark::State &state) {
  bench::PrivateRuntime runtime;
  bench::LoopbackBroker broker;
  if (!broker.start(runtime.path())) return state.SkipWithError("broker did not start");
  bench::SimulatorSet sims;
  if (!sims.start("gyroscope", 1, 1, 1, {"--rate", "0"}))
    return state.SkipWithError("simulator did not start");
  auto server = bench::Child::start(
      {bench::binPath("kestrim-server"), "--broker", "127.0.0.1:" + std::to_string(broker.port())},
      "ready");
  if (!server) return state.SkipWithError("server did not start");
  const long long seconds = bench::environmentNumber("KESTRIM_BENCH_STALL_SECONDS", 20);
  for (auto _ : state) {
    std::this_thread::sleep_for(2s);
    const double before = residentMiBOf(server->pid());
    double peak = before;
    broker.pause();
    const auto end = bench::Clock::now() + std::chrono::seconds(seconds);
    while (bench::Clock::now() < end) {
      std::this_thread::sleep_for(100ms);
      peak = std::max(peak, residentMiBOf(server->pid()));
    }
    broker.resume();
    state.counters["server_rss_before_mib"] = before;
    state.counters["server_rss_peak_mib"] = peak;
    state.counters["stall_seconds"] = static_cast<double>(seconds);
  }
}
BENCHMARK(BM_StalledBrokerServerMemory)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Counts the broker's acknowledgements of what it publishes.
class Publisher : public MqttClient::Listener {
 public:
  std::atomic<int> acknowledged{0};
  std::atomic<bool> up{false};
  void onConnected() override { up = true; }
  void onRefused(int, const char *) override {}
  void onUnreachable(int, const char *, bool) override {}
  void onDisconnected() override {}
  void onMessage(const char *, const void *, size_t, bool) override {}
  void onPublished(int, int) override { ++acknowledged; }
};

// KESTRIM_BENCH_RETAINED_BOARDS (20000) detached gyroscopes in the broker and
// one attached: the seconds from CKestrim_openRemote(-1) to its attach.
void BM_AttachAmongRetainedBoards(benchmark::State &state) {
  bench::PrivateRuntime runtime;
  bench::LoopbackBroker broker;
  if (!broker.start(runtime.path())) return state.SkipWithError("broker did not start");
  const int boards =
      static_cast<int>(bench::environmentNumber("KESTRIM_BENCH_RETAINED_BOARDS", 20000));
  Publisher publisher;
  MqttOptions options;
  options.host = "127.0.0.1";
  options.port = broker.port();
  int rc = RESULT_OK;
  std::unique_ptr<MqttClient> client(MqttClient::create(options, &publisher, &rc));
  if (client == nullptr) return state.SkipWithError("publisher did not start");
  while (!publisher.up) std::this_thread::sleep_for(10ms);
  int sent = 0;
  const auto put = [&](const std::string &topic, const void *value, size_t length) {
    int mid = 0;
    client->publish(topic.c_str(), value, length, 1, true, &mid);
    ++sent;
    // Bounded in flight, as any publisher of many keys must be.
    while (sent - publisher.acknowledged.load() > 500) std::this_thread::sleep_for(1ms);
  };
  BoardDescriptor descriptor{};
  descriptor.deviceClass = GYROSCOPE_DEVICE_CLASS;
  descriptor.deviceId = 40;
  descriptor.deviceVersion = 100;
  descriptor.counts[0] = 3;
  unsigned char input[topics::INPUT_HEADER_LENGTH];
  for (int serial = 1; serial <= boards + 1; ++serial) {
    descriptor.serialNumber = serial;
    std::snprintf(descriptor.deviceType, sizeof descriptor.deviceType, "Gyro%d", serial % 97);
    const std::string path = topics::boardPath(descriptor.deviceType, serial);
    // As a server does at attach: the Input first (here the header alone, a
    // board that sent no state), then the Descriptor and Attached.
    const size_t inputLength =
        topics::encodeInput(topics::InputHeader{0, 0}, nullptr, 0, input, sizeof input);
    put(path + "/" + topics::INPUT, input, inputLength);
    const std::string text = topics::encodeDescriptor(descriptor);
    put(path + "/" + topics::DESCRIPTOR, text.data(), text.size());
    const std::string attached =
        serial == boards + 1 ? topics::encodeAttached("bench-server") : topics::DETACHED;
    put(path + "/" + topics::ATTACHED, attached.data(), attached.size());
  }
  put(topics::serverOnlineTopic("bench-server"), "1", 1);
  while (publisher.acknowledged.load() < sent) std::this_thread::sleep_for(10ms);

  for (auto _ : state) {
    CKestrimGyroscopeHandle gyro = nullptr;
    CKestrimGyroscope_create(&gyro);
    auto *handle = reinterpret_cast<CKestrimHandle>(gyro);
    const double cpu = bench::processCpuSeconds();
    const auto start = bench::Clock::now();
    CKestrim_openRemote(handle, -1, "127.0.0.1", broker.port(), nullptr, nullptr);
    const int attached = CKestrim_waitForAttachment(handle, 60000);
    state.counters["attach_s"] = bench::secondsSince(start);
    state.counters["attach_cpu_s"] = bench::processCpuSeconds() - cpu;
    state.counters["retained_boards"] = boards;
    CKestrim_delete(handle);
    if (attached != RESULT_OK) state.SkipWithError("the handle did not attach");
  }
}
BENCHMARK(BM_AttachAmongRetainedBoards)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
