// The Python ModelVariantHandle's object: the exported handle and the model it
// came from. The Python Model object is kept alive by the handle's Python
// object (keep_alive at creation), so the model outlives the handle; the
// model's address keys the blocks that buffers acquired through the handle
// lend.
#pragma once

#include <memory>

#include <vyruntime/model.h>
#include <vyruntime/model_variant_handle.h>

namespace ketrovan::python {

struct VariantHandle {
  const Model* model = nullptr;
  std::unique_ptr<ModelVariantHandle> handle;
};

}  // namespace ketrovan::python
