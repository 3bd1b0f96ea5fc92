// The exported Accelerator: forwards to its AcceleratorImpl; no exception
// leaves create.
#include <vyruntime/accelerator.h>

#include <utility>

#include "vyruntime/base/exported_call.h"
#include "vyruntime/base/log.h"
#include "vyruntime/card/accelerator_impl.h"

namespace ketrovan {

// Opens a card and keeps its AcceleratorImpl for the life of the exported object. The create
// overloads all lead to the one taking an index and a status, which builds an empty Accelerator,
// fills in its implementation and yields null on failure. The special members are defaulted here,
// where AcceleratorImpl is a complete type.
Accelerator::Accelerator() = default;
Accelerator::~Accelerator() = default;
Accelerator::Accelerator(Accelerator&& other) noexcept = default;

Accelerator& Accelerator::operator=(Accelerator&& other) noexcept {
  if (this != &other) mImpl = std::move(other.mImpl);
  return *this;
}

std::unique_ptr<Accelerator> Accelerator::create(StatusCode& sc) { return create(0, sc); }

std::unique_ptr<Accelerator> Accelerator::create(int dev_no, StatusCode& sc) {
  std::unique_ptr<Accelerator> accelerator = guardedResult<std::unique_ptr<Accelerator>>(
      "Failed to open the accelerator", sc, [&](std::unique_ptr<Accelerator>& opened) {
        opened.reset(new Accelerator());
        StatusCode status = StatusCode::OK;
        // When VYRUNTIME_VISIBLE_DEVICES is on, the index counts visible cards, so 0 is the first
        // visible one.
        opened->mImpl = AcceleratorImpl::create(dev_no, status);
        return status;
      });
  // The half-built object is dropped on this path.
  if (sc != StatusCode::OK) {
    VY_LOG_ERROR("Accelerator not created.");
    return nullptr;
  }
  sc = StatusCode::OK;
  return accelerator;
}

std::unique_ptr<Accelerator> Accelerator::create(int dev_no, bool /*verbose*/, StatusCode& sc) {
  VY_LOG_WARN(
      "Deprecated: `Accelerator::create(int dev_no, bool verbose, StatusCode& sc)`. Use "
      "`Accelerator::create(int dev_no, StatusCode& sc)` instead.");
  return create(dev_no, sc);
}

}  // namespace ketrovan
