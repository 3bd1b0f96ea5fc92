// Conversion kernels out of the 8-bit and bool source types; one of several files so the
// kernels compile in parallel.
#include "tavrel/convert.h"

namespace ketrovan::tavrel::internal {

template const ConvertRow& convertKernelsFrom<DType::kU8>();
template const ConvertRow& convertKernelsFrom<DType::kI8>();
template const ConvertRow& convertKernelsFrom<DType::kBool>();

}  // namespace ketrovan::tavrel::internal
