// The inference fuzz target's body: the input becomes a model file, created as
// the creation target creates it (default configuration only) and, where that
// succeeds, launched on a fresh emulated card, run once synchronously on
// float inputs of the model's own shapes (a ramp; a sequence axis at one
// step) and disposed; as it is and once more with its checksum word made to
// match. A model whose inputs or outputs hold more than kMaxElements elements,
// or whose launch and run may ask for more than kHostBudget bytes of host
// memory or write more than kCardBudget bytes of card memory, is created
// only: a model file may rightly ask for buffers of up to 4 GiB, which
// libFuzzer's memory limit would report. What a launched model's run makes is
// bounded: a launched model whose card programs (emu/card_program.h) would
// move more than kCardWork bytes in a run is not run, the emulated card keeps
// no more than kCardBudget of written memory (it drops the pages past it),
// the tensor library gives the
// run's tensors kTensorAllowance bytes all told (a block past it fails its
// layer), and the walk refuses a host layer that would take the run's element
// visits past kHostWork (a reduction over a broadcast view of 2^40 elements
// holds no memory but would run for hours). A status at any step is an
// answer; only a crash, a hang, a leak or a sanitizer report is a finding.
// Runs on the stepped clock, so that a core that never finishes times out at
// once. The libFuzzer entry is infer_fuzzer_main.cc; the normal tests call
// inferOneInput and inferModelFile themselves.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "emu/card_program.h"
#include "emu/emulated_platform.h"
#include "tavrel/block_allowance.h"
#include "vyruntime/card/accelerator_impl.h"
#include "vyruntime/fuzz/model_fuzzing.h"
#include "vyruntime/inference/model_run.h"
#include "vyruntime/model/model_footprint.h"
#include "vyruntime/op_desc/op_desc.h"
#include "zrb/fuzz/fuzz_input.h"

