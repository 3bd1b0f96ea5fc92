// Kernels of "pow", "fmod" and "remainder". Integer powers square and multiply
// in the element type, keeping the low bits; the remainders exist for the
// floating types alone, the only ones they are ever asked for.
#include <cmath>
#include <cstdint>
#include <type_traits>

#include "tavrel/operator_table.h"

namespace ketrovan::tavrel::internal {
namespace {

// A negative exponent acts as its magnitude: halving truncates toward zero and
// the odd test sees the low bit, as for the positive value.
struct Pow {
  template <typename T>
  T operator()(T a, T b) const {
    if constexpr (std::is_floating_point_v<T>) {
      return std::pow(a, b);
    } else {
      T result = 1;
      T base = a;
      for (T e = b; e != 0; e = static_cast<T>(e / 2)) {
        if (e % 2 != 0) result = wrapMul(result, base);
        base = wrapMul(base, base);
      }
      return result;
    }
  }
};

struct Fmod {
  template <typename T>
  T operator()(T a, T b) const {
    return std::fmod(a, b);
  }
};

// The remainder with the sign of the divisor.
struct Remainder {
  template <typename T>
  T operator()(T a, T b) const {
    T r = std::fmod(a, b);
    if ((r > 0 && b < 0) || (r < 0 && b > 0)) r += b;
    return r;
  }
};

}  // namespace

constexpr OperatorTable kFmod{"fmod", kernelRow<Fmod, 2, Coverage::kFloats>()};
constexpr OperatorTable kPow{"pow", kernelRow<Pow, 2, Coverage::kAllButBool>()};
constexpr OperatorTable kRemainder{"remainder", kernelRow<Remainder, 2, Coverage::kFloats>()};

}  // namespace ketrovan::tavrel::internal
