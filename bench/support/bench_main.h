// SPDX-License-Identifier: MIT
// The main of a benchmark program that may hold a thousand board sockets and
// more: the descriptor limit is raised before any benchmark runs.
#pragma once

#include <benchmark/benchmark.h>

#include "support/bench_support.h"

#define KESTRIM_BENCH_MAIN()                                          \
  int main(int argc, char **argv) {                                   \
    bench::raiseDescriptorLimit();                                    \
    benchmark::Initialize(&argc, argv);                               \
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1; \
    benchmark::RunSpecifiedBenchmarks();                              \
    benchmark::Shutdown();                                            \
    return 0;                                                         \
  }
