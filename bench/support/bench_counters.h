// SPDX-License-Identifier: MIT
// How the benchmarks name what they report of a set of samples.
#pragma once

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "support/bench_support.h"

namespace bench {

// The median and the 99th percentile of samples (sorted in place) as the
// counters <name>_p50_<unit> and <name>_p99_<unit>.
inline void reportMedianAndTail(benchmark::State &state, const std::string &name,
                                std::vector<double> &samples, const std::string &unit) {
  state.counters[name + "_p50_" + unit] = percentile(samples, 0.50);
  state.counters[name + "_p99_" + unit] = percentile(samples, 0.99);
}

}  // namespace bench
