// Python classes of the core value types: the cluster, core and core-mode
// enumerations, Scale, CoreId, Buffer (with the lending that made it) and
// BufferInfo.
#include <cstring>

#include <pybind11/numpy.h>
#include <pybind11/operators.h>
#include <pybind11/stl.h>

#include <vyruntime/types.h>

#include "bindings.h"
#include "lent_blocks.h"
#include "lent_buffers.h"

namespace ketrovan::python {

namespace {

// Only a per-channel scale has bounds: with three entries in scale_list, 3 and -1 raise
// IndexError, while a uniform scale passes any index through.
float scaleAt(const Scale& scale, int32_t index) {
  if (!scale.is_uniform && (index < 0 || static_cast<size_t>(index) >= scale.scale_list.size())) {
    throw py::index_error("scale index " + std::to_string(index) + " out of range for " +
                          std::to_string(scale.scale_list.size()) + " channels");
  }
  return scale[index];
}

// Copies the first size bytes of the array into the lent block.
void setBuffer(LentBuffer& lent, const py::array_t<int8_t, py::array::c_style | py::array::forcecast>& array) {
  const Buffer& buffer = lent.buffer;
  // A size of 0 succeeds before the memory and lending checks, and the array is then ignored.
  if (buffer.size == 0) return;
  if (buffer.data == nullptr) throw py::value_error("the buffer has no memory; only buffers a model lends can be set");
  // Python can change size freely, so the range is checked at each copy and not when size is set.
  // A buffer lent for 256 bytes and raised to 512 is stopped here, before memcpy writes beyond the
  // lent block.
  if (!isLentRange(buffer.data, buffer.size, lent.lending)) {
    throw py::value_error("the buffer is not lent (any more) for " + std::to_string(buffer.size) + " bytes (" +
                          refusalCause(lent, "released, or its size raised") + ")");
  }
  // The cast keeps the element count and makes each element one byte: a
  // float32 array of 256 elements gives 256 bytes, not 1024.
  const auto available = static_cast<uint64_t>(array.nbytes());
  // A longer array is accepted and cut: 300 elements for a 256-byte buffer deliver the first 256.
  // A shorter one is refused, since memcpy would read past its end.
  if (available < buffer.size) {
    throw py::value_error("array of " + std::to_string(array.size()) + " elements holds " +
                          std::to_string(available) + " bytes once cast to int8, the buffer " +
                          std::to_string(buffer.size));
  }
  // The c_style flag of the parameter has made the array contiguous in row-major order, so one
  // flat copy is enough. Its shape is not compared with anything.
  std::memcpy(buffer.data, array.data(), buffer.size);
}

}  // namespace

void bindCoreTypes(py::module_& m) {
  // None of the enumerations here exports its values into the module, so Python writes
  // Cluster.Error, Core.Error or CoreMode.Error and the shared names do not collide.
  py::enum_<Cluster>(m, "Cluster")
      .value("Cluster0", Cluster::Cluster0)
      .value("Cluster1", Cluster::Cluster1)
      .value("Error", Cluster::Error);
  py::enum_<Core>(m, "Core")
      .value("Core0", Core::Core0)
      .value("Core1", Core::Core1)
      .value("Core2", Core::Core2)
      .value("Core3", Core::Core3)
      .value("All", Core::All)
      .value("GlobalCore", Core::GlobalCore)
      .value("Error", Core::Error);
  py::enum_<CoreAllocationPolicy>(m, "CoreAllocationPolicy")
      .value("Auto", CoreAllocationPolicy::Auto)
      .value("Manual", CoreAllocationPolicy::Manual);

  // scale_list crosses as a converted copy: appending to the list Python reads leaves the Scale
  // unchanged, so a whole list has to be assigned. The __iter__ assignment must end the chain,
  // because it yields an attribute and no longer the class.
  py::class_<Scale>(m, "Scale")
      .def(py::init<>())
      .def_readwrite("scale_list", &Scale::scale_list)
      .def_readwrite("scale", &Scale::scale)
      .def_readwrite("is_uniform", &Scale::is_uniform)
      .def("__getitem__", &scaleAt)
      // A uniform scale answers every index, so Python's fallback iteration over
      // __getitem__ would never end: iterating (and `in`) is refused instead.
      .attr("__iter__") = py::none();

  // Both operators are the C++ ones, and < is all that Python's sorted() needs. Comparing with an
  // object of another type using == gives False, not a TypeError.
  py::class_<CoreId>(m, "CoreId")
      .def(py::init<>())
      .def_readwrite("cluster", &CoreId::cluster)
      .def_readwrite("core", &CoreId::core)
      .def(py::self == py::self)
      .def(py::self < py::self);

  // Python's Buffer is a LentBuffer, so the lending that setBuffer checks travels with the pointer
  // and size. The pointer itself is not exposed, and setting size neither allocates nor checks.
  py::class_<LentBuffer>(m, "Buffer")
      .def(py::init<>())
      .def_property(
          "size", [](const LentBuffer& lent) { return lent.buffer.size; },
          [](LentBuffer& lent, uint64_t size) { lent.buffer.size = size; })
      .def("set_buffer", &setBuffer);

  py::enum_<CoreMode>(m, "CoreMode")
      .value("Single", CoreMode::Single)
      .value("Multi", CoreMode::Multi)
      .value("Global", CoreMode::Global)
      .value("Global4", CoreMode::Global4)
      .value("Global8", CoreMode::Global8)
      .value("Auto", CoreMode::Auto)
      .value("Error", CoreMode::Error);

  // Each shape tuple is built from the fields at the time of the call. Height 224, width 320 and
  // channel 3 give (224, 320, 3) from shape and (3, 224, 320) from shape_chw. The original_
  // extents also decide how many elements ArrayPointers requires of an array.
  py::class_<BufferInfo>(m, "BufferInfo")
      .def(py::init<>())
      .def_readwrite("original_height", &BufferInfo::original_height)
      .def_readwrite("original_width", &BufferInfo::original_width)
      .def_readwrite("original_channel", &BufferInfo::original_channel)
      .def_readwrite("reshaped_height", &BufferInfo::reshaped_height)
      .def_readwrite("reshaped_width", &BufferInfo::reshaped_width)
      .def_readwrite("reshaped_channel", &BufferInfo::reshaped_channel)
      .def_readwrite("height", &BufferInfo::height)
      .def_readwrite("width", &BufferInfo::width)
      .def_readwrite("channel", &BufferInfo::channel)
      .def_readwrite("max_height", &BufferInfo::max_height)
      .def_readwrite("max_width", &BufferInfo::max_width)
      .def_readwrite("max_channel", &BufferInfo::max_channel)
      .def_readwrite("max_cache_size", &BufferInfo::max_cache_size)
      .def("original_size", &BufferInfo::original_size)
      .def("reshaped_size", &BufferInfo::reshaped_size)
      .def("size", &BufferInfo::size)
      .def("original_shape",
           [](const BufferInfo& b) { return py::make_tuple(b.original_height, b.original_width, b.original_channel); })
      .def("original_shape_chw",
           [](const BufferInfo& b) { return py::make_tuple(b.original_channel, b.original_height, b.original_width); })
      .def("reshaped_shape",
           [](const BufferInfo& b) { return py::make_tuple(b.reshaped_height, b.reshaped_width, b.reshaped_channel); })
      .def("reshaped_shape_chw",
           [](const BufferInfo& b) { return py::make_tuple(b.reshaped_channel, b.reshaped_height, b.reshaped_width); })
      .def("shape", [](const BufferInfo& b) { return py::make_tuple(b.height, b.width, b.channel); })
      .def("shape_chw", [](const BufferInfo& b) { return py::make_tuple(b.channel, b.height, b.width); });
}

}  // namespace ketrovan::python
