// The built-in hardware description: the Velan2 chip, format 4, 1,647 bytes.
// The blob is assembled at compile time from the chip's values so that it reads
// as the list of facts it encodes; the static_asserts pin its size and the place
// of every section tag.
#include "chipdesc/builtin_description.h"

#include <array>
#include <string_view>

namespace ketrovan::chipdesc {
namespace {

constexpr uint32_t kSize = 1647;

class BlobWriter {
 public:
  constexpr void u8(uint8_t value) { bytes[pos++] = static_cast<char>(value); }
  constexpr void u32(uint32_t value) {
    for (int i = 0; i < 4; ++i) u8(static_cast<uint8_t>(value >> (8 * i)));
  }
  constexpr void u64(uint64_t value) {
    for (int i = 0; i < 8; ++i) u8(static_cast<uint8_t>(value >> (8 * i)));
  }
  constexpr void text(std::string_view value) {
    for (char c : value) bytes[pos++] = c;
  }
  constexpr void string(std::string_view value) {
    u32(static_cast<uint32_t>(value.size()));
    text(value);
  }
  // Writes a section tag and returns its offset.
  constexpr uint32_t tag(std::string_view value) {
    const uint32_t at = pos;
    text(value);
    return at;
  }
  constexpr void flags(std::string_view digits) {
    for (char c : digits) u8(c == '1' ? 1 : 0);
  }

  std::array<char, kSize> bytes{};
  uint32_t pos = 0;
  std::array<uint32_t, 9> tags{};  // offsets of .OVL .SYS .CFG .GBL .SWC .SMD .GNL .VOL .CSW
};

enum Kind : uint32_t { kOrdinaryCore = 0, kGlobalCore = 2 };

// One 92-byte core record: kind, then BUFFER, WMEM, MEM26, DDR, IMEM, DLMEM,
// CLMEM, RMEM, StatusRegister, ControlRegister, GLOBALIMEM.
constexpr void coreRecord(BlobWriter& w, uint64_t c, uint64_t k, bool global) {
  const uint64_t base = 0x100000000 + c * 0x10000000 + k * 0x1000000;
  const uint64_t globalImem = 0x108800000 + c * 0x10000000;
  const uint64_t status = global ? 0x10300800 + c * 0x1000 : 0x10300000 + c * 0x1000 + k * 0x100;
  w.u32(global ? kGlobalCore : kOrdinaryCore);
  w.u64(base);                                             // BUFFER
  w.u64(base + 0xb00000);                                  // WMEM
  w.u64(0x109000000 + c * 0x10000000 + k * 0x400000);      // MEM26
  w.u64(0x800000000 + c * 0x200000000 + k * 0x80000000);   // DDR
  w.u64(global ? globalImem : base + 0x800000);            // IMEM
  w.u64(base + 0xa00000);                                  // DLMEM
  w.u64(base + 0x900000);                                  // CLMEM
  w.u64(global ? 0x108c00000 + c * 0x10000000 : base + 0xc00000);  // RMEM
  w.u64(status);                                           // StatusRegister
  w.u64(status + 8);                                       // ControlRegister
  w.u64(globalImem);                                       // GLOBALIMEM
}

constexpr BlobWriter build() {
  BlobWriter w;
  w.u32(4);  // format version

  w.tags[0] = w.tag(".OVL");
  w.string("ketrovan");   // vendor
  w.string("velan2-v4");  // product
  w.string("Velan2");     // chip name
  w.u32(5);               // ovlWord0
  w.u32(3);               // hardware identifier
  w.u8(3);                // hardware version: Velan2
  w.u8(1);                // ovlFlag9
  w.u32(25);              // ovlWord10
  w.u32(3);               // code word (ovlCode14 2)
  w.u8(1);                // ovlFlag18
  w.u8(1);                // ovlFlag19

  w.tags[1] = w.tag(".SYS");
  w.u32(2);  // clusters
  w.u32(5);  // cores of cluster 0
  w.u32(5);  // cores of cluster 1
  for (uint64_t c = 0; c < 2; ++c) {
    for (uint64_t k = 0; k < 4; ++k) coreRecord(w, c, k, false);  // Core0 to Core3
    coreRecord(w, c, 0, true);                                    // the global core
  }
  w.u64(0xdeadffff);  // trailer
  w.u64(0xc0debeef);

  w.tags[2] = w.tag(".CFG");  // empty

  w.tags[3] = w.tag(".GBL");
  w.u32(4);
  w.u32(0);

  w.tags[4] = w.tag(".SWC");
  w.flags("10111111111");

  w.tags[5] = w.tag(".SMD");
  constexpr std::array<std::string_view, 9> kModuleFlags{
      "000000000000000", "111011111101111", "111011001100000",
      "100000001100000", "110000101100000", "100000001100000",
      "100000001100000", "100000001100000", "100000000000000"};
  for (uint32_t i = 0; i < kModuleFlags.size(); ++i) {
    w.u32(i);
    w.flags(kModuleFlags[i]);
  }

  w.tags[6] = w.tag(".GNL");
  for (int i = 0; i < 40; ++i) {
    // Parameter 9 is the default input channel group size, 10 the output one;
    // the runtime reads no other parameter.
    w.u64(i == 9 || i == 10 ? 64 : 0);
  }

  w.tags[7] = w.tag(".VOL");
  for (uint64_t value : {0x100, 0x100, 0x100, 0x80, 0x80, 0x80, 0x10, 0x1000}) w.u64(value);

  w.tags[8] = w.tag(".CSW");
  for (uint32_t value : {3u, 0u, 0u, 1u, 1024u}) w.u32(value);

  w.text("0x12345678");  // closing text, not interpreted
  return w;
}

constexpr BlobWriter kBlob = build();

static_assert(kBlob.pos == kSize);
static_assert(kBlob.tags == std::array<uint32_t, 9>{4, 63, 1015, 1019, 1031, 1046, 1221, 1545, 1613});

}  // namespace

const char* builtinDescription() { return kBlob.bytes.data(); }

uint32_t builtinDescriptionSize() { return kSize; }

}  // namespace ketrovan::chipdesc
