// FutureFloat, FutureInt8: results of asynchronous inference, waited for
// without the GIL, one call at a time per future.
#include <cstdint>
#include <utility>
#include <vector>

#include <vyruntime/ndarray.h>

#include "bindings.h"
#include "futures.h"
#include "infer_args.h"

namespace ketrovan::python {
namespace {

// Sets the in-use mark for its lifetime; created and destroyed with the GIL held.
template <typename T>
class InUse {
 public:
  explicit InUse(PyFuture<T>& f) : mFuture(f) { mFuture.inUse = true; }
  ~InUse() { mFuture.inUse = false; }
  InUse(const InUse&) = delete;
  InUse& operator=(const InUse&) = delete;

 private:
  PyFuture<T>& mFuture;
};

template <typename T>
void bindFuture(py::module_& m, const char* name) {
  py::class_<PyFuture<T>>(m, name)
      .def(py::init<>())
      .def("wait_for",
           [](PyFuture<T>& f, int64_t timeoutMs) {
             if (f.inUse) return false;
             InUse<T> mark(f);
             if (timeoutMs <= 0) return f.future.waitFor(timeoutMs);
             py::gil_scoped_release release;
             return f.future.waitFor(timeoutMs);
           })
      .def("get", [](PyFuture<T>& f) {
        if (f.inUse) checkStatus(StatusCode::Future_NotValid);
        StatusCode sc = StatusCode::OK;
        std::vector<NDArray<T>> arrays;
        f.unread = false;  // get leaves the future invalid, whatever it returns
        {
          InUse<T> mark(f);
          py::gil_scoped_release release;
          arrays = f.future.get(sc);
        }
        checkStatus(sc);
        return resultList(std::move(arrays));
      });
}

}  // namespace

void bindFutures(py::module_& m) {
  bindFuture<float>(m, "FutureFloat");
  bindFuture<int8_t>(m, "FutureInt8");
}

}  // namespace ketrovan::python
