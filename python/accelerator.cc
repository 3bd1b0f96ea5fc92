// Accelerator: opens a card; a Model takes it in launch.
#include <memory>

#include <vyruntime/accelerator.h>

#include "bindings.h"
#include "lent_blocks.h"

namespace ketrovan::python {

// forgetCard takes the pointer while the card still exists; after the delete, that address could
// belong to another object.
void AcceleratorDelete::operator()(Accelerator* acc) const {
  forgetCard(acc);
  delete acc;
}

namespace {

// Ownership moves to the holder only after the status check. When checkStatus throws, the
// unique_ptr still owns acc and frees it with a plain delete.
AcceleratorHolder opened(std::unique_ptr<Accelerator> acc, StatusCode sc) {
  checkStatus(sc);
  return AcceleratorHolder(acc.release());
}

}  // namespace

void bindAccelerator(py::module_& m) {
  py::class_<Accelerator, AcceleratorHolder>(m, "Accelerator")
      .def(py::init([] {
        StatusCode sc = StatusCode::OK;
        auto acc = Accelerator::create(sc);
        return opened(std::move(acc), sc);
      }))
      .def(py::init([](int devNo) {
        StatusCode sc = StatusCode::OK;
        auto acc = Accelerator::create(devNo, sc);
        return opened(std::move(acc), sc);
      }));
}

}  // namespace ketrovan::python
