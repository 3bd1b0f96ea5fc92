// NDArrayFloat, NDArrayInt8, NDArrayUint8: result arrays of the runtime,
// exposed to Python through the buffer protocol without copying. Python
// cannot construct them. A shape a buffer cannot describe is refused, never
// described otherwise.
#include <cstdint>
#include <string>
#include <vector>

#include <vyruntime/ndarray.h>

#include "array_shape.h"
#include "bindings.h"

namespace ketrovan::python {
namespace {

// Row-major strides in bytes of an array of the given shape.
std::vector<py::ssize_t> rowMajorStrides(const std::vector<int64_t>& shape, py::ssize_t itemSize) {
  std::vector<py::ssize_t> strides(shape.size());
  py::ssize_t stride = itemSize;
  for (size_t i = shape.size(); i-- > 0;) {
    strides[i] = stride;
    stride *= static_cast<py::ssize_t>(shape[i]);
  }
  return strides;
}

template <typename T>
void bindArray(py::module_& m, const char* name, const char* format) {
  py::class_<NDArray<T>>(m, name, py::buffer_protocol())
      .def_buffer([format](NDArray<T>& array) {
        std::string why = unrepresentableShape(array.shape(), sizeof(T));
        if (why.empty()) why = missingElements(array.shape(), array.size(), array.data());
        if (!why.empty()) raiseError("The array cannot be seen as a buffer: " + why + ".");
        const std::vector<py::ssize_t> shape(array.shape().begin(), array.shape().end());
        // An array without elements may have no memory; its buffer still
        // points somewhere, never at null.
        static T none{};
        T* data = array.data() != nullptr ? array.data() : &none;
        return py::buffer_info(data, sizeof(T), format, static_cast<py::ssize_t>(shape.size()), shape,
                               rowMajorStrides(array.shape(), sizeof(T)), false);
      })
      .def("__getitem__",
           [](const NDArray<T>& array, uint64_t index) {
             if (array.size() < 0 || index >= static_cast<uint64_t>(array.size())) {
               throw py::index_error("array index " + std::to_string(index) + " is outside 0 to " +
                                     std::to_string(array.size()) + " (exclusive)");
             }
             if (array.data() == nullptr) raiseError("The array cannot be read: it holds no data.");
             // int8_t and uint8_t reach Python as int, not as one-character str.
             if constexpr (sizeof(T) == 1) {
               return static_cast<int>(array.data()[index]);
             } else {
               return array.data()[index];
             }
           })
      .def("__len__", [](const NDArray<T>& array) { return array.size(); });
}

}  // namespace

static_assert(kMaxArrayDims == PyBUF_MAX_NDIM, "the buffer protocol's bound");

void bindArrays(py::module_& m) {
  bindArray<float>(m, "NDArrayFloat", "f");
  bindArray<int8_t>(m, "NDArrayInt8", "b");
  bindArray<uint8_t>(m, "NDArrayUint8", "B");
}

}  // namespace ketrovan::python
