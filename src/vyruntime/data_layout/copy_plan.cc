#include "vyruntime/data_layout/copy_plan.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace ketrovan {

CopyPlan compileCopyPlan(const CopyRuns& runs, uint32_t srcExtent, uint32_t dstExtent) {
  CopyPlan plan;
  plan.srcExtent = srcExtent;
  plan.dstExtent = dstExtent;
  const size_t count = runs.lengths.size();
  if (runs.src_offsets.size() != count || runs.dst_offsets.size() != count) {
    plan.error = "copy-run lists of unequal length";
    return plan;
  }
  std::vector<CopySpan> spans;
  spans.reserve(count);
  for (size_t r = 0; r < count; ++r) {
    const uint64_t length = runs.lengths[r];
    if (length == 0) continue;
    if (runs.src_offsets[r] + length > srcExtent || runs.dst_offsets[r] + length > dstExtent) {
      plan.error = fmt::format("run {} ({}, {}, {}) lies outside the {} source and {} destination elements", r,
                               runs.src_offsets[r], length, runs.dst_offsets[r], srcExtent, dstExtent);
      return plan;
    }
    spans.push_back(CopySpan{runs.src_offsets[r], runs.dst_offsets[r], static_cast<uint32_t>(length)});
  }
  if (spans.empty() && srcExtent != 0 && dstExtent != 0) {
    plan.error = "no copy runs";
    return plan;
  }
  std::sort(spans.begin(), spans.end(), [](const CopySpan& a, const CopySpan& b) { return a.dst < b.dst; });
  uint32_t end = 0;
  for (const CopySpan& span : spans) {
    if (span.dst < end) {
      plan.error = fmt::format("runs overlap at destination element {}", span.dst);
      return plan;
    }
    if (span.dst > end) plan.zeros.push_back(ZeroSpan{end, span.dst - end});
    if (!plan.spans.empty()) {
      CopySpan& last = plan.spans.back();
      if (last.dst + last.length == span.dst && last.src + last.length == span.src) {
        last.length += span.length;
        end = span.dst + span.length;
        continue;
      }
    }
    plan.spans.push_back(span);
    end = span.dst + span.length;
  }
  if (end < dstExtent) plan.zeros.push_back(ZeroSpan{end, dstExtent - end});
  if (!plan.spans.empty()) {
    plan.uniformLength = plan.spans.front().length;
    for (const CopySpan& span : plan.spans) {
      if (span.length != plan.uniformLength) {
        plan.uniformLength = 0;
        break;
      }
    }
  }
  plan.valid = true;
  return plan;
}

namespace {

// Spans of one fixed byte count: the copy is a fixed-size move the compiler
// inlines.
template <uint32_t Bytes>
void copyFixed(const std::vector<CopySpan>& spans, int8_t* dst, const int8_t* src, uint32_t width) {
  for (const CopySpan& span : spans) {
    std::memcpy(dst + static_cast<size_t>(span.dst) * width, src + static_cast<size_t>(span.src) * width, Bytes);
  }
}

}  // namespace

void executeCopyPlan(const CopyPlan& plan, int8_t* dst, const int8_t* src, uint32_t width, bool zeroFill) {
  const uint32_t uniformBytes = plan.uniformLength * width;
  switch (uniformBytes) {
    case 1: copyFixed<1>(plan.spans, dst, src, width); break;
    case 2: copyFixed<2>(plan.spans, dst, src, width); break;
    case 4: copyFixed<4>(plan.spans, dst, src, width); break;
    case 8: copyFixed<8>(plan.spans, dst, src, width); break;
    case 16: copyFixed<16>(plan.spans, dst, src, width); break;
    case 32: copyFixed<32>(plan.spans, dst, src, width); break;
    case 64: copyFixed<64>(plan.spans, dst, src, width); break;
    default:
      for (const CopySpan& span : plan.spans) {
        std::memcpy(dst + static_cast<size_t>(span.dst) * width, src + static_cast<size_t>(span.src) * width,
                    static_cast<size_t>(span.length) * width);
      }
  }
  if (!zeroFill) return;
  for (const ZeroSpan& zero : plan.zeros) {
    std::memset(dst + static_cast<size_t>(zero.start) * width, 0, static_cast<size_t>(zero.length) * width);
  }
}

}  // namespace ketrovan
