// Kernels of the reduction records "sum", "prod", "max", "min" and of the
// arg-reduction records "argmax", "argmin". Each record entry folds lanes of
// lines (reduce_ops.h): a slice of adjacent lanes is folded one step of the
// line at a time, which vectorises across lanes; lanes lying apart are folded
// eight at a time so eight independent accumulations overlap. Either way each
// accumulator sees its line in order, one operation per element.
#include <algorithm>
#include <cstdint>
#include <type_traits>

#include "tavrel/reduce_ops.h"

namespace ketrovan::tavrel::internal {
namespace {

struct Sum {
  template <typename T>
  T operator()(T acc, T elem) const {
    if constexpr (std::is_floating_point_v<T>) {
      return acc + elem;
    } else {
      return wrapAdd(acc, elem);
    }
  }
};

struct Prod {
  template <typename T>
  T operator()(T acc, T elem) const {
    if constexpr (std::is_floating_point_v<T>) {
      return acc * elem;
    } else {
      return wrapMul(acc, elem);
    }
  }
};

struct Max {
  template <typename T>
  T operator()(T acc, T elem) const {
    return acc < elem ? elem : acc;
  }
};

struct Min {
  template <typename T>
  T operator()(T acc, T elem) const {
    return elem < acc ? elem : acc;
  }
};

// Bool entries read every byte as 0 or 1.
template <typename Fn>
struct OnBoolBytes {
  uint8_t operator()(uint8_t acc, uint8_t elem) const {
    return Fn{}(static_cast<uint8_t>(acc != 0), static_cast<uint8_t>(elem != 0));
  }
};

struct ArgmaxBeats {
  template <typename T>
  bool operator()(T best, T elem) const {
    return elem > best;
  }
};

struct ArgminBeats {
  template <typename T>
  bool operator()(T best, T elem) const {
    return elem < best;
  }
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
  int64_t lane = 0;
  for (; lane + kGroup <= lanes; lane += kGroup) {
    T v[kGroup];
    int64_t at[kGroup];
    const char* p[kGroup];
    for (int j = 0; j < kGroup; ++j) {
      v[j] = loadAt<T>(best + (lane + j) * strides[1]);
      at[j] = loadAt<int64_t>(index + (lane + j) * strides[0]);
      p[j] = x + (lane + j) * strides[2];
    }
    for (int64_t k = 0; k < length; ++k) {
      const int64_t position = f.firstPosition + k;
      for (int j = 0; j < kGroup; ++j) {
        const T e = loadAt<T>(p[j] + k * step);
        const bool wins = beats(v[j], e);
        v[j] = wins ? e : v[j];
        at[j] = wins ? position : at[j];
      }
    }
    for (int j = 0; j < kGroup; ++j) {
      storeAt<T>(best + (lane + j) * strides[1], v[j]);
      storeAt<int64_t>(index + (lane + j) * strides[0], at[j]);
    }
  }
  for (; lane < lanes; ++lane) {
    T v = loadAt<T>(best + lane * strides[1]);
    int64_t at = loadAt<int64_t>(index + lane * strides[0]);
    const char* p = x + lane * strides[2];
    for (int64_t k = 0; k < length; ++k) {
      const T e = loadAt<T>(p + k * step);
      if (beats(v, e)) {
        v = e;
        at = f.firstPosition + k;
      }
    }
    storeAt<T>(best + lane * strides[1], v);
    storeAt<int64_t>(index + lane * strides[0], at);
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
constexpr OperatorTable kReduceMax{"max", foldRow<Max, Coverage::kAll>()};
constexpr OperatorTable kReduceMin{"min", foldRow<Min, Coverage::kAll>()};
constexpr OperatorTable kReduceSum{"sum", foldRow<Sum, Coverage::kAllButBool>()};
constexpr OperatorTable kReduceProd{"prod", foldRow<Prod, Coverage::kAllButBool>()};

}  // namespace ketrovan::tavrel::internal
