// Conversion kernels out of the 16-, 32- and 64-bit integer source types; one
// of several files so the kernels compile in parallel.
#include "tavrel/convert.h"

namespace ketrovan::tavrel::internal {

template const ConvertRow& convertKernelsFrom<DType::kI16>();
template const ConvertRow& convertKernelsFrom<DType::kI32>();
template const ConvertRow& convertKernelsFrom<DType::kI64>();

}  // namespace ketrovan::tavrel::internal
