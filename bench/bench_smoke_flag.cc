// Prints "smoke" when the benchmarks take this environment for a smoke run
// (bench_smoke.h), "full" otherwise: bench/bench_smoke_flag.cmake runs it
// under each kind of VY_BENCH_SMOKE value.
#include <cstdio>

#include "bench_smoke.h"

int main() {
  std::puts(ketrovan::bench::smokeRun() ? "smoke" : "full");
  return 0;
}
