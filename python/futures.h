// The Python future classes hold the exported future together with a mark
// that lets one call at a time into it (the calls wait without the GIL).
#pragma once

#include <utility>

#include <pybind11/pybind11.h>

#include <vyruntime/future.h>

namespace ketrovan::python {

template <typename T>
struct PyFuture {
  PyFuture() = default;
  explicit PyFuture(Future<T>&& f) : future(std::move(f)), unread(true) {}
  PyFuture(PyFuture&& other) noexcept : future(std::move(other.future)), unread(std::exchange(other.unread, false)) {}
  PyFuture& operator=(PyFuture&&) = delete;
  // Destroyed with the GIL held. A future never read waits for its job as it
  // goes; the other Python threads run meanwhile.
  ~PyFuture() {
    if (!unread) return;
    pybind11::gil_scoped_release release;
    Future<T> last = std::move(future);
  }

  Future<T> future;
  bool inUse = false;   // read and written with the GIL held
  bool unread = false;  // holds a job whose get was never called
};

}  // namespace ketrovan::python
