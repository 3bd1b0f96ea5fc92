// Accelerator: opens a card; a Model takes it in launch.
#include <memory>

#include <vyruntime/accelerator.h>

#include "bindings.h"

namespace ketrovan::python {

void bindAccelerator(py::module_& m) {
  py::class_<Accelerator>(m, "Accelerator")
      .def(py::init([] {
        StatusCode sc = StatusCode::OK;
        std::unique_ptr<Accelerator> acc = Accelerator::create(sc);
        checkStatus(sc);
        return acc;
      }))
      .def(py::init([](int devNo) {
        StatusCode sc = StatusCode::OK;
        std::unique_ptr<Accelerator> acc = Accelerator::create(devNo, sc);
        checkStatus(sc);
        return acc;
      }));
}

}  // namespace ketrovan::python
