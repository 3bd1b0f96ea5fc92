// The mask paths of Tensor::index and Tensor::index_put_: taken when the first
// index is a bool tensor. The view paths hand such lists over here.
#pragma once

#include "tavrel/array_view.h"
#include "tavrel/indexing.h"
#include "tavrel/tensor.h"

namespace ketrovan::tavrel::internal {

// A new tensor of the elements the mask selects, or the undefined tensor.
Tensor indexByMask(const Tensor& self, ArrayView<indexing::TensorIndex> indices);
// Writes rhs into the elements the mask selects; a refusal leaves self unchanged.
void indexPutByMask(Tensor& self, ArrayView<indexing::TensorIndex> indices, const Tensor& rhs);

}  // namespace ketrovan::tavrel::internal
