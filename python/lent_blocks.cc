// Registry of the host blocks lent to Python; guarded by the interpreter lock.
#include <map>

#include "lent_blocks.h"

namespace ketrovan::python {
namespace {

std::map<const char*, uint64_t>& blocks() {
  static auto* lent = new std::map<const char*, uint64_t>();  // outlives interpreter teardown
  return *lent;
}

}  // namespace

void lendBlock(const void* data, uint64_t size) {
  if (data != nullptr) blocks()[static_cast<const char*>(data)] = size;
}

void returnBlock(const void* data) { blocks().erase(static_cast<const char*>(data)); }

bool isLentRange(const void* data, uint64_t size) {
  const auto* begin = static_cast<const char*>(data);
  auto& lent = blocks();
  auto it = lent.upper_bound(begin);
  if (begin == nullptr || it == lent.begin()) return false;
  --it;
  const auto offset = static_cast<uint64_t>(begin - it->first);
  return offset <= it->second && size <= it->second - offset;
}

}  // namespace ketrovan::python
