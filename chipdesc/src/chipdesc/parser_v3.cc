// Format 3: ".OVL", ".SDS" (cluster block), ".ABS"/".AGO"/".AGL" (address rows 0
// to 2), ".MSC", ".GBL", ".SWC", ".GNL", ".VOL" and ".CSW" with its end mark.
#include "chipdesc/parser_v3.h"

#include <array>

#include "chipdesc/description_reader.h"
#include "chipdesc/platform.h"

namespace ketrovan::chipdesc {
namespace {

// Reads a description by searching for section tags, mostly from the body found before, so the
// sections must stand in enum order. Rows, switches and numbers are stored as they are met, two
// index tables sending values to their slots. The cluster block is bounded early but applied last,
// after the end mark matched, because its core addresses depend on the three rows. A missing
// section or wrong mark returns false and keeps earlier values.
constexpr std::array<const char*, ParserV3::kSectionCount> kV3Tags{
    ".OVL", ".SDS", ".ABS", ".AGO", ".AGL", ".MSC", ".GBL", ".SWC", ".GNL", ".VOL", ".CSW"};

constexpr std::array<MemoryType, 10> kV3RowTypes{
    MemoryType::BUFFER, MemoryType::WMEM,  MemoryType::MEM26,          MemoryType::DDR,
    MemoryType::IMEM,   MemoryType::DLMEM, MemoryType::CLMEM,          MemoryType::StatusRegister,
    MemoryType::ControlRegister, MemoryType::GLOBALIMEM};

// Where each of the 27 ".GNL" values goes.
constexpr std::array<uint8_t, 27> kGeneralParams{0,  1,  2,  3,  4,  5,  6,  7,  9,
                                                 10, 11, 12, 13, 14, 15, 16, 19, 20,
                                                 21, 22, 23, 24, 25, 34, 35, 37, 38};

// ".SWC": the nine flags; an index of 100 + i stands for legacyFlags[i].
constexpr std::array<uint8_t, 9> kSwitchFlags{2, 0, 4, 110, 1, 102, 103, 104, 3};

}  // namespace

const char* ParserV3::goOffset(int section, const char* from, uint32_t count) {
  // The section number indexes kV3Tags directly, so kSectionCount itself, 11, must be refused too.
  if (section < 0 || section >= kSectionCount) return nullptr;
  return findSection(kV3Tags[static_cast<size_t>(section)], from, count);
}

bool ParserV3::populate(Platform& platform, const char* description, uint32_t size) {
  const SectionFinder sections(kV3Tags.data(), kSectionCount, description + size);

  const char* const fixed = readOverviewSection(sections, description, platform, OverviewCodes::Formats2And3);
  if (fixed == nullptr) return false;

  const char* const sds = sections.find(SDS, fixed);
  if (sds == nullptr) return false;
  ByteReader blockReader(sds, sections.end());
  uint32_t blockSize = 0;
  // The reader stops at the end of the description, so a block size larger than what is left is
  // refused.
  if (!blockReader.u32(blockSize) || !blockReader.has(blockSize)) {
    return reportTruncated("the cluster block");
  }
  const char* const block = blockReader.position();

  const char* from = block;
  for (uint32_t row = 0; row < 3; ++row) {
    // Relies on ABS, AGO and AGL being consecutive in the enum: row 1 searches for AGO. The 80
    // bytes asked for are what the loop loads without a check of its own.
    const char* const body = sections.find(ABS + static_cast<int>(row), from, 8 * kV3RowTypes.size());
    if (body == nullptr) return false;
    for (size_t t = 0; t < kV3RowTypes.size(); ++t) {
      platform.setAddressRow(row, kV3RowTypes[t], loadU64(body + 8 * t));
    }
    from = body;
  }

  const char* const msc = sections.find(MSC, from, 16);
  if (msc == nullptr) return false;
  platform.setSysTrailer(0, loadU64(msc));
  platform.setSysTrailer(1, loadU64(msc + 8));

  const char* const gbl = sections.find(GBL, msc, 8);
  if (gbl == nullptr) return false;
  platform.setGblWord(0, loadU32(gbl));
  platform.setGblWord(1, loadU32(gbl + 4));

  const char* const swc = sections.find(SWC, gbl, kSwitchFlags.size());
  if (swc == nullptr) return false;
  for (size_t i = 0; i < kSwitchFlags.size(); ++i) {
    const bool value = swc[i] != 0;
    // Byte 3 has entry 110 and sets legacy flag 10; byte 8 has entry 3 and sets switch 3.
    if (kSwitchFlags[i] >= 100) platform.setLegacyFlag(kSwitchFlags[i] - 100u, value);
    else platform.setSwitch(kSwitchFlags[i], value);
  }

  const char* const gnl = sections.find(GNL, swc + kSwitchFlags.size(), 8 * kGeneralParams.size());
  if (gnl == nullptr) return false;
  for (size_t i = 0; i < kGeneralParams.size(); ++i) {
    // The value at byte 64 (i = 8) goes to parameter 9; slots missing from the table, such as 8
    // and 17, stay unset.
    platform.setGeneralParam(kGeneralParams[i], static_cast<int64_t>(loadU64(gnl + 8 * i)));
  }

  const char* const vol = sections.find(VOL, gnl, 7 * 8);
  if (vol == nullptr) return false;
  for (uint32_t i = 0; i < 6; ++i) platform.setVolValue(i, loadU64(vol + 8 * i));
  // The seventh stored value belongs in slot 7; slot 6 keeps kUnsetValue.
  platform.setVolValue(7, loadU64(vol + 48));

  const char* const csw = sections.find(CSW, vol, 4 * Platform::kCswValueCount + 4);
  if (csw == nullptr) return false;
  for (size_t i = 0; i < Platform::kCswValueCount; ++i) platform.setCswValue(i, loadU32(csw + 4 * i));
  // The mark follows the five words, at byte 20, hence the 24 bytes asked for above.
  if (loadU32(csw + 4 * Platform::kCswValueCount) != kEndMark) return false;

  const auto clusters = parseClusterBlock(block, blockSize);
  if (!clusters) return reportTruncated("an entry of the cluster block");
  applyClusterBlock(*clusters, platform, kV3RowTypes.data(), kV3RowTypes.size());
  return true;
}

}  // namespace ketrovan::chipdesc
