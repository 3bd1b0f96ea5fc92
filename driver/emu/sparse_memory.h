// Card memory of the emulated card: pages are made on the first non-zero write,
// untouched memory reads as zero, and the resident bytes are capped so that a
// runaway test fails instead of filling the machine. Not thread-safe; the card
// serialises access.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <vector>

namespace ketrovan::emu {

// Whether the size bytes at data are all zero: the first byte, then each byte
// against the one before it (memcmp's speed, for whole pages of a core's copy).
inline bool allZero(const uint8_t* data, uint64_t size) {
  return size == 0 || (data[0] == 0 && std::memcmp(data, data + 1, size - 1) == 0);
}

class SparseMemory {
 public:
  static constexpr uint64_t kPageSize = 64 * 1024;

  explicit SparseMemory(uint64_t residentCap) : mResidentCap(residentCap) {}

  // False when a new page would pass the cap; pages written before stay.
  bool write(uint64_t address, const void* data, uint64_t size);
  void read(uint64_t address, void* data, uint64_t size) const;
  // Where size bytes equal to data's start in [begin, end), each start a
  // multiple of alignment; untouched pages (all zeros) are skipped, so
  // bytes with a non-zero byte are found in time of the pages made.
  std::vector<uint64_t> find(uint64_t begin, uint64_t end, const void* data, uint64_t size,
                             uint64_t alignment) const;
  uint64_t residentBytes() const { return mPages.size() * kPageSize; }
  void setResidentCap(uint64_t cap) { mResidentCap = cap; }
  void clear() { mPages.clear(); }

 private:
  uint64_t mResidentCap;
  std::unordered_map<uint64_t, std::unique_ptr<uint8_t[]>> mPages;
};

}  // namespace ketrovan::emu
