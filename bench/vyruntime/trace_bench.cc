// A trace span with recording off (the cost every traced step pays) and on (an
// in-memory append under the recorder's lock; the file is written by the
// writer thread and at stop, outside the timed loop's thread).
#include <unistd.h>

#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "bench_smoke.h"
#include "vyruntime/base/trace.h"

namespace ketrovan {
namespace {

void TraceScopeRecordingOff(benchmark::State& state) {
  TraceRecorder recorder;
  for (auto _ : state) {
    TraceScope scope(&recorder, TraceCategory{}, "infer");
    benchmark::ClobberMemory();
  }
}
BENCHMARK(TraceScopeRecordingOff);

void TraceScopeRecordingOffLongName(benchmark::State& state) {
  TraceRecorder recorder;
  for (auto _ : state) {
    TraceScope scope(&recorder, TraceCategory{}, "build user output");  // beyond the short-string buffer
    benchmark::ClobberMemory();
  }
}
BENCHMARK(TraceScopeRecordingOffLongName);

void TraceScopeRecordingOn(benchmark::State& state) {
  const std::string path =
      (std::filesystem::temp_directory_path() / ("vy_trace_bench_" + std::to_string(::getpid()) + ".json"))
          .string();
  TraceRecorder recorder;
  if (!recorder.start(path)) {
    state.SkipWithError("cannot open the trace file");
    return;
  }
  for (auto _ : state) {
    TraceScope scope(&recorder, TraceCategory{}, "infer");
  }
  // Writing what is left happens after the timed loop.
  recorder.stop();
  std::filesystem::remove(path);
}
// Across many buffer hand-overs to the writer thread, and within one buffer.
BENCHMARK(TraceScopeRecordingOn)->Iterations(ketrovan::bench::iterations(1000000));
BENCHMARK(TraceScopeRecordingOn)->Iterations(ketrovan::bench::iterations(40000));

}  // namespace
}  // namespace ketrovan

BENCHMARK_MAIN();
