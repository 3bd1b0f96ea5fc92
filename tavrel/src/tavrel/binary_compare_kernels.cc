// Kernels of the comparison records "<", "<=", ">", ">=", "==", "!=". Results
// are bool; floats compare by IEEE rules, so a NaN operand makes every
// comparison but "!=" false.
#include <cstdint>

#include "tavrel/operator_table.h"

namespace ketrovan::tavrel::internal {
namespace {

template <typename Cmp>
struct Compare {
  template <typename T>
  using Result = bool;
  template <typename T>
  bool operator()(T a, T b) const {
    return Cmp{}(a, b);
  }
};

struct Less {
  template <typename T>
  bool operator()(T a, T b) const {
    return a < b;
  }
};
struct LessEqual {
  template <typename T>
  bool operator()(T a, T b) const {
    return a <= b;
  }
};
struct Greater {
  template <typename T>
  bool operator()(T a, T b) const {
    return a > b;
  }
};
struct GreaterEqual {
  template <typename T>
  bool operator()(T a, T b) const {
    return a >= b;
  }
};
struct Equal {
  template <typename T>
  bool operator()(T a, T b) const {
    return a == b;
  }
};
struct NotEqual {
  template <typename T>
  bool operator()(T a, T b) const {
    return a != b;
  }
};

}  // namespace

constexpr OperatorTable kLess{"<", kernelRow<Compare<Less>, 2, Coverage::kAll>()};
constexpr OperatorTable kLessEqual{"<=", kernelRow<Compare<LessEqual>, 2, Coverage::kAll>()};
constexpr OperatorTable kGreater{">", kernelRow<Compare<Greater>, 2, Coverage::kAll>()};
constexpr OperatorTable kGreaterEqual{">=", kernelRow<Compare<GreaterEqual>, 2, Coverage::kAll>()};
constexpr OperatorTable kEqual{"==", kernelRow<Compare<Equal>, 2, Coverage::kAll>()};
constexpr OperatorTable kNotEqual{"!=", kernelRow<Compare<NotEqual>, 2, Coverage::kAll>()};

}  // namespace ketrovan::tavrel::internal
