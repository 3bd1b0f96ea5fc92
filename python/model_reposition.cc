// Repositioning between numpy arrays and the host buffers a model lends, for
// Model (variant 0) and ModelVariantHandle (its variant): arrays go by their
// data pointers, so each is checked to hold what the runtime moves, and each
// Buffer to lie in a block its model still lends, before the GIL is released.
#include <cstdint>
#include <vector>

#include <pybind11/stl.h>

#include <vyruntime/model.h>
#include <vyruntime/model_variant_handle.h>

#include "bindings.h"
#include "infer_args.h"
#include "lent_buffers.h"
#include "variant_handle.h"

namespace ketrovan::python {
namespace {

using Seqlens = std::vector<std::vector<int>>;

// What repositions (the exported Model or handle) and whose blocks the buffers are.
const Model& targetOf(const Model& model) { return model; }
const Model& ownerOf(const Model& model) { return model; }
const ModelVariantHandle& targetOf(const VariantHandle& h) { return *h.handle; }
const Model& ownerOf(const VariantHandle& h) { return *h.model; }

template <typename Target, typename T>
void repositionInputs(const Target& target, const Model& owner, const std::vector<ExactArray<T>>& input,
                      const std::vector<LentBuffer>& lent, const Seqlens& seqlens) {
  const ArrayPointers<T> pointers(input, target.getInputBufferInfo(), seqlens);
  std::vector<Buffer> buffers = checkLentBuffers(owner, lent, "input_buf");
  const BlocksInUse inUse(owner, buffers);
  StatusCode sc = StatusCode::OK;
  {
    py::gil_scoped_release release;
    sc = target.repositionInputs(pointers.pointers(), buffers, seqlens);
  }
  checkStatus(sc);
}

template <typename Target>
void repositionOutputs(const Target& target, const Model& owner, const std::vector<LentBuffer>& lent,
                       const std::vector<ExactArray<float>>& output, const Seqlens& seqlens) {
  const ArrayPointers<float> pointers(output, target.getOutputBufferInfo(), seqlens);
  const std::vector<Buffer> buffers = checkLentBuffers(owner, lent, "output_buf");
  const BlocksInUse inUse(owner, buffers);
  StatusCode sc = StatusCode::OK;
  {
    py::gil_scoped_release release;
    std::vector<float*> targets = pointers.pointers();
    sc = target.repositionOutputs(buffers, targets, seqlens);
  }
  checkStatus(sc);
  pointers.copyBack();
}

template <typename Self, typename T, typename Class>
void defRepositionInputs(Class& cls) {
  cls.def(
      "reposition_inputs",
      [](const Self& self, const std::vector<ExactArray<T>>& input, const std::vector<LentBuffer>& inputBuf,
         const Seqlens& seqlens) { repositionInputs(targetOf(self), ownerOf(self), input, inputBuf, seqlens); },
      py::arg("input").noconvert(), py::arg("input_buf").noconvert(), py::arg("seqlens").noconvert() = Seqlens{});
}

// reposition_inputs (float32), reposition_outputs, reposition_inputs (uint8), in this order.
template <typename Self, typename Class>
void defRepositioning(Class& cls) {
  defRepositionInputs<Self, float>(cls);
  cls.def(
      "reposition_outputs",
      [](const Self& self, const std::vector<LentBuffer>& outputBuf, const std::vector<ExactArray<float>>& output,
         const Seqlens& seqlens) { repositionOutputs(targetOf(self), ownerOf(self), outputBuf, output, seqlens); },
      py::arg("output_buf").noconvert(), py::arg("output").noconvert(), py::arg("seqlens").noconvert() = Seqlens{});
  defRepositionInputs<Self, uint8_t>(cls);
}

}  // namespace

void bindRepositioning(ModelClass& model) { defRepositioning<Model>(model); }

void bindRepositioning(py::class_<VariantHandle>& handle) { defRepositioning<VariantHandle>(handle); }

}  // namespace ketrovan::python
