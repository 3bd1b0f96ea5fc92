// Repositioning between host arrays and NPU buffers: copy plans, the element
// layouts (copy runs, channel chunks, channel interleave), the typed entries
// with their checks, the tensor forms and the scratch pool.
#include "vyruntime/data_layout/repositioning.h"

#include <cstring>
#include <numeric>
#include <thread>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "tavrel/tensor.h"
#include "vyruntime/data_layout/copy_plan.h"
#include "vyruntime/data_layout/reposition.h"
#include "vyruntime/data_layout/reposition_pool.h"
#include "vyruntime/model/npu_op_desc.h"

namespace ketrovan {
namespace {

using testing::LogCapture;

// A nonzero fill tells a byte that was left alone from one that was cleared to 0.
constexpr int8_t kUntouched = 0x5a;
constexpr uint8_t kF32 = static_cast<uint8_t>(DataType::Float32);
constexpr uint8_t kF16 = static_cast<uint8_t>(DataType::Float16);
constexpr uint8_t kI8 = static_cast<uint8_t>(DataType::Int8);
constexpr uint8_t kUint8 = static_cast<uint8_t>(DataType::Uint8);

// NPU height, width and channel are independent of the reshaped shape, so an item can be made
// larger or smaller than its host data. For example, dims(1, 2, 20, 1, 2, 20, 1, 64, 1) describes
// 40 host elements in a 64-element NPU item.
BufferInfo dims(uint32_t oH, uint32_t oW, uint32_t oC, uint32_t rH, uint32_t rW, uint32_t rC, uint32_t height,
                uint32_t width, uint32_t channel) {
  BufferInfo info;
  info.original_height = oH, info.original_width = oW, info.original_channel = oC;
  info.reshaped_height = rH, info.reshaped_width = rW, info.reshaped_channel = rC;
  info.height = height, info.width = width, info.channel = channel;
  return info;
}

// One factor serves the whole buffer. It multiplies in both directions, so a value quantised with
// 2.0 on the way in needs 0.5 on the way out.
Scale uniform(float value) {
  Scale scale;
  scale.scale = value;
  scale.is_uniform = true;
  return scale;
}

// A buffer descriptor as model loading builds it for memory format 0 (maps,
// runs of the HWC map, compiled plan), or with the given runs for other formats.
NPUIODesc describe(const BufferInfo& info, uint32_t alignment, bool isInput, uint8_t npuType,
                   uint8_t format = 0, const CopyRuns* runs = nullptr) {
  NPUIODesc desc;
  desc.buffer_info = info;
  // A factor of 1 keeps small whole numbers unchanged through quantisation; tests that care about
  // scaling replace it on the returned descriptor.
  desc.scale = uniform(1.0f);
  desc.memory_format = format;
  desc.npu_data_type = npuType;
  desc.channel_group_size = alignment;
  // Given runs take precedence over the format. A format other than 0 without runs is left with
  // neither runs nor a plan, which the plain and chunked tests rely on and the refusal test
  // provokes.
  if (runs != nullptr) {
    desc.copy_runs.push_back(*runs);
  } else if (format == 0) {
    desc.copy_runs.push_back(buildCopyRuns(getRepositionMap(info, alignment, kLayoutHWC, isInput), isInput));
  }
  if (!desc.copy_runs.empty()) {
    const uint32_t host = info.original_size(), npu = info.size();
    // The plan checks runs against the extents of both sides, so these swap with the direction: 40
    // host and 64 NPU elements compile as (40, 64) for an input and (64, 40) for an output. A
    // descriptor built for one direction therefore cannot serve the other when it has runs.
    desc.copy_plan = compileCopyPlan(desc.copy_runs.front(), isInput ? host : npu, isInput ? npu : host);
  }
  return desc;
}

// Counting starts at 1 by default, so short data holds no 0 that could pass for padding. Long
// int8_t sequences wrap through negative values and 0 and repeat after 256 elements.
template <typename T>
std::vector<T> iota(size_t count, T first = T{1}) {
  std::vector<T> values(count);
  std::iota(values.begin(), values.end(), first);
  return values;
}

// The Buffer points into the vector, which must outlive it and not be resized meanwhile. Its size
// is in bytes, not in elements.
Buffer bufferOf(std::vector<int8_t>& bytes) { return Buffer{bytes.data(), bytes.size()}; }

// ---- copy plans

TEST(CopyPlanTest, CompilesSortedMergedRunsAndTheirComplement) {
  // Runs in host order, destinations descending in part; two pairs continue
  // each other on both sides.
  const CopyRuns runs{{0, 2, 4, 6}, {2, 2, 2, 1}, {6, 8, 0, 2}};
  // Sorted by destination, the runs are 0 from 4, 2 from 6, 6 from 0 and 8 from 2. The first two
  // continue each other on both sides, as do the last two, so four runs become two spans.
  const CopyPlan plan = compileCopyPlan(runs, 7, 12);
  ASSERT_TRUE(plan.valid) << plan.error;
  ASSERT_EQ(plan.spans.size(), 2u);
  EXPECT_EQ(plan.spans[0].dst, 0u);
  EXPECT_EQ(plan.spans[0].src, 4u);
  EXPECT_EQ(plan.spans[0].length, 3u);  // (4, 2, 0) + (6, 1, 2)
  EXPECT_EQ(plan.spans[1].dst, 6u);
  EXPECT_EQ(plan.spans[1].length, 4u);  // (0, 2, 6) + (2, 2, 8)
  // The spans cover 0 to 2 and 6 to 9 of the 12 destination elements, which leaves 3 to 5 and 10
  // to 11 to clear.
  ASSERT_EQ(plan.zeros.size(), 2u);
  EXPECT_EQ(plan.zeros[0].start, 3u);
  EXPECT_EQ(plan.zeros[0].length, 3u);
  EXPECT_EQ(plan.zeros[1].start, 10u);
  EXPECT_EQ(plan.zeros[1].length, 2u);

  struct Bad {
    const char* name;
    CopyRuns runs;
    uint32_t src, dst;
  };
  // The bounds are missed by one element: 3 + 2 = 5 passes a source of 4, and 5 + 4 = 9 passes a
  // destination of 8. 0xffffffff + 2 becomes 1 in 32 bits, so a sum taken in that width would look
  // valid. The overlapping runs both write element 1. An empty list is an error too, not a plan
  // that copies nothing.
  const Bad bad[] = {
      {"unequal lists", {{0, 1}, {1}, {0, 1}}, 4, 4},
      {"past the source", {{3}, {2}, {0}}, 4, 8},
      {"past the destination", {{0}, {4}, {5}}, 4, 8},
      {"offset that wraps", {{0xffffffffu}, {2}, {0}}, 4, 8},
      {"overlapping destinations", {{0, 2}, {2, 2}, {0, 1}}, 4, 8},
      {"no runs", {}, 4, 8},
  };
  for (const Bad& c : bad) {
    const CopyPlan broken = compileCopyPlan(c.runs, c.src, c.dst);
    EXPECT_FALSE(broken.valid) << c.name;
    EXPECT_FALSE(broken.error.empty()) << c.name;
  }
}

TEST(CopyPlanTest, ExecutesEveryWidthAndRunLength) {
  // Regular runs compile into strided groups with fixed-size moves; a run of
  // another length, and runs whose destinations swap in pairs, break them.
  enum Pattern { kRegular, kOneLonger, kSwappedPairs };
  // Widths are bytes per element. Plans hold offsets and lengths in elements, so one plan serves
  // each width and the executor scales it.
  for (uint32_t width : {1u, 2u, 4u}) {
    for (uint32_t length : {1u, 2u, 3u, 4u, 8u, 16u, 17u}) {
      for (Pattern pattern : {kRegular, kOneLonger, kSwappedPairs}) {
        CopyRuns runs;
        uint32_t src = 0;
        std::vector<uint32_t> lengths;
        for (uint32_t r = 0; r < 6; ++r) lengths.push_back(pattern == kOneLonger && r == 2 ? length + 1 : length);
        // Six slots need seven entries, the last marking where a further slot would start. With
        // length 1 the starts are 1, 3, 5, 7, 9, 11 and 13.
        std::vector<uint32_t> slotStart(7, 1);  // one element of gap before each slot
        for (uint32_t r = 0; r < 6; ++r) slotStart[r + 1] = slotStart[r] + lengths[r] + 1;
        for (uint32_t r = 0; r < 6; ++r) {
          // XOR with 1 exchanges neighbours, so the destinations visit slots 1, 0, 3, 2, 5, 4
          // while the sources keep ascending.
          const uint32_t slot = pattern == kSwappedPairs ? r ^ 1u : r;
          runs.src_offsets.push_back(src);
          runs.lengths.push_back(lengths[slot]);
          runs.dst_offsets.push_back(slotStart[slot]);
          // Sources are packed without gaps, so after the loop src is also the extent of the
          // source, as the compile call below uses it.
          src += lengths[slot];
        }
        // Two more elements make the tail longer than the other gaps. At length 1 the extent is 15
        // and the tail is 12 to 14, three elements against one, so it cannot join the regular
        // group of gaps.
        const uint32_t dstExtent = slotStart[6] + 2;
        const CopyPlan plan = compileCopyPlan(runs, src, dstExtent);
        ASSERT_TRUE(plan.valid) << plan.error;
        const std::vector<int8_t> from = iota<int8_t>(src * width);
        std::vector<int8_t> to(dstExtent * width, kUntouched), filled = to;
        // The last argument decides whether gaps are cleared. The same plan runs once without and
        // once with clearing, on equal starting bytes, so the two results may differ only in the
        // gaps.
        executeCopyPlan(plan, to.data(), from.data(), width, false);
        executeCopyPlan(plan, filled.data(), from.data(), width, true);
        // This is kept per element while the copy is checked per byte, hence the division by the
        // width below.
        std::vector<bool> written(dstExtent, false);
        const std::string where = "width " + std::to_string(width) + " length " + std::to_string(length) +
                                  " pattern " + std::to_string(pattern);
        for (size_t r = 0; r < runs.lengths.size(); ++r) {
          for (uint32_t k = 0; k < runs.lengths[r] * width; ++k) {
            const size_t at = runs.dst_offsets[r] * width + k;
            EXPECT_EQ(to[at], from[runs.src_offsets[r] * width + k]) << where;
            EXPECT_EQ(filled[at], to[at]) << where;
            written[at / width] = true;
          }
        }
        for (size_t e = 0; e < written.size(); ++e) {
          if (written[e]) continue;
          for (uint32_t k = 0; k < width; ++k) {
            EXPECT_EQ(to[e * width + k], kUntouched) << where;
            EXPECT_EQ(filled[e * width + k], 0) << where;
          }
        }
        // Grouping is checked for the regular pattern alone; for the others only the resulting
        // bytes count.
        if (pattern == kRegular) {
          EXPECT_EQ(plan.groups.size(), 1u) << where;
          EXPECT_EQ(plan.zeroGroups.size(), 2u) << where;  // the gaps, then the longer tail
        }
      }
    }
  }
}

// Long runs with few gaps: the gaps are cleared one by one (not the whole
// destination first), for every gap size a fixed-size store takes and others.
TEST(CopyPlanTest, ClearsSparseGapsOneByOne) {
  for (uint32_t width : {1u, 2u, 4u}) {
    for (uint32_t gap : {1u, 2u, 3u, 4u, 8u, 16u, 5u}) {
      CopyRuns runs;
      constexpr uint32_t kRun = 64;
      for (uint32_t r = 0; r < 6; ++r) {
        runs.src_offsets.push_back(r * kRun);
        runs.lengths.push_back(kRun);
        // There is a gap before the first run and one after each run, seven in all. With a gap of
        // 2 the runs start at 2, 68, 134 and so on, and the extent is 2 + 6 * 66 = 398.
        runs.dst_offsets.push_back(gap + r * (kRun + gap));
      }
      const uint32_t dstExtent = gap + 6 * (kRun + gap);
      const CopyPlan plan = compileCopyPlan(runs, 6 * kRun, dstExtent);
      ASSERT_TRUE(plan.valid) << plan.error;
      const std::string where = "width " + std::to_string(width) + " gap " + std::to_string(gap);
      // Without this check the bytes below would be right either way, and the test could pass
      // without ever clearing gap by gap.
      EXPECT_FALSE(plan.clearWhole) << where;
      const std::vector<int8_t> from = iota<int8_t>(6 * kRun * width);
      std::vector<int8_t> to(dstExtent * width, kUntouched);
      executeCopyPlan(plan, to.data(), from.data(), width, true);
      // Starting from zeros and laying the runs over them gives the whole expected buffer, so the
      // comparison catches a gap left uncleared as well as a run damaged by a neighbouring clear.
      std::vector<int8_t> expected(to.size(), 0);
      for (uint32_t r = 0; r < 6; ++r) {
        std::copy_n(from.begin() + r * kRun * width, kRun * width,
                    expected.begin() + (gap + r * (kRun + gap)) * width);
      }
      EXPECT_EQ(to, expected) << where;
    }
  }
}

// Runs that do not ascend in destination order (channel groups with 20
// channels over an alignment of 16) on a buffer whose channel is 1, so gaps are
// zero-filled: the fill must not erase data an earlier run wrote.
TEST(RepositionInputTest, ZeroFillKeepsRunsThatDoNotAscend) {
  const BufferInfo info = dims(1, 2, 20, 1, 2, 20, 1, 64, 1);
  const NPUIODesc desc = describe(info, 16, true, kI8);
  // The runs in host order go to 0, 32, 16 and 48, with lengths 16, 4, 16 and 4. Clearing up to
  // each run in that order would treat already written places as gaps. Once sorted, the real gaps
  // are 36 to 47 and 52 to 63.
  ASSERT_TRUE(desc.copy_plan.valid);
  const std::vector<int8_t> host = iota<int8_t>(40);
  std::vector<int8_t> npu(64, kUntouched);
  ASSERT_EQ(repositionInput(bufferOf(npu), host.data(), desc, kLayoutHWC, {}), StatusCode::OK);
  std::vector<int8_t> expected(64, 0);
  for (int w = 0; w < 2; ++w) {
    for (int c = 0; c < 20; ++c) expected[((c / 16) * 2 + w) * 16 + c % 16] = host[w * 20 + c];
  }
  EXPECT_EQ(npu, expected);
}

// ---- the element layouts against the layout formulas

// Channel groups: 20 channels at alignment 16, float data quantised to int8,
// host HWC and CHW, in and back out.
TEST(RepositionInputTest, GroupedChannelsFollowTheLayoutFormula) {
  // Twenty channels make two groups of 16, so the buffer holds 2 * 3 * 5 * 16 = 480 elements, the
  // same as 3 * 5 * 32 from the descriptor.
  const uint32_t H = 3, W = 5, C = 20, a = 16;
  const BufferInfo info = dims(H, W, C, H, W, C, H, W, 32);
  for (uint8_t layout : {kLayoutHWC, kLayoutCHW}) {
    NPUIODesc in = describe(info, a, true, kI8);
    in.scale = uniform(2.0f);
    std::vector<float> host(H * W * C);
    // The values run from -15 to 15 in steps of 0.5. Doubled they are whole numbers from -30 to
    // 30, which int8 holds exactly, so the way back at 0.5 can be compared for strict equality.
    for (size_t i = 0; i < host.size(); ++i) host[i] = static_cast<float>(static_cast<int>(i % 61) - 30) * 0.5f;
    std::vector<int8_t> npu(2 * H * W * a, kUntouched);
    ASSERT_EQ(repositionInput(bufferOf(npu), host.data(), in, layout, {}), StatusCode::OK);
    // Channels 20 to 31 of the second group have no host data and keep the fill value: this buffer
    // gets no zero fill, unlike the one with a single NPU channel above.
    std::vector<int8_t> expected(npu.size(), kUntouched);
    for (uint32_t h = 0; h < H; ++h) {
      for (uint32_t w = 0; w < W; ++w) {
        for (uint32_t c = 0; c < C; ++c) {
          const size_t from = layout == kLayoutHWC ? (h * W + w) * C + c : (c * H + h) * W + w;
          // For h = 1, w = 2, c = 17 the destination is ((1 * 15) + 7) * 16 + 1 = 353. The host
          // index is 157 in HWC and 262 in CHW, yet both layouts end at the same NPU element.
          expected[((c / a) * H * W + h * W + w) * a + c % a] = static_cast<int8_t>(host[from] * 2.0f);
        }
      }
    }
    EXPECT_EQ(npu, expected) << "layout " << int(layout);

    NPUIODesc out = describe(info, a, false, kI8);
    out.scale = uniform(0.5f);
    std::vector<float> back(host.size(), -1.0f);
    ASSERT_EQ(repositionOutput(back.data(), bufferOf(npu), out, layout, {}), StatusCode::OK);
    EXPECT_EQ(back, host) << "layout " << int(layout);
  }
}

// The channel-chunked layout with padded rows, in and out, at every element width.
TEST(RepositionInputTest, ChannelChunkedLayoutPadsChannelsAndRows) {
  // Five channels fill two chunks of 4 and three columns are padded to rows of 4, so the NPU side
  // has 2 * 2 * 4 * 4 = 64 elements against 30 on the host.
  const uint32_t H = 2, W = 3, C = 5, t = 4, D = 4;
  const BufferInfo info = dims(H, W, C, H, W, C, H, W, C);
  for (uint8_t npuType : {kI8, kF16, kF32}) {
    NPUIODesc desc = describe(info, t, true, npuType, 4);
    // This sets the row length in positions. It must be at least the column count; a capacity of 1
    // for 2 columns is refused in RefusesWhatItCannotUseSafely.
    desc.sequence_capacity = D;
    const uint32_t e = npuType == kF32 ? 4 : npuType == kF16 ? 2 : 1;
    std::vector<float> host = iota<float>(H * W * C);
    std::vector<int8_t> npu(2 * H * D * t * e, kUntouched);
    ASSERT_EQ(repositionInput(bufferOf(npu), host.data(), desc, kLayoutHWC, {}), StatusCode::OK);
    // Whatever the NPU type, the elements are read back as float so that one formula checks them
    // all. The host values are 1 to 30, exact in int8, half and single precision, so no tolerance
    // is needed.
    std::vector<float> npuValues(2 * H * D * t);
    for (size_t i = 0; i < npuValues.size(); ++i) {
      if (e == 4) std::memcpy(&npuValues[i], &npu[i * 4], 4);
      if (e == 2) npuValues[i] = static_cast<float>(reinterpret_cast<const _Float16*>(npu.data())[i]);
      if (e == 1) npuValues[i] = npu[i];
    }
    for (uint32_t g = 0; g < 2; ++g) {
      for (uint32_t h = 0; h < H; ++h) {
        for (uint32_t x = 0; x < D; ++x) {
          for (uint32_t k = 0; k < t; ++k) {
            const uint32_t c = g * t + k;
            // Padding is written as 0 in this layout, both in spare columns and in spare channels.
            // For g = 1, h = 1, x = 2, k = 0 the channel is 4, and host element 29 lands at ((1 *
            // 2 + 1) * 4 + 2) * 4 = 56; with k = 1 the channel would be 5, so element 57 must be
            // 0.
            const float want = x < W && c < C ? host[(h * W + x) * C + c] : 0.0f;
            EXPECT_EQ(npuValues[((g * H + h) * D + x) * t + k], want) << "type " << int(npuType);
          }
        }
      }
    }
    // The same descriptor works in both directions here because it carries no copy runs, the part
    // that depends on the direction.
    NPUIODesc out = desc;
    std::vector<float> back(host.size(), -1.0f);
    ASSERT_EQ(repositionOutput(back.data(), bufferOf(npu), out, kLayoutHWC, {}), StatusCode::OK);
    EXPECT_EQ(back, host) << "type " << int(npuType);
  }
}

// Sequence steps: with the triple {2, 1, 1} and an NPU step larger than the
// host item, step 1 lands at element V; the padding between is left alone
// (no zero fill for this buffer) and the way out reads the same places.
TEST(RepositionInputTest, SequenceStepsLandAtWholeNPUSteps) {
  const BufferInfo info = dims(1, 2, 4, 1, 2, 4, 1, 3, 4);  // v = 8, V = 12
  const NPUIODesc in = describe(info, 4, true, kI8);
  const std::vector<int8_t> host = iota<int8_t>(16);
  std::vector<int8_t> npu(24, kUntouched);
  // The triple multiplies to 2 steps, so the call reads 16 host elements and needs all 24 bytes of
  // the NPU buffer.
  ASSERT_EQ(repositionInput(bufferOf(npu), host.data(), in, kLayoutHWC, {2, 1, 1}), StatusCode::OK);
  std::vector<int8_t> expected(24, kUntouched);
  // Step 1 starts at 12 and not at 8: host elements 8 to 15 go to 12 to 19, while 8 to 11 and 20
  // to 23 keep the fill value.
  for (int i = 0; i < 8; ++i) expected[i] = host[i], expected[12 + i] = host[8 + i];
  EXPECT_EQ(npu, expected);

  // The way out needs a descriptor of its own, since its runs have the NPU side as the source.
  const NPUIODesc out = describe(info, 4, false, kI8);
  std::vector<int8_t> back(16, 0);
  ASSERT_EQ(repositionOutput(back.data(), bufferOf(npu), out, kLayoutHWC, {2, 1, 1}), StatusCode::OK);
  EXPECT_EQ(back, host);
}

// Where data goes without repositioning, and channel first through interleave.
TEST(RepositionInputTest, StraightConversionAndChannelInterleave) {
  struct Case {
    const char* name;
    uint8_t format;
    uint8_t layout;
  };
  // The NPU item has exactly the host's 12 elements, without padding, so only the order of the
  // elements can differ between the cases.
  const BufferInfo info = dims(2, 2, 3, 2, 2, 3, 2, 2, 3);
  for (const Case& c : {Case{"plain HWC", 5, kLayoutHWC}, Case{"plain CHW", 5, kLayoutCHW},
                        Case{"runs HWC", 0, kLayoutHWC}, Case{"runs CHW", 0, kLayoutCHW}}) {
    const NPUIODesc desc = describe(info, 3, true, kF32, c.format);
    const std::vector<float> host = iota<float>(12);
    std::vector<int8_t> npu(48, kUntouched);
    ASSERT_EQ(repositionInput(bufferOf(npu), host.data(), desc, c.layout, {}), StatusCode::OK) << c.name;
    std::vector<float> values(12);
    std::memcpy(values.data(), npu.data(), 48);
    for (uint32_t p = 0; p < 4; ++p) {
      for (uint32_t k = 0; k < 3; ++k) {
        // The NPU side is channel last in each case. For position 1 and channel 2 the target is
        // element 5, which comes from host element 5 in HWC but from 2 * 4 + 1 = 9 in CHW.
        const float want = c.layout == kLayoutHWC ? host[p * 3 + k] : host[k * 4 + p];
        EXPECT_EQ(values[p * 3 + k], want) << c.name;
      }
    }
    std::vector<float> back(12, -1.0f);
    const NPUIODesc out = describe(info, 3, false, kF32, c.format);
    ASSERT_EQ(repositionOutput(back.data(), bufferOf(npu), out, c.layout, {}), StatusCode::OK) << c.name;
    EXPECT_EQ(back, host) << c.name;
  }
}

// uint8 data: shifted straight into a buffer that needs no repositioning,
// whatever its type; refused (nothing written) when repositioning would be
// needed for a type other than int8.
TEST(RepositionInputTest, Uint8DataAndNPUTypes) {
  // Both have two positions of 4 host channels. The first stores them as they are in 8 elements;
  // the second pads each position to 8 channels, which puts position 1 at element 8 and makes
  // repositioning necessary.
  const BufferInfo same = dims(1, 2, 4, 1, 2, 4, 1, 2, 4);
  const BufferInfo grouped = dims(1, 2, 4, 1, 2, 4, 1, 2, 8);
  const std::vector<uint8_t> host{0, 1, 127, 128, 129, 200, 254, 255};
  std::vector<int8_t> shifted(8);
  // Subtracting 128 moves the unsigned range onto the signed one: 0 becomes -128, 127 becomes -1,
  // 128 becomes 0 and 255 becomes 127.
  for (size_t i = 0; i < 8; ++i) shifted[i] = static_cast<int8_t>(host[i] - 128);

  std::vector<int8_t> npu(64, kUntouched);
  ASSERT_EQ(repositionInput(bufferOf(npu), host.data(), describe(same, 4, true, kF32), kLayoutHWC, {}),
            StatusCode::OK);
  // Only the first 8 bytes are compared: the shifted data takes one byte per element although the
  // descriptor says Float32.
  EXPECT_TRUE(std::equal(shifted.begin(), shifted.end(), npu.begin()));

  LogCapture log;
  std::vector<int8_t> untouched(64, kUntouched);
  // The earlier call wrote into the buffer, so it is reset; otherwise the check that nothing was
  // written would compare against old results.
  npu = untouched;
  const NPUIODesc regroup = describe(grouped, 8, true, kF32);
  // This guards the premise. If the item needed no repositioning, the call below would take the
  // straight path and succeed.
  ASSERT_TRUE(needsReposition(regroup, true, {1, 1, 1}));
  EXPECT_EQ(repositionInput(bufferOf(npu), host.data(), regroup, kLayoutHWC, {}), StatusCode::Model_InvalidNPUDtype);
  EXPECT_EQ(npu, untouched);
  // Float data needing repositioning into an NPU type it cannot take.
  const std::vector<float> floats(8, 1.0f);
  const NPUIODesc unsigned8 = describe(grouped, 8, true, kUint8);
  EXPECT_EQ(repositionInput(bufferOf(npu), floats.data(), unsigned8, kLayoutHWC, {}), StatusCode::Model_InvalidNPUDtype);
  EXPECT_EQ(npu, untouched);
  std::vector<float> out(8, 0.0f);
  EXPECT_EQ(repositionOutput(out.data(), bufferOf(npu), describe(grouped, 8, false, kUint8), kLayoutHWC, {}),
            StatusCode::Model_InvalidNPUDtype);

  // int8 data is copied, never quantised, whatever the NPU type and scale.
  NPUIODesc scaled = describe(grouped, 8, true, kF32);
  // A factor other than 1 makes wrong quantisation visible: the first value would become 3 instead
  // of staying 1.
  scaled.scale = uniform(3.0f);
  const std::vector<int8_t> int8Host = iota<int8_t>(8);
  npu = untouched;
  ASSERT_EQ(repositionInput(bufferOf(npu), int8Host.data(), scaled, kLayoutHWC, {}), StatusCode::OK);
  EXPECT_TRUE(std::equal(int8Host.begin(), int8Host.begin() + 4, npu.begin()));
  // Values 5 to 8 land at bytes 8 to 11. The offset is 8 elements of one byte each, not of the
  // four that Float32 would take.
  EXPECT_TRUE(std::equal(int8Host.begin() + 4, int8Host.end(), npu.begin() + 8));
}

// Outside input: buffers, triples, layouts and descriptors that cannot be used
// are refused with a status and an error line before anything is written; a
// buffer without memory is skipped.
TEST(RepositionInputTest, RefusesWhatItCannotUseSafely) {
  const BufferInfo info = dims(1, 2, 20, 1, 2, 20, 1, 2, 32);  // grouped: 64 NPU elements
  const NPUIODesc good = describe(info, 16, true, kI8);
  // A map of memory format 0 whose positions pass the NPU buffer's own size.
  const NPUIODesc tooBigMap = describe(dims(1, 2, 20, 1, 2, 20, 1, 2, 20), 16, true, kI8);
  // The item has 1 * 2 * 20 = 40 elements, but channel 19 of column 1 maps to ((1 * 2) + 1) * 16 +
  // 3 = 51, so the plan does not compile. The call with this descriptor must report that instead
  // of running it.
  ASSERT_FALSE(tooBigMap.copy_plan.valid);
  // Formats 1 to 3 without runs of their own.
  NPUIODesc noRuns = describe(info, 16, true, kI8, 1);
  NPUIODesc chunkedNarrow = describe(info, 16, true, kI8, 4);
  chunkedNarrow.sequence_capacity = 1;  // rows of 1 position for 2 columns
  struct Case {
    const char* name;
    const NPUIODesc* desc;
    size_t bytes;
    std::vector<int32_t> triple;
    uint8_t layout;
    StatusCode status;
  };
  // The good descriptor needs 64 bytes per step, so 63 is too few, and so is 64 once the triple
  // asks for two steps. The factors 65536 and 65536 multiply to 2^32, which is 0 in 32 bits and
  // would make the needed size look like nothing.
  const Case cases[] = {
      {"buffer one byte short", &good, 63, {}, kLayoutHWC, StatusCode::Model_BufferSizeMismatched},
      {"buffer short for the triple", &good, 64, {1, 2, 1}, kLayoutHWC, StatusCode::Model_BufferSizeMismatched},
      {"triple of two values", &good, 64, {1, 1}, kLayoutHWC, StatusCode::Model_ShapeMismatched},
      {"zero factor", &good, 64, {1, 0, 1}, kLayoutHWC, StatusCode::Model_ShapeMismatched},
      {"negative factor", &good, 64, {-1, 1, 1}, kLayoutHWC, StatusCode::Model_ShapeMismatched},
      {"factors past 32 bits", &good, 64, {65536, 65536, 1}, kLayoutHWC, StatusCode::Model_ShapeMismatched},
      {"host layout 2", &good, 64, {}, 2, StatusCode::Model_UnexpectedMemoryFormat},
      {"map past the NPU buffer", &tooBigMap, 64, {}, kLayoutHWC, StatusCode::Model_BrokenZRB},
      {"format 1 without runs", &noRuns, 64, {}, kLayoutHWC, StatusCode::Model_BrokenZRB},
      {"chunk rows shorter than the data", &chunkedNarrow, 64, {}, kLayoutHWC, StatusCode::Model_BrokenZRB},
  };
  // There are 40 host elements for each of 65536 steps, far more than any accepted case would
  // read.
  const std::vector<int8_t> host(40 * 65536, 7);
  for (const Case& c : cases) {
    LogCapture log;
    // The allocation is exactly as long as the size passed on, so even the short cases describe
    // real memory.
    std::vector<int8_t> npu(c.bytes, kUntouched);
    const std::vector<int8_t> before = npu;
    EXPECT_EQ(repositionInput(Buffer{npu.data(), c.bytes}, host.data(), *c.desc, c.layout, c.triple), c.status)
        << c.name;
    EXPECT_EQ(npu, before) << c.name;
    // The lines are counted before the output call, which runs under the same capture and could
    // add its own.
    EXPECT_EQ(log.lines().size(), 1u) << c.name;
    EXPECT_TRUE(log.allAtLevel('E')) << c.name;
    std::vector<int8_t> back(40, 0);
    // The way out has to refuse the same inputs with the same status, even though the descriptors
    // were built for inputs.
    EXPECT_EQ(repositionOutput(back.data(), Buffer{npu.data(), c.bytes}, *c.desc, c.layout, c.triple), c.status)
        << c.name;
  }
  // A null buffer that claims bytes is refused; {null, 0} is skipped.
  EXPECT_EQ(repositionInput(Buffer{nullptr, 64}, host.data(), good, kLayoutHWC, {}),
            StatusCode::Model_BufferSizeMismatched);
  // The capture starts after the refused null buffer, so that call's error line does not count
  // against the silence expected of the skipped ones.
  LogCapture quiet;
  EXPECT_EQ(repositionInput(Buffer{nullptr, 0}, host.data(), good, kLayoutHWC, {}), StatusCode::OK);
  std::vector<float> floats(40, 1.0f);
  EXPECT_EQ(repositionInput(Buffer{nullptr, 0}, floats.data(), good, kLayoutHWC, {}), StatusCode::OK);
  EXPECT_EQ(repositionOutput(floats.data(), Buffer{nullptr, 0}, good, kLayoutHWC, {}), StatusCode::OK);
  EXPECT_TRUE(quiet.lines().empty());
}

// ---- tensor forms

TEST(TensorBuffersTest, MovesOneItemPerBufferAndChecksTheBatch) {
  // Each item has 8 host values and 16 NPU elements, as the 4 channels of each position are padded
  // to 8.
  const BufferInfo info = dims(1, 2, 4, 1, 2, 4, 1, 2, 8);
  const NPUIODesc in = describe(info, 8, true, kI8);
  const NPUIODesc out = describe(info, 8, false, kI8);
  std::vector<float> values = iota<float>(24);
  tavrel::Tensor batch3(values.data(), std::vector<int64_t>{3, 1, 2, 4}, tavrel::DType::kF32);
  std::vector<std::vector<int8_t>> npu(3, std::vector<int8_t>(16, kUntouched));
  std::vector<Buffer> buffers{bufferOf(npu[0]), bufferOf(npu[1]), bufferOf(npu[2])};
  {
    LogCapture log;
    const std::vector<Buffer> two(buffers.begin(), buffers.begin() + 2);
    EXPECT_EQ(tensorToBuffers(batch3, two, in, "x", kLayoutHWC, {}), StatusCode::Model_ShapeMismatched);
    testing::expectError(log, "Batch size does not match, 2 vs. 3");
    // The batch is checked before the first item moves, so even a buffer that has a matching item
    // stays unwritten.
    EXPECT_EQ(npu[0], std::vector<int8_t>(16, kUntouched));
  }
  ASSERT_EQ(tensorToBuffers(batch3, buffers, in, "x", kLayoutHWC, {}), StatusCode::OK);
  for (int b = 0; b < 3; ++b) {
    for (int k = 0; k < 4; ++k) {
      EXPECT_EQ(npu[b][k], values[b * 8 + k]);
      // Position 1 starts at element 8 of its buffer, while in the tensor it follows directly, at
      // value 4 of the item.
      EXPECT_EQ(npu[b][8 + k], values[b * 8 + 4 + k]);
    }
  }
  // A rank-3 tensor is one item, not a batch of its first dimension.
  tavrel::Tensor item(values.data(), std::vector<int64_t>{1, 2, 4}, tavrel::DType::kF32);
  EXPECT_EQ(tensorToBuffers(item, {buffers[0]}, in, "x", kLayoutHWC, {}), StatusCode::OK);
  // Three buffers do not match this shape although its first dimension is 3: without a fourth
  // dimension it counts as one item.
  tavrel::Tensor rank3(values.data(), std::vector<int64_t>{3, 2, 4}, tavrel::DType::kF32);
  {
    LogCapture log;
    EXPECT_EQ(tensorToBuffers(rank3, buffers, in, "x", kLayoutHWC, {}), StatusCode::Model_ShapeMismatched);
  }
  // Too few elements for the items, and an element type it does not take.
  {
    LogCapture log;
    // The batch of 3 matches, but 12 elements give each item 4 values where it needs 8.
    tavrel::Tensor small(values.data(), std::vector<int64_t>{3, 1, 1, 4}, tavrel::DType::kF32);
    EXPECT_EQ(tensorToBuffers(small, buffers, in, "x", kLayoutHWC, {}), StatusCode::Model_ShapeMismatched);
    // Clearing drops the line logged for the small tensor, so the expectation below sees only the
    // one about the dtype.
    log.clear();
    // This shape is also too small, with 6 elements for 24 needed, yet the dtype is what gets
    // reported.
    tavrel::Tensor wide(values.data(), std::vector<int64_t>{3, 1, 2, 1}, tavrel::DType::kI32);
    EXPECT_EQ(tensorToBuffers(wide, buffers, in, "x", kLayoutHWC, {}), StatusCode::Model_DtypeMismatched);
    testing::expectError(log, "\"x\": unexpected dtype, 3");
  }

  std::vector<float> results(24, -1.0f);
  // The tensor writes into the vector's own memory, so the vector can be compared directly
  // afterwards.
  tavrel::Tensor back(results.data(), std::vector<int64_t>{3, 1, 2, 4}, tavrel::DType::kF32);
  ASSERT_EQ(buffersToTensor(back, buffers, out, "y", kLayoutHWC, {}), StatusCode::OK);
  EXPECT_EQ(results, values);
  // Rank other than 4 with more than one buffer: one item only, no write past the end.
  std::vector<float> one(8, -1.0f);
  // The vector has room for exactly one item of 8 values. Three buffers would bring 24, so
  // handling them as a batch would write past its end.
  tavrel::Tensor single(one.data(), std::vector<int64_t>{4, 1, 2}, tavrel::DType::kF32);
  {
    LogCapture log;
    EXPECT_EQ(buffersToTensor(single, buffers, out, "y", kLayoutCHW, {}), StatusCode::OK);
    EXPECT_TRUE(log.contains("Buf batch size is not 1, even though tensor shape has no batch dim"));
    EXPECT_TRUE(log.contains("Ndim of \"y\" is not 4. Assume mem_fmt is channel first."));
  }
  EXPECT_EQ(one[0], values[0]);
  EXPECT_EQ(one[1], values[4]);  // channel first: channel 0 of both positions
}

TEST(TensorBuffersTest, BuffersToTensorChecksTheShapeAgainstTheLayout) {
  // This one is not const because each case sets its own max_height. The descriptor must be built
  // after that, inside the loop.
  BufferInfo info = dims(2, 3, 4, 2, 3, 4, 2, 3, 4);
  struct Case {
    const char* name;
    std::vector<int64_t> shape;
    uint8_t layout;
    uint32_t maxHeight;
    StatusCode status;
  };
  // A height of 4 is twice the item's 2 and passes only when a maximum height is set; 3 is not a
  // multiple of 2 and fails even then. The same shape {1, 4, 2, 3} is right or wrong depending on
  // the layout passed with it.
  const Case cases[] = {
      {"HWC", {1, 2, 3, 4}, kLayoutHWC, 0, StatusCode::OK},
      {"CHW", {1, 4, 2, 3}, kLayoutCHW, 0, StatusCode::OK},
      {"CHW data as HWC", {1, 4, 2, 3}, kLayoutHWC, 0, StatusCode::Model_ShapeMismatched},
      {"double height without a maximum", {1, 4, 3, 4}, kLayoutHWC, 0, StatusCode::Model_ShapeMismatched},
      {"double height with a maximum", {1, 4, 3, 4}, kLayoutHWC, 8, StatusCode::OK},
      {"height not a multiple", {1, 3, 3, 4}, kLayoutHWC, 8, StatusCode::Model_ShapeMismatched},
      {"layout 2", {1, 2, 3, 4}, 2, 0, StatusCode::Model_ShapeMismatched},
  };
  for (const Case& c : cases) {
    info.max_height = c.maxHeight;
    const NPUIODesc out = describe(info, 4, false, kI8, 5);
    // There is room for two steps of 2 * 3 * 4 = 24 elements, as the double-height cases need.
    std::vector<int8_t> npu(48, 3);
    std::vector<float> result(48, 0.0f);
    tavrel::Tensor tensor(result.data(), c.shape, tavrel::DType::kF32);
    LogCapture log;
    // A doubled height carries two steps, so the triple must say so. The channel-first data passed
    // as HWC gets the triple too, but is refused for its shape.
    const std::vector<int32_t> triple = c.shape[1] == 4 && c.layout == kLayoutHWC ? std::vector<int32_t>{2, 1, 1}
                                                                                  : std::vector<int32_t>{};
    EXPECT_EQ(buffersToTensor(tensor, {bufferOf(npu)}, out, "y", c.layout, triple), c.status) << c.name;
    if (c.status != StatusCode::OK) {
      EXPECT_TRUE(log.contains("Shape of \"y\" is neither HWC nor CHW.")) << c.name;
    }
  }
  LogCapture log;
  std::vector<float> result(24);
  tavrel::Tensor tensor(result.data(), std::vector<int64_t>{0, 2, 3, 4}, tavrel::DType::kF32);
  // Zero items and zero buffers agree with each other, yet an empty batch is an error and not a
  // call with nothing to do.
  EXPECT_EQ(buffersToTensor(tensor, {}, describe(info, 4, false, kI8, 5), "y", kLayoutHWC, {}),
            StatusCode::InternalError);
}

// ---- scratch pool

TEST(RepositionPoolTest, ScratchIsReusedAndSharedSafelyAcrossThreads) {
  void* first = nullptr;
  {
    ScopedHostBuffer scratch;
    // The inner scope matters: the buffer goes back to the pool when scratch is destroyed, before
    // the second request is made.
    ASSERT_EQ(scratch.acquire(repositionPool(), 4096 + 7), StatusCode::OK);
    first = scratch.data();
    // The data must start on a 32-byte boundary, even for a size such as 4103 that is no multiple
    // of 32.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(first) % 32, 0u);
  }
  {
    ScopedHostBuffer again;
    ASSERT_EQ(again.acquire(repositionPool(), 4096 + 7), StatusCode::OK);
    // An equal request made after the release gets the same block back. The old pointer is only
    // compared, never read through.
    EXPECT_EQ(again.data(), first);
  }
  // Several threads repositioning at once through scratch (grouped, CHW).
  const BufferInfo info = dims(4, 4, 20, 4, 4, 20, 4, 4, 32);
  // The descriptors are const and shared by all the threads, while host data, NPU buffer and
  // result belong to one thread each. That leaves the scratch memory as the place where threads
  // could disturb one another.
  const NPUIODesc in = describe(info, 16, true, kF16);
  const NPUIODesc out = describe(info, 16, false, kF16);
  std::vector<std::thread> threads;
  // Each thread counts in its own element, so no lock is needed, and the vector is not resized
  // while they run.
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    // The index is captured by value because the loop changes it while the threads run. The rest
    // is captured by reference and stays alive until the join below.
    threads.emplace_back([&, t] {
      // Each thread starts from a different value, so data from another thread's scratch would not
      // compare equal. The largest value is 322, which half precision holds exactly.
      std::vector<float> host = iota<float>(320, static_cast<float>(t));
      std::vector<int8_t> npu(512 * 2);
      std::vector<float> back(320);
      for (int round = 0; round < 50; ++round) {
        if (repositionInput(bufferOf(npu), host.data(), in, kLayoutCHW, {}) != StatusCode::OK ||
            repositionOutput(back.data(), bufferOf(npu), out, kLayoutCHW, {}) != StatusCode::OK || back != host) {
          ++failures[t];
        }
      }
    });
  }
  // The counts may be read only after every thread has been joined; before that the reads would
  // race with the increments.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace ketrovan