namespace ketrovan::fuzzing {
namespace {

// Elements of every input, and of every output, of the model run.
constexpr int64_t kMaxElements = int64_t{1} << 16;

// Host bytes a launch and one run may take, and card bytes they may write:
// with ASan's quarantine bound (fuzzer_init.cc) both fit libFuzzer's 2048 MB.
constexpr uint64_t kHostBudget = uint64_t{256} << 20;
constexpr uint64_t kCardBudget = uint64_t{256} << 20;

// Bytes of tensor blocks one run's host layers may allocate all told (freed
// blocks give nothing back, so this bounds the bytes they write too), and the
// elements their layers may visit: each about a second of work or less in
// the fuzz build (a sum over a view of 2^27 elements takes two).
constexpr int64_t kTensorAllowance = int64_t{256} << 20;
constexpr uint64_t kHostWork = uint64_t{1} << 26;

// Bytes the card's programs may move in one run (a fill of 512 MiB takes
// half a second in the fuzz build), and the positions a cache rearrangement
// is counted to move per row (it reads how many from register memory only
// as it runs).
constexpr uint64_t kCardWork = uint64_t{1} << 30;
constexpr uint64_t kRowPositions = uint64_t{1} << 16;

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

uint64_t saturatedProduct(uint64_t a, uint64_t b) {
  uint64_t product = 0;
  return __builtin_mul_overflow(a, b, &product) ? UINT64_MAX : product;
}

uint64_t elementsIn(const tavrel::Tensor& tensor) {
  return tensor.defined() ? static_cast<uint64_t>(std::max<int64_t>(tensor.numel(), 0)) : 0;
}

// Elements a product with b visits per element of its other operand: b's
// columns (its elements over its rows; over its one dimension when a vector).
uint64_t columnsOf(const tavrel::Tensor& b) {
  if (!b.defined() || b.dim() == 0) return 1;
  const int64_t rows = b.size(b.dim() >= 2 ? -2 : -1);
  return rows > 0 ? elementsIn(b) / static_cast<uint64_t>(rows) : 1;
}

// The elements of a pooling's input once padded (its planes are its last two
// dimensions, or the middle two in NHWC).
uint64_t paddedElements(const OpDesc& layer, const tavrel::Tensor& x) {
  if (!x.defined() || x.dim() != 4) return elementsIn(x);
  const bool nhwc = !layer.dataformats.empty() && layer.dataformats.front() == "NHWC";
  const int64_t h = x.size(nhwc ? 1 : 2), w = x.size(nhwc ? 2 : 3);
  const auto side = [](int64_t size, int32_t before, int32_t after) {
    int64_t padded = 0;
    if (__builtin_add_overflow(size, int64_t{before} + after, &padded)) return UINT64_MAX;
    return static_cast<uint64_t>(std::max<int64_t>(padded, 0));
  };
  const auto extent = [](int64_t size) { return static_cast<uint64_t>(std::max<int64_t>(size, 0)); };
  const uint64_t plane = saturatedProduct(extent(h), extent(w));
  const uint64_t planes = plane > 0 ? elementsIn(x) / plane : 0;
  const uint64_t padded =
      saturatedProduct(side(h, layer.pad_north, layer.pad_south), side(w, layer.pad_west, layer.pad_east));
  return saturatedProduct(planes, padded);
}

// The bytes a program of ours (emu/card_program.h) moves in one run; 0 for
// bytes that are no such program.
uint64_t programWork(const std::string& bytes) {
  uint32_t header[2] = {0, 0};
  if (bytes.size() < sizeof(header)) return 0;
  std::memcpy(header, bytes.data(), sizeof(header));
  if (header[0] != emu::kProgramMagic) return 0;
  uint64_t work = 0;
  const size_t ops = std::min<size_t>(header[1], (bytes.size() - sizeof(header)) / sizeof(emu::ProgramOp));
  for (size_t i = 0; i < ops; ++i) {
    emu::ProgramOp op{};
    std::memcpy(&op, bytes.data() + sizeof(header) + i * sizeof(op), sizeof(op));
    switch (static_cast<emu::OpCode>(op.code)) {
      case emu::OpCode::Copy:
      case emu::OpCode::Add:
      case emu::OpCode::Fill:
      case emu::OpCode::Accumulate:
        add(work, op.size, 1);
        break;
      case emu::OpCode::RearrangeCache: {
        // A step per row, and the positions it moves.
        const uint64_t rows = std::max<uint32_t>(op.value, 1);
        add(work, rows, 1);
        add(work, rows, saturatedProduct(op.size, kRowPositions));
        break;
      }
      default:
        break;
    }
  }
  return work;
}

// The bytes the card's programs move in a run of the model: every section
// holding a program of ours (a core's, or a supplementary one), as the file
// holds it, once per NPU layer of the variant run.
uint64_t cardWorkOf(const ModelImpl& model) {
  constexpr uint64_t kLongest = 8 + uint64_t{emu::kProgramMaxOps} * sizeof(emu::ProgramOp);
  uint64_t work = 0;
  for (const zrb::Bundle& bundle : model.mZRB.getBundles()) {
    for (const zrb::SectionBinary& section : bundle.getSectionBinaries()) {
      if (section.noPayload) continue;
      std::ifstream in(section.path, std::ios::binary);
      in.seekg(static_cast<std::streamoff>(section.inModelFile ? section.offset : 0));
      std::string bytes(std::min(section.size, kLongest), '\0');
      in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      bytes.resize(in ? bytes.size() : static_cast<size_t>(std::max<std::streamsize>(in.gcount(), 0)));
      add(work, programWork(bytes), std::max<uint64_t>(section.designations.size(), 1));
    }
  }
  size_t runs = 0;
  for (const OpDesc& layer : model.mModelDescs.front().opDescs) runs += layer.isUnsupported ? 0 : 1;
  return saturatedProduct(work, std::max<uint64_t>(runs, 1));
}

}  // namespace

uint64_t hostWorkOf(const OpDesc& layer, const std::vector<tavrel::Tensor>& inputs) {
  // Every layer reads its inputs, broadcast views counted whole, and its
  // constants; its result's bytes are the tensor allowance's.
  uint64_t work = 0;
  for (const tavrel::Tensor* constant : {&layer.constant, &layer.constant2}) add(work, elementsIn(*constant), 1);
  for (const tavrel::Tensor& input : inputs) add(work, elementsIn(input), 1);
  const tavrel::Tensor none;
  const tavrel::Tensor& x = inputs.empty() ? none : inputs[0];
  switch (layer.hostEntry) {
    case HostEntry::MatMul:
      add(work, saturatedProduct(elementsIn(x), columnsOf(inputs.size() > 1 ? inputs[1] : none)), 1);
      break;
    case HostEntry::GemmConstant:
      add(work, saturatedProduct(elementsIn(x), columnsOf(layer.constant)), 1);
      break;
    case HostEntry::NonMaxSuppression:
      // Each score against every box of its batch.
      for (const tavrel::Tensor& input : inputs) add(work, elementsIn(input), elementsIn(x));
      break;
    case HostEntry::TopKValues:
    case HostEntry::TopKIndices:
      add(work, elementsIn(x), 64);  // a sort
      break;
    case HostEntry::Pooling: {
      // A window's elements for each element of the padded input.
      const auto kernel = [](int32_t side) { return static_cast<uint64_t>(std::max(side, 1)); };
      add(work, paddedElements(layer, x), saturatedProduct(kernel(layer.kernel_height), kernel(layer.kernel_width)));
      break;
    }
    default:
      break;
  }
  return work;
}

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

// Element visits left to the run's host layers.
uint64_t gWorkLeft = 0;

bool withinWork(const OpDesc& layer, const std::vector<tavrel::Tensor>& inputs) {
  const uint64_t work = hostWorkOf(layer, inputs);
  if (work > gWorkLeft) return false;
  gWorkLeft -= work;
  return true;
}

// The host layers' bounds, for one run.
class HostBounds {
 public:
  HostBounds() {
    gWorkLeft = kHostWork;
    tavrel::setBlockAllowance(kTensorAllowance);
    setHostLayerCheck(withinWork);
  }
  ~HostBounds() {
    setHostLayerCheck(nullptr);
    tavrel::setBlockAllowance(-1);
  }
  HostBounds(const HostBounds&) = delete;
  HostBounds& operator=(const HostBounds&) = delete;
};

}  // namespace

