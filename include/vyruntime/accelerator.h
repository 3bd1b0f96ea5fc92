// Accelerator: one opened card, as callers hold it.
#pragma once

#include <memory>

#include <vyruntime/export.h>
#include <vyruntime/status.h>

namespace ketrovan {

class AcceleratorImpl;
class Model;

class VY_API Accelerator {
 public:
  // Opens card 0.
  static std::unique_ptr<Accelerator> create(StatusCode& sc);
  // Opens card dev_no (mapped through VYRUNTIME_VISIBLE_DEVICES when that is
  // set). An empty pointer with the failure in sc when the card does not open.
  static std::unique_ptr<Accelerator> create(int dev_no, StatusCode& sc);
  // Deprecated: logs a warning on every call; verbose has no effect.
  static std::unique_ptr<Accelerator> create(int dev_no, bool verbose, StatusCode& sc);

  Accelerator(const Accelerator&) = delete;
  Accelerator& operator=(const Accelerator&) = delete;
  // A moved-from accelerator may only be destroyed or assigned to.
  Accelerator(Accelerator&& other) noexcept;
  Accelerator& operator=(Accelerator&& other) noexcept;
  // Disposes every model still launched on the card, then closes it.
  ~Accelerator();

 private:
  friend class Model;
  Accelerator();

  std::unique_ptr<AcceleratorImpl> mImpl;
};

}  // namespace ketrovan
