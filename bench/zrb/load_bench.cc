// Loading a file with 256 MiB of section binaries against reading the same file
// plainly, both from a warm page cache, for format versions 7, 5 and 1. The
// loads of versions 5 and 7 read the file once for its checksum and then only
// the small fields around the binaries, so they should cost little more than
// the plain read; version 1 reads the file once into memory and always writes
// its binaries out.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "bench_smoke.h"
#include "fenwix/fs_utils.h"
#include "support/zrb_writer.h"
#include "zrb/zrb.h"

namespace {

namespace w = ketrovan::testing::zrbfile;

constexpr uint64_t kBinaryBytes = 256ull << 20;
constexpr int kBinaries = 64;

// The model file of one layout, written once per run and removed at exit.
class BenchFile {
 public:
  explicit BenchFile(uint32_t layout) : mDirectory(ketrovan::fenwix::createTempDirectory("zrbbench_", 8)) {
    w::ModelFile file;
    file.layout = layout;
    file.version = layout << 16;
    w::Metadatum description;
    description.payload.assign(4096, 'd');
    file.metadata = {description};
    w::Bundle& bundle = file.bundles.emplace_back();
    w::Tensor tensor;
    tensor.name = "input";
    tensor.originalChannel = 3;
    tensor.scales = {1.0f};
    bundle.inputs = {tensor};
    bundle.outputs = {tensor};
    for (int i = 0; i < kBinaries; ++i) {
      w::SectionBinary binary;
      binary.designations.resize(8);
      binary.bytes.assign(kBinaryBytes / kBinaries, static_cast<char>(i * 37 + 1));
      bundle.binaries.push_back(std::move(binary));
    }
    w::writeZrb(file).save(path());
  }
  ~BenchFile() {
    std::error_code ignored;
    std::filesystem::remove_all(mDirectory, ignored);
  }
  std::string path() const { return (mDirectory / "big.zrb").string(); }

 private:
  std::filesystem::path mDirectory;
};

const BenchFile& benchFile(int64_t layout) {
  static const BenchFile v7(7), v5(5), v1(1);
  return layout == 1 ? v1 : (layout == 5 ? v5 : v7);
}

// Argument: the format version.
void BM_PlainRead(benchmark::State& state) {
  const std::string path = benchFile(state.range(0)).path();
  std::vector<char> buffer(2 << 20);
  uint64_t total = 0;
  for (auto _ : state) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    size_t n;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), file)) > 0) total += n;
    std::fclose(file);
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(total));
}

// Arguments: the format version; 1: binaries kept in the model file (as model
// creation loads), 0: binaries extracted into the temporary directory (version
// 1 always extracts).
void BM_Load(benchmark::State& state) {
  const std::string path = benchFile(state.range(0)).path();
  const auto size = std::filesystem::file_size(path);
  const bool keepBinaryInFile = state.range(1) != 0;
  for (auto _ : state) {
    ketrovan::zrb::ZRB zrb;
    if (!zrb.load(path, keepBinaryInFile)) state.SkipWithError("load failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(size * state.iterations()));
}

BENCHMARK(BM_PlainRead)->Arg(7)->Arg(5)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(ketrovan::bench::minTime(2.0));
BENCHMARK(BM_Load)
    ->Args({7, 1})
    ->Args({7, 0})
    ->Args({5, 1})
    ->Args({5, 0})
    ->Args({1, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(ketrovan::bench::minTime(2.0));

}  // namespace

BENCHMARK_MAIN();
