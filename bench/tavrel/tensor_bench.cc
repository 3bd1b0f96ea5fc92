// Benchmarks of the tensor library's core: element-type conversions, dense
// copies of transposed and permuted views, and flip. numpy_bench.py times the
// same operations on the same shapes; compare.py runs both and prints the ratios.
#include <cstdint>
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include "tavrel/tensor.h"

namespace ketrovan::tavrel {
namespace {

// A dense tensor of n small values (they fit every element type).
Tensor filled(const std::vector<int64_t>& shape, DType dtype) {
  Tensor source(shape, DType::kI32);
  auto* p = static_cast<int32_t*>(source.data());
  for (int64_t i = 0; i < source.numel(); ++i) p[i] = static_cast<int32_t>(i % 200) - 100;
  return source.to(dtype);
}

void Convert(benchmark::State& state, DType from, DType to) {
  const Tensor source = filled({state.range(0)}, from);
  for (auto _ : state) {
    Tensor result = source.to(to);
    benchmark::DoNotOptimize(result.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK_CAPTURE(Convert, u8_f32, DType::kU8, DType::kF32)->Arg(1 << 10)->Arg(1 << 18)->Arg(1 << 24);
BENCHMARK_CAPTURE(Convert, i8_f32, DType::kI8, DType::kF32)->Arg(1 << 10)->Arg(1 << 18)->Arg(1 << 24);
BENCHMARK_CAPTURE(Convert, f32_i8, DType::kF32, DType::kI8)->Arg(1 << 10)->Arg(1 << 18)->Arg(1 << 24);
BENCHMARK_CAPTURE(Convert, f32_i32, DType::kF32, DType::kI32)->Arg(1 << 10)->Arg(1 << 18)->Arg(1 << 24);
BENCHMARK_CAPTURE(Convert, i64_f32, DType::kI64, DType::kF32)->Arg(1 << 10)->Arg(1 << 18)->Arg(1 << 24);

void TransposeContiguous(benchmark::State& state) {
  const Tensor source = filled({4096, 4096}, DType::kF32);
  for (auto _ : state) {
    Tensor result = source.transpose(0, 1).contiguous();
    benchmark::DoNotOptimize(result.data());
  }
}
BENCHMARK(TransposeContiguous);

void PermuteNCHWToNHWC(benchmark::State& state) {
  const Tensor source = filled({1, 64, 160, 160}, DType::kF32);
  for (auto _ : state) {
    Tensor result = source.permute({0, 2, 3, 1}).contiguous();
    benchmark::DoNotOptimize(result.data());
  }
}
BENCHMARK(PermuteNCHWToNHWC);

void Flip(benchmark::State& state) {
  const Tensor source = filled({state.range(0)}, DType::kF32);
  for (auto _ : state) {
    Tensor result = source.flip({0});
    benchmark::DoNotOptimize(result.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(Flip)->Arg(1 << 10)->Arg(1 << 18)->Arg(1 << 24);

}  // namespace
}  // namespace ketrovan::tavrel

BENCHMARK_MAIN();
