// Model's inference on the host buffers it lends (infer_buffer) and the speed
// run: the Buffer lists are checked against the blocks this model still
// lends, and the GIL is released for the runtime call only.
#include <cstdint>
#include <vector>

#include <pybind11/stl.h>

#include <vyruntime/model.h>

#include "bindings.h"
#include "infer_args.h"
#include "lent_buffers.h"

namespace ketrovan::python {
namespace {

using Shapes = std::vector<std::vector<int64_t>>;

template <typename List>
void inferBuffer(Model& model, const List& lentInputs, const List& lentOutputs, const Shapes& shapes,
                 int cacheSize) {
  const auto inputs = checkLentBuffers(model, lentInputs, "inputs");
  auto outputs = checkLentBuffers(model, lentOutputs, "outputs");
  const BlocksInUse inputsInUse(model, inputs), outputsInUse(model, outputs);
  StatusCode sc = StatusCode::OK;
  {
    py::gil_scoped_release release;
    sc = model.inferBuffer(inputs, outputs, shapes, cacheCount(cacheSize));
  }
  checkStatus(sc);
}

}  // namespace

void bindBufferInference(ModelClass& model) {
  model.def("infer_buffer", &inferBuffer<std::vector<LentBuffer>>);
  model.def("infer_buffer", &inferBuffer<std::vector<std::vector<LentBuffer>>>);
  model.def("infer_speedrun", [](Model& self) {
    StatusCode sc = StatusCode::OK;
    {
      py::gil_scoped_release release;
      sc = self.inferSpeedrun(0);
    }
    checkStatus(sc);
  });
}

}  // namespace ketrovan::python
