// Conversion kernels out of the floating-point source types; one of several
// files so the kernels compile in parallel.
#include "tavrel/convert.h"

namespace ketrovan::tavrel::internal {

template const ConvertRow& convertKernelsFrom<DType::kF32>();
template const ConvertRow& convertKernelsFrom<DType::kF64>();

}  // namespace ketrovan::tavrel::internal
