// Page-wise copies into and out of the sparse card memory.
#include "emu/sparse_memory.h"

#include <algorithm>
#include <cstring>

namespace ketrovan::emu {
namespace {

bool allZero(const uint8_t* data, uint64_t size) {
  return std::all_of(data, data + size, [](uint8_t byte) { return byte == 0; });
}

}  // namespace

bool SparseMemory::write(uint64_t address, const void* data, uint64_t size) {
  const auto* source = static_cast<const uint8_t*>(data);
  while (size != 0) {
    const uint64_t page = address / kPageSize;
    const uint64_t inPage = address % kPageSize;
    const uint64_t n = std::min(size, kPageSize - inPage);
    auto found = mPages.find(page);
    if (found != mPages.end()) {
      std::memcpy(found->second.get() + inPage, source, n);
    } else if (!allZero(source, n)) {
      if (residentBytes() + kPageSize > mResidentCap) return false;
      auto block = std::make_unique<uint8_t[]>(kPageSize);  // zero-filled
      std::memcpy(block.get() + inPage, source, n);
      mPages.emplace(page, std::move(block));
    }
    address += n;
    source += n;
    size -= n;
  }
  return true;
}

void SparseMemory::read(uint64_t address, void* data, uint64_t size) const {
  auto* target = static_cast<uint8_t*>(data);
  while (size != 0) {
    const uint64_t page = address / kPageSize;
    const uint64_t inPage = address % kPageSize;
    const uint64_t n = std::min(size, kPageSize - inPage);
    auto found = mPages.find(page);
    if (found != mPages.end()) std::memcpy(target, found->second.get() + inPage, n);
    else std::memset(target, 0, n);
    address += n;
    target += n;
    size -= n;
  }
}

}  // namespace ketrovan::emu
