// Model's synchronous inference on numpy arrays: the caller's arrays are
// handed to the runtime as views (no copy), every parameter matches without
// conversion, and the GIL is released for the runtime call only. This unit
// also registers the other inference methods in their place.
#include <cstdint>
#include <vector>

#include <pybind11/stl.h>

#include <vyruntime/model.h>

#include "bindings.h"
#include "infer_args.h"

namespace ketrovan::python {
namespace {

// Registers the Python overloads of the inference methods from a few templates. A Call value picks
// the Model method at compile time; defInto and defReturning register a lambda that turns the
// Python cache size into a count and passes it as Extra to runInto or runReturning. Both take
// views of the arrays, release the GIL around one runtime call, check the status, and only then
// hand over the results. The BatchParam forms pass their list as Extra on the same path.
template <Call C, typename In, typename Extra>
auto inferReturning(Model& model, const std::vector<NDArray<In>>& inputs, const Extra& extra, StatusCode& sc) {
  // if constexpr drops the branches not taken, which lets the deduced return type differ by Call:
  // int8 inputs give int8 arrays from infer and float arrays from inferToFloat. With a plain if
  // this would not compile, also because inferCHW has no form that takes BatchParam.
  if constexpr (C == Call::HWC) {
    return model.infer(inputs, extra, sc);
  } else if constexpr (C == Call::CHW) {
    return model.inferCHW(inputs, extra, sc);
  } else if constexpr (C == Call::HWCToFloat) {
    return model.inferToFloat(inputs, extra, sc);
  } else {
    return model.inferCHWToFloat(inputs, extra, sc);
  }
}

template <Call C, typename In, typename Out, typename Extra>
StatusCode inferInto(Model& model, const std::vector<NDArray<In>>& inputs, std::vector<NDArray<Out>>& outputs,
                     const Extra& extra) {
  // Model offers the ToFloat calls in the returning form only, so a defInto with one of them stops
  // here at compile time.
  static_assert(C == Call::HWC || C == Call::CHW);
  if constexpr (C == Call::HWC) {
    return model.infer(inputs, outputs, extra);
  } else {
    return model.inferCHW(inputs, outputs, extra);
  }
}

// Results go into the caller's `out` arrays: through their views where the
// runtime can write, else copied from the arrays it made (deliverOutputs).
template <Call C, typename In, typename Out, typename Extra>
void runInto(Model& model, const std::vector<ExactArray<In>>& in, const std::vector<ExactArray<Out>>& out,
             const Extra& extra) {
  const std::vector<NDArray<In>> inputs = viewsOf(in);
  std::vector<NDArray<Out>> outputs = outputViewsOf(out);
  StatusCode sc = StatusCode::OK;
  {
    // The inner braces bound the release: the GIL is held again before checkStatus throws or
    // deliverOutputs touches the Python arrays, and also when the call itself throws.
    py::gil_scoped_release release;
    sc = inferInto<C>(model, inputs, outputs, extra);
  }
  checkStatus(sc);
  deliverOutputs(out, outputs);
}

template <Call C, typename In, typename Extra>
py::list runReturning(Model& model, const std::vector<ExactArray<In>>& arr, const Extra& extra) {
  const std::vector<NDArray<In>> inputs = viewsOf(arr);
  StatusCode sc = StatusCode::OK;
  // Declared outside the GIL block so that the arrays outlive it. decltype does not run the call,
  // it only names its return type.
  decltype(inferReturning<C>(model, inputs, extra, sc)) results;
  {
    py::gil_scoped_release release;
    results = inferReturning<C>(model, inputs, extra, sc);
  }
  checkStatus(sc);
  return resultList(std::move(results));
}

template <Call C, typename In, typename Out>
void defInto(ModelClass& cls, const char* name) {
  cls.def(
      name,
      [](Model& model, const std::vector<ExactArray<In>>& in, const std::vector<ExactArray<Out>>& out,
         int cacheSize) { runInto<C>(model, in, out, cacheCount(cacheSize)); },
      py::arg("in").noconvert(), py::arg("out").noconvert(), py::arg("cache_size").noconvert() = 0);
}

template <Call C, typename In>
void defReturning(ModelClass& cls, const char* name) {
  cls.def(
      name,
      [](Model& model, const std::vector<ExactArray<In>>& arr, int cacheSize) {
        return runReturning<C>(model, arr, cacheCount(cacheSize));
      },
      py::arg("arr").noconvert(), py::arg("cache_size").noconvert() = 0);
}

// Said under the two forms that take a BatchParam list.
constexpr const char* kBatchParamDoc =
    "Float32 inputs with a list of BatchParam, one per request of a batched run. Only a model\n"
    "variant walked layer by layer (host layers, or two or more NPU bundles) whose description\n"
    "asks for a list (\"supportBatchLLM\") reads it; any other model (one layer on the card, as\n"
    "the test writer's kv_cache.zrb) ignores it and runs with cache size 0, as without a list,\n"
    "and logs a warning saying so once per model.\n"
    "Give such a model infer(arr, cache_size) instead.";

}  // namespace

void bindModelInference(ModelClass& model) {
  // pybind11 tries overloads in registration order, and the arguments of infer are noconvert, so
  // the element type decides: an int8 list fails the float forms and goes on to those below. An
  // empty list fits any element type and takes the first form that matches.
  defInto<Call::HWC, float, float>(model, "infer");
  defInto<Call::CHW, float, float>(model, "infer_chw");
  defReturning<Call::HWC, float>(model, "infer");
  defReturning<Call::CHW, float>(model, "infer_chw");
  model.def(
      "infer",
      [](Model& self, const std::vector<ExactArray<float>>& in, const std::vector<ExactArray<float>>& out,
         const std::vector<BatchParam>& param) { runInto<Call::HWC>(self, in, out, param); },
      py::arg("in").noconvert(), py::arg("out").noconvert(), py::arg("param").noconvert(), kBatchParamDoc);
  // A list of BatchParam is neither a list of arrays nor a number, so infer(arr, param) passes
  // over the cache_size forms above before it matches here.
  model.def(
      "infer",
      [](Model& self, const std::vector<ExactArray<float>>& arr, const std::vector<BatchParam>& param) {
        return runReturning<Call::HWC>(self, arr, param);
      },
      py::arg("arr").noconvert(), py::arg("param").noconvert(), kBatchParamDoc);
  defInto<Call::HWC, int8_t, int8_t>(model, "infer");
  defInto<Call::CHW, int8_t, int8_t>(model, "infer_chw");
  defReturning<Call::HWC, int8_t>(model, "infer");
  defReturning<Call::CHW, int8_t>(model, "infer_chw");
  defReturning<Call::HWCToFloat, int8_t>(model, "infer_to_float");
  defReturning<Call::CHWToFloat, int8_t>(model, "infer_chw_to_float");
  bindBufferInference(model);
  bindAsyncInference(model);
  // uint8 inputs are paired with float outputs; Model has no 8-bit results for them.
  defInto<Call::HWC, uint8_t, float>(model, "infer");
  defInto<Call::CHW, uint8_t, float>(model, "infer_chw");
  defReturning<Call::HWC, uint8_t>(model, "infer");
  defReturning<Call::CHW, uint8_t>(model, "infer_chw");
  bindRepositioning(model);
}

}  // namespace ketrovan::python
