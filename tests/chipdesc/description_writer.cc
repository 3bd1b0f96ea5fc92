/*
 * Serialises descriptions of formats 1, 2 and 3 into byte vectors and hands bytes to the library's
 * parser. Format 1 is addressed by offset, so its header and records are zero-filled first and
 * then patched, while formats 2 and 3 are appended strictly in order and share the overview and
 * cluster-block encoders. Because nothing records positions in the appended formats, each part has
 * to keep its exact size or whatever follows it shifts.
 */
#include "description_writer.h"

#include <algorithm>
#include <memory>

#include "chipdesc/builtin_description.h"

namespace ketrovan::testing {

// Writes field by field, so the 20 fixed bytes carry none of the padding the struct has in memory:
// word10 lands at byte 10, not 12.
void writeOverview(DescriptionWriter& w, std::string_view vendor, std::string_view product,
                   std::string_view name, const OverviewWords& words) {
  w.string(vendor);
  w.string(product);
  w.string(name);
  w.u32(words.word0);
  w.u32(words.hardwareId);
  w.u8(words.hardwareVersion);
  w.u8(words.flag9);
  w.u32(words.word10);
  w.u32(words.code);
  w.u8(words.flag18);
  w.u8(words.flag19);
}

std::vector<char> clusterBlock(const std::vector<BlockEntry>& entries) {
  DescriptionWriter w;
  w.u32(static_cast<uint32_t>(entries.size()));
  for (const auto& entry : entries) {
    w.u32(entry.id);
    w.u32(static_cast<uint32_t>(entry.index));
    // The id alone decides the entry's shape: a core entry takes 8 bytes, a cluster entry 12 plus
    // 4 per core. Cores set on a core entry are not written.
    if (entry.id >= 0x10000) {
      w.u32(static_cast<uint32_t>(entry.cores.size()));
      for (uint32_t core : entry.cores) w.u32(core);
    }
  }
  return w.bytes();
}

std::vector<char> writeV1(const std::vector<std::pair<uint32_t, uint32_t>>& header,
                          const std::vector<V1Record>& records, std::string_view name) {
  DescriptionWriter w;
  w.zeros(216);
  w.putU32(0, 1);
  w.putU32(4, static_cast<uint32_t>(name.size()));
  // Applied in order after the defaults, so a later pair wins and offsets 0 and 4 can be
  // overridden, but the record count at 212 is written afterwards and cannot.
  for (const auto& [offset, value] : header) w.putU32(offset, value);
  w.putU32(212, static_cast<uint32_t>(records.size()));
  for (const auto& record : records) {
    const size_t at = w.size();
    w.zeros(184);
    w.putU32(at, record.key);
    for (const auto& [offset, value] : record.words) w.putU32(at + offset, value);
  }
  w.text(name);
  return w.bytes();
}

std::vector<char> writeV2(const LegacyDescription& d, const std::vector<char>& values) {
  DescriptionWriter w;
  w.u32(2);
  writeOverview(w, d.vendor, d.product, d.name, d.overview);
  const std::vector<char> block = clusterBlock(d.block);
  w.u32(static_cast<uint32_t>(block.size()));
  w.text(std::string_view(block.data(), block.size()));
  for (size_t r = 0; r < 3; ++r) {
    // Missing rows and columns become zeros, which keeps the three rows at 3 * 21 * 8 = 504 bytes.
    for (size_t t = 0; t < 21; ++t) w.u64(r < d.rows.size() && t < d.rows[r].size() ? d.rows[r][t] : 0);
  }
  if (values.empty()) w.zeros(402);
  else w.text(std::string_view(values.data(), values.size()));
  w.u32(d.endMark);
  return w.bytes();
}

std::vector<char> writeV3(const LegacyDescription& d, const V3Values& v) {
  DescriptionWriter w;
  auto tag = [&](const char* name) {
    // An omitted tag is replaced by four other characters, so later offsets stay put and only the
    // search for that tag fails.
    const bool omitted = std::find(v.omit.begin(), v.omit.end(), name) != v.omit.end();
    w.text(omitted ? "#???" : name);
  };
  w.u32(3);
  tag(".OVL");
  writeOverview(w, d.vendor, d.product, d.name, d.overview);
  tag(".SDS");
  const std::vector<char> block = clusterBlock(d.block);
  w.u32(static_cast<uint32_t>(block.size()));
  w.text(std::string_view(block.data(), block.size()));
  const char* rowTags[3] = {".ABS", ".AGO", ".AGL"};
  for (size_t r = 0; r < 3; ++r) {
    tag(rowTags[r]);
    for (size_t t = 0; t < 10; ++t) w.u64(r < d.rows.size() && t < d.rows[r].size() ? d.rows[r][t] : 0);
  }
  tag(".MSC");
  w.u64(v.msc[0]);
  w.u64(v.msc[1]);
  tag(".GBL");
  w.u32(v.gbl[0]);
  w.u32(v.gbl[1]);
  tag(".SWC");
  for (uint8_t flag : v.swc) w.u8(flag);
  tag(".GNL");
  for (int64_t value : v.gnl) w.u64(static_cast<uint64_t>(value));
  tag(".VOL");
  for (uint64_t value : v.vol) w.u64(value);
  tag(".CSW");
  for (uint32_t value : v.csw) w.u32(value);
  w.u32(d.endMark);
  return w.bytes();
}

Platform parseExact(const char* bytes, size_t size) {
  std::unique_ptr<char[]> copy(new char[size == 0 ? 1 : size]);
  std::copy(bytes, bytes + size, copy.get());
  // A zero-size description still gets a valid pointer; the reader must not touch it.
  return Platform(copy.get(), static_cast<uint32_t>(size));
}

Platform parseExact(const std::vector<char>& bytes) { return parseExact(bytes.data(), bytes.size()); }

std::vector<char> builtinBytes() {
  const char* data = chipdesc::builtinDescription();
  // The size has to be explicit: the bytes begin 04 00 00 00, so treating them as a C string would
  // stop after one.
  return std::vector<char>(data, data + chipdesc::builtinDescriptionSize());
}

}  // namespace ketrovan::testing
