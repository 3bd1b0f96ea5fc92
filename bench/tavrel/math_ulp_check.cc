// Exhaustive accuracy check of the library's float32 exp, log, tanh and
// softplus: every one of the 2^32 inputs against the function evaluated in
// higher precision and rounded to float32 (double for exp, log and tanh, long
// double for softplus), on all cores. Prints, per function, the largest
// distance in units in the last place, how many inputs are one unit off and
// how many more, and whether the 16-byte and the widest kernels of this CPU
// gave the same bits everywhere. For softplus it also compares with the
// literal log(exp(x) + 1) in float32: how many inputs that gives infinity for,
// and, where it is finite and within one unit of the true value, the largest
// distance between the two. Exits 1 when exp, log or tanh is more than one
// unit off anywhere, softplus more than two, softplus departs from an accurate
// literal value by more than one unit, or the kernels differ.
//   math_ulp_check [threads]
#include <algorithm>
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

int64_t distance(float a, float b) { return std::llabs(ordered(a) - ordered(b)); }

struct Function {
  const char* name;
  ArrayMathFn<float> VectorMathKernels::*array;
  float (*reference)(float);
  int64_t allowed;
  // The composition the function replaces, over a block (nullptr: none).
  void (*literal)(const float* in, float* out, int64_t n);
};

// log(exp(x) + 1) as the library's float32 exp, an addition and its log.
void literalSoftplus(const float* in, float* out, int64_t n) {
  const VectorMathKernels& math = ketrovan::tavrel::internal::vectorMathBaseline();
  math.expF32(in, out, n);
  for (int64_t i = 0; i < n; ++i) out[i] += 1.0f;
  math.logF32(out, out, n);
}

struct Tally {
  std::atomic<int64_t> worst{0};
  std::atomic<uint32_t> worstBits{0};
  std::atomic<int64_t> oneOff{0};
  std::atomic<int64_t> moreOff{0};
  std::atomic<int64_t> kernelsDiffer{0};
  std::atomic<int64_t> nanMismatch{0};
  std::atomic<int64_t> literalInfinite{0};
  std::atomic<int64_t> literalAccurate{0};
  std::atomic<int64_t> literalWorst{0};
  std::atomic<int64_t> literalDeparted{0};
};

void raise(std::atomic<int64_t>& to, int64_t value) {
  int64_t seen = to.load();
  while (value > seen && !to.compare_exchange_weak(seen, value)) {
  }
}

void walk(const Function& f, uint64_t begin, uint64_t end, Tally& tally) {
  const VectorMathKernels& wide = ketrovan::tavrel::internal::vectorMath();
  const VectorMathKernels& narrow = ketrovan::tavrel::internal::vectorMathBaseline();
  constexpr uint64_t kBlock = 1 << 16;
  std::vector<float> in(kBlock), a(kBlock), b(kBlock), lit(kBlock);
  int64_t worst = 0, oneOff = 0, moreOff = 0, differ = 0, nans = 0;
  int64_t literalInfinite = 0, literalAccurate = 0, literalWorst = 0, literalDeparted = 0;
  uint32_t worstBits = 0;
  for (uint64_t at = begin; at < end; at += kBlock) {
    const uint64_t n = std::min(kBlock, end - at);
    for (uint64_t i = 0; i < n; ++i) {
      const auto u = static_cast<uint32_t>(at + i);
      std::memcpy(&in[i], &u, sizeof u);
    }
    (wide.*f.array)(in.data(), a.data(), static_cast<int64_t>(n));
    (narrow.*f.array)(in.data(), b.data(), static_cast<int64_t>(n));
    if (f.literal != nullptr) f.literal(in.data(), lit.data(), static_cast<int64_t>(n));
    differ += std::memcmp(a.data(), b.data(), n * sizeof(float)) != 0;
    for (uint64_t i = 0; i < n; ++i) {
      const float reference = f.reference(in[i]);
      if (std::isnan(reference) || std::isnan(a[i])) {
        nans += std::isnan(reference) != std::isnan(a[i]);
        continue;
      }
      const int64_t d = distance(a[i], reference);
      oneOff += d == 1;
      moreOff += d > 1;
      if (d > worst) {
        worst = d;
        worstBits = static_cast<uint32_t>(at + i);
      }
      if (f.literal == nullptr || std::isnan(lit[i])) continue;
      if (std::isinf(lit[i]) && !std::isinf(reference)) {
        ++literalInfinite;
      } else if (distance(lit[i], reference) <= 1) {
        ++literalAccurate;
        const int64_t fromLiteral = distance(a[i], lit[i]);
        literalWorst = std::max(literalWorst, fromLiteral);
        literalDeparted += fromLiteral > 1;
      }
    }
  }
  raise(tally.worst, worst);
  if (worst == tally.worst.load() && worst > 0) tally.worstBits = worstBits;
  tally.oneOff += oneOff;
  tally.moreOff += moreOff;
  tally.kernelsDiffer += differ;
  tally.nanMismatch += nans;
  tally.literalInfinite += literalInfinite;
  tally.literalAccurate += literalAccurate;
  raise(tally.literalWorst, literalWorst);
  tally.literalDeparted += literalDeparted;
}

}  // namespace

int main(int argc, char** argv) {
  const unsigned threads = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1]))
                                    : std::max(1u, std::thread::hardware_concurrency());
  const Function functions[] = {
      {"exp", &VectorMathKernels::expF32, [](float x) { return static_cast<float>(std::exp(double{x})); }, 1,
       nullptr},
      {"log", &VectorMathKernels::logF32, [](float x) { return static_cast<float>(std::log(double{x})); }, 1,
       nullptr},
      {"tanh", &VectorMathKernels::tanhF32, [](float x) { return static_cast<float>(std::tanh(double{x})); }, 1,
       nullptr},
      {"softplus", &VectorMathKernels::softplusF32,
       [](float x) {
         const long double l = x;
         return static_cast<float>(l > 0 ? l + log1pl(expl(-l)) : log1pl(expl(l)));
       },
       2, &literalSoftplus},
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
    std::printf("%-8s float32, all 2^32 inputs: largest distance %lld ulp (at %a), %lld inputs one ulp off, "
                "%lld more than one, NaN mismatches %lld, 16-byte and widest kernels differ in %lld blocks\n",
                f.name, static_cast<long long>(tally.worst.load()), static_cast<double>(worstInput),
                static_cast<long long>(tally.oneOff.load()), static_cast<long long>(tally.moreOff.load()),
                static_cast<long long>(tally.nanMismatch.load()), static_cast<long long>(tally.kernelsDiffer.load()));
    if (f.literal != nullptr) {
      std::printf("%-8s against log(exp(x) + 1) in float32: infinite for %lld inputs; finite and within one ulp "
                  "for %lld, where the largest distance to it is %lld ulp (%lld more than one)\n",
                  f.name, static_cast<long long>(tally.literalInfinite.load()),
                  static_cast<long long>(tally.literalAccurate.load()),
                  static_cast<long long>(tally.literalWorst.load()),
                  static_cast<long long>(tally.literalDeparted.load()));
    }
    ok = ok && tally.worst <= f.allowed && tally.kernelsDiffer == 0 && tally.nanMismatch == 0 &&
         tally.literalDeparted == 0;
  }
  return ok ? 0 : 1;
}
