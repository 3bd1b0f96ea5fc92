// What the description readers share: bounds-checked little-endian reads, the
// search for a section tag, the overview strings and words, and the cluster
// block of formats 2 and 3. Every read checks the end of the description first,
// so a truncated or lying description is refused instead of read past its end.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "chipdesc/memory_type.h"

namespace ketrovan {
class Platform;
}

namespace ketrovan::chipdesc {

inline uint32_t loadU32(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
         static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
}

inline uint64_t loadU64(const char* p) {
  return static_cast<uint64_t>(loadU32(p)) | static_cast<uint64_t>(loadU32(p + 4)) << 32;
}

// Sequential reads from a position up to a fixed end. A failed read consumes
// nothing and leaves the out-value untouched.
class ByteReader {
 public:
  ByteReader(const char* position, const char* end) : mPos(position), mEnd(end) {}

  const char* position() const { return mPos; }
  uint64_t remaining() const { return mPos < mEnd ? static_cast<uint64_t>(mEnd - mPos) : 0; }
  bool has(uint64_t count) const { return count <= remaining(); }

  bool skip(uint64_t count) {
    if (!has(count)) return false;
    mPos += count;
    return true;
  }
  bool u8(uint8_t& value) {
    if (!has(1)) return false;
    value = static_cast<uint8_t>(*mPos++);
    return true;
  }
  bool flag(bool& value) {
    uint8_t byte = 0;
    if (!u8(byte)) return false;
    value = byte != 0;
    return true;
  }
  bool u32(uint32_t& value) {
    if (!has(4)) return false;
    value = loadU32(mPos);
    mPos += 4;
    return true;
  }
  bool i32(int32_t& value) {
    uint32_t raw = 0;
    if (!u32(raw)) return false;
    value = static_cast<int32_t>(raw);
    return true;
  }
  bool u64(uint64_t& value) {
    if (!has(8)) return false;
    value = loadU64(mPos);
    mPos += 8;
    return true;
  }
  bool i64(int64_t& value) {
    uint64_t raw = 0;
    if (!u64(raw)) return false;
    value = static_cast<int64_t>(raw);
    return true;
  }
  // An unsigned 32-bit byte count and that many bytes, no terminator.
  bool string(std::string& value) {
    ByteReader probe = *this;
    uint32_t length = 0;
    if (!probe.u32(length) || !probe.has(length)) return false;
    value.assign(probe.mPos, length);
    *this = probe;
    mPos += length;
    return true;
  }

 private:
  const char* mPos;
  const char* mEnd;
};

// The number of bytes from `from` to the end of the description (0 past it).
inline uint32_t bytesUntil(const char* from, const char* end) {
  return from < end ? static_cast<uint32_t>(end - from) : 0;
}

// The first byte after the first occurrence of the four-byte tag among the `count`
// bytes at `from`; logs "Failed to seek section identifier" and returns null when
// the tag is not there. Looks at content only: bodies of other sections are not skipped.
const char* findSection(const char tag[4], const char* from, uint32_t count);

// Logs that a part of the description reaches past its end; returns false.
bool reportTruncated(const char* part);

// Finds the sections of a tagged format: each search runs from a start position
// to the end of the description, and a body of known size is checked to fit
// before anything of it is read.
class SectionFinder {
 public:
  SectionFinder(const char* const* tags, int tagCount, const char* end)
      : mTags(tags), mTagCount(tagCount), mEnd(end) {}

  // The body of the section, or null when its tag is missing ("Failed to seek
  // section identifier") or when `bodySize` bytes from the body reach past the end.
  const char* find(int section, const char* from, uint64_t bodySize = 0) const;
  const char* end() const { return mEnd; }

 private:
  const char* const* mTags;
  int mTagCount;
  const char* mEnd;
};

// How the overview's code word becomes ovlCode14.
enum class OverviewCodes { Format4, Formats2And3 };

// Reads and stores the three strings of the overview and records where the 20
// fixed bytes begin in `fixedStart`; false when they reach past the end.
bool readOverviewStrings(ByteReader& reader, Platform& platform, const char*& fixedStart);
// Reads and stores the 20 fixed overview bytes.
bool readOverviewWords(ByteReader& reader, Platform& platform, OverviewCodes codes);

// The ".OVL" section of a tagged format (search number 0): finds it from the
// start of the description, stores the strings and the overview words, and
// returns where the fixed words begin (null when the section is missing or short).
const char* readOverviewSection(const SectionFinder& sections, const char* description,
                                Platform& platform, OverviewCodes codes);

// The word that ends a description of format 2 or 3.
inline constexpr uint32_t kEndMark = 0x12345678;

// The cluster block of formats 2 and 3: core-value indices, and clusters with
// their index and core values, in block order.
struct ClusterBlock {
  struct Entry {
    uint32_t id = 0;
    int32_t index = 0;
    std::vector<uint32_t> cores;  // for a cluster entry only
  };
  std::vector<Entry> entries;
};

// Parses a cluster block of `size` bytes; nullopt when an entry reaches past it.
std::optional<ClusterBlock> parseClusterBlock(const char* block, uint32_t size);

// Builds the clusters and cores of the block into the Platform and computes each
// core's address of every given memory type from the address rows: row 0 +
// cluster index * row 2 + core index * row 1, wrapping in 64 bits.
void applyClusterBlock(const ClusterBlock& block, Platform& platform,
                       const MemoryType* rowTypes, size_t rowTypeCount);

}  // namespace ketrovan::chipdesc
