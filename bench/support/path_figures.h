// SPDX-License-Identifier: MIT
// The figures of one receive path over the rounds a benchmark runs in turns
// with other paths, reported as the medians of the rounds: <name>_cpu_us,
// <name>_p50_us, <name>_p99_us and <name>_delivered.
#pragma once

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "support/bench_support.h"

namespace bench {

struct PathFigures {
  std::vector<double> cpuUs, p50Us, p99Us, delivered;

  void add(double cpu, double p50, double p99, double fraction) {
    cpuUs.push_back(cpu);
    p50Us.push_back(p50);
    p99Us.push_back(p99);
    delivered.push_back(fraction);
  }
  void report(benchmark::State &state, const std::string &name) const {
    const auto median = [](std::vector<double> values) { return percentile(values, 0.5); };
    state.counters[name + "_cpu_us"] = median(cpuUs);
    state.counters[name + "_p50_us"] = median(p50Us);
    state.counters[name + "_p99_us"] = median(p99Us);
    state.counters[name + "_delivered"] = median(delivered);
  }
};

}  // namespace bench
