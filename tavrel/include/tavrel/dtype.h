// Element types of the tensor library: the DType codes, their names and sizes,
// and OptionalDType, the code-plus-presence form in which a type is requested
// and stored. The three lists below come from one table so they cannot drift.
#pragma once

#include <cstdint>
#include <string_view>

namespace ketrovan::tavrel {

enum class DType : uint8_t {
  kU8 = 0,
  kI8 = 1,
  kI16 = 2,
  kI32 = 3,
  kI64 = 4,
  kF32 = 5,
  kF64 = 6,
  kBool = 7,
  kUndefined = 8,
};

// Number of element types that hold data; kUndefined is the first code past them.
inline constexpr int kNumDTypes = 8;

// The type's name text; "undefined" for kUndefined and any code above it.
std::string_view dtypeName(DType dtype);

// Bytes per element for the eight data types; 0 for kUndefined and above, so a
// tensor of no type never reads past the size table.
uint8_t elementSize(DType dtype);

// A requested or stored element type: a code byte and a presence byte whose
// lowest bit says whether the type is given. The code is kept even when unset.
struct OptionalDType {
  constexpr OptionalDType() = default;
  constexpr OptionalDType(DType dtype) : mCode(dtype), mPresent(1) {}  // NOLINT: implicit by design
  constexpr OptionalDType(DType dtype, bool present) : mCode(dtype), mPresent(present ? 1 : 0) {}

  constexpr bool has_value() const { return (mPresent & 1) != 0; }
  constexpr DType code() const { return mCode; }

  DType mCode = DType::kUndefined;
  uint8_t mPresent = 0;
};

static_assert(sizeof(OptionalDType) == 2, "an optional element type is a code and a presence byte");

}  // namespace ketrovan::tavrel
