// A copy plan: the copy runs of one buffer compiled once, at model load, into
// the form repositioning executes at every request. Runs are checked against
// both sides' extents, sorted by destination, merged where they continue each
// other on both sides, and the destination elements no run writes (the gaps and
// the tail of a step) are listed for zero filling.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vyruntime/data_layout/reposition.h"

namespace ketrovan {

struct CopySpan {
  uint32_t src = 0;
  uint32_t dst = 0;
  uint32_t length = 0;
};

struct ZeroSpan {
  uint32_t start = 0;
  uint32_t length = 0;
};

// count spans of one length whose sources and destinations advance by fixed
// steps: how regular layouts (one run per channel group per position) compile.
struct CopyGroup {
  uint32_t src = 0;
  uint32_t dst = 0;
  uint32_t length = 0;
  uint32_t count = 0;
  int64_t srcStep = 0;
  int64_t dstStep = 0;
};

struct ZeroGroup {
  uint32_t start = 0;
  uint32_t length = 0;
  uint32_t count = 0;
  uint32_t step = 0;
};

struct CopyPlan {
  // False when the runs do not fit their extents, overlap in the destination or
  // are missing; error says why. An invalid plan is never executed.
  bool valid = false;
  std::string error;
  std::vector<CopySpan> spans;   // ascending destination, disjoint
  std::vector<ZeroSpan> zeros;   // the complement of the spans in [0, dstExtent)
  uint32_t srcExtent = 0;        // elements of one source step
  uint32_t dstExtent = 0;        // elements of one destination step
  // The spans and zeros as the executor walks them.
  std::vector<CopyGroup> groups;
  std::vector<ZeroGroup> zeroGroups;
  // Gaps so many and small that clearing the whole step before the copies
  // is cheaper than clearing each gap.
  bool clearWhole = false;
};

// Compiles runs that move elements from a source step of srcExtent elements to a
// destination step of dstExtent elements. An empty run list is invalid unless
// the source step is empty too.
CopyPlan compileCopyPlan(const CopyRuns& runs, uint32_t srcExtent, uint32_t dstExtent);

// Executes the plan once for elements of `width` bytes (1, 2 or 4); with
// zeroFill the destination elements no span writes are cleared, so the whole
// destination step is written.
void executeCopyPlan(const CopyPlan& plan, int8_t* dst, const int8_t* src, uint32_t width, bool zeroFill);

}  // namespace ketrovan
