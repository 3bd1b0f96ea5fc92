// The inference fuzz target's body: the input becomes a model file, created as
// the creation target creates it (default configuration only) and, where that
// succeeds, launched on a fresh emulated card, run once synchronously on
// float inputs of the model's own shapes (a ramp; a sequence axis at one
// step) and disposed; as it is and
// once more with its checksum word made to match. A model whose inputs or
// outputs hold more than kMaxElements elements is created only. A status at
// any step is an answer; only a crash, a hang, a leak or a sanitizer report
// is a finding. Runs on the stepped clock, so that a core that never finishes
// times out at once. The libFuzzer entry is infer_fuzzer_main.cc; the normal
// tests call inferOneInput themselves.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "emu/emulated_platform.h"
#include "vyruntime/card/accelerator_impl.h"
#include "vyruntime/fuzz/model_fuzzing.h"
#include "zrb/fuzz/fuzz_input.h"

namespace ketrovan::fuzzing {
namespace {

// Elements of every input, and of every output, of the model run.
constexpr int64_t kMaxElements = int64_t{1} << 16;

// The elements of the shapes together (a sequence axis at one step); -1 past
// kMaxElements.
int64_t elementsOf(const std::vector<std::vector<int64_t>>& shapes) {
  int64_t total = 0;
  for (const std::vector<int64_t>& shape : oneStep(shapes)) {
    int64_t count = 1;
    for (const int64_t extent : shape) {
      if (extent < 0 || __builtin_mul_overflow(count, extent, &count) || count > kMaxElements) return -1;
    }
    total += count;
    if (total > kMaxElements) return -1;
  }
  return total;
}

void run(const std::string& path) {
  emu::resetPlatform();
  std::unique_ptr<ModelImpl> model = createModel(path, ModelConfig());
  if (!model || model->mModelDescs.empty()) return;
  const std::vector<std::vector<int64_t>> shapes = oneStep(model->derivedShapes(1, 0));
  if (elementsOf(shapes) < 0 || elementsOf(model->mModelDescs.front().outputShapes) < 0) return;
  StatusCode status = StatusCode::OK;
  std::unique_ptr<AcceleratorImpl> accelerator = AcceleratorImpl::create(0, status);
  if (!accelerator) return;
  if (model->launch(accelerator.get()) == StatusCode::OK) {
    // One element more: an input of no element still has memory.
    std::vector<std::vector<float>> inputs;
    std::vector<float*> data;
    for (const std::vector<int64_t>& shape : shapes) {
      data.push_back(inputs.emplace_back(ramp(static_cast<size_t>(elementsOf({shape})) + 1)).data());
    }
    std::vector<std::vector<float>> outputs;
    model->infer(data, shapes, outputs, 0, 0, {});
    model->dispose();
  }
  model.reset();
  accelerator.reset();
}

}  // namespace

int inferOneInput(const uint8_t* data, size_t size) {
  static const Scratch scratch("inferfuzz_");
  withInputFile(scratch, data, size, run);
  return 0;
}

}  // namespace ketrovan::fuzzing
