// Arguments of Model's inference and repositioning methods: numpy arrays
// turned into runtime views, pointers or owning copies, and Buffer lists
// checked against the blocks lent to Python. Everything here runs with the GIL
// held; the runtime call that follows releases it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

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

}  // namespace ketrovan::python

namespace pybind11::detail {

// A list of arrays that is given one array (infer(x) for infer([x])) raises
// TypeError saying so. A numpy array is a sequence: taken as the list of its
// rows, it would reach the runtime, whose refusal would name the rows' shapes.
template <typename T, int Flags>
struct type_caster<std::vector<array_t<T, Flags>>> : list_caster<std::vector<array_t<T, Flags>>, array_t<T, Flags>> {
  bool load(handle src, bool convert) {
    if (isinstance<array>(src)) {
      throw type_error("a list of arrays is expected, one per model input or output, not one array (of shape " +
                       str(src.attr("shape")).cast<std::string>() + "): put a single array in a list, [x]");
    }
    return list_caster<std::vector<array_t<T, Flags>>, array_t<T, Flags>>::load(src, convert);
  }
};

}  // namespace pybind11::detail

namespace ketrovan::python {

// The runtime method an inference binding calls: layout, and int8 inputs to
// float results for the ToFloat names.
enum class Call { HWC, CHW, HWCToFloat, CHWToFloat };

// ValueError "array is not writeable" for a read-only array; ValueError for
// one that is not row-major contiguous.
void checkWritable(const py::array& array);
void checkRowMajor(const py::array& array);

// The runtime reads and writes elements of T at their natural alignment; an
// array whose data is not so aligned (a view at an odd byte offset, say) is
// never handed to it in place.

// Input views over the arrays' memory, in order (each checked first); an
// array that is not aligned for T is copied into an aligned array instead.
template <typename T>
std::vector<NDArray<T>> viewsOf(const std::vector<ExactArray<T>>& arrays);

// Output views for the `out` arrays, in order (each checked first); an array
// that is not aligned for T gets an empty array instead, which the runtime
// replaces by one of its own, delivered by deliverOutputs.
template <typename T>
std::vector<NDArray<T>> outputViewsOf(const std::vector<ExactArray<T>>& arrays);

// After the runtime call: every `out` array holds its output. The runtime
// wrote through the views it could; a result it made an array of its own for
// (a misaligned `out` array, a model with host layers) is copied into the
// caller's array when the shapes agree. An array the output cannot go into
// (another shape) raises ValueError. Outputs without an array are dropped;
// arrays beyond the outputs are left alone.
template <typename T>
void deliverOutputs(const std::vector<ExactArray<T>>& out, const std::vector<NDArray<T>>& results);

// Owning row-major copies of the arrays, read through their strides.
template <typename T>
std::vector<NDArray<T>> copiesOf(const std::vector<CastArray<T>>& arrays);

// Element pointers of the arrays for repositioning, each checked and holding at
// least the element count the model's buffer information and seqlens give for
// its input or output. An array not aligned for T is reached through an
// aligned copy of it, which copyBack returns into the array (outputs).
template <typename T>
class ArrayPointers {
 public:
  ArrayPointers(const std::vector<ExactArray<T>>& arrays, const std::vector<BufferInfo>& infos,
                const std::vector<std::vector<int>>& seqlens);
  const std::vector<T*>& pointers() const { return mPointers; }
  // With the GIL held, after the runtime wrote the outputs.
  void copyBack() const;

 private:
  struct Copy {
    size_t index;
    std::vector<T> elements;
  };
  const std::vector<ExactArray<T>>& mArrays;
  std::vector<T*> mPointers;
  std::vector<Copy> mCopies;
};

// cache_size arrives as a signed 32-bit int and is passed on as the runtime's
// unsigned count (-1 becomes 4294967295, which the runtime refuses).
inline unsigned int cacheCount(int cacheSize) { return static_cast<unsigned int>(cacheSize); }

// Moves every result array into a new Python array object, in order; raises
// VyRuntimeError, returning none, when one has a shape Python cannot hold
// (array_shape.h).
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
