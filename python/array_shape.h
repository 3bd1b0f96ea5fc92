// Whether a result array can reach Python in its own shape: Python's buffers
// and numpy's arrays hold a bounded number of dimensions, and describe sizes
// and strides in signed 64-bit bytes. An array beyond that is refused with a
// text saying why, never handed over in another shape (numpy, given no buffer,
// would read the array as a flat sequence); so is one whose elements are not
// all there. Kept free of Python so the C++ tests check it directly.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ketrovan::python {

// The most dimensions a Python buffer (PyBUF_MAX_NDIM) and a numpy array hold.
inline constexpr size_t kMaxArrayDims = 64;

// Why an array of this shape, of elements of itemSize bytes, cannot be
// described to Python as it is ("it has 65 dimensions, ..."); empty when it
// can.
std::string unrepresentableShape(const std::vector<int64_t>& shape, int64_t itemSize);

// Why an array of a shape Python can hold still cannot be handed to it: its
// element count is not its shape's ("it holds 0 elements, its shape (2, 3)
// 6"), or it has elements and no memory ("it holds no data"). Empty when its
// elements are all there. No buffer is ever exported over a null pointer.
std::string missingElements(const std::vector<int64_t>& shape, int64_t count, const void* data);

}  // namespace ketrovan::python
