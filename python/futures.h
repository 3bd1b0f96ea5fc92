// The Python future classes hold the exported future together with a mark
// that lets one call at a time into it (the calls wait without the GIL).
#pragma once

#include <utility>

#include <vyruntime/future.h>

namespace ketrovan::python {

template <typename T>
struct PyFuture {
  PyFuture() = default;
  explicit PyFuture(Future<T>&& f) : future(std::move(f)) {}

  Future<T> future;
  bool inUse = false;  // read and written with the GIL held
};

}  // namespace ketrovan::python
