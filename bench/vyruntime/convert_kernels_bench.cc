// Element conversion kernels on sources of 64 KiB, 1 MiB and 16 MiB beside
// memcpy. Bytes per second count source plus destination for every row, memcpy
// included. Memcpy also runs at 5/8, 3/4, 3/2 and 5/2 of each source size: a
// copy of the same traffic as a kernel that narrows or widens its data (source
// plus destination over two). bench/vyruntime/convert_ratios.py prints both
// ratio tables from the JSON output.
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_smoke.h"
#include "vyruntime/data_layout/convert_kernels.h"
#include "vyruntime/data_layout/convert_kernels_isa.h"

namespace ketrovan {
namespace {

template <typename T>
std::vector<T> randomElements(int64_t bytes) {
  std::vector<T> v(static_cast<size_t>(bytes) / sizeof(T));
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> d(-4.0f, 4.0f);
  for (T& x : v) {
    if constexpr (sizeof(T) == 4)
      x = d(rng);
    else if constexpr (sizeof(T) == 2)
      x = static_cast<T>(rng() & 0x7bff);  // finite halves
    else
      x = static_cast<T>(rng());
  }
  return v;
}

// Times run(dst, src, n) over a source of state.range(0) bytes; run returns the
// elements it converted. The destination is touched once so the first timed
// pass does not fault.
template <typename In, typename Out, typename Run>
void timeKernel(benchmark::State& state, Run run) {
  const std::vector<In> src = randomElements<In>(state.range(0));
  const auto n = static_cast<int64_t>(src.size());
  std::vector<Out> dst(src.size(), Out{});
  int64_t done = 0;
  for (auto _ : state) {
    done = run(dst.data(), src.data(), n);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * done * static_cast<int64_t>(sizeof(In) + sizeof(Out)));
}

Scale channelScale(int32_t channels) {
  Scale s;
  for (int32_t c = 0; c < channels; ++c) s.scale_list.push_back(10.0f + static_cast<float>(c));
  return s;
}

void Memcpy(benchmark::State& state) {
  timeKernel<uint8_t, uint8_t>(state, [](uint8_t* d, const uint8_t* s, int64_t n) {
    std::memcpy(d, s, static_cast<size_t>(n));
    return n;
  });
}

void QuantizeUniform(benchmark::State& state) {
  timeKernel<float, int8_t>(state, [](int8_t* d, const float* s, int64_t n) {
    quantizeUniform(d, s, 31.5f, 0, static_cast<int32_t>(n));
    return n;
  });
}

template <int32_t K>
void QuantizeChannelLast(benchmark::State& state) {
  const Scale scale = channelScale(K);
  timeKernel<float, int8_t>(state, [&](int8_t* d, const float* s, int64_t n) {
    quantizeChannelLast(d, s, scale, K, static_cast<int32_t>(n / K * K));
    return n / K * K;
  });
}

void DequantizeUniform(benchmark::State& state) {
  timeKernel<int8_t, float>(state, [](float* d, const int8_t* s, int64_t n) {
    dequantizeUniform(d, s, 0.03f, 0, static_cast<int32_t>(n));
    return n;
  });
}

void DequantizeChannelLast64(benchmark::State& state) {
  const Scale scale = channelScale(64);
  timeKernel<int8_t, float>(state, [&](float* d, const int8_t* s, int64_t n) {
    dequantizeChannelLast(d, s, scale, 64, static_cast<int32_t>(n));
    return n;
  });
}

void FloatToHalf(benchmark::State& state) {
  timeKernel<float, uint16_t>(state, [](uint16_t* d, const float* s, int64_t n) {
    floatToHalf(d, s, static_cast<int32_t>(n));
    return n;
  });
}

void HalfToFloat(benchmark::State& state) {
  timeKernel<uint16_t, float>(state, [](float* d, const uint16_t* s, int64_t n) {
    halfToFloat(d, s, static_cast<int32_t>(n));
    return n;
  });
}

void Uint8ToInt8(benchmark::State& state) {
  timeKernel<uint8_t, int8_t>(state, [](int8_t* d, const uint8_t* s, int64_t n) {
    uint8ToInt8(d, s, static_cast<int32_t>(n));
    return n;
  });
}

// Transposes of images 56 positions wide (a pitch that is not a power of two)
// with K channels: CHW to HWC (the input direction) and back.
template <typename T, int32_t K, bool ToHWC>
void Transpose(benchmark::State& state) {
  timeKernel<T, T>(state, [](T* d, const T* s, int64_t n) {
    const int32_t w = 56, h = static_cast<int32_t>(n / K / w);
    if constexpr (ToHWC)
      transposeCHWToHWC(d, s, h, w, K);
    else
      transposeHWCToCHW(d, s, h, w, K);
    return int64_t{h} * w * K;
  });
}

// The 128-bit baseline, for comparison with the chosen set.
void QuantizeUniformSse2(benchmark::State& state) {
  timeKernel<float, int8_t>(state, [](int8_t* d, const float* s, int64_t n) {
    convert::sse2Kernels().quantize(d, s, 31.5f, n);
    return n;
  });
}

void FloatToHalfSse2(benchmark::State& state) {
  timeKernel<float, uint16_t>(state, [](uint16_t* d, const float* s, int64_t n) {
    convert::sse2Kernels().floatToHalf(d, s, n);
    return n;
  });
}

#define CONVERT_BENCH(...) BENCHMARK(__VA_ARGS__)->Arg(64 << 10)->Arg(1 << 20)->Arg(16 << 20)->MinTime(ketrovan::bench::minTime(0.2))

BENCHMARK(Memcpy)->MinTime(ketrovan::bench::minTime(0.2))->Apply([](benchmark::internal::Benchmark* b) {
  for (int64_t size : {int64_t{64} << 10, int64_t{1} << 20, int64_t{16} << 20})
    for (int64_t eighths : {5, 6, 8, 12, 20}) b->Arg(size * eighths / 8);
});
CONVERT_BENCH(QuantizeUniform);
CONVERT_BENCH(QuantizeChannelLast<64>);
CONVERT_BENCH(QuantizeChannelLast<3>);
CONVERT_BENCH(DequantizeUniform);
CONVERT_BENCH(DequantizeChannelLast64);
CONVERT_BENCH(FloatToHalf);
CONVERT_BENCH(HalfToFloat);
CONVERT_BENCH(Uint8ToInt8);
CONVERT_BENCH(Transpose<float, 3, true>);
CONVERT_BENCH(Transpose<float, 3, false>);
CONVERT_BENCH(Transpose<float, 64, true>);
CONVERT_BENCH(Transpose<float, 64, false>);
CONVERT_BENCH(Transpose<int8_t, 3, true>);
CONVERT_BENCH(Transpose<int8_t, 3, false>);
CONVERT_BENCH(Transpose<int8_t, 64, true>);
CONVERT_BENCH(Transpose<int8_t, 64, false>);
CONVERT_BENCH(Transpose<uint16_t, 64, true>);
CONVERT_BENCH(QuantizeUniformSse2);
CONVERT_BENCH(FloatToHalfSse2);

}  // namespace
}  // namespace ketrovan
