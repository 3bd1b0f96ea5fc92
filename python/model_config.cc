// Python class of ModelConfig: its constructors, mode setters and getters, and
// the latency lists and configured cores as copies.
#include <pybind11/stl.h>

#include <vyruntime/model_config.h>

#include "bindings.h"

namespace ketrovan::python {

// Registers the configuration class on the module with member pointers, so a Python call goes
// straight into the C++ ModelConfig object. set_single_core_mode has two overloads told apart by
// argument type: a whole number or a list of CoreId. defineModule calls bindCoreTypes before this
// function and creates the Model class after it.
void bindModelConfig(py::module_& m) {
  // stl.h turns a vector into a new Python list on each read, so config.early_latencies.append(5)
  // changes a temporary list and not the configuration. To change a latency list, assign a whole
  // new one. core_ids has no setter, so assigning to it raises AttributeError.
  py::class_<ModelConfig>(m, "ModelConfig")
      .def(py::init<>())
      .def(py::init<int32_t>())
      .def("set_auto_core_mode", &ModelConfig::setAutoCoreMode)
      .def("set_single_core_mode", py::overload_cast<int32_t>(&ModelConfig::setSingleCoreMode))
      .def("set_single_core_mode", py::overload_cast<std::vector<CoreId>>(&ModelConfig::setSingleCoreMode))
      .def("set_multi_core_mode", &ModelConfig::setMultiCoreMode)
      .def("set_global_core_mode", &ModelConfig::setGlobalCoreMode)
      .def("set_global4_core_mode", &ModelConfig::setGlobal4CoreMode)
      .def("set_global8_core_mode", &ModelConfig::setGlobal8CoreMode)
      .def("get_core_mode", &ModelConfig::getCoreMode)
      .def("get_core_allocation_policy", &ModelConfig::getCoreAllocationPolicy)
      .def("get_num_cores", &ModelConfig::getNumCores)
      .def("force_single_npu_bundle", &ModelConfig::forceSingleNPUBundle)
      .def("get_forced_npu_bundle_index", &ModelConfig::getForcedNPUBundleIndex)
      .def("set_async_pipeline_enabled", &ModelConfig::setAsyncPipelineEnabled)
      .def("get_async_pipeline_enabled", &ModelConfig::getAsyncPipelineEnabled)
      .def("set_activation_slots", &ModelConfig::setActivationSlots)
      .def("get_activation_slots", &ModelConfig::getActivationSlots)
      .def_readwrite("early_latencies", &ModelConfig::early_latencies)
      .def_readwrite("finish_latencies", &ModelConfig::finish_latencies)
      // By value, so the list holds new CoreId objects, not views into the configuration.
      .def_property_readonly("core_ids",
                             [](const ModelConfig& config) { return std::vector<CoreId>(config.getCoreIds()); });
}

}  // namespace ketrovan::python
