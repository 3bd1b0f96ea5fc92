// Repositioning speed. Copy plans: 1 MiB moved in runs of 1 to 64 bytes into a
// destination with a gap after every run, bytes per second counting source plus
// destination (as the Memcpy row of the kernel benchmarks, which is the
// reference). End to end: a float32 HWC item of 56 x 56 x 64 quantised into an
// int8 buffer of channel groups of 16, beside the uniform quantise kernel alone
// on the same data (bench/vyruntime/reposition_numpy.py times the numpy form).
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "vyruntime/data_layout/convert_kernels.h"
#include "vyruntime/data_layout/copy_plan.h"
#include "vyruntime/data_layout/reposition.h"
#include "vyruntime/data_layout/repositioning.h"
#include "vyruntime/model/npu_op_desc.h"

namespace ketrovan {
namespace {

constexpr uint32_t kCopied = 1u << 20;

// Runs of state.range(0) bytes; the destination leaves one run of gap after
// every run (as channel groups narrower than the alignment do). With
// state.range(2) set it takes the runs in swapped pairs, so they do not ascend
// and form no regular groups.
void CopyPlanRuns(benchmark::State& state) {
  const auto length = static_cast<uint32_t>(state.range(0));
  const uint32_t runs = kCopied / length;
  CopyRuns list;
  for (uint32_t r = 0; r < runs; ++r) {
    const uint32_t slot = state.range(2) != 0 ? r ^ 1u : r;
    list.src_offsets.push_back(r * length);
    list.lengths.push_back(length);
    list.dst_offsets.push_back(slot * 2 * length);
  }
  const CopyPlan plan = compileCopyPlan(list, kCopied, 2 * kCopied);
  if (!plan.valid) {
    state.SkipWithError(plan.error.c_str());
    return;
  }
  std::vector<int8_t> src(kCopied, 3), dst(2 * kCopied, 0);
  for (auto _ : state) {
    executeCopyPlan(plan, dst.data(), src.data(), 1, state.range(1) != 0);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * int64_t{2} * kCopied);
}
BENCHMARK(CopyPlanRuns)
    ->ArgNames({"bytes", "zero_fill", "swapped"})
    ->ArgsProduct({{1, 2, 4, 16, 64}, {0, 1}, {0, 1}});

void CopyMemcpy(benchmark::State& state) {
  std::vector<int8_t> src(kCopied, 3), dst(kCopied, 0);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), kCopied);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * int64_t{2} * kCopied);
}
BENCHMARK(CopyMemcpy);

constexpr uint32_t kH = 56, kW = 56, kC = 64, kAlign = 16;

std::vector<float> randomFloats(size_t count) {
  std::vector<float> v(count);
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> d(-4.0f, 4.0f);
  for (float& x : v) x = d(rng);
  return v;
}

// Bytes count the float source plus the int8 destination in both rows.
void RepositionFloatToGroupedInt8(benchmark::State& state) {
  NPUIODesc desc;
  BufferInfo& info = desc.buffer_info;
  info.original_height = info.reshaped_height = info.height = kH;
  info.original_width = info.reshaped_width = info.width = kW;
  info.original_channel = info.reshaped_channel = info.channel = kC;
  desc.scale.scale = 20.0f;
  desc.scale.is_uniform = true;
  desc.npu_data_type = static_cast<uint8_t>(DataType::Int8);
  desc.channel_group_size = kAlign;
  desc.copy_runs.push_back(buildCopyRuns(getRepositionMap(info, kAlign, kLayoutHWC, true), true));
  desc.copy_plan = compileCopyPlan(desc.copy_runs.front(), info.original_size(), info.size());
  const std::vector<float> src = randomFloats(size_t{kH} * kW * kC);
  std::vector<int8_t> npu(src.size());
  const Buffer buffer{npu.data(), npu.size()};
  for (auto _ : state) {
    if (repositionInput(buffer, src.data(), desc, kLayoutHWC, {}) != StatusCode::OK) {
      state.SkipWithError("repositioning failed");
      return;
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(src.size() * 5));
}
BENCHMARK(RepositionFloatToGroupedInt8);

void QuantizeUniformSameItem(benchmark::State& state) {
  const std::vector<float> src = randomFloats(size_t{kH} * kW * kC);
  std::vector<int8_t> dst(src.size());
  for (auto _ : state) {
    quantizeUniform(dst.data(), src.data(), 20.0f, 0, static_cast<int32_t>(src.size()));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(src.size() * 5));
}
BENCHMARK(QuantizeUniformSameItem);

}  // namespace
}  // namespace ketrovan
