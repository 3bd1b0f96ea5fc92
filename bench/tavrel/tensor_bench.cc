// Benchmarks of the tensor library: element-type conversions, dense copies of
// transposed and permuted views, flip, the element-wise unary and binary
// operations (same shapes, scalar operands, row and channel broadcasts),
// indexing and building functions, reductions, where and clamp, sorting and
// top-k, the matrix product, and the functional operations (resize, pooling,
// softmax and the normalisations).
// numpy_bench.py times the same operations on the same shapes; compare.py runs
// both and prints the ratios.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include <random>

#include <benchmark/benchmark.h>

#include "tavrel/free_functions.h"
#include "tavrel/functional.h"
#include "tavrel/indexing.h"
#include "tavrel/tensor.h"

namespace ketrovan::tavrel {
namespace {

// A dense tensor of n small values (they fit every element type).
Tensor filled(const std::vector<int64_t>& shape, DType dtype) {
  // The values are written as int32 and converted at the end, so one loop serves every element
  // type. They repeat every 200 elements: element 0 is -100, element 100 is 0, element 199 is 99
  // and element 200 is -100 again.
  Tensor source(shape, DType::kI32);
  auto* p = static_cast<int32_t*>(source.data());
  for (int64_t i = 0; i < source.numel(); ++i) p[i] = static_cast<int32_t>(i % 200) - 100;
  return source.to(dtype);
}

// The source is built before the loop; constructing and destroying the result happens inside it
// and is part of the time.
void Convert(benchmark::State& state, DType from, DType to) {
  const Tensor source = filled({state.range(0)}, from);
  for (auto _ : state) {
    Tensor result = source.to(to);
    benchmark::DoNotOptimize(result.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The three sizes take 4 KiB, 1 MiB and 64 MiB on the float32 side, so a conversion is timed from
// a small block up to a large one.
BENCHMARK_CAPTURE(Convert, u8_f32, DType::kU8, DType::kF32)->Arg(1 << 10)->Arg(1 << 18)->Arg(1 << 24);
BENCHMARK_CAPTURE(Convert, i8_f32, DType::kI8, DType::kF32)->Arg(1 << 10)->Arg(1 << 18)->Arg(1 << 24);
BENCHMARK_CAPTURE(Convert, f32_i8, DType::kF32, DType::kI8)->Arg(1 << 10)->Arg(1 << 18)->Arg(1 << 24);
BENCHMARK_CAPTURE(Convert, f32_i32, DType::kF32, DType::kI32)->Arg(1 << 10)->Arg(1 << 18)->Arg(1 << 24);
BENCHMARK_CAPTURE(Convert, i64_f32, DType::kI64, DType::kF32)->Arg(1 << 10)->Arg(1 << 18)->Arg(1 << 24);

void TransposeContiguous(benchmark::State& state) {
  const Tensor source = filled({4096, 4096}, DType::kF32);
  for (auto _ : state) {
    // The transpose is followed by contiguous() because the dense copy is what is being timed:
    // 4096 x 4096 float32 elements, 64 MiB read across the rows.
    Tensor result = source.transpose(0, 1).contiguous();
    benchmark::DoNotOptimize(result.data());
  }
}
BENCHMARK(TransposeContiguous);

void PermuteNCHWToNHWC(benchmark::State& state) {
  const Tensor source = filled({1, 64, 160, 160}, DType::kF32);
  for (auto _ : state) {
    // The order {0, 2, 3, 1} moves the 64 channels last, giving 1 x 160 x 160 x 64. Neighbouring
    // output elements then come from different channel planes, 25600 elements apart in the source.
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

// Values in [-2, 2) and in (0, 4]: inside the ranges where the floating
// functions take their ordinary paths (no overflow, no NaN).
Tensor small(const std::vector<int64_t>& shape) { return filled(shape, DType::kF32) * 0.02; }
// The added 0.02 keeps zero out: element 100, which is 0 in small, becomes 0.02 here, and element
// 0 becomes 2 + 0.02. Divisors and the inputs of log rely on this.
Tensor positive(const std::vector<int64_t>& shape) { return small(shape).abs() + 0.02; }

// Times op on operands built by the caller. The item count is the larger operand's, which equals
// the result's size only while one operand already has the full broadcast shape, as in the
// benchmarks here: 409600 against 64 counts 409600.
template <typename Op>
void runBinary(benchmark::State& state, const Tensor& a, const Tensor& b, Op op) {
  for (auto _ : state) {
    Tensor result = op(a, b);
    benchmark::DoNotOptimize(result.data());
  }
  state.SetItemsProcessed(state.iterations() * std::max(a.numel(), b.numel()));
}

// Same-shape float32 operands.
template <typename Op>
void Binary(benchmark::State& state, Op op) {
  // The right operand comes from positive so that Div never divides by zero; the left one holds
  // zeros and negative values.
  runBinary(state, filled({state.range(0)}, DType::kF32), positive({state.range(0)}), op);
}

const auto kAdd = [](const Tensor& a, const Tensor& b) { return a + b; };
const auto kMul = [](const Tensor& a, const Tensor& b) { return a * b; };
const auto kSub = [](const Tensor& a, const Tensor& b) { return a - b; };
const auto kDiv = [](const Tensor& a, const Tensor& b) { return a / b; };
// With Binary's operands, 101 of every 200 results are true: the left value is below the right one
// for -100 to 0, and from 1 on (1 against 0.04) it is above.
const auto kLess = [](const Tensor& a, const Tensor& b) { return a < b; };
const auto kEqual = [](const Tensor& a, const Tensor& b) { return a == b; };

BENCHMARK_CAPTURE(Binary, Add, kAdd)->Arg(1 << 10)->Arg(1 << 18)->Arg(1 << 24);
BENCHMARK_CAPTURE(Binary, Sub, kSub)->Arg(1 << 18)->Arg(1 << 24);
BENCHMARK_CAPTURE(Binary, Mul, kMul)->Arg(1 << 18)->Arg(1 << 24);
BENCHMARK_CAPTURE(Binary, Div, kDiv)->Arg(1 << 18)->Arg(1 << 24);
BENCHMARK_CAPTURE(Binary, Less, kLess)->Arg(1 << 18)->Arg(1 << 24);
BENCHMARK_CAPTURE(Binary, Equal, kEqual)->Arg(1 << 18)->Arg(1 << 24);

void AddChannel(benchmark::State& state) {
  // Each of the 64 channel values is spread over an 80 x 80 plane, so one operand stays constant
  // for 6400 elements in a row.
  runBinary(state, filled({1, 64, 80, 80}, DType::kF32), filled({1, 64, 1, 1}, DType::kF32), kAdd);
}
BENCHMARK(AddChannel);

void MulRow(benchmark::State& state) {
  // The 768 values are reused for each of the 4096 rows, so the second operand runs along the row
  // and starts over at the next one.
  runBinary(state, filled({4096, 768}, DType::kF32), filled({768}, DType::kF32), kMul);
}
BENCHMARK(MulRow);

void MulScalar(benchmark::State& state) {
  const Tensor a = filled({state.range(0)}, DType::kF32);
  for (auto _ : state) {
    Tensor result = a * 2.0;
    benchmark::DoNotOptimize(result.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(MulScalar)->Arg(1 << 18)->Arg(1 << 24);

void AddI32F32(benchmark::State& state) {
  // The operands differ in element type, so the time includes bringing them to a common type as
  // well as the addition.
  runBinary(state, filled({state.range(0)}, DType::kI32), filled({state.range(0)}, DType::kF32),
            kAdd);
}
BENCHMARK(AddI32F32)->Arg(1 << 18)->Arg(1 << 24);

// Takes the input's builder along with the operation, because the domain depends on the function:
// Log and Sqrt get positive, since negative inputs would give NaN, while the others get small,
// where half the values are negative.
void Unary(benchmark::State& state, Tensor (*make)(const std::vector<int64_t>&),
           Tensor (Tensor::*op)() const) {
  const Tensor x = make({state.range(0)});
  for (auto _ : state) {
    // The parentheses around x.*op are needed, since a call binds tighter than the member pointer
    // operator.
    Tensor result = (x.*op)();
    benchmark::DoNotOptimize(result.data());
  }
  state.SetItemsProcessed(state.iterations() * x.numel());
}
BENCHMARK_CAPTURE(Unary, Relu, small, &Tensor::relu)->Arg(1 << 18)->Arg(1 << 24);
BENCHMARK_CAPTURE(Unary, Abs, small, &Tensor::abs)->Arg(1 << 18)->Arg(1 << 24);
BENCHMARK_CAPTURE(Unary, Exp, small, &Tensor::exp)->Arg(1 << 18)->Arg(1 << 24);
BENCHMARK_CAPTURE(Unary, Log, positive, &Tensor::log)->Arg(1 << 18)->Arg(1 << 24);
BENCHMARK_CAPTURE(Unary, Tanh, small, &Tensor::tanh)->Arg(1 << 18)->Arg(1 << 24);
BENCHMARK_CAPTURE(Unary, Sqrt, positive, &Tensor::sqrt)->Arg(1 << 18)->Arg(1 << 24);
BENCHMARK_CAPTURE(Unary, Sigmoid, small, &Tensor::sigmoid)->Arg(1 << 18)->Arg(1 << 24);

// ---- indexing and building

// count positions in [0, bound) from a fixed seed, as kI64 in shape.
Tensor randomPositions(const std::vector<int64_t>& shape, int64_t bound) {
  // The generator is seeded anew in each call, so equal arguments give equal positions in every
  // run. The remainder keeps them in 0 to bound - 1, so bound must be above zero; positions may
  // repeat.
  std::mt19937 random(42);
  Tensor positions(shape, DType::kI64);
  auto* p = static_cast<int64_t*>(positions.data());
  for (int64_t i = 0; i < positions.numel(); ++i) p[i] = static_cast<int64_t>(random() % bound);
  return positions;
}

// Runs op once per iteration and keeps its result (a tensor or a pair of them).
template <typename Op>
void runOnce(benchmark::State& state, Op op) {
  for (auto _ : state) {
    auto result = op();
    // The address is passed because a pair has no data() to call. The result is destroyed at the
    // end of the iteration, so its release is timed too.
    benchmark::DoNotOptimize(&result);
  }
}

void IndexSelectRows(benchmark::State& state) {
  const Tensor table = filled({50000, 64}, DType::kF32);
  // The bound matches the table's 50000 rows, which keeps every position valid. Each iteration
  // picks 1000 rows of 64 floats, 256000 bytes, from scattered places.
  const Tensor rows = randomPositions({1000}, 50000);
  runOnce(state, [&] { return table.index_select(0, rows); });
}
BENCHMARK(IndexSelectRows);

void GatherLastDim(benchmark::State& state) {
  const Tensor source = filled({4096, 256}, DType::kF32);
  // The bound must not exceed the 256 columns of source, since each entry names a column within
  // its own row. The result has the shape of index, 262144 elements.
  const Tensor index = randomPositions({4096, 64}, 256);
  runOnce(state, [&] { return source.gather(1, index); });
}
BENCHMARK(GatherLastDim);

void CatChannels(benchmark::State& state) {
  const std::vector<Tensor> parts(4, filled({1, 64, 80, 80}, DType::kF32));
  // Joining along dimension 1 gives 1 x 256 x 80 x 80. With a leading dimension of 1, each part
  // lands in the result as one unbroken block.
  runOnce(state, [&] { return cat(parts, 1); });
}
BENCHMARK(CatChannels);

void ConstantPad(benchmark::State& state) {
  const Tensor x = filled({1, 64, 80, 80}, DType::kF32);
  runOnce(state, [&] { return constant_pad_nd(x, {1, 1, 1, 1}, 0.0); });
}
BENCHMARK(ConstantPad);

void Tile(benchmark::State& state) {
  const Tensor x = filled({1, 64, 80, 80}, DType::kF32);
  runOnce(state, [&] { return x.tile({1, 1, 2, 2}); });
}
BENCHMARK(Tile);

// A small block by a large count and a large block by a small count.
void TileBy(benchmark::State& state, std::vector<int64_t> shape, std::vector<int64_t> repeats) {
  const Tensor x = filled(shape, DType::kF32);
  runOnce(state, [&] { return x.tile(repeats); });
}
// The extreme case of a tiny block: one float repeated 2^27 times, a result of 512 MiB. The braced
// lists may contain commas because the macro takes its last arguments as a variable list.
BENCHMARK_CAPTURE(TileBy, one_x2p27, std::vector<int64_t>{1}, std::vector<int64_t>{1 << 27})
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(TileBy, 3x4_x2p20_1, std::vector<int64_t>{3, 4},
                  std::vector<int64_t>{1 << 20, 1})
    ->Unit(benchmark::kMillisecond);
// Repeats in both dimensions: the result is 2048 x 3072, so each source row is written six times.
BENCHMARK_CAPTURE(TileBy, 1024x1024_x2_3, std::vector<int64_t>{1024, 1024},
                  std::vector<int64_t>{2, 3})
    ->Unit(benchmark::kMillisecond);
// The repeated dimension lies in the middle, so each run of 64 floats is written 8 times before
// the next one follows.
BENCHMARK_CAPTURE(TileBy, 1024x1x64_x1_8_1, std::vector<int64_t>{1024, 1, 64},
                  std::vector<int64_t>{1, 8, 1})
    ->Unit(benchmark::kMillisecond);
// Every single element is repeated 16 times along the last dimension, so the block copied is one
// float wide and there are 65536 of them.
BENCHMARK_CAPTURE(TileBy, 65536x1_x1_16, std::vector<int64_t>{65536, 1},
                  std::vector<int64_t>{1, 16})
    ->Unit(benchmark::kMillisecond);

// ---- reductions

void SumAllI32(benchmark::State& state) {
  // The total stays well inside 32 bits: each full period of 200 values adds up to -100, and the
  // 2^24 elements sum to -8390080.
  const Tensor x = filled({1 << 24}, DType::kI32);
  runOnce(state, [&] { return x.sum(); });
}
BENCHMARK(SumAllI32);

void SumLastDim(benchmark::State& state) {
  const Tensor x = small({4096, 1024});
  runOnce(state, [&] { return x.sum(-1); });
}
BENCHMARK(SumLastDim);

// sum(-1) over rows of 1024 elements, 2^10 to 2^20 in all: at the small end
// the call's own work (its checks, the result's allocation, the dispatch) is
// most of its time.
void SumLastDimRows(benchmark::State& state) {
  // The argument is the total element count, so it must be a multiple of 1024 and at least that: 1
  // << 10 gives one row, 1 << 16 gives 64 and 1 << 20 gives 1024.
  const Tensor x = small({state.range(0) / 1024, 1024});
  runOnce(state, [&] { return x.sum(-1); });
}
BENCHMARK(SumLastDimRows)->Arg(1 << 10)->Arg(1 << 16)->Arg(1 << 20);

void SumFirstDim(benchmark::State& state) {
  const Tensor x = small({4096, 1024});
  // Here the elements of one sum lie a whole row, 4096 bytes, apart, unlike in SumLastDim, where
  // they are adjacent.
  runOnce(state, [&] { return x.sum(0); });
}
BENCHMARK(SumFirstDim);

void MaxLastDim(benchmark::State& state) {
  // The values repeat every 200 elements, so the maximum occurs five or six times in each row of
  // 1024 and the search meets ties.
  const Tensor x = small({4096, 1024});
  for (auto _ : state) {
    auto [indices, values] = x.max(-1);
    benchmark::DoNotOptimize(indices.data());
    benchmark::DoNotOptimize(values.data());
  }
}
BENCHMARK(MaxLastDim);

void ArgmaxLastDim(benchmark::State& state) {
  const Tensor x = small({4096, 1024});
  runOnce(state, [&] { return x.argmax(-1); });
}
BENCHMARK(ArgmaxLastDim);

void MeanLastDim(benchmark::State& state) {
  const Tensor x = small({4096, 1024});
  runOnce(state, [&] { return x.mean(-1); });
}
BENCHMARK(MeanLastDim);

// ---- selection, sorting, matrix product and functional operations

// Scattered float32 values in [-0.5, 0.5): element i is the fraction of
// i * 2654435761 mod 2^32 (numpy_bench.py builds the same values).
Tensor scattered(const std::vector<int64_t>& shape) {
  Tensor t(shape, DType::kF32);
  auto* p = static_cast<float*>(t.data());
  for (int64_t i = 0; i < t.numel(); ++i) {
    // The product is meant to wrap at 32 bits, which unsigned arithmetic defines. The scaling is
    // done in double, which holds every 32-bit value exactly, and only the result is narrowed.
    // Element 0 gives -0.5, element 1 about 0.118 and element 2 about -0.264.
    const uint32_t h = static_cast<uint32_t>(i) * 2654435761u;
    p[i] = static_cast<float>(static_cast<double>(h) * 0x1p-32 - 0.5);
  }
  return t;
}

void Where(benchmark::State& state) {
  const Tensor x = scattered({state.range(0)});
  const Tensor y = positive({state.range(0)});
  // About half the conditions are true, in no simple run, so a branch on them would be hard to
  // predict. The mask is built before the loop and its comparison is not timed.
  const Tensor cond = x > 0.0;
  runOnce(state, [&] { return x.where(cond, y); });
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(Where)->Arg(1 << 18)->Arg(1 << 24);

void Clamp(benchmark::State& state) {
  // Scaling to [-8, 8) makes clamp take all three outcomes: about half the values fall below 0, an
  // eighth above 6, and the rest pass unchanged.
  const Tensor x = scattered({state.range(0)}) * 16.0;
  runOnce(state, [&] { return x.clamp(0.0, 6.0); });
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(Clamp)->Arg(1 << 18)->Arg(1 << 24);

void SortWithPositions(benchmark::State& state) {
  const Tensor x = scattered({1 << 20});
  runOnce(state, [&] { return x.sort(0, false); });
}
BENCHMARK(SortWithPositions);

void TopK50(benchmark::State& state) {
  const Tensor x = scattered({1, 151936});
  runOnce(state, [&] { return x.topk(50, -1, true, true); });
}
BENCHMARK(TopK50);

// Multiplies m x k by k x n, so the three arguments are the rows of a, the shared inner size and
// the columns of b, in that order.
void Matmul(benchmark::State& state) {
  const int64_t m = state.range(0);
  const int64_t k = state.range(1);
  const int64_t n = state.range(2);
  const Tensor a = scattered({m, k});
  const Tensor b = scattered({k, n});
  runOnce(state, [&] { return a.matmul(b); });
  // Each of the m * n results takes k multiplications and k additions, hence the factor 2: 512
  // cubed gives about 0.268 GFLOP per product. Starting with 2.0 keeps the whole product in
  // double, and kIsRate divides it by the elapsed time.
  state.counters["GFLOP/s"] =
      benchmark::Counter(2.0 * m * n * k * state.iterations() * 1e-9, benchmark::Counter::kIsRate);
}
BENCHMARK(Matmul)->Args({512, 512, 512})->Args({1024, 1024, 1024})->Args({128, 768, 3072});

void Interpolate(benchmark::State& state, uint8_t mode) {
  const Tensor x = scattered({1, 64, 128, 128});
  InterpolateOptions options;
  // Doubles both spatial sizes from 128 to 256, so four output elements are made for each input
  // element.
  options.size = {256, 256};
  options.mode = mode;
  runOnce(state, [&] { return nn::functional::interpolate(x, options); });
}
BENCHMARK_CAPTURE(Interpolate, Nearest, enumtype::kNearest);
BENCHMARK_CAPTURE(Interpolate, Bilinear, enumtype::kBilinear);

void GroupNorm(benchmark::State& state) {
  const Tensor x = scattered({8, 64, 56, 56});
  GroupNormOptions options;
  // The group count must divide the 64 channels: 32 groups hold 2 channels each, so each mean and
  // variance covers 2 x 56 x 56 = 6272 values. Weight and bias have one entry per channel, not per
  // group.
  options.num_groups = 32;
  options.weight = positive({64});
  options.bias = small({64});
  runOnce(state, [&] { return nn::functional::group_norm(x, options); });
}
BENCHMARK(GroupNorm);

void Softmax(benchmark::State& state) {
  // The scaling spreads the inputs over [-4, 4), so their exponentials differ widely, from about
  // 0.018 to 55, yet stay far from overflow.
  const Tensor x = scattered({1024, 1000}) * 8.0;
  runOnce(state, [&] { return nn::functional::softmax(x, -1); });
}
BENCHMARK(Softmax);

void LayerNorm(benchmark::State& state) {
  const Tensor x = scattered({4096, 768});
  // The normalised shape must match the last dimension of x; each of the 4096 rows is normalised
  // on its own, and weight and bias have that same shape.
  LayerNormOptions options({768});
  options.weight = positive({768});
  options.bias = small({768});
  runOnce(state, [&] { return nn::functional::layer_norm(x, options); });
}
BENCHMARK(LayerNorm);

void AvgPool2d(benchmark::State& state) {
  const Tensor x = scattered({1, 64, 128, 128});
  // Window and step are both 2 x 2, so windows do not overlap: each input is used once and the
  // planes shrink to 64 x 64.
  const AvgPool2dOptions options({2, 2}, {2, 2});
  runOnce(state, [&] { return nn::functional::avg_pool2d(x, options); });
}
BENCHMARK(AvgPool2d);

}  // namespace
}  // namespace ketrovan::tavrel

// This expands to main, so it has to stand outside the namespaces. The BENCHMARK lines above
// register themselves during static initialisation, before main runs.
BENCHMARK_MAIN();
