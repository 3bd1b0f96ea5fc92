// Element conversion kernels on sources of 64 KiB, 1 MiB and 16 MiB beside
// memcpy. Bytes per second count source plus destination for every row, memcpy
// included. MemcpySameBytes copies, for each kernel's source size, as many
// bytes as the kernel reads and writes in total (source plus destination over
// two), so a kernel that widens its data is set beside a copy of equal traffic.
// bench/vyruntime/convert_ratios.py prints the ratio table from the JSON output.
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "vyruntime/data_layout/convert_kernels.h"
#include "vyruntime/data_layout/convert_kernels_isa.h"

namespace ketrovan {
namespace {

// Page-aligned storage, touched once so the first timed pass does not fault.
template <typename T>
struct Block {
  explicit Block(int64_t bytes) : data(static_cast<size_t>(bytes / static_cast<int64_t>(sizeof(T)))) {
    std::memset(data.data(), 0, data.size() * sizeof(T));
  }
  std::vector<T> data;
  int64_t count() const { return static_cast<int64_t>(data.size()); }
};

std::vector<float> randomFloats(int64_t count) {
  std::vector<float> v(static_cast<size_t>(count));
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> d(-4.0f, 4.0f);
  for (float& x : v) x = d(rng);
  return v;
}

void setBytes(benchmark::State& state, int64_t srcBytes, int64_t dstBytes) {
  state.SetBytesProcessed(state.iterations() * (srcBytes + dstBytes));
}

void Memcpy(benchmark::State& state) {
  const int64_t bytes = state.range(0);
  Block<uint8_t> src(bytes), dst(bytes);
  for (auto _ : state) {
    std::memcpy(dst.data.data(), src.data.data(), static_cast<size_t>(bytes));
    benchmark::DoNotOptimize(dst.data.data());
    benchmark::ClobberMemory();
  }
  setBytes(state, bytes, bytes);
}

void QuantizeUniform(benchmark::State& state) {
  const std::vector<float> src = randomFloats(state.range(0) / 4);
  const int32_t n = static_cast<int32_t>(src.size());
  Block<int8_t> dst(n);
  for (auto _ : state) {
    quantizeUniform(dst.data.data(), src.data(), 31.5f, 0, n);
    benchmark::ClobberMemory();
  }
  setBytes(state, n * 4, n);
}

Scale channelScale(int32_t channels) {
  Scale s;
  for (int32_t c = 0; c < channels; ++c) s.scale_list.push_back(10.0f + static_cast<float>(c));
  return s;
}

void QuantizeChannelLast64(benchmark::State& state) {
  const std::vector<float> src = randomFloats(state.range(0) / 4);
  const int32_t n = static_cast<int32_t>(src.size());
  const Scale scale = channelScale(64);
  Block<int8_t> dst(n);
  for (auto _ : state) {
    quantizeChannelLast(dst.data.data(), src.data(), scale, 64, n);
    benchmark::ClobberMemory();
  }
  setBytes(state, n * 4, n);
}

void QuantizeChannelLast3(benchmark::State& state) {
  const std::vector<float> src = randomFloats(state.range(0) / 4 / 3 * 3);
  const int32_t n = static_cast<int32_t>(src.size());
  const Scale scale = channelScale(3);
  Block<int8_t> dst(n);
  for (auto _ : state) {
    quantizeChannelLast(dst.data.data(), src.data(), scale, 3, n);
    benchmark::ClobberMemory();
  }
  setBytes(state, n * 4, n);
}

void DequantizeUniform(benchmark::State& state) {
  const int32_t n = static_cast<int32_t>(state.range(0));
  Block<int8_t> src(n);
  Block<float> dst(int64_t{n} * 4);
  for (auto _ : state) {
    dequantizeUniform(dst.data.data(), src.data.data(), 0.03f, 0, n);
    benchmark::ClobberMemory();
  }
  setBytes(state, n, int64_t{n} * 4);
}

void DequantizeChannelLast64(benchmark::State& state) {
  const int32_t n = static_cast<int32_t>(state.range(0));
  const Scale scale = channelScale(64);
  Block<int8_t> src(n);
  Block<float> dst(int64_t{n} * 4);
  for (auto _ : state) {
    dequantizeChannelLast(dst.data.data(), src.data.data(), scale, 64, n);
    benchmark::ClobberMemory();
  }
  setBytes(state, n, int64_t{n} * 4);
}

void FloatToHalf(benchmark::State& state) {
  const std::vector<float> src = randomFloats(state.range(0) / 4);
  const int32_t n = static_cast<int32_t>(src.size());
  Block<uint16_t> dst(int64_t{n} * 2);
  for (auto _ : state) {
    floatToHalf(dst.data.data(), src.data(), n);
    benchmark::ClobberMemory();
  }
  setBytes(state, n * 4, int64_t{n} * 2);
}

void HalfToFloat(benchmark::State& state) {
  const int32_t n = static_cast<int32_t>(state.range(0) / 2);
  std::vector<uint16_t> src(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) src[i] = static_cast<uint16_t>(i * 2654435761u >> 16 & 0x7bff);
  Block<float> dst(int64_t{n} * 4);
  for (auto _ : state) {
    halfToFloat(dst.data.data(), src.data(), n);
    benchmark::ClobberMemory();
  }
  setBytes(state, int64_t{n} * 2, int64_t{n} * 4);
}

void Uint8ToInt8(benchmark::State& state) {
  const int32_t n = static_cast<int32_t>(state.range(0));
  Block<uint8_t> src(n);
  Block<int8_t> dst(n);
  for (auto _ : state) {
    uint8ToInt8(dst.data.data(), src.data.data(), n);
    benchmark::ClobberMemory();
  }
  setBytes(state, n, n);
}

// Float transposes of square-ish images with k channels: CHW to HWC (the input
// direction) and back.
template <int32_t K, bool ToHWC>
void TransposeFloat(benchmark::State& state) {
  const int64_t positions = state.range(0) / 4 / K;
  const int32_t w = 56;  // rows of a 56-wide image: the pitch is not a power of two
  const int32_t h = static_cast<int32_t>(positions / w);
  const int64_t n = int64_t{h} * w * K;
  Block<float> src(n * 4), dst(n * 4);
  for (auto _ : state) {
    if constexpr (ToHWC)
      transposeCHWToHWC(dst.data.data(), src.data.data(), h, w, K);
    else
      transposeHWCToCHW(dst.data.data(), src.data.data(), h, w, K);
    benchmark::ClobberMemory();
  }
  setBytes(state, n * 4, n * 4);
}

template <int32_t K, bool ToHWC>
void TransposeInt8(benchmark::State& state) {
  const int64_t positions = state.range(0) / K;
  const int32_t w = 56;  // rows of a 56-wide image: the pitch is not a power of two
  const int32_t h = static_cast<int32_t>(positions / w);
  const int64_t n = int64_t{h} * w * K;
  Block<int8_t> src(n), dst(n);
  for (auto _ : state) {
    if constexpr (ToHWC)
      transposeCHWToHWC(dst.data.data(), src.data.data(), h, w, K);
    else
      transposeHWCToCHW(dst.data.data(), src.data.data(), h, w, K);
    benchmark::ClobberMemory();
  }
  setBytes(state, n, n);
}

// The same kernels on the 128-bit baseline, for comparison with the chosen set.
void QuantizeUniformSse2(benchmark::State& state) {
  const std::vector<float> src = randomFloats(state.range(0) / 4);
  const int64_t n = static_cast<int64_t>(src.size());
  Block<int8_t> dst(n);
  for (auto _ : state) {
    convert::sse2Kernels().quantize(dst.data.data(), src.data(), 31.5f, n);
    benchmark::ClobberMemory();
  }
  setBytes(state, n * 4, n);
}

void FloatToHalfSse2(benchmark::State& state) {
  const std::vector<float> src = randomFloats(state.range(0) / 4);
  const int64_t n = static_cast<int64_t>(src.size());
  Block<uint16_t> dst(n * 2);
  for (auto _ : state) {
    convert::sse2Kernels().floatToHalf(dst.data.data(), src.data(), n);
    benchmark::ClobberMemory();
  }
  setBytes(state, n * 4, n * 2);
}

#define CONVERT_BENCH(...) BENCHMARK(__VA_ARGS__)->Arg(64 << 10)->Arg(1 << 20)->Arg(16 << 20)->MinTime(0.2)

CONVERT_BENCH(Memcpy);
// Copies of 5/8, 3/4, 3/2 and 5/2 of each source size: the traffic of quantising
// (and halving), of float-to-half, of half-to-float and of dequantising.
BENCHMARK(Memcpy)->MinTime(0.2)->Apply([](benchmark::internal::Benchmark* b) {
  for (int64_t size : {int64_t{64} << 10, int64_t{1} << 20, int64_t{16} << 20})
    for (int64_t eighths : {5, 6, 12, 20}) b->Arg(size * eighths / 8);
});
CONVERT_BENCH(QuantizeUniform);
CONVERT_BENCH(QuantizeChannelLast64);
CONVERT_BENCH(QuantizeChannelLast3);
CONVERT_BENCH(DequantizeUniform);
CONVERT_BENCH(DequantizeChannelLast64);
CONVERT_BENCH(FloatToHalf);
CONVERT_BENCH(HalfToFloat);
CONVERT_BENCH(Uint8ToInt8);
CONVERT_BENCH(TransposeFloat<3, true>);
CONVERT_BENCH(TransposeFloat<3, false>);
CONVERT_BENCH(TransposeFloat<64, true>);
CONVERT_BENCH(TransposeFloat<64, false>);
CONVERT_BENCH(TransposeInt8<3, true>);
CONVERT_BENCH(TransposeInt8<64, true>);
CONVERT_BENCH(QuantizeUniformSse2);
CONVERT_BENCH(FloatToHalfSse2);

}  // namespace
}  // namespace ketrovan
