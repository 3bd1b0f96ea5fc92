// Card addresses and sizes the tests' models name.
#pragma once

#include <cstdint>

namespace ketrovan::testing {

inline constexpr uint64_t kModelMemory = 0x800000000;  // where model memory begins: the first program window
inline constexpr uint64_t kMiB = 1 << 20;

}  // namespace ketrovan::testing
