// Kernels of the reduction records "sum", "prod", "max", "min" and of the
// arg-reduction records "argmax", "argmin". Each record entry folds lanes of
// lines (reduce_ops.h): a slice of adjacent lanes is folded one step of the
// line at a time, which vectorises across lanes; lanes lying apart are folded
// eight at a time so eight independent accumulations overlap. Either way each
// accumulator sees its line in order, one operation per element. Arg-reduction
// lines are searched for their extreme first and then for its first position,
// which yields exactly what the element-by-element fold yields.
#include <emmintrin.h>

#include <algorithm>
#include <cstdint>
#include <type_traits>

#include "tavrel/arith_functors.h"
#include "tavrel/reduce_ops.h"

namespace ketrovan::tavrel::internal {
namespace {

// Bool entries read every byte as 0 or 1.
template <typename Fn>
struct OnBoolBytes {
  uint8_t operator()(uint8_t acc, uint8_t elem) const {
    return Fn{}(static_cast<uint8_t>(acc != 0), static_cast<uint8_t>(elem != 0));
  }
};

// SSE2 vectors of float32 and float64 elements.
template <typename T>
struct SseVector;
template <>
struct SseVector<float> {
  using Type = __m128;
  static constexpr int kLanes = 4;
  static Type splat(float v) { return _mm_set1_ps(v); }
  static Type load(const float* p) { return _mm_loadu_ps(p); }
  static void store(float* p, Type v) { _mm_storeu_ps(p, v); }
  static bool anyEqual(Type a, Type b) { return _mm_movemask_ps(_mm_cmpeq_ps(a, b)) != 0; }
};
template <>
struct SseVector<double> {
  using Type = __m128d;
  static constexpr int kLanes = 2;
  static Type splat(double v) { return _mm_set1_pd(v); }
  static Type load(const double* p) { return _mm_loadu_pd(p); }
  static void store(double* p, Type v) { _mm_storeu_pd(p, v); }
  static bool anyEqual(Type a, Type b) { return _mm_movemask_pd(_mm_cmpeq_pd(a, b)) != 0; }
};

// pick(best, elem) is the vector form of "elem beats best ? elem : best":
// MAXPS/MINPS(a, b) give a when a > b (a < b) holds, else b, NaN included.
struct ArgmaxBeats {
  template <typename T>
  bool operator()(T best, T elem) const {
    return elem > best;
  }
  static __m128 pick(__m128 best, __m128 elem) { return _mm_max_ps(elem, best); }
  static __m128d pick(__m128d best, __m128d elem) { return _mm_max_pd(elem, best); }
};

struct ArgminBeats {
  template <typename T>
  bool operator()(T best, T elem) const {
    return elem < best;
  }
  static __m128 pick(__m128 best, __m128 elem) { return _mm_min_ps(elem, best); }
  static __m128d pick(__m128d best, __m128d elem) { return _mm_min_pd(elem, best); }
};

constexpr int kGroup = 8;         // lanes lying apart folded together
constexpr int64_t kBlock = 1024;  // adjacent lanes folded one step at a time

template <typename T>
bool denseLanes(char* const* data, const int64_t* strides, int k) {
  return strides[k] == int64_t{sizeof(T)} && isAligned<T>(data[k]);
}

template <typename Fn, typename T>
void foldRun(char* const* data, const int64_t* strides, int64_t lanes, const void* ctx) {
  const auto& f = *static_cast<const FoldArgs*>(ctx);
  const Fn fn{};
  const int64_t length = f.length;
  const int64_t step = f.step;
  if (length <= 0) return;
  char* const acc = data[0];
  const char* const x = data[1];
  if (denseLanes<T>(data, strides, 0) && denseLanes<T>(data, strides, 1) &&
      step % int64_t{sizeof(T)} == 0) {
    T* a = reinterpret_cast<T*>(acc);
    for (int64_t b = 0; b < lanes; b += kBlock) {
      const int64_t m = std::min(kBlock, lanes - b);
      const T* row = reinterpret_cast<const T*>(x) + b;
      for (int64_t k = 0; k < length; ++k, row += step / int64_t{sizeof(T)}) {
        for (int64_t i = 0; i < m; ++i) a[b + i] = fn(a[b + i], row[i]);
      }
    }
    return;
  }
  int64_t lane = 0;
  for (; lane + kGroup <= lanes; lane += kGroup) {
    T v[kGroup];
    const char* p[kGroup];
    for (int j = 0; j < kGroup; ++j) {
      v[j] = loadAt<T>(acc + (lane + j) * strides[0]);
      p[j] = x + (lane + j) * strides[1];
    }
    for (int64_t k = 0; k < length; ++k) {
      for (int j = 0; j < kGroup; ++j) v[j] = fn(v[j], loadAt<T>(p[j] + k * step));
    }
    for (int j = 0; j < kGroup; ++j) storeAt<T>(acc + (lane + j) * strides[0], v[j]);
  }
  for (; lane < lanes; ++lane) {
    T v = loadAt<T>(acc + lane * strides[0]);
    const char* p = x + lane * strides[1];
    if (step == int64_t{sizeof(T)} && isAligned<T>(p)) {
      const T* line = reinterpret_cast<const T*>(p);
      for (int64_t k = 0; k < length; ++k) v = fn(v, line[k]);
    } else {
      for (int64_t k = 0; k < length; ++k) v = fn(v, loadAt<T>(p + k * step));
    }
    storeAt<T>(acc + lane * strides[0], v);
  }
}

// One line of an arg-reduction, seeded with best and position. The sequential
// fold moves best to the first element that beats it and then keeps it until a
// later element beats that one; so its result is the first element of the line
// that equals the line's extreme, when that extreme beats the seed, and the
// seed otherwise (a NaN seed is never beaten, a NaN element never wins, and
// -0.0 and 0.0 compare equal either way). The extreme is found with eight
// independent comparisons in flight, then the first element equal to it; the
// result is exactly the sequential one. False when the seed stays.
template <typename Beats, typename T>
bool argFoldLine(const Beats& beats, T& best, int64_t& position, const char* line, int64_t step,
                 int64_t length, int64_t firstPosition) {
  T extreme[kGroup];
  for (T& e : extreme) e = best;
  int64_t k = 0;
  if (step == int64_t{sizeof(T)} && isAligned<T>(line)) {
    const T* e = reinterpret_cast<const T*>(line);
    if constexpr (std::is_floating_point_v<T>) {
      // Four vectors of comparisons in flight, folded into the kGroup values.
      using V = SseVector<T>;
      constexpr int kWidth = V::kLanes;
      typename V::Type a = V::splat(best);
      typename V::Type b = a;
      typename V::Type c = a;
      typename V::Type d = a;
      for (; k + 4 * kWidth <= length; k += 4 * kWidth) {
        a = Beats::pick(a, V::load(e + k));
        b = Beats::pick(b, V::load(e + k + kWidth));
        c = Beats::pick(c, V::load(e + k + 2 * kWidth));
        d = Beats::pick(d, V::load(e + k + 3 * kWidth));
      }
      if constexpr (kGroup == 2 * kWidth) {
        V::store(extreme, Beats::pick(a, c));
        V::store(extreme + kWidth, Beats::pick(b, d));
      } else {
        static_assert(kGroup == 4 * kWidth, "the vectors fill the kGroup values");
        V::store(extreme, a);
        V::store(extreme + kWidth, b);
        V::store(extreme + 2 * kWidth, c);
        V::store(extreme + 3 * kWidth, d);
      }
    }
    for (; k + kGroup <= length; k += kGroup) {
      for (int j = 0; j < kGroup; ++j) {
        extreme[j] = beats(extreme[j], e[k + j]) ? e[k + j] : extreme[j];
      }
    }
  }
  for (; k < length; ++k) {
    const T e = loadAt<T>(line + k * step);
    extreme[0] = beats(extreme[0], e) ? e : extreme[0];
  }
  T m = extreme[0];
  for (int j = 1; j < kGroup; ++j) m = beats(m, extreme[j]) ? extreme[j] : m;
  if (!beats(best, m)) return false;
  k = 0;
  if constexpr (std::is_floating_point_v<T>) {
    if (step == int64_t{sizeof(T)} && isAligned<T>(line)) {
      // Skip whole vectors that hold no element equal to m.
      using V = SseVector<T>;
      const T* e = reinterpret_cast<const T*>(line);
      const typename V::Type target = V::splat(m);
      while (k + V::kLanes <= length && !V::anyEqual(V::load(e + k), target)) k += V::kLanes;
    }
  }
  for (; k < length; ++k) {
    const T e = loadAt<T>(line + k * step);
    if (e == m) {
      best = e;
      position = firstPosition + k;
      return true;
    }
  }
  return false;
}

template <typename Beats, typename T>
void argFoldRun(char* const* data, const int64_t* strides, int64_t lanes, const void* ctx) {
  const auto& f = *static_cast<const FoldArgs*>(ctx);
  const Beats beats{};
  const int64_t length = f.length;
  const int64_t step = f.step;
  if (length <= 0) return;
  char* const index = data[0];
  char* const best = data[1];
  const char* const x = data[2];
  if (denseLanes<int64_t>(data, strides, 0) && denseLanes<T>(data, strides, 1) &&
      denseLanes<T>(data, strides, 2) && step % int64_t{sizeof(T)} == 0) {
    int64_t* ix = reinterpret_cast<int64_t*>(index);
    T* b = reinterpret_cast<T*>(best);
    for (int64_t start = 0; start < lanes; start += kBlock) {
      const int64_t m = std::min(kBlock, lanes - start);
      const T* row = reinterpret_cast<const T*>(x) + start;
      for (int64_t k = 0; k < length; ++k, row += step / int64_t{sizeof(T)}) {
        const int64_t position = f.firstPosition + k;
        for (int64_t i = 0; i < m; ++i) {
          const bool wins = beats(b[start + i], row[i]);
          b[start + i] = wins ? row[i] : b[start + i];
          ix[start + i] = wins ? position : ix[start + i];
        }
      }
    }
    return;
  }
  for (int64_t lane = 0; lane < lanes; ++lane) {
    char* const b = best + lane * strides[1];
    char* const at = index + lane * strides[0];
    T v = loadAt<T>(b);
    int64_t position = loadAt<int64_t>(at);
    if (argFoldLine(beats, v, position, x + lane * strides[2], step, length, f.firstPosition)) {
      storeAt<T>(b, v);
      storeAt<int64_t>(at, position);
    }
  }
}

template <typename Fn, Coverage C>
constexpr std::array<RunFn, kNumDTypes> foldRow() {
  return []<std::size_t... I>(std::index_sequence<I...>) {
    constexpr auto entry = []<DType D>() -> RunFn {
      if constexpr (!covers(C, D)) {
        return nullptr;
      } else if constexpr (D == DType::kBool) {
        return &foldRun<OnBoolBytes<Fn>, uint8_t>;
      } else {
        return &foldRun<Fn, StorageType<D>>;
      }
    };
    return std::array<RunFn, kNumDTypes>{entry.template operator()<static_cast<DType>(I)>()...};
  }(std::make_index_sequence<kNumDTypes>{});
}

template <typename Beats>
constexpr std::array<RunFn, kNumDTypes> argFoldRow() {
  return []<std::size_t... I>(std::index_sequence<I...>) {
    constexpr auto entry = []<DType D>() -> RunFn {
      if constexpr (D == DType::kBool) {
        return nullptr;
      } else {
        return &argFoldRun<Beats, StorageType<D>>;
      }
    };
    return std::array<RunFn, kNumDTypes>{entry.template operator()<static_cast<DType>(I)>()...};
  }(std::make_index_sequence<kNumDTypes>{});
}

}  // namespace

constexpr OperatorTable kArgmax{"argmax", argFoldRow<ArgmaxBeats>()};
constexpr OperatorTable kArgmin{"argmin", argFoldRow<ArgminBeats>()};
// acc = f(acc, elem): the left operand is the accumulator.
constexpr OperatorTable kReduceMax{"max", foldRow<TakeLarger, Coverage::kAll>()};
constexpr OperatorTable kReduceMin{"min", foldRow<TakeSmaller, Coverage::kAll>()};
constexpr OperatorTable kReduceSum{"sum", foldRow<Add, Coverage::kAllButBool>()};
constexpr OperatorTable kReduceProd{"prod", foldRow<Mul, Coverage::kAllButBool>()};

}  // namespace ketrovan::tavrel::internal
