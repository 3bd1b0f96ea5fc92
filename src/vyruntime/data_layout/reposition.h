// How one item of a host array maps onto an NPU buffer: the reposition map (the
// buffer position of every host element), its compression into copy runs, and
// whether a request's data must be repositioned at all. Model loading builds
// the maps and runs once per buffer; repositioning only walks the runs.
#pragma once

#include <cstdint>
#include <vector>

#include <vyruntime/types.h>

namespace ketrovan {

struct NPUIODesc;

// Runs that move elements between a host item and an NPU buffer, three lists of
// equal length, in elements. For an input the source is the host array and the
// destination the NPU buffer; for an output the reverse.
struct CopyRuns {
  std::vector<uint32_t> src_offsets;
  std::vector<uint32_t> lengths;
  std::vector<uint32_t> dst_offsets;
};

// Host layouts of one item.
inline constexpr uint8_t kLayoutHWC = 0;
inline constexpr uint8_t kLayoutCHW = 1;

// The reposition map of one host item in the given layout (0 HWC, 1 CHW). The
// alignment and every original and reshaped dimension must be at least 1.
std::vector<int32_t> getRepositionMap(const BufferInfo& info, uint32_t alignment, uint8_t layout, bool isInput);
// As above; fits becomes false when some position does not fit 32 bits (the
// map then holds wrapped values and must not be used).
std::vector<int32_t> getRepositionMap(const BufferInfo& info, uint32_t alignment, uint8_t layout, bool isInput,
                                      bool& fits);
// The largest position the reposition maps of the buffer hold (the same in
// both layouts), worked out from its dimensions without building them; the
// largest 64-bit value where it does not fit 64 bits, 0 for a buffer without
// elements.
uint64_t largestRepositionPosition(const BufferInfo& info, uint32_t alignment, bool isInput);
// Whether every position of the buffer's reposition maps, and their element
// count, fit the maps' 32-bit entries: exactly what building them finds.
bool repositionMapsFit(const BufferInfo& info, uint32_t alignment, bool isInput);
// The channel-grouped map.
std::vector<int32_t> calcHWC(const BufferInfo& info, uint32_t alignment, uint8_t layout);
// Maximal runs of consecutive positions of the map, in host order.
CopyRuns buildCopyRuns(const std::vector<int32_t>& map, bool isInput);
// How many runs buildCopyRuns makes of the map.
size_t countCopyRuns(const std::vector<int32_t>& map);
// Whether data for this buffer must be repositioned for a request whose sequence
// triple (height, width, channel) is seqlenHWC.
bool needsReposition(const NPUIODesc& desc, bool isInput, const std::vector<int32_t>& seqlenHWC);

}  // namespace ketrovan
