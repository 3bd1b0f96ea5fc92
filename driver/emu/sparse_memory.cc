// Page-wise copies into and out of the sparse card memory.
#include "emu/sparse_memory.h"

#include <algorithm>
#include <cstring>

namespace ketrovan::emu {
// Splits an access at page boundaries and looks each piece up in a hash map of pages, where an
// absent page stands for zeros. Only write adds pages; find takes candidate positions from the
// stored pages and lets read confirm them, as a match may run on into the next page.
bool SparseMemory::write(uint64_t address, const void* data, uint64_t size) {
  const auto* source = static_cast<const uint8_t*>(data);
  while (size != 0) {
    const uint64_t page = address / kPageSize;
    const uint64_t inPage = address % kPageSize;
    // At most to the end of this page: 100 bytes at 0xFFF0 go as 16 into page 0 and 84 into page
    // 1.
    const uint64_t n = std::min(size, kPageSize - inPage);
    auto found = mPages.find(page);
    if (found != mPages.end()) {
      // Zeros are copied here too, since they may replace older data.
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

namespace ketrovan::emu {

std::vector<uint64_t> SparseMemory::find(uint64_t begin, uint64_t end, const void* data, uint64_t size,
                                         uint64_t alignment) const {
  std::vector<uint64_t> found;
  const auto* wanted = static_cast<const uint8_t*>(data);
  const auto first = std::find_if(wanted, wanted + size, [](uint8_t byte) { return byte != 0; });
  // An empty or all-zero pattern finds nothing, and the size check keeps end - size from wrapping
  // further down.
  if (first == wanted + size || end <= begin || end - begin < size || alignment == 0) return found;
  // Every match has its first non-zero byte in a page that was made.
  const uint64_t lead = static_cast<uint64_t>(first - wanted);
  std::vector<uint64_t> pages;
  for (const auto& [page, bytes] : mPages)
    if ((page + 1) * kPageSize > begin + lead && page * kPageSize < end) pages.push_back(page);
  // The hash map has no order; sorted pages make the results ascend.
  std::sort(pages.begin(), pages.end());
  std::vector<uint8_t> candidate(size);
  for (const uint64_t page : pages) {
    const uint8_t* bytes = mPages.at(page).get();
    for (uint64_t i = 0; i < kPageSize; ++i) {
      // With lead 3, a hit at 0x1003 means a start at 0x1000. Below address lead this wraps, but
      // the test against begin + lead drops such a hit before the start is used.
      const uint64_t at = page * kPageSize + i - lead;
      if (bytes[i] != *first || page * kPageSize + i < begin + lead || at > end - size || at % alignment != 0)
        continue;
      read(at, candidate.data(), size);
      if (std::equal(candidate.begin(), candidate.end(), wanted)) found.push_back(at);
    }
  }
  return found;
}

}  // namespace ketrovan::emu
