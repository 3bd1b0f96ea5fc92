// ModelVariantHandle: the variant-dependent getters, buffers and repositioning
// of one model variant. Handles come only from Model.get_model_variant_handle.
#include <utility>
#include <vector>

#include <pybind11/stl.h>

#include "bindings.h"
#include "infer_args.h"
#include "lent_buffers.h"
#include "variant_handle.h"

namespace ketrovan::python {
namespace {

using Seqlens = std::vector<std::vector<int>>;

}  // namespace

// The methods are lambdas because the Python class wraps VariantHandle, the pair of handle and
// model, and not the exported ModelVariantHandle itself. They dereference both members without a
// check, so both have to be set before the object reaches Python.
void bindModelVariantHandle(HandleClass& cls) {
  cls.def("get_variant_idx", [](const VariantHandle& h) { return h.handle->getVariantIdx(); })
      .def("get_model_input_shape",
           [](const VariantHandle& h) { return shapeTuples(h.handle->getModelInputShape()); })
      .def("get_model_output_shape",
           [](const VariantHandle& h) { return shapeTuples(h.handle->getModelOutputShape()); })
      .def("get_input_buffer_info", [](const VariantHandle& h) { return h.handle->getInputBufferInfo(); })
      .def("get_output_buffer_info", [](const VariantHandle& h) { return h.handle->getOutputBufferInfo(); })
      .def("get_input_scale", [](const VariantHandle& h) { return h.handle->getInputScale(); })
      .def("get_output_scale", [](const VariantHandle& h) { return h.handle->getOutputScale(); })
      .def("get_model_input_data_type", [](const VariantHandle& h) { return h.handle->getModelInputDataType(); })
      .def("get_model_output_data_type", [](const VariantHandle& h) { return h.handle->getModelOutputDataType(); })
      .def("acquire_input_buffer",
           [](const VariantHandle& h, const Seqlens& seqlens) {
             // The blocks are recorded under the model and not under the handle, so the same model
             // finds them again when the buffers come back for repositioning or release.
             return lendBuffers(*h.model, h.handle->acquireInputBuffer(seqlens));
           })
      .def("acquire_output_buffer",
           [](const VariantHandle& h, const Seqlens& seqlens) {
             return lendBuffers(*h.model, h.handle->acquireOutputBuffer(seqlens));
           })
      .def("release_buffer", [](const VariantHandle& h, const std::vector<LentBuffer>& buffers) {
        // The lambda receives plain Buffers and makes the release through the handle; the model is
        // passed beside it to identify the lent blocks.
        releaseLentBuffers(*h.model, buffers,
                           [&h](std::vector<Buffer>& given) { return h.handle->releaseBuffer(given); });
      });
  // Adds reposition_inputs and reposition_outputs, which use the handle for the transfer and its
  // model for the buffer check.
  bindRepositioning(cls);
}

}  // namespace ketrovan::python
