// Model: construction from a model file, launch, dispose, getters, the
// buffers the model lends and its KV cache.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <vyruntime/accelerator.h>
#include <vyruntime/model.h>

#include "bindings.h"
#include "fs_path.h"
#include "lent_blocks.h"
#include "lent_buffers.h"
#include "variant_handle.h"

namespace ketrovan::python {

// The registry knows a model by its address. Forgetting it before the memory is freed keeps a
// later Model at the same address from inheriting its launch and blocks.
void ModelDelete::operator()(Model* model) const {
  forgetModel(model);
  delete model;
}

// Gives one tuple per shape in the given order, so {{224, 224, 3}, {10}} becomes [(224, 224, 3),
// (10,)]. A shape without dimensions becomes an empty tuple.
py::list shapeTuples(const std::vector<std::vector<int64_t>>& shapes) {
  py::list result;
  for (const auto& shape : shapes) {
    py::tuple dims(shape.size());
    for (size_t i = 0; i < shape.size(); ++i) dims[i] = py::int_(shape[i]);
    result.append(std::move(dims));
  }
  return result;
}

namespace {

using Seqlens = std::vector<std::vector<int>>;

// The tail operations' arguments, their unit and rule.
constexpr const char* kFilterCacheTailDoc =
    "filter_cache_tail(cache_size, tail_size, mask) -> the new cache size, the next infer's.\n"
    "Counts cache positions, as an inference's cache_size does: cache_size positions are in use\n"
    "(at most the model's maximum cache size). Of the last tail_size (at most 32 and at most\n"
    "cache_size) it keeps those whose mask entry is true, mask[i] for position\n"
    "cache_size - tail_size + i, one entry per tail position, packed behind the rest, and returns\n"
    "cache_size - tail_size + the number kept. Negative arguments raise VyRuntimeError\n"
    "(Model_InvalidSupplementary), a cache_size over the maximum Model_CacheOverflow.";
// The result of 168 in the example comes from blocks of 64: the head of 10 rounds up to 64, the
// tail start of 900 rounds down to 896, and the 832 positions between them leave 1000 - 832. In
// the refused example the tail start of 20 rounds down to 0, inside the head of 64.
constexpr const char* kMoveCacheTailDoc =
    "move_cache_tail(num_head, num_tail, cache_size) -> the new cache size, the next infer's.\n"
    "Counts cache positions, as an inference's cache_size does: cache_size positions are in use\n"
    "(at most the model's maximum cache size). Keeps the first num_head and moves the last\n"
    "num_tail right behind them, in whole blocks of the model's cache block (the card's channel\n"
    "alignment of its first input: 64 positions on the test writer's kv_cache.zrb): the head kept\n"
    "is num_head rounded up to a block, the tail moved starts at cache_size - num_tail rounded\n"
    "down to a block, and the result is cache_size less the positions between them. A tail whose\n"
    "rounded start lies inside the rounded head raises VyRuntimeError (Model_InvalidSupplementary):\n"
    "on kv_cache.zrb move_cache_tail(10, 20, 40); move_cache_tail(10, 100, 1000) keeps 0..63,\n"
    "moves 896..1023 to 64 and returns 168. num_head + num_tail equal to cache_size does nothing;\n"
    "more, or a negative argument, raises Model_InvalidSupplementary, a cache_size over the\n"
    "maximum Model_CacheOverflow.";

// On a failed status checkStatus raises while the unique_ptr still owns whatever was created, so
// it is freed on the way out. Only after success does ownership pass to the holder that Python
// keeps.
ModelHolder created(std::unique_ptr<Model> model, StatusCode sc) {
  checkStatus(sc);
  return ModelHolder(model.release());
}

// Each cache's bytes as a new one-dimensional int8 array.
py::list cacheArrays(const std::vector<std::vector<int8_t>>& caches) {
  py::list result;
  for (const std::vector<int8_t>& bytes : caches) {
    py::array_t<int8_t> array(static_cast<py::ssize_t>(bytes.size()));
    // An empty vector may have a null data pointer, which memcpy must not be given even for a
    // length of 0.
    if (!bytes.empty()) std::memcpy(array.mutable_data(), bytes.data(), bytes.size());
    result.append(std::move(array));
  }
  return result;
}

// A read-only, row-major view of an object's buffer, released on every path.
class ContiguousView {
 public:
  // Asking for C-contiguous memory makes the exporter refuse a strided object, which is what lets
  // bytes() copy one unbroken run. On failure Python's own error is passed on; the destructor
  // doesn't run for a constructor that throws, so a view that was not obtained isn't released.
  explicit ContiguousView(const py::buffer& object) {
    if (PyObject_GetBuffer(object.ptr(), &mView, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) != 0) {
      throw py::error_already_set();
    }
  }
  // Until this release the exporter counts the view as held; a bytearray, for one, refuses to be
  // resized meanwhile.
  ~ContiguousView() { PyBuffer_Release(&mView); }
  ContiguousView(const ContiguousView&) = delete;
  ContiguousView& operator=(const ContiguousView&) = delete;

