// Format 1: all values are unsigned 32-bit words at fixed offsets; a value stored
// into a 64-bit field is zero-extended, a flag is true when its word is not 0.
// All cores belong to Cluster0; the record with the highest key decides the
// per-record values that land in the Platform.
#include "chipdesc/parser_v1.h"

#include <array>
#include <map>

#include "chipdesc/description_reader.h"
#include "chipdesc/platform.h"

namespace ketrovan::chipdesc {
namespace {

constexpr uint32_t kHeaderSize = 216;
constexpr uint32_t kRecordSize = 184;

// Record offsets 8 to 136: addresses of the record's core.
constexpr std::array<MemoryType, 17> kRecordTypes{
    MemoryType::BUFFER, MemoryType::BUFFERSE0, MemoryType::BUFFERSE1, MemoryType::BUFFERSE2,
    MemoryType::WMEM,   MemoryType::DDR,       MemoryType::IMEM,      MemoryType::DLMEM,
    MemoryType::CLMEM,  MemoryType::ALMEM,     MemoryType::DAMEM,     MemoryType::CAMEM,
    MemoryType::AAMEM,  MemoryType::SMEM,      MemoryType::BRAM,      MemoryType::StatusRegister,
    MemoryType::ControlRegister};

Core coreOfKey(uint32_t key) {
  if (key == 0) return Core::GlobalCore;
  if (key <= 4) return static_cast<Core>(key);
  return Core::Error;
}

}  // namespace

bool ParserV1::populate(Platform& platform, const char* description, uint32_t size) {
  if (size < kHeaderSize) return reportTruncated("the format-1 header");
  auto word = [description](uint32_t offset) { return loadU32(description + offset); };

  const uint32_t nameLength = word(4);
  const uint32_t recordCount = word(212);
  if (nameLength > size) return reportTruncated("the chip name");
  if (static_cast<uint64_t>(recordCount) * kRecordSize > size - kHeaderSize) {
    return reportTruncated("the core records");
  }

  // Record key to record offset; a key that occurs twice keeps the later record.
  std::map<uint32_t, uint32_t> records;
  for (uint32_t i = 0; i < recordCount; ++i) {
    const uint32_t offset = kHeaderSize + kRecordSize * i;
    records[word(offset)] = offset;
  }

  platform.setName(std::string(description + (size - nameLength), nameLength));
  const Cluster cluster = Cluster::Cluster0;
  platform.setCluster(cluster, ClusterDesc(cluster));
  ClusterDesc& desc = platform.editCluster(cluster);
  for (const auto& [key, offset] : records) {
    const Core id = coreOfKey(key);
    CoreDesc core(id, cluster);
    for (size_t t = 0; t < kRecordTypes.size(); ++t) {
      core.setAddress(kRecordTypes[t], word(offset + 8 + 8 * static_cast<uint32_t>(t)));
    }
    desc.setCore(id, std::move(core));
    platform.setLegacyWord(0, word(offset + 144));
    platform.setLegacyWord(1, word(offset + 152));
    platform.setLegacyInt(0, word(offset + 160));
    platform.setGblWord(0, word(offset + 168));
    platform.setGblWord(1, word(offset + 176));
  }

  platform.setLegacyWord(3, word(24));
  for (uint32_t i = 0; i < 7; ++i) platform.setGeneralParam(1 + i, word(28 + 4 * i));
  for (uint32_t i = 0; i < 8; ++i) platform.setGeneralParam(9 + i, word(56 + 4 * i));
  platform.setLegacyWord(4, word(88));
  platform.setLegacyWord(5, word(92));
  for (uint32_t i = 0; i < 7; ++i) platform.setGeneralParam(19 + i, word(96 + 4 * i));
  platform.setLegacyWord(6, word(124));
  platform.setGeneralParam(34, word(128));
  platform.setLegacyFlag(0, word(132) != 0);
  platform.setLegacyFlag(1, word(136) != 0);
  platform.setSwitch(2, word(140) != 0);
  platform.setSwitch(0, word(144) != 0);
  platform.setSwitch(4, word(148) != 0);
  platform.setSwitch(1, word(152) != 0);
  platform.setLegacyFlag(2, word(156) != 0);
  platform.setLegacyFlag(3, word(160) != 0);
  platform.setLegacyWord(7, word(164));
  for (uint32_t i = 0; i < 6; ++i) platform.setVolValue(i, word(168 + 4 * i));
  for (uint32_t i = 0; i < 5; ++i) platform.setLegacyWord(11 + i, word(192 + 4 * i));
  return true;
}

}  // namespace ketrovan::chipdesc
