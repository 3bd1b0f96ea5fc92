// Shared pieces of the description readers.
#include "chipdesc/description_reader.h"

#include <cstring>
#include <map>

#include "chipdesc/platform.h"
#include "vyruntime/base/log.h"

namespace ketrovan::chipdesc {

// Pulls fields out of a description held in memory and stores them in a Platform. A section is
// located by its tag text, and its body is then read through a ByteReader that stops at the
// description's end. A cluster block goes through two stages: parseClusterBlock turns the bytes
// into entries without touching the Platform, then applyClusterBlock builds clusters from them.
// The second stage reads the Platform's address rows, so those must be stored beforehand. Failures
// come back as null, false or nullopt, and values already stored by then stay in the Platform.
const char* findSection(const char tag[4], const char* from, uint32_t count) {
  if (from != nullptr && count >= 4) {
    const char* const last = from + (count - 4);  // last position a whole tag fits at
    const char* p = from;
    while (p <= last) {
      // Tags begin with '.'; jump from one candidate to the next.
      const void* dot = std::memchr(p, tag[0], static_cast<size_t>(last - p) + 1);
      if (dot == nullptr) break;
      p = static_cast<const char*>(dot);
      if (std::memcmp(p, tag, 4) == 0) return p + 4;
      ++p;
    }
  }
  VY_LOG_ERROR("Failed to seek section identifier");
  return nullptr;
}

// Its constant false lets a reader log and fail in one return statement.
bool reportTruncated(const char* part) {
  VY_LOG_ERROR("Hardware description is cut short: {} reaches past its end", part);
  return false;
}

const char* SectionFinder::find(int section, const char* from, uint64_t bodySize) const {
  if (section < 0 || section >= mTagCount) return nullptr;
  const char* const body = findSection(mTags[section], from, bytesUntil(from, mEnd));
  if (body == nullptr) return nullptr;
  // With the default bodySize of 0 this check passes for every body found, so the caller must
  // bound its own reads.
  if (!ByteReader(body, mEnd).has(bodySize)) {
    reportTruncated(("the " + std::string(mTags[section], 4) + " section").c_str());
    return nullptr;
  }
  return body;
}

// Each string is stored as soon as it is read, so a failure at the chip name leaves vendor and
// product already set and fixedStart unchanged.
bool readOverviewStrings(ByteReader& reader, Platform& platform, const char*& fixedStart) {
  std::string text;
  if (!reader.string(text)) return reportTruncated("the vendor name");
  platform.setVendor(std::move(text));
  if (!reader.string(text)) return reportTruncated("the product name");
  platform.setProduct(std::move(text));
  if (!reader.string(text)) return reportTruncated("the chip name");
  platform.setName(std::move(text));
  fixedStart = reader.position();
  return true;
}

bool readOverviewWords(ByteReader& reader, Platform& platform, OverviewCodes codes) {
  // One check covers all eight reads below (4+4+1+1+4+4+1+1 = 20 bytes), which is why their
  // results are ignored. Adding a field means raising this number.
  if (!reader.has(20)) return reportTruncated("the overview");
  uint32_t word0 = 0, hardwareId = 0, word10 = 0, code = 0;
  uint8_t version = 0;
  bool flag9 = false, flag18 = false, flag19 = false;
  reader.u32(word0);
  reader.u32(hardwareId);
  reader.u8(version);
  reader.flag(flag9);
  reader.u32(word10);
  reader.u32(code);
  reader.flag(flag18);
  reader.flag(flag19);

  int32_t code14 = Platform::kUnsetCode;
  // Code words count from 1 and are stored from 0, so 3 becomes 2. Word 4 gives 3 in format 4 but
  // stays unset in formats 2 and 3, as does 0 in either case.
  if (codes == OverviewCodes::Format4) {
    if (code >= 1 && code <= 4) code14 = static_cast<int32_t>(code) - 1;
  } else {
    if (code >= 1 && code <= 3) code14 = static_cast<int32_t>(code) - 1;
  }
  platform.setOvlWord0(word0);
  platform.setHardwareId(hardwareId);
  platform.setHardwareVersion(version <= 4 ? version : Platform::kUnsetCode);
  platform.setOvlFlag9(flag9);
  platform.setOvlWord10(word10);
  platform.setOvlCode14(code14);
  platform.setOvlFlag18(flag18);
  platform.setOvlFlag19(flag19);
  return true;
}

const char* readOverviewSection(const SectionFinder& sections, const char* description,
                                Platform& platform, OverviewCodes codes) {
  const char* const body = sections.find(0, description);
  if (body == nullptr) return nullptr;
  ByteReader reader(body, sections.end());
  const char* fixed = nullptr;
  if (!readOverviewStrings(reader, platform, fixed) || !readOverviewWords(reader, platform, codes)) {
    return nullptr;
  }
  return fixed;
}

std::optional<ClusterBlock> parseClusterBlock(const char* block, uint32_t size) {
  ByteReader reader(block, block + size);
  uint32_t count = 0;
  if (!reader.u32(count)) return std::nullopt;
  ClusterBlock result;
  // Each entry takes at least 8 bytes: a count beyond that is a lie, not a reason to allocate.
  if (!reader.has(static_cast<uint64_t>(count) * 8)) return std::nullopt;
  result.entries.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    ClusterBlock::Entry entry;
    if (!reader.u32(entry.id) || !reader.i32(entry.index)) return std::nullopt;
    // Ids from 0x10000 up are clusters, which carry a core count and that many core values;
    // smaller ids are cores with an index only.
    if (entry.id >= 0x10000) {
      uint32_t cores = 0;
      if (!reader.u32(cores) || !reader.has(static_cast<uint64_t>(cores) * 4)) return std::nullopt;
      entry.cores.resize(cores);
      for (uint32_t& core : entry.cores) reader.u32(core);
    }
    result.entries.push_back(std::move(entry));
  }
  return result;
}

