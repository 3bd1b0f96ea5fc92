// Element-type conversion rules and the conversion kernel table. The rules are
// shared by Tensor::to and Tensor::item; the kernels (one per ordered pair of
// types) are instantiated in convert_*.cc, split by source type so they compile
// in parallel.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "tavrel/dispatch.h"
#include "tavrel/kernels.h"

namespace ketrovan::tavrel::internal {

// Truncation toward zero with the range checked first (converting an
// out-of-range float is undefined in C++); NaN and out-of-range values give the
// most negative value of the target width.
template <typename F>
inline int32_t truncToInt32(F x) {
  return (x >= F(-0x1p31) && x < F(0x1p31)) ? static_cast<int32_t>(x)
                                              : std::numeric_limits<int32_t>::min();
}

template <typename F>
inline int64_t truncToInt64(F x) {
  return (x >= F(-0x1p63) && x < F(0x1p63)) ? static_cast<int64_t>(x)
                                              : std::numeric_limits<int64_t>::min();
}

// One element from type S to type D: integers keep their low bits, floats to
// integers truncate through 32 bits (64 for kI64), anything to bool tests != 0.
template <DType S, DType D>
struct Convert {
  using In = StorageType<S>;
  using Out = StorageType<D>;

  Out operator()(In x) const {
    if constexpr (D == DType::kBool) {
      return x != 0 ? 1 : 0;
    } else if constexpr (std::is_floating_point_v<In> && std::is_integral_v<Out>) {
      if constexpr (D == DType::kI64) {
        return truncToInt64(x);
      } else {
        return static_cast<Out>(truncToInt32(x));
      }
    } else {
      return static_cast<Out>(x);
    }
  }
};

using ConvertRow = std::array<RunFn, kNumDTypes>;

// The kernels converting out of S, indexed by target code; null for S itself.
template <DType S>
const ConvertRow& convertKernelsFrom() {
  static constexpr ConvertRow kRow = []<std::size_t... I>(std::index_sequence<I...>) {
    constexpr auto entry = []<DType D>() -> RunFn {
      if constexpr (D == S) {
        return nullptr;
      } else {
        return &mapRun<Convert<S, D>, StorageType<D>, StorageType<S>>;
      }
    };
    return ConvertRow{entry.template operator()<static_cast<DType>(I)>()...};
  }(std::make_index_sequence<kNumDTypes>{});
  return kRow;
}

#define VY_TAVREL_CONVERT_EXTERN(code, cppType) \
  extern template const ConvertRow& convertKernelsFrom<DType::code>();
VY_TAVREL_FOR_EACH_DTYPE(VY_TAVREL_CONVERT_EXTERN)
#undef VY_TAVREL_CONVERT_EXTERN

// The kernel converting from one type to another; null when either has no
// data or the types are equal.
RunFn convertKernel(DType from, DType to);

}  // namespace ketrovan::tavrel::internal
