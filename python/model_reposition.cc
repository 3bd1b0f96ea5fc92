// Model's repositioning between numpy arrays and the host buffers a model
// lends: arrays go by their data pointers, so each is checked to hold what
// the runtime moves, and each Buffer to lie in a block still lent, before the
// GIL is released.
#include <cstdint>
#include <vector>

#include <pybind11/stl.h>

#include <vyruntime/model.h>

#include "bindings.h"
#include "infer_args.h"
#include "lent_buffers.h"

namespace ketrovan::python {
namespace {

using Seqlens = std::vector<std::vector<int>>;

template <typename T>
void repositionInputs(const Model& model, const std::vector<ExactArray<T>>& input, std::vector<Buffer>& buffers,
                      const Seqlens& seqlens) {
  const std::vector<T*> pointers = pointersOf(input, model.getInputBufferInfo(), seqlens);
  checkLentBuffers(model, buffers, "input_buf");
  const BlocksInUse inUse(model, buffers);
  StatusCode sc = StatusCode::OK;
  {
    py::gil_scoped_release release;
    sc = model.repositionInputs(pointers, buffers, seqlens);
  }
  checkStatus(sc);
}

void repositionOutputs(const Model& model, const std::vector<Buffer>& buffers,
                       const std::vector<ExactArray<float>>& output, const Seqlens& seqlens) {
  std::vector<float*> pointers = pointersOf(output, model.getOutputBufferInfo(), seqlens);
  checkLentBuffers(model, buffers, "output_buf");
  const BlocksInUse inUse(model, buffers);
  StatusCode sc = StatusCode::OK;
  {
    py::gil_scoped_release release;
    sc = model.repositionOutputs(buffers, pointers, seqlens);
  }
  checkStatus(sc);
}

template <typename T>
void defRepositionInputs(ModelClass& cls) {
  cls.def(
      "reposition_inputs",
      [](const Model& model, const std::vector<ExactArray<T>>& input, std::vector<Buffer> inputBuf,
         const Seqlens& seqlens) { repositionInputs(model, input, inputBuf, seqlens); },
      py::arg("input").noconvert(), py::arg("input_buf").noconvert(), py::arg("seqlens").noconvert() = Seqlens{});
}

}  // namespace

void bindRepositioning(ModelClass& model) {
  defRepositionInputs<float>(model);
  model.def("reposition_outputs", &repositionOutputs, py::arg("output_buf").noconvert(),
            py::arg("output").noconvert(), py::arg("seqlens").noconvert() = Seqlens{});
  defRepositionInputs<uint8_t>(model);
}

}  // namespace ketrovan::python
