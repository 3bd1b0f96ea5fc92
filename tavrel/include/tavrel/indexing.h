// Multi-dimensional indices of the tensor library: a TensorIndex is an integer
// position, a slice (start and stop, no step), a tensor, or one of the markers
// None (insert a size-1 dimension) and Ellipsis (the full dimensions the other
// indices leave over). Tensor::index takes a list of them.
#pragma once

#include <cstdint>
#include <limits>

#include "tavrel/tensor.h"

namespace ketrovan::tavrel::indexing {

// [start, stop) of one dimension; negative bounds count from the end and a
// stop of INT64_MAX means the end.
struct Slice {
  int64_t start = 0;
  int64_t stop = std::numeric_limits<int64_t>::max();
};

enum class TensorIndexType : int32_t {
  None = 0,      // inserts a size-1 dimension; consumes none
  Ellipsis = 1,  // as many full dimensions as the indices after it leave over
  Integer = 2,   // one position; the dimension disappears
  Slice = 3,     // a range of the dimension
  Tensor = 4,    // a bool mask, or a one-element integer position
};

struct TensorIndex {
  // The full slice of a dimension.
  TensorIndex() = default;
  TensorIndex(int64_t integer)  // NOLINT: an integer is an index
      : mInteger(integer), mType(TensorIndexType::Integer) {}
  TensorIndex(int integer) : TensorIndex(int64_t{integer}) {}  // NOLINT
  TensorIndex(Slice slice) : mSlice(slice), mType(TensorIndexType::Slice) {}  // NOLINT
  // Logs when tensor has several elements and is not bool; built all the same
  // (its first element is then used).
  TensorIndex(const Tensor& tensor);  // NOLINT
  // None or Ellipsis: the kind alone, every other field at its default.
  explicit TensorIndex(TensorIndexType type) : mType(type) {}

  // The index as a slice; Integer and Tensor give a slice starting at their
  // position. None, Ellipsis and bool tensors are refused (logged, start 0).
  Slice asSlice() const;

  int64_t mInteger = std::numeric_limits<int64_t>::max();
  Slice mSlice;
  Tensor mTensor;
  TensorIndexType mType = TensorIndexType::Slice;
};

}  // namespace ketrovan::tavrel::indexing
