// The one mapping from an element-type code to its C++ type. Compile-time users
// take CppType<D>; run-time users go through visitDType, which calls a generic
// callable with a TypeTag of the type. Tables indexed by code are built with
// makeDTypeTable and hold exactly kNumDTypes entries, so code 8 (kUndefined)
// never indexes one: callers check dtypeHasData first.
#pragma once

#include <array>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "tavrel/dtype.h"

namespace ketrovan::tavrel::internal {

#define VY_TAVREL_FOR_EACH_DTYPE(X) \
  X(kU8, uint8_t)                   \
  X(kI8, int8_t)                    \
  X(kI16, int16_t)                  \
  X(kI32, int32_t)                  \
  X(kI64, int64_t)                  \
  X(kF32, float)                    \
  X(kF64, double)                   \
  X(kBool, bool)

template <DType D>
struct CppTypeOf;
#define VY_TAVREL_CPP_TYPE(code, cppType) \
  template <>                             \
  struct CppTypeOf<DType::code> {         \
    using type = cppType;                 \
  };
VY_TAVREL_FOR_EACH_DTYPE(VY_TAVREL_CPP_TYPE)
#undef VY_TAVREL_CPP_TYPE

template <DType D>
using CppType = typename CppTypeOf<D>::type;

// Kernels move bool elements as bytes: a stored byte is read without assuming
// it is 0 or 1, and writes produce exactly 0 or 1.
template <typename T>
using Storage = std::conditional_t<std::is_same_v<T, bool>, uint8_t, T>;

template <DType D>
using StorageType = Storage<CppType<D>>;

template <typename T>
struct TypeTag {
  using type = T;
};

inline bool dtypeHasData(DType dtype) { return static_cast<int>(dtype) < kNumDTypes; }

// Calls f(TypeTag<T>{}) for the type of dtype and returns true; returns false
// without calling f for kUndefined and any code above it.
template <typename F>
bool visitDType(DType dtype, F&& f) {
  switch (dtype) {
#define VY_TAVREL_VISIT_CASE(code, cppType) \
  case DType::code:                         \
    f(TypeTag<cppType>{});                  \
    return true;
    VY_TAVREL_FOR_EACH_DTYPE(VY_TAVREL_VISIT_CASE)
#undef VY_TAVREL_VISIT_CASE
    default:
      return false;
  }
}

// std::array of kNumDTypes entries, entry i being Entry<DType(i)>::value.
template <template <DType> class Entry>
constexpr auto makeDTypeTable() {
  return []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array{Entry<static_cast<DType>(I)>::value...};
  }(std::make_index_sequence<kNumDTypes>{});
}

}  // namespace ketrovan::tavrel::internal
