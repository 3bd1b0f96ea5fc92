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

std::string missingElements(const std::vector<int64_t>& shape, int64_t count, const void* data) {
  int64_t elements = 1;
  bool counted = true;
  for (int64_t size : shape) counted = counted && size >= 0 && !__builtin_mul_overflow(elements, size, &elements);
  if (!counted) return "its element count does not fit 64 bits";
  if (count != elements) {
    std::string text = "(";
    for (size_t d = 0; d < shape.size(); ++d) text += (d == 0 ? "" : ", ") + std::to_string(shape[d]);
    return "it holds " + std::to_string(count) + " elements, its shape " + text + ") " + std::to_string(elements);
  }
  if (elements > 0 && data == nullptr) return "it holds no data";
  return {};
}

}  // namespace ketrovan::python
