// The inference fuzz target's body: the input becomes a model file, created as
// the creation target creates it (default configuration only) and, where that
// succeeds, launched on a fresh emulated card, run once synchronously on
// float inputs of the model's own shapes (a ramp; a sequence axis at one
// step) and disposed; as it is and
// once more with its checksum word made to match. A model whose inputs or
// outputs hold more than kMaxElements elements, or whose launch and run may
// ask for more than kHostBudget bytes of host memory or write more than
// kCardBudget bytes of card memory (which the emulated card keeps in host
// memory, and keeps no more of: a run writing past it fails), is created only: a model file may rightly ask for buffers of up to
// 4 GiB, which libFuzzer's memory limit would report. A status at any step is
// an answer; only a crash, a hang, a leak or a sanitizer report is a finding. Runs on the stepped clock, so that a core that never finishes
// times out at once. The libFuzzer entry is infer_fuzzer_main.cc; the normal
// tests call inferOneInput themselves.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "emu/emulated_platform.h"
#include "vyruntime/card/accelerator_impl.h"
#include "vyruntime/model/model_footprint.h"
#include "vyruntime/fuzz/model_fuzzing.h"
#include "zrb/fuzz/fuzz_input.h"

namespace ketrovan::fuzzing {
namespace {

// Elements of every input, and of every output, of the model run.
constexpr int64_t kMaxElements = int64_t{1} << 16;

// Host bytes a launch and one run may take, and card bytes they may write:
// with ASan's quarantine bound (fuzzer_init.cc) both fit libFuzzer's 2048 MB.
constexpr uint64_t kHostBudget = uint64_t{256} << 20;
constexpr uint64_t kCardBudget = uint64_t{256} << 20;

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

void add(uint64_t& total, uint64_t bytes, uint64_t times) {
  uint64_t product = 0;
  if (__builtin_mul_overflow(bytes, times, &product) || __builtin_add_overflow(total, product, &total)) {
    total = UINT64_MAX;
  }
}

}  // namespace

MemoryDemand demandOf(const ModelImpl& model) {
  MemoryDemand demand;
  // Launch reads each section into a host buffer per designation (programs),
  // or once (supplementary programs).
  for (const zrb::Bundle& bundle : model.mZRB.getBundles()) {
    for (const zrb::SectionBinary& section : bundle.getSectionBinaries()) {
      add(demand.host, section.size, section.designations.size() + 1);
    }
  }
  // A request's host buffers, each at its largest.
  for (const NPUOpDesc& op : model.mNPUOpDescs) {
    if (op.mBundle == nullptr) continue;
    for (const std::vector<IOBufferGeometry>& geometries : {inputGeometriesOf(op), outputGeometriesOf(op)}) {
      for (const IOBufferGeometry& geometry : geometries) {
        uint64_t bytes = UINT64_MAX;
        if (geometry.io_type != 5 && !largestBufferBytes(geometry, bytes)) bytes = UINT64_MAX;
        if (geometry.io_type != 5) add(demand.host, bytes, 1);
      }
    }
  }
  // On the card: the sections, the caches and the activations of the one
  // slot a synchronous run uses.
  ModelFootprint footprint;
  footprintOf(model, footprint);
  for (const auto& [core, parts] : footprint.parts) {
    for (const FootprintPart& part : parts) {
      if (part.kind == FootprintPart::Kind::Activations && part.index != 0) continue;
      add(demand.card, part.range.end - part.range.begin, 1);
    }
  }
  return demand;
}

bool withinBudget(const MemoryDemand& demand) { return demand.host <= kHostBudget && demand.card <= kCardBudget; }

namespace {

void run(const std::string& path) {
  emu::resetPlatform();
  std::unique_ptr<ModelImpl> model = createModel(path, ModelConfig());
  if (!model || model->mModelDescs.empty()) return;
  const std::vector<std::vector<int64_t>> shapes = oneStep(model->derivedShapes(1, 0));
  if (elementsOf(shapes) < 0 || elementsOf(model->mModelDescs.front().outputShapes) < 0) return;
  if (!withinBudget(demandOf(*model))) return;
  StatusCode status = StatusCode::OK;
  std::unique_ptr<AcceleratorImpl> accelerator = AcceleratorImpl::create(0, status);
  if (!accelerator) return;
  // A run's program may write card memory beyond the model's own parts: the
  // card keeps no more than the budget, and a write past it fails the run.
  emu::card(0)->setResidentCap(kCardBudget);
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
