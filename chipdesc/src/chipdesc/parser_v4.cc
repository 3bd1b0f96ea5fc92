// Format 4: ".OVL" strings and overview words, ".SYS" clusters with 92-byte core
// records, ".CFG" (never read), ".GBL", ".SWC" switches, ".SMD" module table,
// ".GNL" general parameters, ".VOL" and ".CSW".
#include "chipdesc/parser_v4.h"

#include <array>

#include "chipdesc/description_reader.h"
#include "chipdesc/platform.h"
#include "vyruntime/base/log.h"

namespace ketrovan::chipdesc {
namespace {

// Turns a tagged description into a Platform, each search starting at or behind the body found
// last, so section order matters. The cluster section varies in length: readClusters checks its
// counts against the remaining bytes, then builds each cluster from its core records. The sections
// read after it have fixed sizes, which are handed to the search and then loaded without further
// checks. The first section that fails ends the run with false, and values stored by then stay in
// the Platform.
constexpr std::array<const char*, ParserV4::kSectionCount> kV4Tags{
    ".OVL", ".SYS", ".CFG", ".GBL", ".SWC", ".SMD", ".GNL", ".VOL", ".CSW"};

// The eleven addresses of a core record, in stored order.
constexpr std::array<MemoryType, 11> kCoreRecordTypes{
    MemoryType::BUFFER, MemoryType::WMEM,           MemoryType::MEM26,
    MemoryType::DDR,    MemoryType::IMEM,           MemoryType::DLMEM,
    MemoryType::CLMEM,  MemoryType::RMEM,           MemoryType::StatusRegister,
    MemoryType::ControlRegister, MemoryType::GLOBALIMEM};

// 4 bytes of kind and 8 * 11 = 88 bytes of addresses; the assertion catches a changed type table,
// which would shift the records.
constexpr uint64_t kCoreRecordSize = 4 + 8 * kCoreRecordTypes.size();
static_assert(kCoreRecordSize == 92);
constexpr uint32_t kModuleCount = 9;
constexpr uint64_t kModuleRecordSize = 4 + ModuleDesc::kFlagCount;
static_assert(kModuleRecordSize == 19);

// Only kind 0 advances the counter, and before use, so kinds 0, 2, 0 yield 1, GlobalCore and 2.
// The counter must start at zero for each cluster.
Core coreOfKind(uint32_t kind, uint32_t& ordinaryCount) {
  switch (kind) {
    case 0: return static_cast<Core>(++ordinaryCount);
    case 1: return static_cast<Core>(0xfffd);
    case 2: return Core::GlobalCore;
    default: return Core::Error;
  }
}

// ".SYS": cluster count, core counts, core records, two trailer words.
bool readClusters(ByteReader reader, Platform& platform) {
  uint32_t clusterCount = 0;
  // The product needs 64 bits: 0x40000000 * 4 would wrap to 0 in 32 bits and pass. The check also
  // bounds the vector allocated next.
  if (!reader.u32(clusterCount) || !reader.has(uint64_t{4} * clusterCount)) {
    return reportTruncated("the .SYS section");
  }
  std::vector<uint32_t> coreCounts(clusterCount);
  uint64_t records = 0;
  for (uint32_t& count : coreCounts) {
    reader.u32(count);
    records += count;
  }
  // Divide rather than multiply: lying counts could make records * 92 wrap 64 bits.
  const uint64_t room = reader.remaining();
  // The 16 bytes are the two trailer words; testing them first keeps room - 16 from wrapping. With
  // 200 bytes left, (200 - 16) / 92 = 2 records fit and 3 are refused. The reads below rely on
  // this check.
  if (room < 16 || records > (room - 16) / kCoreRecordSize) return reportTruncated("the .SYS section");

  for (uint32_t k = 0; k < clusterCount; ++k) {
    const auto cluster = static_cast<Cluster>(0x10000u * (k + 1));
    ClusterDesc desc(cluster);
    uint32_t ordinary = 0;
    for (uint32_t r = 0; r < coreCounts[k]; ++r) {
      uint32_t kind = 0;
      reader.u32(kind);
      const Core id = coreOfKind(kind, ordinary);
      CoreDesc core(id, cluster);
      for (MemoryType type : kCoreRecordTypes) {
        uint64_t address = 0;
        reader.u64(address);
        core.setAddress(type, address);
      }
      // Records that map to the same id, such as two of kind 2, replace one another; the last one
      // stays.
      desc.setCore(id, std::move(core));
    }
    platform.setCluster(cluster, std::move(desc));
  }
  for (size_t i = 0; i < Platform::kSysTrailerCount; ++i) {
    uint64_t word = 0;
    reader.u64(word);
    platform.setSysTrailer(i, word);
  }
  return true;
}

// ".SMD": nine 19-byte records, each an index that must equal its place and fifteen flags.
void readModules(const char* body, Platform& platform) {
  auto& modules = platform.editModules();
  for (uint32_t i = 0; i < kModuleCount; ++i) {
    const char* const record = body + kModuleRecordSize * i;
    // A mismatch is only logged; the record is still stored under its place i.
    if (loadU32(record) != i) VY_LOG_ERROR("Module description does not match with the spec!");
    ModuleDesc module(i);
    for (int f = 0; f < ModuleDesc::kFlagCount; ++f) module.setFlag(f, record[4 + f] != 0);
    modules.emplace(static_cast<int32_t>(i), module);
  }
}

}  // namespace

const char* ParserV4::goOffset(int section, const char* from, uint32_t count) {
  if (section < 0 || section >= kSectionCount) return nullptr;
  return findSection(kV4Tags[static_cast<size_t>(section)], from, count);
}

bool ParserV4::populate(Platform& platform, const char* description, uint32_t size) {
  const SectionFinder sections(kV4Tags.data(), kSectionCount, description + size);

  const char* const fixed = readOverviewSection(sections, description, platform, OverviewCodes::Format4);
  if (fixed == nullptr) return false;

  // No size is given, since the length depends on counts inside the body; readClusters checks
  // bounds itself.
  const char* const sys = sections.find(SYS, fixed);
  if (sys == nullptr || !readClusters(ByteReader(sys, sections.end()), platform)) return false;

  // From the ".SYS" body on: the ".CFG" section is passed over unread.
  const char* const gbl = sections.find(GBL, sys, 4 * Platform::kGblWordCount);
  if (gbl == nullptr) return false;
  for (size_t i = 0; i < Platform::kGblWordCount; ++i) platform.setGblWord(i, loadU32(gbl + 4 * i));

  const char* const swc = sections.find(SWC, gbl, Platform::kSwitchCount);
  if (swc == nullptr) return false;
  for (size_t i = 0; i < Platform::kSwitchCount; ++i) platform.setSwitch(i, swc[i] != 0);

  const char* const smd = sections.find(SMD, swc, kModuleCount * kModuleRecordSize);
  if (smd == nullptr) return false;
  readModules(smd, platform);

  // Starts behind the 9 * 19 = 171 module bytes, so their contents are not searched for the tag.
  const char* const gnl =
      sections.find(GNL, smd + kModuleCount * kModuleRecordSize, 8 * Platform::kGeneralParamCount);
  if (gnl == nullptr) return false;
  for (size_t i = 0; i < Platform::kGeneralParamCount; ++i) {
    platform.setGeneralParam(i, static_cast<int64_t>(loadU64(gnl + 8 * i)));
  }

  const char* const vol = sections.find(VOL, gnl, 8 * Platform::kVolValueCount);
  if (vol == nullptr) return false;
  for (size_t i = 0; i < Platform::kVolValueCount; ++i) platform.setVolValue(i, loadU64(vol + 8 * i));

  const char* const csw = sections.find(CSW, vol, 4 * Platform::kCswValueCount);
  if (csw == nullptr) return false;
  for (size_t i = 0; i < Platform::kCswValueCount; ++i) platform.setCswValue(i, loadU32(csw + 4 * i));
  return true;
}

}  // namespace ketrovan::chipdesc
