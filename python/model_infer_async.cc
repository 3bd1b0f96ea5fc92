// Model's asynchronous inference: each input array is copied into an array the
// job owns (so the caller may change or drop its arrays at once), the GIL is
// released while the job is queued, and the future comes back as a
// FutureFloat or FutureInt8 that holds no reference to the model.
#include <cstdint>
#include <vector>

#include <pybind11/stl.h>

#include <vyruntime/future.h>
#include <vyruntime/model.h>

#include "bindings.h"
#include "futures.h"
#include "infer_args.h"

namespace ketrovan::python {
namespace {

template <typename F>
struct ElementOf;
template <typename T>
struct ElementOf<Future<T>> {
  using type = T;
};

template <Call C, typename In>
auto queue(Model& model, const std::vector<NDArray<In>>& inputs, StatusCode& sc) {
  if constexpr (C == Call::HWC) {
    return model.inferAsync(inputs, sc);
  } else if constexpr (C == Call::CHW) {
    return model.inferAsyncCHW(inputs, sc);
  } else if constexpr (C == Call::HWCToFloat) {
    return model.inferAsyncToFloat(inputs, sc);
  } else {
    return model.inferAsyncCHWToFloat(inputs, sc);
  }
}

template <Call C, typename In>
void defAsync(ModelClass& cls, const char* name) {
  cls.def(name, [](Model& model, const std::vector<CastArray<In>>& arrays) {
    const std::vector<NDArray<In>> copies = copiesOf(arrays);
    StatusCode sc = StatusCode::OK;
    decltype(queue<C>(model, copies, sc)) future;
    {
      py::gil_scoped_release release;
      future = queue<C>(model, copies, sc);
    }
    // A failed call's future is invalid: dropping it does not wait.
    checkStatus(sc);
    return PyFuture<typename ElementOf<decltype(future)>::type>(std::move(future));
  });
}

}  // namespace

void bindAsyncInference(ModelClass& model) {
  defAsync<Call::HWC, float>(model, "infer_async");
  defAsync<Call::CHW, float>(model, "infer_async_chw");
  defAsync<Call::HWC, int8_t>(model, "infer_async");
  defAsync<Call::CHW, int8_t>(model, "infer_async_chw");
  defAsync<Call::HWCToFloat, int8_t>(model, "infer_async_to_float");
  defAsync<Call::CHWToFloat, int8_t>(model, "infer_async_chw_to_float");
  defAsync<Call::HWC, uint8_t>(model, "infer_async");
  defAsync<Call::CHW, uint8_t>(model, "infer_async_chw");
}

}  // namespace ketrovan::python
