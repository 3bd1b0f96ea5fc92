// Test-side writer of hardware descriptions in formats 1 to 4, written from the
// format tables rather than from the library's readers, plus a helper that
// parses a description from an exact-size heap copy, so that AddressSanitizer
// catches any read past its end.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "chipdesc/platform.h"

namespace ketrovan::testing {

// The parsers' lines the tests expect.
inline constexpr const char* kNotRetrieved = "Hardware information could not be retrieved.";
inline constexpr const char* kSeekFailed = "Failed to seek section identifier";

class DescriptionWriter {
 public:
  void u8(uint8_t value) { mBytes.push_back(static_cast<char>(value)); }
  void u32(uint32_t value) {
    for (int i = 0; i < 4; ++i) u8(static_cast<uint8_t>(value >> (8 * i)));
  }
  void u64(uint64_t value) {
    for (int i = 0; i < 8; ++i) u8(static_cast<uint8_t>(value >> (8 * i)));
  }
  void text(std::string_view value) { mBytes.insert(mBytes.end(), value.begin(), value.end()); }
  void string(std::string_view value) {
    u32(static_cast<uint32_t>(value.size()));
    text(value);
  }
  void zeros(size_t count) { mBytes.insert(mBytes.end(), count, '\0'); }
  size_t size() const { return mBytes.size(); }
  // Overwrites bytes already written.
  void putU32(size_t offset, uint32_t value) {
    for (int i = 0; i < 4; ++i) mBytes.at(offset + i) = static_cast<char>(value >> (8 * i));
  }
  void putU64(size_t offset, uint64_t value) {
    for (int i = 0; i < 8; ++i) mBytes.at(offset + i) = static_cast<char>(value >> (8 * i));
  }
  const std::vector<char>& bytes() const { return mBytes; }

 private:
  std::vector<char> mBytes;
};

// The 20 fixed overview bytes shared by formats 2, 3 and 4.
struct OverviewWords {
  uint32_t word0 = 5;
  uint32_t hardwareId = 3;
  uint8_t hardwareVersion = 3;
  uint8_t flag9 = 1;
  uint32_t word10 = 25;
  uint32_t code = 3;
  uint8_t flag18 = 1;
  uint8_t flag19 = 0;
};
void writeOverview(DescriptionWriter& w, std::string_view vendor, std::string_view product,
                   std::string_view name, const OverviewWords& words);

// A cluster-block entry of formats 2 and 3: a core value with its index, or a
// cluster (id >= 0x10000) with its index and core values.
struct BlockEntry {
  uint32_t id = 0;
  int32_t index = 0;
  std::vector<uint32_t> cores;
};
std::vector<char> clusterBlock(const std::vector<BlockEntry>& entries);

// Format 1: header values by offset, records (key and 23 words by record offset).
struct V1Record {
  uint32_t key = 0;
  std::vector<std::pair<uint32_t, uint32_t>> words;  // record offset -> value
};
std::vector<char> writeV1(const std::vector<std::pair<uint32_t, uint32_t>>& header,
                          const std::vector<V1Record>& records, std::string_view name);

// Formats 2 and 3: the parts that are not fixed by a section layout.
struct LegacyDescription {
  std::string vendor = "acme";
  std::string product = "velan-legacy";
  std::string name = "Velan";
  OverviewWords overview;
  std::vector<BlockEntry> block;
  // rows[r] lists the row's values in the format's type order (21 in format 2, 10 in 3).
  std::vector<std::vector<uint64_t>> rows;
  uint32_t endMark = 0x12345678;
};

// Format 2: the values part is given whole (402 bytes), or zeros when empty.
std::vector<char> writeV2(const LegacyDescription& d, const std::vector<char>& values = {});

// Format 3: section values in the section's order.
struct V3Values {
  uint64_t msc[2] = {0x11, 0x12};
  uint32_t gbl[2] = {0x21, 0x22};
  uint8_t swc[9] = {1, 0, 1, 1, 0, 1, 0, 1, 1};
  std::vector<int64_t> gnl = std::vector<int64_t>(27, 0);
  std::vector<uint64_t> vol = std::vector<uint64_t>(7, 0);
  uint32_t csw[5] = {1, 2, 3, 4, 5};
  std::vector<std::string> omit;  // section tags to leave out
};
std::vector<char> writeV3(const LegacyDescription& d, const V3Values& v = {});

// A Platform parsed from an exact-size heap copy of the bytes.
Platform parseExact(const std::vector<char>& bytes);
Platform parseExact(const char* bytes, size_t size);

// The built-in description as a byte vector.
std::vector<char> builtinBytes();

}  // namespace ketrovan::testing
