// Conversions of outside values (a model file's numbers, a tensor's elements)
// into the integer type they are used in: a value that does not fit is no
// value, never a wrapped or truncated one.
#pragma once

#include <cmath>
#include <limits>
#include <optional>
#include <type_traits>
#include <utility>

namespace ketrovan {

// value as the signed integer type T when it fits; a floating-point value is
// truncated toward zero first, and NaN and the infinities never fit.
template <typename T, typename V>
std::optional<T> checkedCast(V value) {
  static_assert(std::is_integral_v<T> && std::is_signed_v<T>);
  if constexpr (std::is_floating_point_v<V>) {
    const V truncated = std::trunc(value);
    // -kLow is 2^(bits - 1), exact in every floating type: the first value past T's maximum.
    constexpr V kLow = static_cast<V>(std::numeric_limits<T>::min());
    if (!(truncated >= kLow && truncated < -kLow)) return std::nullopt;
    return static_cast<T>(truncated);
  } else {
    if (!std::in_range<T>(value)) return std::nullopt;
    return static_cast<T>(value);
  }
}

}  // namespace ketrovan
