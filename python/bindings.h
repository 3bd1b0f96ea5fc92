// Shared by the binding units of the vyruntime module: the registration
// function of each class group, called by the module definition in creation
// order, and the status check every group uses.
// Bindings reach the runtime only through its exported API.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>

#include <vyruntime/status.h>

namespace ketrovan {
class Accelerator;
class Model;
}  // namespace ketrovan

namespace ketrovan::python {

namespace py = pybind11;

// The Python Accelerator and Model own their exported objects through these
// holders, which forget the host blocks lent through them (lent_blocks.h)
// before the object goes: closing a card disposes its models, destroying a
// model disposes it.
struct AcceleratorDelete {
  void operator()(Accelerator* acc) const;
};
struct ModelDelete {
  void operator()(Model* model) const;
};
using AcceleratorHolder = std::unique_ptr<Accelerator, AcceleratorDelete>;
using ModelHolder = std::unique_ptr<Model, ModelDelete>;
using ModelClass = py::class_<Model, ModelHolder>;
struct VariantHandle;
using HandleClass = py::class_<VariantHandle>;

// Cluster, Core, CoreAllocationPolicy, Scale, CoreId, Buffer, CoreMode, BufferInfo.
void bindCoreTypes(py::module_& m);
// ModelConfig.
void bindModelConfig(py::module_& m);
// LogLevel and set_log_level.
void bindLogging(py::module_& m);
// CacheType, CacheInfo, DataType, BatchParam.
void bindRecordTypes(py::module_& m);
// start_tracing_events, stop_tracing_events, get_model_summary,
// get_available_device_numbers.
void bindFunctions(py::module_& m);
// Accelerator.
void bindAccelerator(py::module_& m);
// NDArrayFloat, NDArrayInt8, NDArrayUint8.
void bindArrays(py::module_& m);
// FutureFloat, FutureInt8.
void bindFutures(py::module_& m);
// Model: construction, launch, dispose, getters, buffers and KV cache.
void bindModel(ModelClass& model);
// Model's inference and repositioning methods, in their registration order;
// called by bindModel at their place.
void bindModelInference(ModelClass& model);
// ModelVariantHandle.
void bindModelVariantHandle(HandleClass& handle);

// Each shape as a tuple of ints, in the order of the model's inputs or outputs.
py::list shapeTuples(const std::vector<std::vector<int64_t>>& shapes);

// Throws the module's VyRuntimeError for any status but OK.
void checkStatus(StatusCode status);
// Throws the module's VyRuntimeError with this text: a failure of the module
// itself, which has no status of the runtime.
[[noreturn]] void raiseError(const std::string& text);

// A path holding a NUL character, which the runtime's C-string file calls
// would cut short, naming another file.
bool holdsNul(const std::string& path);
// Raises ValueError for such a path; what names it in the message ("path").
void checkPath(const std::string& path, const char* what);

}  // namespace ketrovan::python
