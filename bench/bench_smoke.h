// The benchmarks' own minimum times, iteration counts and workloads, cut to
// the least in a smoke run (VY_BENCH_SMOKE on in the environment, as the CTest
// tests of bench/CMakeLists.txt set it; on as the runtime's flags are: set,
// not empty and not "0"). Debian's libbenchmark 1.7.1 lets
// --benchmark_min_time reach only benchmarks that state neither a minimum
// time nor an iteration count of their own, so those state them through
// here. A smoke run checks that every benchmark runs to its end and passes
// its own checks; its figures mean nothing.
#pragma once

#include <cstdint>

#include <benchmark/benchmark.h>

#include "vyruntime/base/env_var.h"

namespace ketrovan::bench {

inline bool smokeRun() {
  static const bool on = isEnvFlagOn("VY_BENCH_SMOKE");
  return on;
}

// seconds, or in a smoke run the least the library takes (one iteration).
inline double minTime(double seconds) { return smokeRun() ? 1e-9 : seconds; }

// count, or one in a smoke run.
inline benchmark::IterationCount iterations(benchmark::IterationCount count) { return smokeRun() ? 1 : count; }

// A benchmark's own amount of work (requests, cycles): full, or smoke in a
// smoke run.
inline int64_t workload(int64_t full, int64_t smoke) { return smokeRun() ? smoke : full; }

}  // namespace ketrovan::bench
