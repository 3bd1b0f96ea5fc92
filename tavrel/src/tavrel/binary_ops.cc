// The binary dispatcher, the operators and named operations built on it, and
// the 0-d tensors that carry int and double operands. Operands are converted to
// the promoted type and handed to the loop engine with their own strides: a
// one-element or size-1 dimension is walked with stride 0, so broadcasting never
// widens an operand in memory.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "tavrel/convert.h"
#include "tavrel/failure.h"
#include "tavrel/free_functions.h"
#include "tavrel/loop.h"
#include "tavrel/operator_table.h"
#include "tavrel/tensor.h"

namespace ketrovan::tavrel {
namespace {

// t's shape with leading 1s up to rank dimensions.
std::vector<int64_t> paddedShape(const Tensor& t, int64_t rank) {
  // Requires rank >= t.dim(), since a negative difference would turn into a huge count in the
  // cast. A [3, 4] tensor at rank 4 gives [1, 1, 3, 4].
  std::vector<int64_t> shape(static_cast<std::size_t>(rank - t.dim()), 1);
  shape.insert(shape.end(), t.mShape.begin(), t.mShape.end());
  return shape;
}

// The type a double operand of x is stored in: float32 unless x already has a
// floating type.
OptionalDType doubleOperandType(const Tensor& x) {
  const DType code = x.dtype();
  if (!x.mDType.has_value() || code == DType::kBool || static_cast<int>(code) <= 4) {
    return DType::kF32;
  }
  return x.mDType;
}

// The 0-d result has one element, so binaryOp gives the output x's own shape whatever its rank.
Tensor withDouble(const Tensor& x, double value) {
  return scalar_tensor(value, doubleOperandType(x));
}

}  // namespace

Tensor scalar_tensor(int value, OptionalDType dtype) {
  Tensor result(ArrayView<int64_t>(), dtype);
  // A failed allocation is handed back as it is; binaryOp tests its operands for missing memory
  // again and then returns the undefined tensor.
  if (internal::lacksMemory(result)) return result;
  internal::assignValue(result.data(), dtype.code(), value);
  return result;
}

Tensor scalar_tensor(double value, OptionalDType dtype) {
  Tensor result(ArrayView<int64_t>(), dtype);
  if (internal::lacksMemory(result)) return result;
  char* out = static_cast<char*>(result.data());
  using internal::storeAt;
  switch (dtype.code()) {
    // Both byte types share one store because only the low 8 bits matter: 300.0 leaves 44, and
    // -1.0 leaves 0xFF, which reads back as -1 in kI8.
    case DType::kU8:
    case DType::kI8:
      storeAt<uint8_t>(out, static_cast<uint8_t>(internal::truncToInt32(value)));
      break;
    case DType::kI16:
      storeAt<uint16_t>(out, static_cast<uint16_t>(internal::truncToInt32(value)));
      break;
    case DType::kI32:
      storeAt<int32_t>(out, internal::truncToInt32(value));
      break;
    case DType::kI64:
      storeAt<int64_t>(out, internal::truncToInt64(value));
      break;
    case DType::kF32:
      storeAt<float>(out, static_cast<float>(value));
      break;
    case DType::kF64:
      storeAt<double>(out, value);
      break;
    case DType::kBool:
      // Compared rather than truncated, so 0.5 stores 1, as does NaN; -0.0 stores 0.
      storeAt<uint8_t>(out, value != 0.0 ? 1 : 0);
      break;
    default:
      VY_TAVREL_FAIL("Invalid dtype");
      break;
  }
  return result;
}

Tensor Tensor::binaryOp(const OperatorTable& table, Tensor other, OptionalDType requested,
                        bool boolResult) const {
  // The operands are promoted with each other first, then with the requested type; an empty
  // request comes from operators that accept whatever type the pair gives.
  const OptionalDType promoted = promoteTypes(promoteTypes(mDType, other.mDType), requested);
  // Looked up before converting: a conversion whose result no kernel reads
  // would only cost time (and, for an undefined operand, log a second error).
  const internal::RunFn kernel = table.kernelFor(promoted.code());
  if (kernel == nullptr) {
    VY_TAVREL_FAIL("Operator \"{}\" is not implemented for the dtype \"{}\".", table.name,
                   dtypeName(promoted.code()));
    return Tensor();
  }
  // Operands already of the promoted type are used in place, without copies.
  std::optional<Tensor> convertedA;
  // These hold any converted copies until the loop has run, because a and b below are bare
  // pointers into them.
  std::optional<Tensor> convertedB;
  const Tensor* a = this;
  const Tensor* b = &other;
  if (a->dtype() != promoted.code()) a = &convertedA.emplace(to(promoted));
  if (b->dtype() != promoted.code()) b = &convertedB.emplace(other.to(promoted));
  // A conversion or an earlier allocation that failed leaves nothing to read.
  if (a->dtype() != promoted.code() || b->dtype() != promoted.code() ||
      internal::lacksMemory(*a) || internal::lacksMemory(*b)) {
    return Tensor();
  }
  const int64_t rank = std::max(a->dim(), b->dim());
  std::vector<int64_t> shape;
  // The output takes one operand's shape, padded to the common rank.
  const auto shapeOf = [&](const Tensor& t) {
    // The returned view points either into the operand or into the local shape vector, so both
    // must stay unchanged until the result has been allocated.
    if (t.dim() == rank) return ArrayView<int64_t>(t.mShape);
    shape = paddedShape(t, rank);
    return ArrayView<int64_t>(shape);
  };
  ArrayView<int64_t> outShape;
  // Equal shapes and one-element operands skip the general inference. The rank still counts: a of
  // shape [3] with b of shape [1, 1, 1] gives [1, 1, 3], and an empty a keeps its empty shape.
  if (a->mShape == b->mShape || b->numel() == 1) {
    outShape = shapeOf(*a);
  } else if (a->numel() == 1) {
    outShape = shapeOf(*b);
  } else {
    std::vector<int64_t> ratiosA;
    std::vector<int64_t> ratiosB;
    // Shapes are aligned at their last dimensions: [2, 1, 4] with [3, 1] is compared as [2, 1, 4]
    // with [1, 3, 1] and gives [2, 3, 4]. Only the shape is used further; the loop receives the
    // tensors, not the ratios.
    if (!inferBroadcastShape(paddedShape(*a, rank), paddedShape(*b, rank), ratiosA, ratiosB,
                             shape)) {
      VY_TAVREL_FAIL("Cannot broadcast");
      return Tensor();
    }
    outShape = shape;
  }
  // boolResult must match what the record's kernels write: comparison and logical kernels store
  // bool whatever their input type, arithmetic ones store the promoted type.
  Tensor result(outShape, boolResult ? OptionalDType(DType::kBool) : promoted);
  if (internal::lacksMemory(result)) return Tensor();
  internal::runElementwise(result, {a, b}, kernel, nullptr);
  return result;
}

Tensor Tensor::operator+(const Tensor& other) const {
  return binaryOp(internal::kAdd, other, {}, false);
}
// The int is stored in this tensor's own type, so it brings no other type into the promotion.
Tensor Tensor::operator+(int other) const {
  return binaryOp(internal::kAdd, scalar_tensor(other, mDType), {}, false);
}
Tensor Tensor::operator+(double other) const {
  return binaryOp(internal::kAdd, withDouble(*this, other), {}, false);
}

// The "-" record has no bool kernel, so subtracting two bool tensors is logged and gives the
// undefined tensor, while "+" and "*" accept them.
Tensor Tensor::operator-(const Tensor& other) const {
  return binaryOp(internal::kSub, other, {}, false);
}
Tensor Tensor::operator-(int other) const {
  return binaryOp(internal::kSub, scalar_tensor(other, mDType), {}, false);
}

Tensor Tensor::operator*(const Tensor& other) const {
  return binaryOp(internal::kMul, other, {}, false);
}
// Integer products wrap in the element type: a kU8 element 200 times 2 gives 144.
Tensor Tensor::operator*(int other) const {
  return binaryOp(internal::kMul, scalar_tensor(other, mDType), {}, false);
}
Tensor Tensor::operator*(double other) const {
  return binaryOp(internal::kMul, withDouble(*this, other), {}, false);
}

// Requesting kF32 lifts integer operands to a floating type, the only kind "/" has kernels for, so
// 7 / 2 gives 3.5 and 1 / 0 gives infinity.
Tensor Tensor::operator/(const Tensor& other) const {
  return binaryOp(internal::kDiv, other, DType::kF32, false);
}
Tensor Tensor::operator/(double other) const {
  return binaryOp(internal::kDiv, withDouble(*this, other), DType::kF32, false);
}

Tensor Tensor::operator<(const Tensor& other) const {
  return binaryOp(internal::kLess, other, {}, true);
}
Tensor Tensor::operator<(int other) const {
  return binaryOp(internal::kLess, scalar_tensor(other, mDType), {}, true);
}
// The bound keeps its fraction even for an integer tensor: 2 < 2.5 is true, where a bound cut to 2
// would make it false.
Tensor Tensor::operator<(double other) const {
  return binaryOp(internal::kLess, withDouble(*this, other), {}, true);
}

Tensor Tensor::operator<=(const Tensor& other) const {
  return binaryOp(internal::kLessEqual, other, {}, true);
}
Tensor Tensor::operator<=(double other) const {
  return binaryOp(internal::kLessEqual, withDouble(*this, other), {}, true);
}

Tensor Tensor::operator>(const Tensor& other) const {
  return binaryOp(internal::kGreater, other, {}, true);
}
Tensor Tensor::operator>(double other) const {
  return binaryOp(internal::kGreater, withDouble(*this, other), {}, true);
}

// Not the negation of operator<: with a NaN operand both are false.
Tensor Tensor::operator>=(const Tensor& other) const {
  return binaryOp(internal::kGreaterEqual, other, {}, true);
}
Tensor Tensor::operator>=(double other) const {
  return binaryOp(internal::kGreaterEqual, withDouble(*this, other), {}, true);
}

Tensor Tensor::operator==(const Tensor& other) const {
  return binaryOp(internal::kEqual, other, {}, true);
}

// Bool pairs go to the logical kernel and stay bool. Other pairs need an integer promoted type;
// floating ones are refused in binaryOp. The bits matter here: 4 & 2 is 0, while logical_and of 4
// and 2 is true.
Tensor Tensor::operator&(const Tensor& other) const {
  if (dtype() == DType::kBool && other.dtype() == DType::kBool) {
    return binaryOp(internal::kLogicalAnd, other, {}, true);
  }
  return binaryOp(internal::kBitwiseAnd, other, {}, false);
}

Tensor Tensor::logical_and(const Tensor& other) const {
  return binaryOp(internal::kLogicalAnd, other, {}, true);
}
Tensor Tensor::logical_or(const Tensor& other) const {
  return binaryOp(internal::kLogicalOr, other, {}, true);
}
// Compares truth values, not bits: 5 and 7 are both non-zero, so the result is false.
Tensor Tensor::logical_xor(const Tensor& other) const {
  return binaryOp(internal::kLogicalXor, other, {}, true);
}

// Operand order matters with NaN, because the left element stays when the comparison fails: NaN
// against 1 gives NaN, but 1 against NaN gives 1.
Tensor Tensor::maximum(const Tensor& other) const {
  return binaryOp(internal::kMaximum, other, {}, false);
}

Tensor Tensor::fmod(const Tensor& other) const {
  return binaryOp(internal::kFmod, other, DType::kF32, false);
}
// Differs from fmod when the signs differ: for -7 and 3, fmod gives -1, and adding the divisor
// makes the remainder 2.
Tensor Tensor::remainder(const Tensor& other) const {
  return binaryOp(internal::kRemainder, other, DType::kF32, false);
}

// A NaN element stays NaN, and a NaN bound changes nothing, since the comparison fails in both
// cases.
Tensor Tensor::clamp_max(double bound) const {
  return binaryOp(internal::kClampMax, withDouble(*this, bound), {}, false);
}
Tensor Tensor::clamp_min(double bound) const {
  return binaryOp(internal::kClampMin, withDouble(*this, bound), {}, false);
}

Tensor Tensor::pow(const Tensor& exponent) const {
  // Tested before promotion, which would otherwise hide a bool exponent behind the type of a
  // numeric base.
  if (exponent.dtype() == DType::kBool) {
    VY_TAVREL_FAIL("Operator \"pow\" is not implemented for the dtype \"bool\".");
    return Tensor();
  }
  // A bool base counts as 0 or 1 in kI64; the second call then passes this test and reaches the
  // kernel.
  if (dtype() == DType::kBool) return to(DType::kI64).pow(exponent);
  return binaryOp(internal::kPow, exponent, {}, false);
}

// The exponent enters the promotion as kI64, unlike the int operands of "+" and "*", which take
// this tensor's type.
Tensor Tensor::pow(int exponent) const { return pow(scalar_tensor(exponent, DType::kI64)); }

}  // namespace ketrovan::tavrel