InferOutcome inferModelFile(const std::string& path) {
  InferOutcome outcome;
  emu::resetPlatform();
  std::unique_ptr<ModelImpl> model = createModel(path, ModelConfig());
  if (!model || model->mModelDescs.empty()) return outcome;
  outcome.created = true;
  const std::vector<std::vector<int64_t>> shapes = oneStep(model->derivedShapes(1, 0));
  if (elementsOf(shapes) < 0 || elementsOf(model->mModelDescs.front().outputShapes) < 0) return outcome;
  if (!withinBudget(demandOf(*model))) return outcome;
  StatusCode status = StatusCode::OK;
  std::unique_ptr<AcceleratorImpl> accelerator = AcceleratorImpl::create(0, status);
  if (!accelerator) return outcome;
  // A run's program may write card memory beyond the model's own parts: the
  // card keeps no more than the budget, and drops (and logs) the pages past it.
  emu::card(0)->setResidentCap(kCardBudget);
  outcome.launched = model->launch(accelerator.get()) == StatusCode::OK;
  if (outcome.launched && cardWorkOf(*model) <= kCardWork) {
    outcome.ran = true;
    // One element more: an input of no element still has memory.
    std::vector<std::vector<float>> inputs;
    std::vector<float*> data;
    for (const std::vector<int64_t>& shape : shapes) {
      data.push_back(inputs.emplace_back(ramp(static_cast<size_t>(elementsOf({shape})) + 1)).data());
    }
    std::vector<std::vector<float>> outputs;
    {
      const HostBounds bounds;
      outcome.run = model->infer(data, shapes, outputs, 0, 0, {});
    }
  }
  if (outcome.launched) model->dispose();
  model.reset();
  accelerator.reset();
  return outcome;
}

int inferOneInput(const uint8_t* data, size_t size) {
  static const Scratch scratch("inferfuzz_");
  withInputFile(scratch, data, size, [](const std::string& path) { inferModelFile(path); });
  return 0;
}

}  // namespace ketrovan::fuzzing
