// Argument rewrapping shared by the exported classes that forward to ModelImpl.
#pragma once

#include <vector>

#include <vyruntime/types.h>

namespace ketrovan::facade {

// Inner list i holds exactly the i-th buffer; the buffer memory is not copied.
inline std::vector<std::vector<Buffer>> nested(const std::vector<Buffer>& buffers) {
  std::vector<std::vector<Buffer>> lists;
  lists.reserve(buffers.size());
  for (const Buffer& buffer : buffers) lists.push_back({buffer});
  return lists;
}

template <typename T>
std::vector<const T*> readOnly(const std::vector<T*>& arrays) {
  return {arrays.begin(), arrays.end()};
}

}  // namespace ketrovan::facade
