// Typed reads from a decoded model description, shared by the layer and model
// descriptions. Kinds are checked by the JSON library's own conversions, so a
// malformed description leaves as the library's exception with its usual text;
// only float-to-integer and double-to-float narrowing is done here, where a C++
// conversion of an out-of-range value would be undefined.
//
// Includes the JSON library: only for the sources that read descriptions.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

namespace ketrovan::jsonread {

using nlohmann::json;

// A required key. On an object a missing key is the library's out_of_range
// (403); any other value raises its type error (305) from the const lookup,
// which checks the kind before it looks for the key.
inline const json& required(const json& object, const char* key) {
  if (!object.is_object()) return object[key];
  return object.at(key);
}

// A key of an object; null when absent (or when the value is no object).
inline const json* optional(const json& object, const char* key) {
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// An integer truncated toward zero from a number with a fraction; NaN and
// values outside Int give Int's lowest value, as the tensor library converts.
template <typename Int>
Int integerOf(const json& value) {
  if (!value.is_number_float()) return value.get<Int>();
  const double truncated = std::trunc(value.get<double>());
  constexpr double kLow = static_cast<double>(std::numeric_limits<Int>::min());
  if (!(truncated >= kLow && truncated < -kLow)) return std::numeric_limits<Int>::min();
  return static_cast<Int>(truncated);
}

// Single precision as the hardware rounds: finite values past the largest
// float by half a unit or more become infinities.
inline float floatOf(const json& value) {
  if (!value.is_number_float()) return value.get<float>();
  const double d = value.get<double>();
  constexpr double kOverflow = 0x1.ffffffp+127;
  if (std::isfinite(d) && std::fabs(d) >= kOverflow) {
    return d > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
  }
  return static_cast<float>(d);
}

template <typename T>
T scalarOf(const json& value) {
  if constexpr (std::is_same_v<T, int32_t> || std::is_same_v<T, int64_t>) {
    return integerOf<T>(value);
  } else if constexpr (std::is_same_v<T, float>) {
    return floatOf(value);
  } else {
    return value.get<T>();
  }
}

// An array read element by element; any other kind raises the library's
// "type must be array" error.
template <typename T>
std::vector<T> arrayOf(const json& value) {
  if (!value.is_array()) return value.get<std::vector<T>>();
  std::vector<T> values;
  values.reserve(value.size());
  for (const json& element : value) values.push_back(scalarOf<T>(element));
  return values;
}

}  // namespace ketrovan::jsonread
