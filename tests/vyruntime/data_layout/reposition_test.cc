// Reposition maps, copy runs and the repositioning decision.
#include "vyruntime/data_layout/reposition.h"

#include <algorithm>
#include <numeric>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "vyruntime/model/npu_op_desc.h"

namespace ketrovan {
namespace {

// The NPU height is set to the reshaped height, so callers vary only the NPU width and channel
// here. A case that needs another height edits the field afterwards, as the needsReposition cases
// do.
BufferInfo info(uint32_t oH, uint32_t oW, uint32_t oC, uint32_t rH, uint32_t rW, uint32_t rC, uint32_t width,
                uint32_t channel) {
  BufferInfo result;
  result.original_height = oH, result.original_width = oW, result.original_channel = oC;
  result.reshaped_height = rH, result.reshaped_width = rW, result.reshaped_channel = rC;
  result.height = rH, result.width = width, result.channel = channel;
  return result;
}

// The range is half open: range(16, 28) gives 16 to 27, twelve values. The difference is cast to
// size_t, so to must not be below from.
std::vector<int32_t> range(int32_t from, int32_t to) {
  std::vector<int32_t> values(static_cast<size_t>(to - from));
  std::iota(values.begin(), values.end(), from);
  return values;
}

// The first list is taken by value and extended in place, so the caller's own list stays as it
// was.
std::vector<int32_t> join(std::vector<int32_t> a, const std::vector<int32_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(RepositionMapTest, WorkedLayouts) {
  struct Case {
    const char* name;
    BufferInfo info;
    uint32_t alignment;
    uint8_t layout;
    bool isInput;
    std::vector<int32_t> map;
  };
  // Five channels in groups of 4 need two groups. Element (w, c) lands at ((c / 4) * 2 + w) * 4 +
  // c % 4, so channel 4 of column 0 goes to 8 and of column 1 to 12, past the first group's eight
  // places.
  const BufferInfo groups = info(1, 2, 5, 1, 2, 5, 2, 8);
  // Four columns of 3 channels become one position of 12 channels, padded to 16. Row 1 therefore
  // starts at 16 and not at 12.
  const BufferInfo folded = info(2, 4, 3, 2, 1, 12, 1, 16);
  // With a row of 2 * 3 = 6 NPU elements, row 1 starts at 6 and the HWC map has no gaps. The
  // alignment of 64 plays no part for this input, while the 3-channel output case below does step
  // by 64.
  const BufferInfo fewChannels = info(2, 2, 3, 2, 1, 12, 2, 3);
  // Each column has 6 channels against 4 reshaped ones, so it takes two NPU positions of 8, and
  // column 1 starts at 16.
  const BufferInfo spread = info(1, 2, 6, 1, 4, 4, 4, 8);
  const std::vector<Case> cases = {
      {"channel groups, HWC", groups, 4, kLayoutHWC, true, {0, 1, 2, 3, 8, 4, 5, 6, 7, 12}},
      {"channel groups, CHW", groups, 4, kLayoutCHW, true, {0, 4, 1, 5, 2, 6, 3, 7, 8, 12}},
      {"channel groups, output", groups, 4, kLayoutHWC, false, {0, 1, 2, 3, 8, 4, 5, 6, 7, 12}},
      {"columns folded into channels", folded, 16, kLayoutHWC, true, join(range(0, 12), range(16, 28))},
      {"folded, CHW: the HWC map transposed", folded, 16, kLayoutCHW, true,
       {0, 3, 6, 9, 16, 19, 22, 25, 1, 4, 7, 10, 17, 20, 23, 26, 2, 5, 8, 11, 18, 21, 24, 27}},
      {"few channels, HWC", fewChannels, 64, kLayoutHWC, true, range(0, 12)},
      {"few channels, CHW", fewChannels, 64, kLayoutCHW, true, {0, 3, 6, 9, 1, 4, 7, 10, 2, 5, 8, 11}},
      {"few channels as an output: grouped", info(2, 2, 3, 2, 2, 3, 2, 3), 64, kLayoutHWC, false,
       {0, 1, 2, 64, 65, 66, 128, 129, 130, 192, 193, 194}},
      {"channels spread over positions", spread, 8, kLayoutHWC, true, join(range(0, 6), range(16, 22))},
      {"one element", info(1, 1, 1, 1, 1, 1, 1, 1), 4, kLayoutHWC, false, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting from false shows that the call itself sets the flag on success.
    bool fits = false;
    EXPECT_EQ(getRepositionMap(c.info, c.alignment, c.layout, c.isInput, fits), c.map);
    EXPECT_TRUE(fits);
  }
  // Called directly, calcHWC has to give the same channel-first map as the second case above got
  // through getRepositionMap.
  EXPECT_EQ(calcHWC(groups, 4, kLayoutCHW), (std::vector<int32_t>{0, 4, 1, 5, 2, 6, 3, 7, 8, 12}));
}

TEST(RepositionMapTest, PositionsBeyond32BitsAreDetected) {
  // The flag starts at true here, so a false can only come from the call. 65536 * 65536 * 4 is
  // 2^34 elements, far more than 32-bit entries can number.
  bool fits = true;
  // Too many elements: nothing is allocated.
  EXPECT_TRUE(getRepositionMap(info(65536, 65536, 4, 65536, 65536, 4, 1, 64), 64, kLayoutHWC, false, fits).empty());
  EXPECT_FALSE(fits);
  // Few elements, far positions: a reshaped width of 2^28 with channels folded.
  fits = true;
  // Row 1 starts at 2^28 * 16 = 2^32 although the item has only 64 elements, so checking the
  // element count alone would miss it. The returned map is not looked at; just the flag matters.
  getRepositionMap(info(2, 4, 8, 2, 1u << 28, 16, 1, 16), 16, kLayoutHWC, false, fits);
  EXPECT_FALSE(fits);
}

// The largest position of a buffer's maps, told from its dimensions alone,
// is the largest the built maps hold, in either layout, through every
// construction: few channels, channel groups, columns folded into channels
// (whose offsets restart every few columns) and channels spread over
// positions.
TEST(RepositionMapTest, TheLargestPositionIsToldWithoutBuildingTheMaps) {
  size_t compared = 0;
  for (uint32_t oH = 1; oH <= 3; ++oH)
    for (uint32_t oW = 1; oW <= 7; ++oW)
      for (uint32_t oC = 1; oC <= 5; ++oC)
        for (const uint32_t rC : {1u, 2u, 3u, 5u, 7u, 12u})
          for (const uint32_t rW : {1u, 2u, 5u})
            for (const uint32_t alignment : {1u, 2u, 3u, 16u})
              for (const bool isInput : {true, false}) {
                // When the elements divide evenly, the reshaped shape holds exactly as many: 2 x 3
                // x 4 with a reshaped width of 2 and 3 channels gives a height of 24 / 6 = 4.
                // Otherwise the original height is kept, so shapes whose sizes disagree are
                // compared too.
                const uint32_t rH = oH * oW * oC % (rW * rC) == 0 ? oH * oW * oC / (rW * rC) : oH;
                // The NPU channel is never narrower than the alignment: 5 reshaped channels at
                // alignment 16 give 16, and 12 at alignment 3 stay 12.
                const BufferInfo buffer = info(oH, oW, oC, rH, rW, rC, rW, std::max(rC, alignment));
                for (const uint8_t layout : {kLayoutHWC, kLayoutCHW}) {
                  bool fits = true;
                  const std::vector<int32_t> map = getRepositionMap(buffer, alignment, layout, isInput, fits);
                  ASSERT_TRUE(fits);
                  // This must stop the test, because max_element on an empty map returns end(),
                  // which the next check would dereference.
                  ASSERT_FALSE(map.empty());
                  // The call takes no layout. HWC and CHW order the same positions differently, so
                  // one answer has to match both maps.
                  EXPECT_EQ(largestRepositionPosition(buffer, alignment, isInput),
                            static_cast<uint64_t>(*std::max_element(map.begin(), map.end())))
                      << oH << "x" << oW << "x" << oC << " as " << rH << "x" << rW << "x" << rC << " by "
                      << alignment << (isInput ? " in" : " out") << " layout " << int{layout};
                  ++compared;
                }
              }
  // The count proves that every combination was reached: 30240 comparisons.
  EXPECT_EQ(compared, 3u * 7 * 5 * 6 * 3 * 4 * 2 * 2);
}

// Whether a buffer's maps fit their 32-bit entries is told before they are
// built, exactly as building finds: by their element count and their largest
// position, each up to 2^31 - 1, in every construction.
TEST(RepositionMapTest, WhetherTheMapsFitIsToldBeforeBuildingThem) {
  // Map entries are int32_t, so this is the largest position they can hold. Adding 1u keeps the
  // sum unsigned, at 2^31.
  constexpr uint32_t kMax = 0x7fffffff;
  struct Case {
    const char* name;
    BufferInfo info;
    uint32_t alignment;
    bool isInput;
    bool fits;
  };
  // Several cases come in pairs on either side of the limit. With few channels, row 1 starts at
  // NPU width times channel; in groups, at reshaped width times alignment. The 4097 x 4096 x 65
  // item has 1090785280 elements, which fit, but channel 64 opens a second group and its last
  // position is 2148007872, which does not.
  const Case cases[] = {
      {"few channels, the last position 2^31 - 1", info(2, 1, 1, 2, 1, 1, kMax, 1), 64, true, true},
      {"few channels, the last position 2^31", info(2, 1, 1, 2, 1, 1, kMax + 1u, 1), 64, true, false},
      {"channel groups, the second row at 2^31 - 1", info(2, 1, 1, 2, 1, 1, 1, 1), kMax, false, true},
      {"channel groups, the second row at 2^31", info(2, 1, 1, 2, 1, 1, 1, 1), kMax + 1u, false, false},
      // The second row's second column: one past the row's start.
      {"folded columns, the last at 2^31 - 1", info(2, 2, 1, 2, 1, 2, 1, 2), kMax - 1, false, true},
      {"folded columns, the last at 2^31", info(2, 2, 1, 2, 1, 2, 1, 2), kMax, false, false},
      {"spread channels, the second row past 2^31", info(2, 1, 4, 2, 1 << 30, 2, 1, 2), 2, false, false},
      {"2^31 - 1 elements", info(kMax, 1, 1, kMax, 1, 1, 1, 1), 1, false, true},
      {"2^31 elements", info(kMax + 1u, 1, 1, kMax + 1u, 1, 1, 1, 1), 1, false, false},
      {"1650 x 1650 x 1024", info(1650, 1650, 1024, 1650, 1650, 1024, 1650, 1024), 64, true, false},
      {"4097 x 4096 x 65 in groups of 64", info(4097, 4096, 65, 4097, 4096, 65, 4096, 128), 64, true, false},
      {"dimensions whose products pass 64 bits", info(0xffffffff, 0xffffffff, 0xffffffff, 1, 1, 1, 1, 1), 64,
       false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(repositionMapsFit(c.info, c.alignment, c.isInput), c.fits);
    // Height times width cannot overflow 64 bits even at 0xffffffff each. The channel is left out
    // because it could push the product over; items that pass the limit below have at most 4
    // channels.
    const uint64_t count = uint64_t{c.info.original_height} * c.info.original_width;
    if (count > 4) continue;  // small enough to build
    bool fits = true;
    getRepositionMap(c.info, c.alignment, kLayoutHWC, c.isInput, fits);
    EXPECT_EQ(fits, c.fits);
  }
}

TEST(RepositionMapTest, AnInvalidLayoutIsReportedPerElement) {
  testing::LogCapture log;
  // The item has two elements, so layout 7 gives two error lines and two entries of 0. The map
  // keeps its full length even though the layout is refused.
  EXPECT_EQ(calcHWC(info(1, 1, 2, 1, 1, 2, 1, 2), 4, 7), (std::vector<int32_t>{0, 0}));
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"Invalid MemoryFormat: 0x7", "Invalid MemoryFormat: 0x7"}));
  EXPECT_TRUE(log.allAtLevel('E'));
}

TEST(BuildCopyRunsTest, MaximalRunsInHostOrder) {
  struct Case {
    const char* name;
    std::vector<int32_t> map;
    bool isInput;
    CopyRuns runs;
  };
  // The map breaks wherever the next entry is not one higher: host 0 to 3 go to 0, host 4 to 8,
  // host 5 to 8 go to 4 and host 9 to 12. For an output the same runs have source and destination
  // exchanged, still in host order.
  const std::vector<int32_t> grouped = {0, 1, 2, 3, 8, 4, 5, 6, 7, 12};
  const std::vector<Case> cases = {
      {"input", grouped, true, {{0, 4, 5, 9}, {4, 1, 4, 1}, {0, 8, 4, 12}}},
      {"output", grouped, false, {{0, 8, 4, 12}, {4, 1, 4, 1}, {0, 4, 5, 9}}},
      {"consecutive from 0: one run", range(0, 7), true, {{0}, {7}, {0}}},
      {"one element", {5}, false, {{5}, {1}, {0}}},
      {"empty", {}, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CopyRuns runs = buildCopyRuns(c.map, c.isInput);
    EXPECT_EQ(runs.src_offsets, c.runs.src_offsets);
    EXPECT_EQ(runs.lengths, c.runs.lengths);
    EXPECT_EQ(runs.dst_offsets, c.runs.dst_offsets);
  }
}

TEST(NeedsRepositionTest, ByLayoutRunsAndRequest) {
  // A 2 x 2 x 4 item whose one run covers it, in an NPU item of the same size.
  NPUIODesc plain;
  plain.buffer_info = info(2, 2, 4, 2, 2, 4, 2, 4);
  plain.copy_runs = {buildCopyRuns(range(0, 16), true)};
  // Each call copies plain as it stands at that moment, so plain must be complete before the table
  // below is built, and one case's edit cannot reach another.
  auto with = [&plain](auto edit) {
    NPUIODesc desc = plain;
    edit(desc);
    return desc;
  };
  const std::vector<int32_t> one = {1, 1, 1}, two = {1, 2, 1};
  struct Case {
    const char* name;
    NPUIODesc desc;
    bool isInput;
    std::vector<int32_t> seqlen;
    bool needed;
  };
  // The size cases turn on where a second step starts. At NPU height 4 the item has 4 * 2 * 4 = 32
  // elements against 16 on the host, so step 1 lies at 32 and one straight copy would misplace it;
  // with a single step, or with equal items, nothing shifts. A single NPU channel matters for
  // inputs only.
  const std::vector<Case> cases = {
      {"host order", plain, true, one, false},
      {"layout 1 alike", with([](NPUIODesc& d) { d.memory_format = 1; }), true, one, false},
      {"channel chunked", with([](NPUIODesc& d) { d.memory_format = 4; }), true, one, true},
      {"plain", with([](NPUIODesc& d) { d.memory_format = 5; d.copy_runs.clear(); }), true, two, false},
      {"unknown layout", with([](NPUIODesc& d) { d.memory_format = 9; }), false, one, true},
      {"several runs", with([](NPUIODesc& d) { d.copy_runs = {buildCopyRuns({0, 1, 3}, true)}; }), true, one, true},
      {"no runs", with([](NPUIODesc& d) { d.copy_runs.clear(); }), true, one, true},
      {"input of one channel", with([](NPUIODesc& d) { d.buffer_info.channel = 1; }), true, one, true},
      {"output of one channel", with([](NPUIODesc& d) { d.buffer_info.channel = 1; }), false, one, false},
      {"input reshaped across rows", with([](NPUIODesc& d) { d.buffer_info.reshaped_width = 1; }), true, one, true},
      {"larger NPU item, one step", with([](NPUIODesc& d) { d.buffer_info.height = 4; }), false, one, false},
      {"larger NPU item, two steps", with([](NPUIODesc& d) { d.buffer_info.height = 4; }), false, two, true},
      {"equal items, two steps", plain, true, two, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(needsReposition(c.desc, c.isInput, c.seqlen), c.needed);
  }
}

}  // namespace
}  // namespace ketrovan
