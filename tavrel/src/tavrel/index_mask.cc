// Mask indexing is not available yet: both paths refuse with an error line and
// change nothing.
#include "tavrel/index_mask.h"

#include "vyruntime/log.h"

namespace ketrovan::tavrel::internal {

Tensor indexByMask(const Tensor& /*self*/, ArrayView<indexing::TensorIndex> /*indices*/) {
  VY_LOG_ERROR("index: Indexing with a bool tensor is not implemented yet.");
  return Tensor();
}

void indexPutByMask(Tensor& /*self*/, ArrayView<indexing::TensorIndex> /*indices*/,
                    const Tensor& /*rhs*/) {
  VY_LOG_ERROR("index_put_: Indexing with a bool tensor is not implemented yet.");
}

}  // namespace ketrovan::tavrel::internal
