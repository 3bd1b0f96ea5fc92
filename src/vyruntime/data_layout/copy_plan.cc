// Compiling a buffer's copy runs into a copy plan at model load (checked, sorted,
// merged, gaps listed) and executing the plan at every request.
#include "vyruntime/data_layout/copy_plan.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace ketrovan {

// Turns runs into a plan in one pass over spans sorted by destination, where a single cursor finds
// overlaps, gaps and mergeable neighbours, then folds evenly spaced spans and gaps into groups.
// The executor walks those groups rather than the spans, picking a fixed-size copy or clear by
// byte count. Compilation works in elements, so one plan serves any element width; bytes enter
// only at execution. An early return leaves valid false and error set, and the executor does not
// look at valid, so callers must.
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
    // Held in 64 bits so that offset plus length below cannot wrap past the extent check.
    const uint64_t length = runs.lengths[r];
    // Empty runs are dropped before the range check, so their offsets may be anything.
    if (length == 0) continue;
    if (runs.src_offsets[r] + length > srcExtent || runs.dst_offsets[r] + length > dstExtent) {
      plan.error = fmt::format("run {} ({}, {}, {}) lies outside the {} source and {} destination elements", r,
                               runs.src_offsets[r], length, runs.dst_offsets[r], srcExtent, dstExtent);
      return plan;
    }
    spans.push_back(CopySpan{runs.src_offsets[r], runs.dst_offsets[r], static_cast<uint32_t>(length)});
  }
  // With either extent zero an empty list is accepted; a nonempty destination then becomes one gap
  // covering all of it.
  if (spans.empty() && srcExtent != 0 && dstExtent != 0) {
    plan.error = "no copy runs";
    return plan;
  }
  // Destination order lets one cursor find both overlaps and gaps. Sources are not checked against
  // each other, so several runs may read the same elements.
  std::sort(spans.begin(), spans.end(), [](const CopySpan& a, const CopySpan& b) { return a.dst < b.dst; });
  // One past the last destination element covered so far; it never moves back.
  uint32_t end = 0;
  for (const CopySpan& span : spans) {
    if (span.dst < end) {
      plan.error = fmt::format("runs overlap at destination element {}", span.dst);
      return plan;
    }
    if (span.dst > end) plan.zeros.push_back(ZeroSpan{end, span.dst - end});
    if (!plan.spans.empty()) {
      CopySpan& last = plan.spans.back();
      // Both sides must continue: (src 0, dst 0, length 4) then (4, 4, 4) becomes one span of 8,
      // while (6, 4, 4) stays separate.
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
  for (const CopySpan& span : plan.spans) {
    if (!plan.groups.empty()) {
      CopyGroup& group = plan.groups.back();
      const int64_t lastSrc = group.src + group.srcStep * (group.count - 1);
      const int64_t lastDst = group.dst + group.dstStep * (group.count - 1);
      if (span.length == group.length) {
        const int64_t srcStep = int64_t{span.src} - lastSrc, dstStep = int64_t{span.dst} - lastDst;
        // A lone span has no steps yet, so the next one of equal length sets them, whatever the
        // distance. Sources 0, 4, 8 at destinations 0, 16, 32 give steps 4 and 16 with count 3.
        // The source step may be negative or zero.
        if (group.count == 1) {
          group.srcStep = srcStep, group.dstStep = dstStep, group.count = 2;
          continue;
        }
        if (srcStep == group.srcStep && dstStep == group.dstStep) {
          ++group.count;
          continue;
        }
      }
    }
    plan.groups.push_back(CopyGroup{span.src, span.dst, span.length, 1, 0, 0});
  }
  for (const ZeroSpan& zero : plan.zeros) {
    if (!plan.zeroGroups.empty()) {
      ZeroGroup& group = plan.zeroGroups.back();
      const uint32_t last = group.start + group.step * (group.count - 1);
      // Gaps ascend, so the unsigned difference cannot wrap.
      if (zero.length == group.length && (group.count == 1 || zero.start - last == group.step)) {
        group.step = zero.start - last;
        ++group.count;
        continue;
      }
    }
    plan.zeroGroups.push_back(ZeroGroup{zero.start, zero.length, 1, 0});
  }
  // True above one gap per 32 destination elements, whatever the gap lengths: for 256 elements, 8
  // gaps give false and 9 give true.
  plan.clearWhole = uint64_t{plan.zeros.size()} * 32 > dstExtent;
  plan.valid = true;
  return plan;
}

namespace {

// The spans of one group with a copy of Bytes bytes the compiler inlines
// (Bytes 0: the group's own length).
template <uint32_t Bytes>
void copyGroup(const CopyGroup& group, int8_t* dst, const int8_t* src, uint32_t width) {
  const size_t bytes = Bytes != 0 ? Bytes : static_cast<size_t>(group.length) * width;
  // The steps are signed 64-bit, so a group whose sources run backwards keeps its negative step
  // after scaling.
  const int64_t srcStep = group.srcStep * width, dstStep = group.dstStep * width;
  const int8_t* from = src + static_cast<size_t>(group.src) * width;
  int8_t* to = dst + static_cast<size_t>(group.dst) * width;
  for (uint32_t k = 0; k < group.count; ++k, from += srcStep, to += dstStep) std::memcpy(to, from, bytes);
}

// The gaps of one group, each cleared with a store of Bytes bytes the compiler
// inlines (Bytes 0: the group's own length).
template <uint32_t Bytes>
void zeroGroup(const ZeroGroup& group, int8_t* dst, uint32_t width) {
  const size_t bytes = Bytes != 0 ? Bytes : static_cast<size_t>(group.length) * width;
  const size_t step = static_cast<size_t>(group.step) * width;
  int8_t* to = dst + static_cast<size_t>(group.start) * width;
  for (uint32_t k = 0; k < group.count; ++k, to += step) std::memset(to, 0, bytes);
}

}  // namespace

void executeCopyPlan(const CopyPlan& plan, int8_t* dst, const int8_t* src, uint32_t width, bool zeroFill) {
  // Must come before the copies, since it also covers the elements they write.
  if (zeroFill && plan.clearWhole) std::memset(dst, 0, static_cast<size_t>(plan.dstExtent) * width);
  for (const CopyGroup& group : plan.groups) {
    // Chosen by bytes, not elements: length 3 at width 4 takes the 12-byte form.
    switch (group.length * width) {
      case 1: copyGroup<1>(group, dst, src, width); break;
      case 2: copyGroup<2>(group, dst, src, width); break;
      case 3: copyGroup<3>(group, dst, src, width); break;
      case 4: copyGroup<4>(group, dst, src, width); break;
      case 8: copyGroup<8>(group, dst, src, width); break;
      case 12: copyGroup<12>(group, dst, src, width); break;
      case 16: copyGroup<16>(group, dst, src, width); break;
      case 32: copyGroup<32>(group, dst, src, width); break;
      case 64: copyGroup<64>(group, dst, src, width); break;
      default: copyGroup<0>(group, dst, src, width); break;
    }
  }
  // Without zeroFill the gaps keep their previous contents.
  if (!zeroFill || plan.clearWhole) return;
  // Gaps are disjoint from the spans, so clearing them after the copies destroys nothing.
  for (const ZeroGroup& group : plan.zeroGroups) {
    switch (group.length * width) {
      case 1: zeroGroup<1>(group, dst, width); break;
      case 2: zeroGroup<2>(group, dst, width); break;
      case 4: zeroGroup<4>(group, dst, width); break;
      case 8: zeroGroup<8>(group, dst, width); break;
      case 16: zeroGroup<16>(group, dst, width); break;
      case 32: zeroGroup<32>(group, dst, width); break;
      case 64: zeroGroup<64>(group, dst, width); break;
      default: zeroGroup<0>(group, dst, width); break;
    }
  }
}

}  // namespace ketrovan
