// The most dimensions a tensor of a model may have: the bound of the lists of
// dimensions or axes a description holds, and of the ranks the host layers
// make at run time.
#pragma once

#include <cstddef>

namespace ketrovan {

// No array that holds a tensor has more dimensions (numpy's limit). A shape
// is copied wherever a list names its tensor, and walks over dimensions take
// time and stack by the rank, so the bound also bounds what a few bytes of the
// file, or of a tensor whose values give a shape, can make the runtime build
// or walk.
inline constexpr size_t kMaxShapeRank = 32;

}  // namespace ketrovan
