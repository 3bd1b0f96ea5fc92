// Element-type promotion and the broadcast checks. Pure functions: callers
// report a failure in their own words.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "tavrel/free_functions.h"

namespace ketrovan::tavrel {

// Settles the common element type of operands, and how often each size must repeat for shapes to
// agree. The shape checks walk from the last dimension, append to the caller's vectors and reverse
// them at the end, so those vectors must arrive empty; after a false return they may hold partial,
// still reversed entries.
OptionalDType promoteTypes(OptionalDType a, OptionalDType b) {
  if (!a.has_value()) return b;
  if (!b.has_value()) return a;
  // Bool yields to the other type before codes are compared, so its own code never decides the
  // result.
  if (a.code() == DType::kBool) return b;
  if (b.code() == DType::kBool) return a;
  return static_cast<int>(a.code()) < static_cast<int>(b.code()) ? b : a;
}

bool inferBroadcastShape(ArrayView<int64_t> a, ArrayView<int64_t> b, std::vector<int64_t>& ratiosA,
                         std::vector<int64_t>& ratiosB, std::vector<int64_t>& shape) {
  ratiosA.reserve(a.size());
  ratiosB.reserve(a.size());
  shape.reserve(a.size());
  // Stops at the shorter shape, so only trailing dimensions present in both get entries. Shapes
  // {3, 1} and {1, 4} give ratios {1, 4} and {3, 1} and shape {3, 4}.
  for (int32_t i = a.size() - 1, j = b.size() - 1; i >= 0 && j >= 0; --i, --j) {
    const int64_t x = a[i];
    const int64_t y = b[j];
    if (x == y) {
      ratiosA.push_back(1);
      ratiosB.push_back(1);
      shape.push_back(x);
    } else if (x == 1) {
      ratiosA.push_back(y);
      ratiosB.push_back(1);
      shape.push_back(y);
    } else if (y == 1) {
      ratiosA.push_back(1);
      ratiosB.push_back(x);
      shape.push_back(x);
    } else {
      return false;
    }
  }
  std::reverse(ratiosA.begin(), ratiosA.end());
  std::reverse(ratiosB.begin(), ratiosB.end());
  std::reverse(shape.begin(), shape.end());
  return true;
}

bool inferBroadcastShape(ArrayView<int64_t> a, ArrayView<int64_t> b, ArrayView<int64_t> c,
                         std::vector<int64_t>& ratiosA, std::vector<int64_t>& ratiosB,
                         std::vector<int64_t>& ratiosC, std::vector<int64_t>& shape) {
  ratiosA.reserve(a.size());
  ratiosB.reserve(a.size());
  ratiosC.reserve(a.size());
  shape.reserve(a.size());
  for (int32_t i = a.size() - 1, j = b.size() - 1, k = c.size() - 1; i >= 0 && j >= 0 && k >= 0;
       --i, --j, --k) {
    const int64_t sizes[3] = {a[i], b[j], c[k]};
    int64_t common = 1;
    for (int64_t size : sizes) {
      if (size == 1) continue;
      // While common is 1 no other size has been seen; after that, each size must be 1 or equal to
      // it. A size of 0 counts as such a size, so 0 with 3 fails.
      if (common != 1 && size != common) return false;
      common = size;
    }
    // Sizes 1, 5, 5 have common 5 and get ratios 5, 1, 1.
    const auto ratio = [common](int64_t size) { return size == 1 && common != 1 ? common : 1; };
    ratiosA.push_back(ratio(sizes[0]));
    ratiosB.push_back(ratio(sizes[1]));
    ratiosC.push_back(ratio(sizes[2]));
    shape.push_back(common);
  }
  std::reverse(ratiosA.begin(), ratiosA.end());
  std::reverse(ratiosB.begin(), ratiosB.end());
  std::reverse(ratiosC.begin(), ratiosC.end());
  std::reverse(shape.begin(), shape.end());
  return true;
}

// One-way: only source may stretch, so a target size of 1 against a source size of 3 fails. The
// ratios have source's rank: source {1, 4} to target {2, 3, 4} gives {3, 1}, with nothing for the
// leading 2.
bool inferExpandRatios(ArrayView<int64_t> target, ArrayView<int64_t> source,
                       std::vector<int64_t>& ratios) {
  if (source.size() > target.size()) return false;
  for (int32_t i = target.size() - 1, j = source.size() - 1; i >= 0 && j >= 0; --i, --j) {
    if (source[j] == target[i]) {
      ratios.push_back(1);
    } else if (source[j] == 1) {
      ratios.push_back(target[i]);
    } else {
      return false;
    }
  }
  std::reverse(ratios.begin(), ratios.end());
  return true;
}

}  // namespace ketrovan::tavrel
