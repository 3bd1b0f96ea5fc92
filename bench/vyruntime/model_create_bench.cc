// Model creation of a relocatable 4-bundle model with a 200-layer description
// onto 4 cores, next to loading the same file alone (the part that reading the
// file costs); and the refusal of a relocatable model whose input of 2 GiB lies
// in a block of 1 KiB, with the process's peak resident memory.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <vyruntime/functions.h>

#include "support/model_desc_writer.h"
#include "support/zrb_writer.h"
#include "vyruntime/model/model_impl.h"

namespace ketrovan {
namespace {

namespace zf = testing::zrbfile;
namespace md = testing::modeldesc;

constexpr int kBundles = 4;
constexpr int kLayers = 200;
constexpr uint32_t kC0Core0 = 0x10001;

zf::Designation at(uint64_t address) {
  zf::Designation d;
  d.coreId = kC0Core0;
  d.address = address;
  return d;
}

zf::Tensor tensor(const std::string& name, uint64_t address) {
  zf::Tensor t;
  t.name = name;
  t.designations = {at(address)};
  t.height = t.originalHeight = t.reshapedHeight = 4;
  t.width = t.originalWidth = t.reshapedWidth = 4;
  t.channel = t.originalChannel = t.reshapedChannel = 16;
  t.scales = {1.0f};
  return t;
}

// Bundle k holds its input, output and program at 0x100000 * (k + 1) + 0x1000,
// + 0x2000 and + 0x4000, each in its own block; the description chains the four
// NPU layers (one every 50 layers) with host layers between them.
std::string writeModel(const std::string& path) {
  // Tensor i is "t" and its number (appended: GCC 12 warns of the sum).
  const auto tensorName = [](int i) { return std::string("t").append(std::to_string(i)); };
  zf::ModelFile file;
  md::Description d;
  d.inputs = {"t0"};
  d.outputs = {tensorName(kLayers)};
  int bundle = 0;
  for (int i = 0; i < kLayers; ++i) {
    const std::string in = tensorName(i), out = tensorName(i + 1);
    d.shapes.push_back({in, {1, 4, 4, 16}});
    if (i % (kLayers / kBundles) == 0) {
      const uint64_t base = 0x100000ull * static_cast<uint64_t>(bundle + 1);
      zf::Bundle& b = file.bundles.emplace_back();
      b.index = bundle;
      b.cores = {zf::Core{kC0Core0, 0}};
      b.inputs = {tensor(in, base + 0x1000)};
      b.outputs = {tensor(out, base + 0x2000)};
      zf::SectionBinary program;
      program.sectionType = 16;
      program.designations = {at(base + 0x4000)};
      program.bytes.assign(0x200, '\0');
      b.binaries = {program};
      zf::Reloc reloc;
      // Each buffer's block holds it with its channels padded for the card (4 x 4 x 64).
      reloc.blocks = {{base + 0x1000, 0x400, 1}, {base + 0x2000, 0x400, 2}, {base + 0x4000, 0x200, 6}};
      for (uint32_t w = 0; w < 8; ++w) reloc.addresses.push_back({base + 0x1000 + 0x10 * w, {w}, {}, {}});
      reloc.addressList = {base + 0x4000};
      b.relocs = {reloc};
      d.layers.push_back(md::npuLayer("npu" + std::to_string(i), "DeepLearning", {in}, {out}, bundle++));
    } else {
      d.layers.push_back(md::hostLayer("host" + std::to_string(i), "Relu", {in}, {out}, {1, 4, 4, 16}));
    }
  }
  d.shapes.push_back({d.outputs[0], {1, 4, 4, 16}});
  file.metadata = {md::descriptionRecord(d.toJson())};
  if (!zf::writeZrb(file).save(path)) std::abort();
  return path;
}

// One bundle whose input takes 8192 x 4096 x 64 bytes on the card (3
// channels of the host's in each 64) in a block of 1 KiB.
std::string writeOversizedInputModel(const std::string& path) {
  zf::ModelFile file;
  zf::Bundle& b = file.bundles.emplace_back();
  b.cores = {zf::Core{kC0Core0, 0}};
  b.inputs = {tensor("in", 0x1000)};
  zf::Tensor& in = b.inputs[0];
  in.height = in.originalHeight = in.reshapedHeight = 8192;
  in.width = in.originalWidth = in.reshapedWidth = 4096;
  in.originalChannel = in.reshapedChannel = 3;
  in.channel = 64;
  b.outputs = {tensor("out", 0x2000)};
  zf::SectionBinary program;
  program.sectionType = 16;
  program.designations = {at(0x4000)};
  program.bytes.assign(0x200, '\0');
  b.binaries = {program};
  zf::Reloc reloc;
  reloc.blocks = {{0x1000, 0x400, 1}, {0x2000, 0x400, 2}, {0x4000, 0x200, 6}};
  reloc.addresses = {{0x1000, {0}, {}, {}}, {0x2000, {1}, {}, {}}};
  reloc.addressList = {0x4000};
  b.relocs = {reloc};
  if (!zf::writeZrb(file).save(path)) std::abort();
  return path;
}

struct BenchModel {
  std::filesystem::path dir;
  std::string path;
  std::string oversizedInput;
  BenchModel() {
    dir = std::filesystem::temp_directory_path() / ("vy_create_bench_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    path = writeModel((dir / "model.zrb").string());
    oversizedInput = writeOversizedInputModel((dir / "oversized_input.zrb").string());
    setLogLevel(LogLevel::Err);
  }
  ~BenchModel() { std::filesystem::remove_all(dir); }
};

const BenchModel& benchModel() {
  static const BenchModel model;
  return model;
}

ModelConfig fourCores() {
  ModelConfig config;
  const std::vector<CoreId> cores = {{Cluster::Cluster0, Core::Core0},
                                     {Cluster::Cluster0, Core::Core1},
                                     {Cluster::Cluster0, Core::Core2},
                                     {Cluster::Cluster0, Core::Core3}};
  if (!config.setSingleCoreMode(cores)) std::abort();
  return config;
}

void BM_ModelCreate4Bundles200Layers4Cores(benchmark::State& state) {
  const std::string& path = benchModel().path;
  const ModelConfig config = fourCores();
  for (auto _ : state) {
    StatusCode status = StatusCode::OK;
    auto model = ModelImpl::create(path, config, status);
    if (status != StatusCode::OK || model->mZRB.getBundles()[0].getCores().size() != 4 ||
        model->mModelDescs[0].opDescs.size() != kLayers) {
      state.SkipWithError("creation failed");
      break;
    }
    benchmark::DoNotOptimize(model);
  }
}
BENCHMARK(BM_ModelCreate4Bundles200Layers4Cores)->Unit(benchmark::kMillisecond);

// The reference: a new model-file object loading the same file.
void BM_ModelFileLoadOnly(benchmark::State& state) {
  const std::string& path = benchModel().path;
  for (auto _ : state) {
    zrb::ZRB file;
    if (!file.load(path, true)) {
      state.SkipWithError("load failed");
      break;
    }
    benchmark::DoNotOptimize(file);
  }
}
BENCHMARK(BM_ModelFileLoadOnly)->Unit(benchmark::kMillisecond);

// Creation up to the refusal of the input that its block cannot hold (at
// launch, when creation does not refuse it).
void BM_ModelCreateRefusesAnInputPastItsBlock(benchmark::State& state) {
  const std::string& path = benchModel().oversizedInput;
  ModelConfig config;
  if (!config.setSingleCoreMode({{Cluster::Cluster0, Core::Core0}})) std::abort();
  config.setActivationSlots(1);
  setLogLevel(LogLevel::Off);  // a refusal's lines, each time
  for (auto _ : state) {
    StatusCode status = StatusCode::OK;
    auto model = ModelImpl::create(path, config, status);
    benchmark::DoNotOptimize(model);
  }
  setLogLevel(LogLevel::Err);
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024;
}
BENCHMARK(BM_ModelCreateRefusesAnInputPastItsBlock)->Unit(benchmark::kMillisecond);

// The model summary of the same file, up to its refusal.
void BM_ModelSummaryRefusesAnInputPastItsBlock(benchmark::State& state) {
  const std::string& path = benchModel().oversizedInput;
  setLogLevel(LogLevel::Off);
  for (auto _ : state) benchmark::DoNotOptimize(getModelSummary(path));
  setLogLevel(LogLevel::Err);
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024;
}
BENCHMARK(BM_ModelSummaryRefusesAnInputPastItsBlock)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ketrovan