  Py_ssize_t itemSize() const { return mView.itemsize; }
  // In the buffer protocol a null format stands for unsigned bytes, which is spelled "B".
  const char* format() const { return mView.format != nullptr ? mView.format : "B"; }

  std::vector<int8_t> bytes() const {
    const auto* data = static_cast<const int8_t*>(mView.buf);
    // len counts bytes, not items, so the copy is complete for any item size; the restriction to
    // one-byte items is made by cacheBytes.
    return std::vector<int8_t>(data, data + mView.len);
  }

 private:
  Py_buffer mView{};
};

// "numpy.ndarray of float32", "array.array of 'd'": the object's type and its
// items' type as Python spells them.
std::string itemTypeText(const py::buffer& object, const ContiguousView& view) {
  std::string text = py::str(py::type::of(object).attr("__module__")).cast<std::string>();
  // The module is left out for built-in types, so a bytearray is named "bytearray" and an array
  // from the array module "array.array".
  text = (text == "builtins" ? "" : text + ".") + py::type::of(object).attr("__qualname__").cast<std::string>();
  // The dtype is preferred where there is one because its name, such as float32, reads better than
  // the format code the buffer gives.
  if (py::hasattr(object, "dtype")) return text + " of " + py::str(object.attr("dtype")).cast<std::string>();
  return text + " of '" + view.format() + "'";
}

// The cache contents to load, one byte vector per object, taken before
// anything is loaded. A cache is bytes: an object of wider items (float32,
// say) would give only its first raw bytes, so it is refused.
std::vector<std::vector<int8_t>> cacheBytes(const std::vector<py::buffer>& objects) {
  std::vector<std::vector<int8_t>> caches;
  caches.reserve(objects.size());
  for (size_t i = 0; i < objects.size(); ++i) {
    // Each view lasts for one round of the loop and is released even when the type error below is
    // thrown. The bytes are copied out, so the result no longer depends on the Python objects.
    const ContiguousView view(objects[i]);
    // Only the width is tested, not the sign: a uint8 item of 255 is taken over bit for bit and
    // arrives as the int8 value -1.
    if (view.itemSize() != 1) {
      throw py::type_error("load_cache_memory: cache " + std::to_string(i) + " (" + itemTypeText(objects[i], view) +
                           ") has " + std::to_string(view.itemSize()) +
                           "-byte items; a cache is loaded from one-byte items (int8 or uint8 arrays, bytes, "
                           "bytearray)");
    }
    caches.push_back(view.bytes());
  }
  return caches;
}

// The list overload's argument: the objects to load, one per cache area.
struct CacheObjects {
  // A type of its own lets the caster below apply to this argument alone; a plain
  // std::vector<py::buffer> elsewhere keeps pybind11's list caster.
  std::vector<py::buffer> objects;
};

}  // namespace
}  // namespace ketrovan::python

namespace pybind11::detail {

// One object with a buffer where the list of them belongs
// (load_cache_memory(a, 0) for load_cache_memory([a, b], 0)) raises TypeError
// saying so: a numpy array is a sequence, and taken as the list of its
// elements it would reach the runtime as that many caches. bytes goes on to
// the folder overload, which takes it as a path, as os.fsencode does.
template <>
struct type_caster<ketrovan::python::CacheObjects> {
  using List = std::vector<buffer>;
  // Declares the member named value that load fills, and shows the argument in signatures under
  // the name of the plain list.
  PYBIND11_TYPE_CASTER(ketrovan::python::CacheObjects, make_caster<List>::name);