void applyClusterBlock(const ClusterBlock& block, Platform& platform,
                       const MemoryType* rowTypes, size_t rowTypeCount) {
  // Indices are collected over the whole block before any address is computed, because a core's
  // index entry may follow the cluster that lists it. A repeated id keeps its last index.
  std::map<uint32_t, int32_t> coreIndex;
  std::map<uint32_t, int32_t> clusterIndex;
  for (const auto& entry : block.entries) {
    if (entry.id < 0x10000) {
      coreIndex[entry.id] = entry.index;
      continue;
    }
    clusterIndex[entry.id] = entry.index;
    const auto cluster = static_cast<Cluster>(entry.id);
    ClusterDesc desc(cluster);
    for (uint32_t core : entry.cores) {
      desc.setCore(static_cast<Core>(core), CoreDesc(static_cast<Core>(core), cluster));
    }
    platform.setCluster(cluster, std::move(desc));
  }

  // An id without an entry counts as index 0, so its row adds nothing to the address.
  auto indexOf = [](const std::map<uint32_t, int32_t>& indices, uint32_t id) {
    const auto found = indices.find(id);
    // Sign-extended, so a negative index steps backwards in wrapping arithmetic.
    return found == indices.end() ? uint64_t{0} : static_cast<uint64_t>(int64_t{found->second});
  };
  for (Cluster cluster : platform.getClusters()) {
    ClusterDesc& desc = platform.editCluster(cluster);
    const uint64_t ci = indexOf(clusterIndex, static_cast<uint32_t>(cluster));
    for (Core core : desc.getCores()) {
      CoreDesc* record = desc.editCore(core);
      const uint64_t ki = indexOf(coreIndex, static_cast<uint32_t>(core));
      for (size_t t = 0; t < rowTypeCount; ++t) {
        const MemoryType type = rowTypes[t];
        // With row 0 = 0x1000, row 1 = 0x10 and row 2 = 0x100, cluster index 1 and core index 2
        // give 0x1000 + 0x100 + 0x20 = 0x1120.
        record->setAddress(type, platform.getAddressRow(0, type) +
                                     ci * platform.getAddressRow(2, type) +
                                     ki * platform.getAddressRow(1, type));
      }
    }
  }
}

}  // namespace ketrovan::chipdesc
