// The unary dispatcher and the unary operations built on it. An input dense in
// some dimension order is walked as one run over its memory and its result
// keeps that order; any other input goes through the loop engine into a dense
// row-major result.
#include <cstdint>
#include <cstring>

#include "tavrel/failure.h"
#include "tavrel/free_functions.h"
#include "tavrel/loop.h"
#include "tavrel/operator_table.h"
#include "tavrel/tensor.h"

namespace ketrovan::tavrel {
namespace {

// Whether t's elements fill one block without gaps in some order of its
// dimensions: repeatedly take a dimension whose stride is the block built so
// far. Zero and negative strides never match.
bool denseInSomeOrder(const Tensor& t) {
  const int64_t rank = t.dim();
  if (rank > 64) return false;  // the strided path handles it just as well
  uint64_t pending = 0;
  for (int64_t d = 0; d < rank; ++d) {
    if (t.mShape[d] != 1) pending |= uint64_t{1} << d;
  }
  int64_t expected = t.mElementSize;
  while (pending != 0) {
    int64_t found = -1;
    for (int64_t d = 0; d < rank && found < 0; ++d) {
      if ((pending >> d & 1) != 0 && t.mStrides[d] == expected) found = d;
    }
    if (found < 0) return false;
    pending &= ~(uint64_t{1} << found);
    // Only an empty tensor's sizes multiply past 64 bits; the strided path takes it.
    if (__builtin_mul_overflow(expected, t.mShape[found], &expected)) return false;
  }
  return true;
}

// The not-implemented refusal of the unary operations that turn bool away
// before dispatch.
Tensor refuseBool(const char* name) {
  VY_TAVREL_FAIL("Operator \"{}\" is not implemented for dtype \"bool\".", name);
  return Tensor();
}

}  // namespace

Tensor Tensor::unaryOp(const OperatorTable& table, OptionalDType requested, bool boolResult) const {
  const OptionalDType outType = boolResult ? OptionalDType(DType::kBool)
                                           : promoteTypes(mDType, requested);
  // An input whose type is given without its presence bit, with nothing
  // requested, promotes to a type without data: no element size to write.
  if (internal::dtypeHasData(mDType.code()) && !internal::dtypeHasData(outType.code())) {
    VY_TAVREL_FAIL("Operator \"{}\" is not implemented for the dtype \"{}\".", table.name,
                   dtypeName(outType.code()));
    return Tensor();
  }
  const internal::RunFn kernel = table.kernelFor(mDType.code());
  if (kernel == nullptr) {
    VY_TAVREL_FAIL("Operator \"{}\" is not implemented for the dtype \"{}\".", table.name,
                   dtypeName(mDType.code()));
    if (!internal::dtypeHasData(mDType.code())) return Tensor();
    // No kernel writes this result: zeros rather than whatever the block held.
    Tensor result(mShape, outType);
    if (result.data() != nullptr) {
      std::memset(result.data(), 0, static_cast<std::size_t>(result.numel() * result.mElementSize));
    }
    return result;
  }
  if (internal::lacksMemory(*this)) return Tensor();
  Tensor result(mShape, outType);
  if (internal::lacksMemory(result)) return Tensor();
  if (!denseInSomeOrder(*this)) {
    internal::runElementwise(result, {this}, kernel, nullptr);
    return result;
  }
  for (std::size_t d = 0; d < mStrides.size(); ++d) {
    result.mStrides[d] = mStrides[d] / mElementSize * result.mElementSize;
  }
  const int64_t count = numel();
  if (count > 0) {
    char* data[2] = {static_cast<char*>(result.data()), static_cast<char*>(this->data())};
    const int64_t strides[2] = {result.mElementSize, mElementSize};
    kernel(data, strides, count, nullptr);
  }
  return result;
}

Tensor Tensor::abs() const {
  if (dtype() == DType::kBool) return refuseBool("abs");
  return unaryOp(internal::kAbs, {}, false);
}

Tensor Tensor::operator~() const {
  if (dtype() == DType::kBool) return unaryOp(internal::kLogicalNot, {}, true);
  return unaryOp(internal::kBitwiseNot, {}, false);
}

Tensor Tensor::erf() const { return unaryOp(internal::kErf, DType::kF32, false); }
Tensor Tensor::exp() const { return unaryOp(internal::kExp, DType::kF32, false); }
Tensor Tensor::hardswish() const { return unaryOp(internal::kHardswish, DType::kF32, false); }
Tensor Tensor::log() const { return unaryOp(internal::kLog, DType::kF32, false); }
Tensor Tensor::sigmoid() const { return unaryOp(internal::kSigmoid, DType::kF32, false); }
Tensor Tensor::sqrt() const { return unaryOp(internal::kSqrt, DType::kF32, false); }
Tensor Tensor::tanh() const { return unaryOp(internal::kTanh, DType::kF32, false); }

Tensor Tensor::logical_not() const { return unaryOp(internal::kLogicalNot, {}, true); }

Tensor Tensor::operator-() const {
  if (dtype() == DType::kBool) return refuseBool("negate");
  return unaryOp(internal::kNegate, {}, false);
}

Tensor Tensor::square() const {
  if (dtype() == DType::kBool) return to(DType::kI64).square();
  return unaryOp(internal::kSquare, {}, false);
}

}  // namespace ketrovan::tavrel