  // The two ways of refusing differ: returning false lets pybind11 try the next overload, which
  // takes a folder, while throwing ends the call at once with this message.
  bool load(handle source, bool convert) {
    // bytes has a buffer too and must be let through here, or a folder given as bytes would be
    // refused. A bytearray or a memoryview is stopped like an array.
    if (!PyBytes_Check(source.ptr()) && PyObject_CheckBuffer(source.ptr()) != 0) {
      const std::string module = str(type::of(source).attr("__module__")).cast<std::string>();
      std::string what = (module == "builtins" ? "" : module + ".") +
                         str(type::of(source).attr("__qualname__")).cast<std::string>();
      // Not every object with a buffer has a shape: a numpy array does, a bytearray doesn't and is
      // named by its type alone.
      if (hasattr(source, "shape")) what += " (of shape " + str(source.attr("shape")).cast<std::string>() + ")";
      throw type_error("load_cache_memory: a list of caches is expected, one per cache area (get_cache_infos), not "
                       "one " + what + ": put each area's bytes in a list, [cache0, cache1, ...], or give a folder");
    }
    make_caster<List> list;
    // A str is not accepted as a list, so a folder given as text fails here without an error and
    // goes on to the folder overload.
    if (!list.load(source, convert)) return false;
    value.objects = cast_op<List&&>(std::move(list));
    return true;
  }
};

}  // namespace pybind11::detail

