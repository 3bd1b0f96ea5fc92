// Format 2. Core addresses are not stored per core: each is computed from the
// three address rows (base, step per core index, step per cluster index) and the
// indices of the cluster block.
#include "chipdesc/parser_v2.h"

#include <array>

#include "chipdesc/description_reader.h"
#include "chipdesc/platform.h"

namespace ketrovan::chipdesc {
namespace {

// Fills a Platform from a packed description without tags, so one ByteReader has to walk its parts
// in stored order. The cluster block is at first only bounded and remembered, while the address
// rows and fixed values go straight into the Platform. Once the end mark matches, the block is
// parsed and applied using those rows. A failure part way returns false and keeps what was stored
// before it.
constexpr std::array<MemoryType, 21> kV2RowTypes{
    MemoryType::BUFFER,   MemoryType::BUFFERSE0,      MemoryType::BUFFERSE1,
    MemoryType::BUFFERSE2, MemoryType::MEM16,         MemoryType::ALMEM,
    MemoryType::DAMEM,    MemoryType::CAMEM,          MemoryType::AAMEM,
    MemoryType::SMEM,     MemoryType::WMEM,           MemoryType::DDR,
    MemoryType::IMEM,     MemoryType::DLMEM,          MemoryType::CLMEM,
    MemoryType::SRAMWMEM, MemoryType::SRAMACT,        MemoryType::SRAMWEIGHT,
    MemoryType::StatusRegister, MemoryType::ControlRegister, MemoryType::GLOBALIMEM};

// The last word read starts at 378 + 8 * 2 = 394 and so ends at 402; a field added to readValues
// must be counted here.
constexpr uint32_t kValuesSize = 402;
// The values part, at fixed offsets from its start.
void readValues(const char* v, Platform& platform) {
  // Offsets are not checked here, so the caller must first make sure of kValuesSize bytes.
  auto u64 = [v](uint32_t offset) { return loadU64(v + offset); };
  auto flag = [v](uint32_t offset) { return v[offset] != 0; };
  platform.setSysTrailer(0, u64(0));
  platform.setSysTrailer(1, u64(8));
  for (uint32_t i = 0; i < 3; ++i) platform.setLegacyWord(i, u64(16 + 8 * i));
  platform.setGblWord(0, loadU32(v + 40));
  platform.setGblWord(1, loadU32(v + 44));
  platform.setLegacyInt(0, loadU32(v + 48));
  // One byte widened without sign: 0xff becomes 255, where a signed char would give 0xffffffff.
  platform.setLegacyInt(1, static_cast<uint8_t>(v[52]));
  platform.setLegacyFlag(1, flag(53));
  platform.setSwitch(2, flag(54));
  platform.setSwitch(0, flag(55));
  platform.setSwitch(4, flag(56));
  platform.setSwitch(1, flag(57));
  for (uint32_t i = 0; i < 8; ++i) platform.setLegacyFlag(2 + i, flag(58 + i));
  platform.setLegacyWord(3, u64(66));
  for (uint32_t i = 0; i < 7; ++i) platform.setGeneralParam(1 + i, static_cast<int64_t>(u64(74 + 8 * i)));
  // Index 8 is passed over, as are 17 and 18 below; such slots keep kUnsetValue from the Platform
  // constructor.
  for (uint32_t i = 0; i < 8; ++i) platform.setGeneralParam(9 + i, static_cast<int64_t>(u64(130 + 8 * i)));
  platform.setLegacyWord(4, u64(194));
  platform.setLegacyWord(5, u64(202));
  for (uint32_t i = 0; i < 7; ++i) platform.setGeneralParam(19 + i, static_cast<int64_t>(u64(210 + 8 * i)));
  platform.setLegacyWord(6, u64(266));
  platform.setGeneralParam(34, static_cast<int64_t>(u64(274)));
  platform.setLegacyWord(7, u64(282));
  for (uint32_t i = 0; i < 6; ++i) platform.setVolValue(i, u64(290 + 8 * i));
  for (uint32_t i = 0; i < 5; ++i) platform.setLegacyWord(11 + i, u64(338 + 8 * i));
  for (uint32_t i = 0; i < 3; ++i) platform.setLegacyWord(8 + i, u64(378 + 8 * i));
}

}  // namespace

bool ParserV2::populate(Platform& platform, const char* description, uint32_t size) {
  ByteReader reader(description, description + size);
  reader.skip(4);  // the version word, checked by the caller
  const char* fixed = nullptr;
  if (!readOverviewStrings(reader, platform, fixed)) return false;
  if (!readOverviewWords(reader, platform, OverviewCodes::Formats2And3)) return false;

  uint32_t blockSize = 0;
  if (!reader.u32(blockSize) || !reader.has(blockSize)) return reportTruncated("the cluster block");
  const char* const block = reader.position();
  reader.skip(blockSize);

  // 3 * 8 * 21 = 504 bytes, checked once so that the reads in the loop need no test of their own.
  if (!reader.has(3 * 8 * kV2RowTypes.size())) return reportTruncated("the address rows");
  for (uint32_t row = 0; row < 3; ++row) {
    for (MemoryType type : kV2RowTypes) {
      uint64_t value = 0;
      reader.u64(value);
      platform.setAddressRow(row, type, value);
    }
  }
  if (!reader.has(kValuesSize)) return reportTruncated("the values");
  readValues(reader.position(), platform);
  reader.skip(kValuesSize);

  uint32_t endMark = 0;
  if (!reader.u32(endMark)) return reportTruncated("the end mark");
  if (endMark != kEndMark) return false;

  const auto clusters = parseClusterBlock(block, blockSize);
  if (!clusters) return reportTruncated("an entry of the cluster block");
  // Must follow the row loop, since the core addresses are worked out from rows already in the
  // Platform.
  applyClusterBlock(*clusters, platform, kV2RowTypes.data(), kV2RowTypes.size());
  return true;
}

}  // namespace ketrovan::chipdesc
