// SPDX-License-Identifier: MIT
// The web panel's updates, as a page sees them on /events: how long a
// change takes to reach the page, and how often a busy board updates it.
//
// Latency: the benchmark switches a PortBank output through POST /set and
// times until the page's stream shows the board reporting it, which takes
// the set through the broker to the board and back, an upper bound of what
// an input change takes. Rate: a gyroscope sending 1000 packets a second;
// the most "board" events of it in any one second of the window.
//
// Counters: set_p50_ms, set_p99_ms, gyro_updates_per_s (the busiest second).
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/loopback.h"
#include "support/bench_counters.h"
#include "support/bench_support.h"

namespace {

using namespace std::chrono_literals;
using bench::Clock;

constexpr int SETS = 100;
constexpr auto RATE_WINDOW = 5s;

// The page's side: reads /events and keeps each board event's data line,
// stamped with its arrival.
class Page {
 public:
  explicit Page(int port) : client_("127.0.0.1", port) {
    reader_ = std::thread([this] {
      client_.Get("/events", [this](const char *data, size_t length) {
        buffer_.append(data, length);
        for (size_t end; (end = buffer_.find('\n')) != std::string::npos;) {
          std::string line = buffer_.substr(0, end);
          buffer_.erase(0, end + 1);
          if (line.rfind("data: ", 0) != 0) continue;
          std::lock_guard<std::mutex> lock(mutex_);
          lines_.push_back({Clock::now(), line.substr(6)});
          arrived_.notify_all();
        }
        return !stopping_.load();
      });
    });
  }
  ~Page() {
    stopping_ = true;
    client_.stop();
    reader_.join();
  }
  // Waits for an event holding text; its arrival, or nothing on timeout.
  bool waitFor(const std::string &text, Clock::time_point *when,
               std::chrono::milliseconds timeout = 5s) {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      while (!lines_.empty()) {
        auto line = std::move(lines_.front());
        lines_.pop_front();
        if (line.second.find(text) != std::string::npos) {
          *when = line.first;
          return true;
        }
      }
      if (arrived_.wait_until(lock, deadline) == std::cv_status::timeout) return false;
    }
  }
  // Arrival times of the events holding text from now for window.
  std::vector<Clock::time_point> collect(const std::string &text, Clock::duration window) {
    std::vector<Clock::time_point> times;
    const auto end = Clock::now() + window;
    Clock::time_point when;
    while (Clock::now() < end)
      if (waitFor(text, &when,
                  std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now())))
        times.push_back(when);
    return times;
  }

 private:
  httplib::Client client_;
  std::thread reader_;
  std::atomic<bool> stopping_{false};
  std::string buffer_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<std::pair<Clock::time_point, std::string>> lines_;
};

void BM_PanelUpdates(benchmark::State &state) {
  for (auto _ : state) {
    bench::PrivateRuntime runtime;
    bench::LoopbackBroker broker;
    bench::SimulatorSet banks, gyros;
    const int http = kestrim::tooling::freeLoopbackPort();
    if (!broker.start(runtime.path()) ||
        !banks.start("portbank", 100, 1, 1, {"--outputs", "1", "--change-ms", "0"}) ||
        !gyros.start("gyroscope", 200, 1, 1, {"--rate", "1000"})) {
      state.SkipWithError("the broker or a simulator did not start");
      return;
    }
    auto server = bench::Child::start(
        {bench::binPath("kestrim-server"), "--broker", "127.0.0.1:" + std::to_string(broker.port()),
         "--http", std::to_string(http)},
        "ready");
    if (server == nullptr) {
      state.SkipWithError("kestrim-server did not start");
      return;
    }
    Page page(http);
    httplib::Client control("127.0.0.1", http);
    const std::string bank = "\"type\":\"KestrimPortBank\",\"serial\":100,";
    Clock::time_point when;
    if (!page.waitFor(bank, &when, 10s)) {
      state.SkipWithError("the page never listed the PortBank");
      return;
    }
    std::vector<double> latencies;
    for (int i = 0; i < SETS; ++i) {
      const std::string value = i % 2 == 0 ? "1" : "0";
      const Clock::time_point sent = Clock::now();
      auto result = control.Post("/set", {{"X-Kestrim-Panel", "1"}},
                                 httplib::Params{{"type", "KestrimPortBank"},
                                                 {"serial", "100"},
                                                 {"key", "Output/0"},
                                                 {"value", value}});
      if (!result || result->status != 202 || !page.waitFor("\"outputs\":[" + value + "]", &when)) {
        state.SkipWithError("a set did not reach the page");
        return;
      }
      latencies.push_back(std::chrono::duration<double, std::milli>(when - sent).count());
    }
    const auto times = page.collect("\"serial\":200,", RATE_WINDOW);
    double busiest = 0;
    for (size_t first = 0, last = 0; first < times.size(); ++first) {
      while (last < times.size() && times[last] - times[first] < 1s) ++last;
      busiest = std::max(busiest, static_cast<double>(last - first));
    }
    bench::reportMedianAndTail(state, "set", latencies, "ms");
    state.counters["gyro_updates_per_s"] = busiest;
  }
}

BENCHMARK(BM_PanelUpdates)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