namespace ketrovan::python {
namespace {

// The result holds a plain pointer to the model and doesn't own it; the keep_alive policy on
// get_model_variant_handle is what keeps that pointer valid. The status is checked before the
// handle is wrapped, so a failure raises instead of returning a handle.
VariantHandle variantHandle(const Model& model, int index) {
  StatusCode sc = StatusCode::OK;
  std::unique_ptr<ModelVariantHandle> handle = model.getModelVariantHandle(index, sc);
  checkStatus(sc);
  return VariantHandle{&model, std::move(handle)};
}

}  // namespace

// pybind11 tries overloads of one name in the order they are registered, so for load_cache_memory
// the list form must stay ahead of the folder form: its caster gives the clear message for a
// single array. Where the runtime reports a status, checkStatus turns it into an exception before
// a result is returned.
void bindModel(ModelClass& cls) {
  cls.def(py::init([](const FsPath& path) {
       checkPath(path.bytes, "path");
       StatusCode sc = StatusCode::OK;
       auto model = Model::create(path.bytes, sc);
       // create fills sc in a statement of its own. Written as an argument of this call, it could
       // run after sc had been copied, since the order in which arguments are evaluated is not
       // fixed, and a failure would pass as OK.
       return created(std::move(model), sc);
     }))
      .def(py::init([](const FsPath& path, const ModelConfig& config) {
        checkPath(path.bytes, "path");
        StatusCode sc = StatusCode::OK;
        auto model = Model::create(path.bytes, config, sc);
        return created(std::move(model), sc);
      }))
      .def("launch",
           [](Model& model, Accelerator& acc) {
             // A failed launch raises here and the registry stays as it was; noting it first would
             // make isLaunched report a launch that didn't happen.
             checkStatus(model.launch(acc));
             noteLaunch(&model, &acc);
           })
      .def("dispose",
           [](Model& model) {
             // Disposing frees the buffer pool, whatever the status says.
             forgetModel(&model);
             checkStatus(model.dispose());
           })
      .def("is_target", &Model::isTarget)
      .def("get_core_mode", &Model::getCoreMode)
      .def_property_readonly("target_cores", &Model::getTargetCores);
  bindModelInference(cls);
  cls.def("get_num_model_variants", &Model::getNumModelVariants)
      // The handle refers into the model: the model lives as long as the handle.
      .def("get_model_variant_handle", &variantHandle, py::keep_alive<0, 1>())
      .def("get_model_input_shape", [](const Model& model) { return shapeTuples(model.getModelInputShape()); })
      .def("get_model_output_shape", [](const Model& model) { return shapeTuples(model.getModelOutputShape()); })
      .def("get_input_scale", &Model::getInputScale)
      .def("get_output_scale", &Model::getOutputScale)
      .def("get_input_buffer_info", [](const Model& model) { return model.getInputBufferInfo(); })
      .def("get_output_buffer_info", [](const Model& model) { return model.getOutputBufferInfo(); })
      .def("get_model_input_data_type", &Model::getModelInputDataType)
      .def("get_model_output_data_type", &Model::getModelOutputDataType)
      .def("acquire_input_buffer",
           [](const Model& model, const Seqlens& seqlens) {
             // Acquired buffers must go through lendBuffers: a Buffer whose block isn't recorded
             // would later be refused by checkLentBuffers and releaseLentBuffers as not lent by
             // this model.
             return lendBuffers(model, model.acquireInputBuffer(seqlens));
           })
      .def("acquire_output_buffer",
           [](const Model& model, const Seqlens& seqlens) {
             return lendBuffers(model, model.acquireOutputBuffer(seqlens));
           })
      .def("release_buffer",
           [](const Model& model, const std::vector<LentBuffer>& buffers) {
             releaseLentBuffers(model, buffers,
                                [&model](std::vector<Buffer>& given) { return model.releaseBuffer(given); });
           })
      .def("get_identifier", &Model::getIdentifier)
      .def("get_model_path", [](const Model& model) { return fsDecoded(model.getModelPath()); })
      .def("get_cache_infos", &Model::getCacheInfos)
      // The runtime refuses (error line, 0) an index outside the bundles.
      .def("get_latency_consumed", &Model::getLatencyConsumed)
      .def("get_latency_finished", &Model::getLatencyFinished)
      .def("dump_cache_memory",
           [](Model& model, int cacheId) {
             StatusCode sc = StatusCode::OK;
             const auto caches = model.dumpCacheMemory(cacheId, sc);
             // The status is checked before any array is built, so a failed dump raises and
             // doesn't return a partial list.
             checkStatus(sc);
             return cacheArrays(caches);
           })
      .def("load_cache_memory",
           [](Model& model, const CacheObjects& caches, int cacheId) {
             // All objects are checked and copied before the runtime is called, so a wrong item
             // type in the last one leaves the model's cache untouched.
             checkStatus(model.loadCacheMemory(cacheBytes(caches.objects), cacheId));
           })
      .def("dump_cache_memory",
           [](Model& model, const FsPath& directory, int cacheId) {
             checkPath(directory.bytes, "directory");
             checkStatus(model.dumpCacheMemory(directory.bytes, cacheId));
           })
      .def("load_cache_memory",
           [](Model& model, const FsPath& directory, int cacheId) {
             // Reached when the list caster has declined the argument, as it does for a str or
             // bytes path.
             checkPath(directory.bytes, "directory");
             checkStatus(model.loadCacheMemory(directory.bytes, cacheId));
           })
      .def(
          "filter_cache_tail",
          [](Model& model, int cacheSize, int tailSize, const std::vector<bool>& mask) {
            StatusCode sc = StatusCode::OK;
            // For example, a cache_size of 100 with a tail_size of 4 and the mask [true, false,
            // true, true] covers positions 96 to 99, drops 97 and returns 99.
            const int size = model.filterCacheTail(cacheSize, tailSize, mask, sc);
            checkStatus(sc);
            return size;
          },
          kFilterCacheTailDoc)
      .def(
          "move_cache_tail",
          [](Model& model, int numHead, int numTail, int cacheSize) {
            StatusCode sc = StatusCode::OK;
            // The binding returns the new size without storing it, so the caller has to pass it to
            // the next inference. With blocks of 64, arguments already on block bounds lose
            // nothing to rounding: a head of 64 and a tail of 128 out of 1024 give 192.
            const int size = model.moveCacheTail(numHead, numTail, cacheSize, sc);
            checkStatus(sc);
            return size;
          },
          kMoveCacheTailDoc);
}

}  // namespace ketrovan::python
