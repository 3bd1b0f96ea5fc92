// Reposition maps and copy runs. Positions are computed in 64 bits so that a
// position that does not fit the map's 32-bit entries is detected, not wrapped
// silently; within range the results equal 32-bit arithmetic.
#include "vyruntime/data_layout/reposition.h"

#include <algorithm>
#include <limits>

#include "vyruntime/base/log.h"
#include "vyruntime/model/npu_op_desc.h"

namespace ketrovan {
namespace {

constexpr int64_t kMaxPosition = std::numeric_limits<int32_t>::max();

// Collects the map and notes whether every position fits.
class MapBuilder {
 public:
  explicit MapBuilder(int64_t count, bool& fits) : mFits(fits) {
    if (count > kMaxPosition) {
      mFits = false;
      return;
    }
    mMap.reserve(static_cast<size_t>(count));
  }
  bool usable() const { return mFits; }
  void push(int64_t position) {
    if (position < 0 || position > kMaxPosition) mFits = false;
    mMap.push_back(static_cast<int32_t>(position));
  }
  std::vector<int32_t> take() { return std::move(mMap); }

 private:
  bool& mFits;
  std::vector<int32_t> mMap;
};

void reportLayout(uint8_t layout) { VY_LOG_ERROR("Invalid MemoryFormat: 0x{:x}", layout); }

// Calls position(h, w, c) for every element of an H x W x C item in the order of
// the host layout (HWC: channel fastest; CHW: width fastest), so that element i
// of the item is the i-th call. An invalid layout is reported per element.
template <typename Position>
void forEachElement(int64_t H, int64_t W, int64_t C, uint8_t layout, MapBuilder& map, Position position) {
  if (layout == kLayoutHWC) {
    for (int64_t h = 0; h < H; ++h)
      for (int64_t w = 0; w < W; ++w)
        for (int64_t c = 0; c < C; ++c) map.push(position(h, w, c));
  } else if (layout == kLayoutCHW) {
    for (int64_t c = 0; c < C; ++c)
      for (int64_t h = 0; h < H; ++h)
        for (int64_t w = 0; w < W; ++w) map.push(position(h, w, c));
  } else {
    for (int64_t i = 0, count = H * W * C; i < count; ++i) {
      reportLayout(layout);
      map.push(0);
    }
  }
}

std::vector<int32_t> calcHWCImpl(const BufferInfo& info, uint32_t alignment, uint8_t layout, bool& fits) {
  const int64_t oH = info.original_height, oW = info.original_width, oC = info.original_channel;
  const int64_t rH = info.reshaped_height, rW = info.reshaped_width, rC = info.reshaped_channel;
  const int64_t a = alignment;
  const bool reshapedOnly = oH * oW * oC == rH * rW * rC;
  MapBuilder map(reshapedOnly ? rH * rW * rC : oH * oW * oC, fits);
  if (!map.usable()) return {};

  if (reshapedOnly) {
    // Channel groups of a channels, each group a full rH x rW plane.
    forEachElement(rH, rW, rC, layout, map, [&](int64_t h, int64_t w, int64_t c) {
      return ((c / a) * rH * rW + h * rW + w) * a + (c % a);
    });
  } else if (rC > oC) {
    // k adjacent columns folded into one position's channels.
    const int64_t k = rC / oC;
    forEachElement(oH, oW, oC, layout, map, [&](int64_t h, int64_t w, int64_t c) {
      return (h * rW + (w * oC) / rC) * a + (w % k) * oC + c;
    });
  } else {
    // One position's channels spread over g positions.
    const int64_t g = (oC + rC - 1) / rC;
    forEachElement(oH, oW, oC, layout, map,
                   [&](int64_t h, int64_t w, int64_t c) { return (h * rW + w * g) * a + c; });
  }
  return map.take();
}

}  // namespace

uint64_t largestRepositionPosition(const BufferInfo& info, uint32_t alignment, bool isInput) {
  constexpr uint64_t kPast = std::numeric_limits<uint64_t>::max();
  auto mul = [](uint64_t a, uint64_t b) {
    uint64_t product = 0;
    return __builtin_mul_overflow(a, b, &product) ? kPast : product;
  };
  auto add = [](uint64_t a, uint64_t b) { return a > kPast - b ? kPast : a + b; };
  const uint64_t oH = info.original_height, oW = info.original_width, oC = info.original_channel;
  const uint64_t rH = info.reshaped_height, rW = info.reshaped_width, rC = info.reshaped_channel;
  const uint64_t a = alignment;
  if (oH == 0 || oW == 0 || oC == 0) return 0;
  if (isInput && oC <= 3 && info.channel <= 3) {
    return add(mul(add(mul(oH - 1, info.width), oW - 1), info.channel), oC - 1);
  }
  if (rH == 0 || rW == 0 || rC == 0 || a == 0) return kPast;
  // Every formula grows with the height, the width and the channel but the
  // folded one, whose channel offset within a position restarts every k columns.
  if (mul(mul(oH, oW), oC) == mul(mul(rH, rW), rC)) {
    const uint64_t c = rC - 1;
    return add(mul(add(add(mul(mul(c / a, rH), rW), mul(rH - 1, rW)), rW - 1), a), c % a);
  }
  if (rC > oC) {
    const uint64_t k = rC / oC;
    // Within k columns the column's part grows; the k-th column of each run
    // grows with the run: the last column, or the last of the last whole run.
    auto column = [&](uint64_t w) { return add(mul(mul(w, oC) / rC, a), (w % k) * oC); };
    uint64_t widest = column(oW - 1);
    if (oW >= k) widest = std::max(widest, column(oW / k * k - 1));
    return add(add(mul(mul(oH - 1, rW), a), widest), oC - 1);
  }
  const uint64_t g = (oC + rC - 1) / rC;
  return add(mul(add(mul(oH - 1, rW), mul(oW - 1, g)), a), oC - 1);
}

bool repositionMapsFit(const BufferInfo& info, uint32_t alignment, bool isInput) {
  uint64_t count = 0;
  if (__builtin_mul_overflow(uint64_t{info.original_height} * info.original_width, info.original_channel, &count))
    return false;
  return count <= static_cast<uint64_t>(kMaxPosition) &&
         largestRepositionPosition(info, alignment, isInput) <= static_cast<uint64_t>(kMaxPosition);
}

std::vector<int32_t> calcHWC(const BufferInfo& info, uint32_t alignment, uint8_t layout) {
  bool fits = true;
  return calcHWCImpl(info, alignment, layout, fits);
}

std::vector<int32_t> getRepositionMap(const BufferInfo& info, uint32_t alignment, uint8_t layout, bool isInput) {
  bool fits = true;
  return getRepositionMap(info, alignment, layout, isInput, fits);
}

std::vector<int32_t> getRepositionMap(const BufferInfo& info, uint32_t alignment, uint8_t layout, bool isInput,
                                      bool& fits) {
  fits = true;
  const int64_t oH = info.original_height, oW = info.original_width, oC = info.original_channel;

  if (isInput && info.original_channel <= 3 && info.channel <= 3) {
    // Few channels: plain channel-last with the buffer's own pitch, no grouping.
    const int64_t width = info.width, channel = info.channel;
    MapBuilder map(oH * oW * oC, fits);
    if (!map.usable()) return {};
    forEachElement(oH, oW, oC, layout, map,
                   [&](int64_t h, int64_t w, int64_t c) { return (h * width + w) * channel + c; });
    return map.take();
  }

  if (layout != kLayoutCHW || info.original_channel == info.reshaped_channel) {
    return calcHWCImpl(info, alignment, layout, fits);
  }

  // CHW with a reshaped channel count: the HWC map, transposed.
  const std::vector<int32_t> hwc = calcHWCImpl(info, alignment, kLayoutHWC, fits);
  if (!fits) return {};
  const int64_t plane = oH * oW;
  std::vector<int32_t> map(hwc.size());
  for (int64_t c = 0; c < oC; ++c) {
    for (int64_t p = 0; p < plane; ++p) {
      map[static_cast<size_t>(c * plane + p)] = hwc[static_cast<size_t>(p * oC + c)];
    }
  }
  return map;
}

size_t countCopyRuns(const std::vector<int32_t>& map) {
  if (map.empty()) return 0;
  size_t runs = 1;
  for (size_t i = 1; i < map.size(); ++i) runs += static_cast<int64_t>(map[i]) - map[i - 1] != 1;
  return runs;
}

CopyRuns buildCopyRuns(const std::vector<int32_t>& map, bool isInput) {
  CopyRuns runs;
  if (map.empty()) return runs;
  const size_t count = countCopyRuns(map);
  runs.src_offsets.reserve(count);
  runs.lengths.reserve(count);
  runs.dst_offsets.reserve(count);
  auto close = [&](size_t start, size_t length) {
    const auto host = static_cast<uint32_t>(start);
    const auto npu = static_cast<uint32_t>(map[start]);
    runs.src_offsets.push_back(isInput ? host : npu);
    runs.lengths.push_back(static_cast<uint32_t>(length));
    runs.dst_offsets.push_back(isInput ? npu : host);
  };
  size_t start = 0;
  for (size_t i = 1; i < map.size(); ++i) {
    if (static_cast<int64_t>(map[i]) - map[i - 1] != 1) {
      close(start, i - start);
      start = i;
    }
  }
  close(start, map.size() - start);
  return runs;
}

bool needsReposition(const NPUIODesc& desc, bool isInput, const std::vector<int32_t>& seqlenHWC) {
  switch (desc.memory_format) {
    case 0:
    case 1: break;
    case 4: return true;
    case 5: return false;
    default: return true;
  }
  const BufferInfo& info = desc.buffer_info;
  const uint64_t hostItem = static_cast<uint64_t>(info.original_height) * info.original_width * info.original_channel;
  if (desc.copy_runs.empty() || desc.copy_runs.front().lengths.empty() ||
      desc.copy_runs.front().lengths.front() != hostItem) {
    return true;
  }
  int64_t product = 1;
  for (int32_t factor : seqlenHWC) product *= factor;
  const uint64_t npuItem = static_cast<uint64_t>(info.height) * info.width * info.channel;
  if (!(product <= 1 || hostItem == npuItem)) return true;
  if (!isInput) return false;
  return info.channel == 1 ||
         static_cast<uint64_t>(info.original_width) * info.original_channel !=
             static_cast<uint64_t>(info.reshaped_width) * info.reshaped_channel;
}

}  // namespace ketrovan
