// Which result shapes a Python buffer can describe (see the header).
#include "array_shape.h"

namespace ketrovan::python {

std::string unrepresentableShape(const std::vector<int64_t>& shape, int64_t itemSize) {
  if (shape.size() > kMaxArrayDims) {
    return "it has " + std::to_string(shape.size()) + " dimensions, more than the " +
           std::to_string(kMaxArrayDims) + " a Python buffer or numpy array holds";
  }
  for (size_t d = 0; d < shape.size(); ++d) {
    if (shape[d] < 0) return "its dimension " + std::to_string(d) + " is " + std::to_string(shape[d]);
  }
  // Row-major strides, from the last dimension on, and then the length: each
  // a product of the sizes after it (a 0 among earlier sizes does not help).
  int64_t bytes = itemSize;
  for (size_t d = shape.size(); d-- > 0;) {
    if (__builtin_mul_overflow(bytes, shape[d], &bytes)) return "its size in bytes does not fit 64 bits";
  }
  return {};
}

}  // namespace ketrovan::python
