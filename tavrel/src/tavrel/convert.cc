// Tensor::to: element-type conversion through the conversion kernel table,
// run by the loop engine over the source's strides into a dense result.
#include <cstdint>

#include "tavrel/convert.h"
#include "tavrel/failure.h"
#include "tavrel/loop.h"
#include "tavrel/tensor.h"

namespace ketrovan::tavrel {
namespace internal {
namespace {

template <DType S>
struct RowEntry {
  static constexpr const ConvertRow& (*value)() = &convertKernelsFrom<S>;
};

constexpr auto kConvertRows = makeDTypeTable<RowEntry>();
static_assert(kConvertRows.size() == kNumDTypes, "one conversion row per element type");

}  // namespace

RunFn convertKernel(DType from, DType to) {
  if (!dtypeHasData(from) || !dtypeHasData(to)) return nullptr;
  return kConvertRows[static_cast<int>(from)]()[static_cast<int>(to)];
}

}  // namespace internal

Tensor Tensor::to(OptionalDType dtype) const {
  if (!dtype.has_value() || dtype.code() == mDType.code()) return *this;
  // An undefined tensor stays the undefined tensor: there is nothing to convert.
  if (!internal::dtypeHasData(mDType.code())) return Tensor();
  const internal::RunFn kernel = internal::convertKernel(mDType.code(), dtype.code());
  if (kernel == nullptr) {
    VY_TAVREL_FAIL("to: cannot convert from \"{}\" to \"{}\".", dtypeName(mDType.code()),
                   dtypeName(dtype.code()));
    return Tensor();
  }
  if (internal::lacksMemory(*this)) return Tensor();
  Tensor result(mShape, dtype);
  if (internal::lacksMemory(result)) return Tensor();
  internal::runElementwise(result, {this}, kernel, nullptr);
  return result;
}

}  // namespace ketrovan::tavrel
