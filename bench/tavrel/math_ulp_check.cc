// Exhaustive accuracy check of the library's float32 exp, log and tanh: every
// one of the 2^32 inputs against the double-precision function rounded to
// float32, on all cores. Prints, per function, the largest distance in units
// in the last place, how many inputs are one unit off, and whether the 16-byte
// and the widest kernels of this CPU gave the same bits everywhere. Exits 1 when a function
// is more than one unit off anywhere or the kernels differ.
//   math_ulp_check [threads]
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "tavrel/vector_math_kernels.h"

namespace {

using ketrovan::tavrel::internal::ArrayMathFn;
using ketrovan::tavrel::internal::VectorMathKernels;

int64_t ordered(float v) {
  int32_t i;
  std::memcpy(&i, &v, sizeof i);
  return i < 0 ? -static_cast<int64_t>(i & 0x7fffffff) : i;
}

struct Function {
  const char* name;
  ArrayMathFn<float> VectorMathKernels::*array;
  double (*reference)(double);
};

struct Tally {
  std::atomic<int64_t> worst{0};
  std::atomic<uint32_t> worstBits{0};
  std::atomic<int64_t> oneOff{0};
  std::atomic<int64_t> kernelsDiffer{0};
  std::atomic<int64_t> nanMismatch{0};
};

void walk(const Function& f, uint64_t begin, uint64_t end, Tally& tally) {
  const VectorMathKernels& wide = ketrovan::tavrel::internal::vectorMath();
  const VectorMathKernels& narrow = ketrovan::tavrel::internal::vectorMathBaseline();
  constexpr uint64_t kBlock = 1 << 16;
  std::vector<float> in(kBlock), a(kBlock), b(kBlock);
  int64_t worst = 0, oneOff = 0, differ = 0, nans = 0;
  uint32_t worstBits = 0;
  for (uint64_t at = begin; at < end; at += kBlock) {
    const uint64_t n = std::min(kBlock, end - at);
    for (uint64_t i = 0; i < n; ++i) {
      const auto u = static_cast<uint32_t>(at + i);
      std::memcpy(&in[i], &u, sizeof u);
    }
    (wide.*f.array)(in.data(), a.data(), static_cast<int64_t>(n));
    (narrow.*f.array)(in.data(), b.data(), static_cast<int64_t>(n));
    differ += std::memcmp(a.data(), b.data(), n * sizeof(float)) != 0;
    for (uint64_t i = 0; i < n; ++i) {
      const auto reference = static_cast<float>(f.reference(in[i]));
      if (std::isnan(reference) || std::isnan(a[i])) {
        nans += std::isnan(reference) != std::isnan(a[i]);
        continue;
      }
      const int64_t d = std::llabs(ordered(a[i]) - ordered(reference));
      oneOff += d == 1;
      if (d > worst) {
        worst = d;
        worstBits = static_cast<uint32_t>(at + i);
      }
    }
  }
  int64_t seen = tally.worst.load();
  while (worst > seen && !tally.worst.compare_exchange_weak(seen, worst)) {
  }
  if (worst == tally.worst.load() && worst > 0) tally.worstBits = worstBits;
  tally.oneOff += oneOff;
  tally.kernelsDiffer += differ;
  tally.nanMismatch += nans;
}

}  // namespace

int main(int argc, char** argv) {
  const unsigned threads = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1]))
                                    : std::max(1u, std::thread::hardware_concurrency());
  const Function functions[] = {
      {"exp", &VectorMathKernels::expF32, [](double x) { return std::exp(x); }},
      {"log", &VectorMathKernels::logF32, [](double x) { return std::log(x); }},
      {"tanh", &VectorMathKernels::tanhF32, [](double x) { return std::tanh(x); }},
  };
  bool ok = true;
  for (const Function& f : functions) {
    Tally tally;
    std::vector<std::thread> pool;
    const uint64_t total = uint64_t{1} << 32;
    const uint64_t share = total / threads;
    for (unsigned t = 0; t < threads; ++t) {
      const uint64_t begin = t * share;
      const uint64_t end = t + 1 == threads ? total : begin + share;
      pool.emplace_back([&, begin, end] { walk(f, begin, end, tally); });
    }
    for (std::thread& t : pool) t.join();
    const uint32_t w = tally.worstBits;
    float worstInput;
    std::memcpy(&worstInput, &w, sizeof w);
    std::printf("%-5s float32, all 2^32 inputs: largest distance %lld ulp (at %a), %lld inputs one "
                "ulp off, NaN mismatches %lld, 16-byte and widest kernels differ in %lld blocks\n",
                f.name, static_cast<long long>(tally.worst.load()), static_cast<double>(worstInput),
                static_cast<long long>(tally.oneOff.load()),
                static_cast<long long>(tally.nanMismatch.load()),
                static_cast<long long>(tally.kernelsDiffer.load()));
    ok = ok && tally.worst <= 1 && tally.kernelsDiffer == 0 && tally.nanMismatch == 0;
  }
  return ok ? 0 : 1;
}
