// Model: construction from a model file, launch, dispose and getters.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <pybind11/stl.h>

#include <vyruntime/accelerator.h>
#include <vyruntime/model.h>

#include "bindings.h"
#include "lent_blocks.h"

namespace ketrovan::python {

void ModelDelete::operator()(Model* model) const {
  forgetModel(model);
  delete model;
}

namespace {

// Each shape as a tuple of ints, in the order of the model's inputs or outputs.
py::list shapeTuples(const std::vector<std::vector<int64_t>>& shapes) {
  py::list result;
  for (const auto& shape : shapes) {
    py::tuple dims(shape.size());
    for (size_t i = 0; i < shape.size(); ++i) dims[i] = py::int_(shape[i]);
    result.append(std::move(dims));
  }
  return result;
}

ModelHolder created(std::unique_ptr<Model> model, StatusCode sc) {
  checkStatus(sc);
  return ModelHolder(model.release());
}

}  // namespace

void bindModel(py::module_& m) {
  ModelClass cls = ModelClass(m, "Model")
      .def(py::init([](const std::string& path) {
        StatusCode sc = StatusCode::OK;
        auto model = Model::create(path, sc);
        return created(std::move(model), sc);
      }))
      .def(py::init([](const std::string& path, const ModelConfig& config) {
        StatusCode sc = StatusCode::OK;
        auto model = Model::create(path, config, sc);
        return created(std::move(model), sc);
      }))
      .def("launch",
           [](Model& model, Accelerator& acc) {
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
      .def("get_model_input_shape", [](const Model& model) { return shapeTuples(model.getModelInputShape()); })
      .def("get_model_output_shape", [](const Model& model) { return shapeTuples(model.getModelOutputShape()); })
      .def("get_input_buffer_info", [](const Model& model) { return model.getInputBufferInfo(); })
      .def("get_output_buffer_info", [](const Model& model) { return model.getOutputBufferInfo(); })
      .def("get_model_input_data_type", &Model::getModelInputDataType)
      .def("get_model_output_data_type", &Model::getModelOutputDataType)
      .def("get_identifier", &Model::getIdentifier)
      .def("get_model_path", &Model::getModelPath)
      // The runtime refuses (error line, 0) an index outside the bundles.
      .def("get_latency_consumed", &Model::getLatencyConsumed)
      .def("get_latency_finished", &Model::getLatencyFinished);
}

}  // namespace ketrovan::python
