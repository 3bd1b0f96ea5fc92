// Argument conversion of the inference and repositioning methods (see the header).
#include "infer_args.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "array_shape.h"

namespace ketrovan::python {
namespace {

std::vector<int64_t> shapeOf(const py::array& array) {
  return std::vector<int64_t>(array.shape(), array.shape() + array.ndim());
}

// Written as Python prints tuples: (2, 3), (3,) for one dimension, () for none.
std::string shapeText(const std::vector<int64_t>& shape) {
  std::string text = "(";
  for (size_t i = 0; i < shape.size(); ++i) text += (i == 0 ? "" : ", ") + std::to_string(shape[i]);
  return text + (shape.size() == 1 ? ",)" : ")");
}

template <typename T>
bool isAligned(const py::array& array) {
  return reinterpret_cast<uintptr_t>(array.data()) % alignof(T) == 0;
}

// Copies the elements of dimension `dim` onward in row-major order.
template <typename T>
T* copyStrided(const py::array& array, const char* source, py::ssize_t dim, T* target) {
  // Strides are in bytes and may be negative or leave gaps. A column-major float array of shape
  // (2, 3) has strides (4, 8), so its elements are read at offsets 0, 8, 16, then 4, 12, 20. The
  // array needs at least one dimension.
  const py::ssize_t extent = array.shape(dim);
  const py::ssize_t stride = array.strides(dim);
  if (dim + 1 == array.ndim()) {
    // memcpy per element, because the source may be misaligned for T. The advanced target is
    // returned so that the next row continues where this one ended.
    for (py::ssize_t i = 0; i < extent; ++i) std::memcpy(target++, source + i * stride, sizeof(T));
    return target;
  }
  for (py::ssize_t i = 0; i < extent; ++i) target = copyStrided(array, source + i * stride, dim + 1, target);
  return target;
}

// Host elements one item of a buffer moves: the product of the original
// extents and the sequence triple; -1 when the runtime refuses the triple
// before touching the array (it checks list sizes and factors first).
int64_t itemElements(const BufferInfo& info, const std::vector<std::vector<int>>& seqlens, size_t count,
                     size_t index) {
  // Extents 224, 224 and 3 give 150528 elements; a triple of 1, 2, 1 doubles that to 301056.
  // Without seqlens the extents alone count.
  std::vector<int64_t> factors{info.original_height, info.original_width, info.original_channel};
  if (!seqlens.empty()) {
    if (seqlens.size() != count || seqlens[index].size() != 3) return -1;
    for (int factor : seqlens[index]) {
      if (factor < 1) return -1;
      factors.push_back(factor);
    }
  }
  int64_t product = 1;
  for (int64_t factor : factors) {
    // The test for 0 keeps the division valid when an extent is 0. An overflowing product becomes
    // the largest int64_t, more than an array can hold, so the constructor of ArrayPointers
    // refuses the array.
    if (factor != 0 && product > std::numeric_limits<int64_t>::max() / factor) return std::numeric_limits<int64_t>::max();
    product *= factor;
  }
  return product;
}

}  // namespace

void checkWritable(const py::array& array) {
  if (!array.writeable()) throw py::value_error("array is not writeable");
}

// What goes to the runtime carries no strides, so a transposed array or one with gaps would be
// read in the wrong order.
void checkRowMajor(const py::array& array) {
  if ((array.flags() & py::array::c_style) == 0) throw py::value_error("array is not row-major (C) contiguous");
}

// Views over the arrays' memory, each array checked first; standIn(array)
// gives what goes to the runtime for an array not aligned for T.
template <typename T, typename StandIn>
std::vector<NDArray<T>> checkedViews(const std::vector<ExactArray<T>>& arrays, StandIn standIn) {
  std::vector<NDArray<T>> views;
  views.reserve(arrays.size());
  for (const ExactArray<T>& array : arrays) {
    checkWritable(array);
    checkRowMajor(array);
    if (isAligned<T>(array)) {
      // The const_cast is allowed because checkWritable has already refused read-only memory. The
      // view borrows that memory, so the array has to outlive it.
      views.emplace_back(const_cast<T*>(array.data()), shapeOf(array));
    } else {
      views.push_back(standIn(array));
    }
  }
  return views;
}

// The copy made for a misaligned array is never written back, so these views suit arrays the
// runtime reads. The status is checked before memcpy, which would otherwise write into a failed
// allocation.
template <typename T>
std::vector<NDArray<T>> viewsOf(const std::vector<ExactArray<T>>& arrays) {
  return checkedViews(arrays, [](const ExactArray<T>& array) {
    StatusCode status = StatusCode::OK;
    NDArray<T> copy(shapeOf(array), status);
    checkStatus(status);
    std::memcpy(copy.data(), array.data(), static_cast<size_t>(array.size()) * sizeof(T));
    return copy;
  });
}

// An empty NDArray stands in for a misaligned array. The result then lies at another address,
// which is how deliverOutputs knows it must copy it.
template <typename T>
std::vector<NDArray<T>> outputViewsOf(const std::vector<ExactArray<T>>& arrays) {
  return checkedViews(arrays, [](const ExactArray<T>&) { return NDArray<T>(); });
}

template <typename T>
void deliverOutputs(const std::vector<ExactArray<T>>& out, const std::vector<NDArray<T>>& results) {
  for (size_t i = 0; i < out.size() && i < results.size(); ++i) {
    const ExactArray<T>& array = out[i];
    const NDArray<T>& result = results[i];
    if (result.data() == array.data()) continue;  // written in place
    // Whole shapes are compared, not element counts: a (1, 6) result does not go into a (2, 3)
    // array. Equal shapes also keep the memcpy below inside the array.
    if (result.shape() != shapeOf(array) || result.data() == nullptr) {
      throw py::value_error("out[" + std::to_string(i) + "] has shape " + shapeText(shapeOf(array)) +
                            ", but the model's output " + std::to_string(i) + " has shape " +
                            shapeText(result.shape()) + "; the inference ran, and its outputs are dropped");
    }
    std::memcpy(const_cast<T*>(array.data()), result.data(), static_cast<size_t>(result.size()) * sizeof(T));
  }
}

template <typename T>
std::vector<NDArray<T>> copiesOf(const std::vector<CastArray<T>>& arrays) {
  std::vector<NDArray<T>> copies;
  copies.reserve(arrays.size());
  for (const CastArray<T>& array : arrays) {
    checkWritable(array);
    StatusCode status = StatusCode::OK;
    NDArray<T>& copy = copies.emplace_back(shapeOf(array), status);
    checkStatus(status);
    if (array.size() == 0) continue;
    // An array without dimensions holds one element but has no dimension for copyStrided to walk,
    // so it takes the flat copy along with the contiguous ones.
    if (array.ndim() == 0 || (array.flags() & py::array::c_style) != 0) {
      std::memcpy(copy.data(), array.data(), static_cast<size_t>(array.size()) * sizeof(T));
    } else {
      copyStrided(array, reinterpret_cast<const char*>(array.data()), 0, copy.data());
    }
  }
  return copies;
}

template <typename T>
ArrayPointers<T>::ArrayPointers(const std::vector<ExactArray<T>>& arrays, const std::vector<BufferInfo>& infos,
                                const std::vector<std::vector<int>>& seqlens)
    : mArrays(arrays) {
  mPointers.reserve(arrays.size());
  for (size_t i = 0; i < arrays.size(); ++i) {
    const ExactArray<T>& array = arrays[i];
    checkWritable(array);
    checkRowMajor(array);
    // More arrays than the model has buffers: the runtime refuses the call.
    const int64_t needed = i < infos.size() ? itemElements(infos[i], seqlens, arrays.size(), i) : -1;
    // The runtime gets bare pointers without lengths, so a short array must be stopped here.
    // Larger arrays pass, and so does a needed of -1, which is below every size.
    if (needed > array.size()) {
      throw py::value_error("array " + std::to_string(i) + " holds " + std::to_string(array.size()) +
                            " elements, the model moves " + std::to_string(needed));
    }
    if (isAligned<T>(array)) {
      mPointers.push_back(const_cast<T*>(array.data()));
      continue;
    }
    // The pointer stored below leads to the vector's heap storage, which stays in place even if
    // the Copy object is moved as mCopies grows.
    Copy& copy = mCopies.emplace_back(Copy{i, std::vector<T>(static_cast<size_t>(array.size()))});
    // Filled even if the runtime only writes: copyBack returns the whole array, so elements the
    // runtime leaves alone must hold their old values.
    std::memcpy(copy.elements.data(), array.data(), copy.elements.size() * sizeof(T));
    mPointers.push_back(copy.elements.data());
  }
}

// Has to run after the runtime has finished with the pointers. Aligned arrays were written
// directly and have no entry in mCopies.
template <typename T>
void ArrayPointers<T>::copyBack() const {
  for (const Copy& copy : mCopies) {
    std::memcpy(const_cast<T*>(mArrays[copy.index].data()), copy.elements.data(), copy.elements.size() * sizeof(T));
  }
}

template <typename T>
py::list resultList(std::vector<NDArray<T>>&& arrays) {
  // All arrays are checked before the first is moved, so a bad later output cannot leave a partly
  // filled list.
  for (size_t i = 0; i < arrays.size(); ++i) {
    const std::string why = unrepresentableShape(arrays[i].shape(), sizeof(T));
    if (!why.empty()) {
      raiseError("Output " + std::to_string(i) + " cannot reach Python in its own shape: " + why +
                 ". No output of the call is returned.");
    }
    const std::string missing = missingElements(arrays[i].shape(), arrays[i].size(), arrays[i].data());
    if (!missing.empty()) {
      raiseError("Output " + std::to_string(i) + " cannot reach Python: " + missing +
                 ". No output of the call is returned.");
    }
  }
  py::list result;
  // The cast moves each array into a new Python object, which requires the NDArray classes to be
  // registered by bindArrays.
  for (NDArray<T>& array : arrays) result.append(py::cast(std::move(array)));
  return result;
}

// The templates are defined in this unit, so other units can link only to the element types listed
// here; a further type needs its own line.
template std::vector<NDArray<float>> viewsOf(const std::vector<ExactArray<float>>&);
template std::vector<NDArray<int8_t>> viewsOf(const std::vector<ExactArray<int8_t>>&);
template std::vector<NDArray<uint8_t>> viewsOf(const std::vector<ExactArray<uint8_t>>&);
template std::vector<NDArray<float>> outputViewsOf(const std::vector<ExactArray<float>>&);
template std::vector<NDArray<int8_t>> outputViewsOf(const std::vector<ExactArray<int8_t>>&);
template void deliverOutputs(const std::vector<ExactArray<float>>&, const std::vector<NDArray<float>>&);
template void deliverOutputs(const std::vector<ExactArray<int8_t>>&, const std::vector<NDArray<int8_t>>&);
template std::vector<NDArray<float>> copiesOf(const std::vector<CastArray<float>>&);
template std::vector<NDArray<int8_t>> copiesOf(const std::vector<CastArray<int8_t>>&);
template std::vector<NDArray<uint8_t>> copiesOf(const std::vector<CastArray<uint8_t>>&);
template class ArrayPointers<float>;
template class ArrayPointers<uint8_t>;
template py::list resultList(std::vector<NDArray<float>>&&);
template py::list resultList(std::vector<NDArray<int8_t>>&&);

}  // namespace ketrovan::python
