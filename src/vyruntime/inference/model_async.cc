// Asynchronous inference: the model's checks of a request before it enters the
// pipeline of the model's launch, and the exported Model's entries over them.
#include <type_traits>
#include <utility>

#include <vyruntime/model.h>

#include "tavrel/tensor.h"
#include "vyruntime/async/async_pipeline.h"
#include "vyruntime/base/exported_call.h"
#include "vyruntime/base/log.h"
#include "vyruntime/model/model_impl.h"

namespace ketrovan {
namespace {

// The exported entries: no exception leaves them.
template <typename Out, typename In>
Future<Out> submitted(ModelImpl& impl, const std::vector<NDArray<In>>& inputs, uint8_t layout, StatusCode& sc) {
  // The result travels two ways: the lambda fills the future through its reference and returns the
  // status. Out has to be named by the caller, while In is deduced from the arrays.
  return guardedResult<Future<Out>>("Failed to submit asynchronous inference", sc, [&](Future<Out>& future) {
    StatusCode status = StatusCode::OK;
    future = impl.inferAsync<Out>(inputs, layout, status);
    return status;
  });
}

// Any type other than uint8_t and int8_t falls through to kF32, which holds for the instantiations
// below because float is the one remaining input type. A new input type needs its own branch here.
template <typename T>
constexpr tavrel::DType elementType() {
  if constexpr (std::is_same_v<T, uint8_t>) return tavrel::DType::kU8;
  if constexpr (std::is_same_v<T, int8_t>) return tavrel::DType::kI8;
  return tavrel::DType::kF32;
}

}  // namespace

// Works in two stages. Inside the admitted block it picks the variant, checks the request and
// builds the input tensors; after the block it hands them to the pipeline. Each refusal sets
// status and returns a default-constructed future, so nothing has been queued when a check fails.
template <typename Out, typename In>
Future<Out> ModelImpl::inferAsync(const std::vector<NDArray<In>>& inputs, uint8_t layout, StatusCode& status) {
  // These locals carry the results of the checks out of the admitted block. The shared_ptr keeps
  // the pipeline object alive for the call that follows the block.
  std::shared_ptr<AsyncPipeline> pipeline;
  uint64_t requestId = 0;
  int32_t bundle = -1;
  bool hasBatchDim = false;
  std::vector<tavrel::Tensor> tensors;
  {
    // The checks read what a relaunch rewrites, so they run admitted; the
    // queuing, which may block, runs outside with the launch's pipeline, which
    // a dispose or relaunch from then on leaves stopped, never destroyed.
    const LaunchedCall call(*this);
    if (!call) {
      status = StatusCode::Model_NotLaunched;
      return Future<Out>();
    }
    pipeline = call.pipeline();
    if (!pipeline) {
      VY_LOG_ERROR(
          "Async pipeline is not enabled. To use `Model::inferAsync` family, including `Model::inferAsyncCHW`, "
          "`Model::inferAsyncToFloat` and `Model::inferAsyncCHWToFloat`, please ensure that the async pipeline "
          "is set to be enabled in the `ModelConfig` object. For example, create a `ModelConfig` instance named "
          "`config`, call `config.setAsyncPipelineEnabled(true)`, and create the model using "
          "`Model::create(zrb_path, config, sc)`.");
      status = StatusCode::Model_AsyncPipelineNotAlive;
      return Future<Out>();
    }
    // The number is drawn before the shape checks, so a request they refuse still uses one up:
    // numbers stay distinct but accepted requests may show gaps.
    requestId = mRequestCounter.fetch_add(1);

    std::vector<std::vector<int64_t>> shapes;
    std::vector<const In*> data;
    status = inferArrays(inputs, shapes, data);
    if (status != StatusCode::OK) return Future<Out>();
    const int index = checkInputShapesAndfindMatchingVariantIndex(shapes, layout, status);
    if (index < 0) return Future<Out>();
    const ModelDesc& variant = mModelDescs[static_cast<size_t>(index)];
    const OpDesc* layer = variant.getFirstSupportedOpDesc();
    // The bundle index is validated here, while the launch cannot change, because it is passed on
    // to the pipeline after the admission has ended.
    if (!variant.isSingleNPULayer || layer == nullptr || !validBundle(layer->bundleIndex)) {
      VY_LOG_ERROR("Currently asynchronous inference is not supported for a model with CPU-offload.");
      status = StatusCode::NotImplemented;
      return Future<Out>();
    }
    bundle = layer->bundleIndex;
    // Four dimensions in the first input mean a leading batch dimension. {1, 224, 224, 3} passes
    // with hasBatchDim true, {224, 224, 3} passes with it false, and {2, 224, 224, 3} is refused.
    hasBatchDim = shapes.front().size() == 4;
    if (hasBatchDim && shapes.front().front() != 1) {
      VY_LOG_ERROR("Batched inference is not supported for inferAsync");
      status = StatusCode::NotImplemented;
      return Future<Out>();
    }
    // makeInputTensors takes untyped pointers, so the element type travels separately as the DType
    // derived from In.
    const std::vector<const void*> views(data.begin(), data.end());
    tensors = variant.makeInputTensors(views, shapes, elementType<In>());
  }
  // The pipeline gets its own vector of arrays rather than a reference to the caller's, which may
  // be gone before the request completes.
  return pipeline->inferAsync<Out, In>(std::vector<NDArray<In>>(inputs), std::move(tensors), layout, hasBatchDim,
                                       bundle, requestId, status);
}

// These are the four supported pairs: int8 input gives int8 or float results, uint8 and float
// input give float. The template body is in this file, so another pair needs its own
// instantiation.
template Future<int8_t> ModelImpl::inferAsync<int8_t, int8_t>(const std::vector<NDArray<int8_t>>&, uint8_t,
                                                              StatusCode&);
template Future<float> ModelImpl::inferAsync<float, int8_t>(const std::vector<NDArray<int8_t>>&, uint8_t,
                                                            StatusCode&);
template Future<float> ModelImpl::inferAsync<float, uint8_t>(const std::vector<NDArray<uint8_t>>&, uint8_t,
                                                             StatusCode&);
template Future<float> ModelImpl::inferAsync<float, float>(const std::vector<NDArray<float>>&, uint8_t,
                                                           StatusCode&);

Future<int8_t> Model::inferAsync(const std::vector<NDArray<int8_t>>& inputs, StatusCode& sc) {
  return submitted<int8_t>(*mImpl, inputs, kHWC, sc);
}
Future<float> Model::inferAsync(const std::vector<NDArray<uint8_t>>& inputs, StatusCode& sc) {
  return submitted<float>(*mImpl, inputs, kHWC, sc);
}
Future<float> Model::inferAsync(const std::vector<NDArray<float>>& inputs, StatusCode& sc) {
  return submitted<float>(*mImpl, inputs, kHWC, sc);
}
Future<int8_t> Model::inferAsyncCHW(const std::vector<NDArray<int8_t>>& inputs, StatusCode& sc) {
  return submitted<int8_t>(*mImpl, inputs, kCHW, sc);
}
Future<float> Model::inferAsyncCHW(const std::vector<NDArray<uint8_t>>& inputs, StatusCode& sc) {
  return submitted<float>(*mImpl, inputs, kCHW, sc);
}
Future<float> Model::inferAsyncCHW(const std::vector<NDArray<float>>& inputs, StatusCode& sc) {
  return submitted<float>(*mImpl, inputs, kCHW, sc);
}
// C++ cannot overload on the return type alone, so int8 input with float results needs a name
// apart from inferAsync.
Future<float> Model::inferAsyncToFloat(const std::vector<NDArray<int8_t>>& inputs, StatusCode& sc) {
  return submitted<float>(*mImpl, inputs, kHWC, sc);
}
Future<float> Model::inferAsyncCHWToFloat(const std::vector<NDArray<int8_t>>& inputs, StatusCode& sc) {
  return submitted<float>(*mImpl, inputs, kCHW, sc);
}

}  // namespace ketrovan
