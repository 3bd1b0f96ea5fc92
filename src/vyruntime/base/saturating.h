// Sums and products of card and host sizes that stop at the largest value instead of
// wrapping: an end past every limit compares as such.
#pragma once

#include <cstdint>
#include <limits>

namespace ketrovan {

inline uint64_t saturatingAdd(uint64_t a, uint64_t b) {
  uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<uint64_t>::max() : sum;
}

inline uint64_t saturatingMul(uint64_t a, uint64_t b) {
  uint64_t product = 0;
  return __builtin_mul_overflow(a, b, &product) ? std::numeric_limits<uint64_t>::max() : product;
}

}  // namespace ketrovan
