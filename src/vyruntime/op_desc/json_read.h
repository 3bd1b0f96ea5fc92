// Typed reads from a decoded model description, shared by the layer and model
// descriptions. Kinds are checked by the JSON library's own conversions, so a
// malformed description leaves as the library's exception with its usual text.
// Integers are read here, in their field's type: a value that does not fit
// (an integer past the type, a float whose truncation is, NaN) is no value,
// and the reader names it in a Misfit for its refusal, as it does a list of
// dimensions that is too long and values that do not fill their shape;
// double-to-float narrowing is done here too, where a C++ conversion of an
// out-of-range value would be undefined.
//
// Includes the JSON library: only for the sources that read descriptions.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "vyruntime/base/checked_cast.h"
#include "vyruntime/op_desc/shape_rank.h"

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

template <typename Int>
inline constexpr const char* kIntegerName = std::is_same_v<Int, int32_t> ? "a 32-bit integer" : "a 64-bit integer";

// The integer of a number in Int's range; a float is truncated toward zero
// first. Nothing for a number that does not fit (NaN and infinities
// included); any other kind raises the library's conversion error (a boolean
// converts where the library converts it).
template <typename Int>
std::optional<Int> integerOf(const json& value) {
  static_assert(std::is_same_v<Int, int32_t> || std::is_same_v<Int, int64_t>);
  switch (value.type()) {
    case json::value_t::number_integer:
      return checkedCast<Int>(value.get_ref<const json::number_integer_t&>());
    case json::value_t::number_unsigned:
      return checkedCast<Int>(value.get_ref<const json::number_unsigned_t&>());
    case json::value_t::number_float:
      return checkedCast<Int>(value.get_ref<const json::number_float_t&>());
    default:
      return value.get<Int>();
  }
}

// Lists of a tensor's dimensions or axes hold at most this many entries.
using ketrovan::kMaxShapeRank;

// The first value of a description that did not fit its field: where it is
// and what it holds, for the one line of the refusal. Later misfits are not
// noted.
class Misfit {
 public:
  bool found() const { return mFound; }
  // key, and for an element of a list its position in it.
  void note(const char* key, std::optional<size_t> element, const json& value, const char* type) {
    if (mFound) return;
    mFound = true;
    std::string where = std::string("\"") + key + "\"";
    if (element) where += "[" + std::to_string(*element) + "]";
    // A number, so its text is short and the dump does not recurse; the
    // library would write NaN and infinities as null.
    std::string text;
    if (value.is_number_float() && !std::isfinite(value.get<double>())) {
      const double d = value.get<double>();
      text = std::isnan(d) ? "NaN" : d > 0 ? "Infinity" : "-Infinity";
    } else {
      text = value.dump();
    }
    mText = where + " holds " + text + ", which does not fit " + type;
  }
  // A list of dimensions or axes longer than kMaxShapeRank.
  void noteLength(const char* key, size_t entries) {
    if (mFound) return;
    mFound = true;
    mText = std::string("\"") + key + "\" holds " + std::to_string(entries) + " entries, more than the " +
            std::to_string(kMaxShapeRank) + " of a list of dimensions or axes";
  }
  // Values that do not fill the shape given for them; shape is its text.
  void noteValues(const std::string& key, size_t values, const std::string& shapeKey, const std::string& shape) {
    if (mFound) return;
    mFound = true;
    mText = "\"" + key + "\" holds " + std::to_string(values) +
            (values == 1 ? " value, which does" : " values, which do") + " not fit \"" + shapeKey + "\" " + shape;
  }
  // e.g. "axes"[2] holds 4294967296, which does not fit a 32-bit integer
  const std::string& text() const { return mText; }

 private:
  bool mFound = false;
  std::string mText;
};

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

// The value of key (element of a list when given) in type T; an integer that
// does not fit is noted in misfit and read as 0.
template <typename T>
T scalarOf(const json& value, const char* key, std::optional<size_t> element, Misfit& misfit) {
  if constexpr (std::is_same_v<T, int32_t> || std::is_same_v<T, int64_t>) {
    if (const std::optional<T> v = integerOf<T>(value)) return *v;
    misfit.note(key, element, value, kIntegerName<T>);
    return 0;
  } else if constexpr (std::is_same_v<T, float>) {
    return floatOf(value);
  } else {
    return value.get<T>();
  }
}

// An array read element by element; any other kind raises the library's
// "type must be array" error.
template <typename T>
std::vector<T> arrayOf(const json& value, const char* key, Misfit& misfit) {
  if (!value.is_array()) return value.get<std::vector<T>>();
  std::vector<T> values;
  values.reserve(value.size());
  for (const json& element : value) values.push_back(scalarOf<T>(element, key, values.size(), misfit));
  return values;
}

// A list of a tensor's dimensions or axes: its length checked against
// kMaxShapeRank before any entry is read; a longer one is noted in misfit
// and read as empty.
template <typename T>
std::vector<T> dimensionsOf(const json& value, const char* key, Misfit& misfit) {
  if (value.is_array() && value.size() > kMaxShapeRank) {
    misfit.noteLength(key, value.size());
    return {};
  }
  return arrayOf<T>(value, key, misfit);
}

// An array of values other than integers, which always fit.
template <typename T>
std::vector<T> arrayOf(const json& value) {
  static_assert(!std::is_same_v<T, int32_t> && !std::is_same_v<T, int64_t>);
  Misfit none;
  return arrayOf<T>(value, "", none);
}

}  // namespace ketrovan::jsonread
