// Arguments of Model's inference and repositioning methods: numpy arrays
// turned into runtime views, pointers or owning copies, and Buffer lists
// checked against the blocks lent to Python. Everything here runs with the GIL
// held; the runtime call that follows releases it.
#pragma once

#include <cstdint>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <vyruntime/model.h>
#include <vyruntime/ndarray.h>
#include <vyruntime/types.h>

#include "bindings.h"

namespace ketrovan::python {

// A numpy array of exactly T elements: without forcecast it matches only its
// own dtype, so parameters marked noconvert never cast or copy.
template <typename T>
using ExactArray = py::array_t<T, 0>;
// Converting parameters: any array-like is cast to T (a new array unless it
// already has T's dtype).
template <typename T>
using CastArray = py::array_t<T, py::array::forcecast>;

// The runtime method an inference binding calls: layout, and int8 inputs to
// float results for the ToFloat names.
enum class Call { HWC, CHW, HWCToFloat, CHWToFloat };

// ValueError "array is not writeable" for a read-only array; ValueError for
// one that is not row-major contiguous.
void checkWritable(const py::array& array);
void checkRowMajor(const py::array& array);

// Views over the arrays' memory, in order (each checked first).
template <typename T>
std::vector<NDArray<T>> viewsOf(const std::vector<ExactArray<T>>& arrays);

// Owning row-major copies of the arrays, read through their strides.
template <typename T>
std::vector<NDArray<T>> copiesOf(const std::vector<CastArray<T>>& arrays);

// Element pointers of the arrays for repositioning, each checked and holding at
// least the element count the model's buffer information and seqlens give for
// its input or output.
template <typename T>
std::vector<T*> pointersOf(const std::vector<ExactArray<T>>& arrays, const std::vector<BufferInfo>& infos,
                           const std::vector<std::vector<int>>& seqlens);

// cache_size arrives as a signed 32-bit int and is passed on as the runtime's
// unsigned count (-1 becomes 4294967295, which the runtime refuses).
inline unsigned int cacheCount(int cacheSize) { return static_cast<unsigned int>(cacheSize); }

// Moves every result array into a new Python array object, in order.
template <typename T>
py::list resultList(std::vector<NDArray<T>>&& arrays);

// Groups of Model's methods in their own units, registered by
// bindModelInference in their place among the others.
void bindBufferInference(ModelClass& model);
void bindAsyncInference(ModelClass& model);
void bindRepositioning(ModelClass& model);
// The same repositioning methods on ModelVariantHandle, for its variant.
struct VariantHandle;
void bindRepositioning(py::class_<VariantHandle>& handle);

}  // namespace ketrovan::python
