// The KV-cache model of the emulated card (see the header).
#include "support/kv_cache_models.h"

#include <algorithm>
#include <cstring>

namespace ketrovan::testing::kvmodels {
namespace {

constexpr uint32_t kProgramMagic = 0x50435956;  // "VYCP"
constexpr uint8_t kRearrangeCache = 7;

uint64_t areaOf(uint32_t core) { return 0x800000000 + 0x100000 * ((core >> 16) * 8 + (core & 0xf)); }

uint64_t imemOf(uint32_t core) {
  return 0x100000000 + ((core >> 16) - 1) * 0x10000000 + ((core & 0xf) - 1) * 0x1000000 + 0x800000;
}

std::string program(uint32_t ops) {
  std::string bytes(8, '\0');
  const uint32_t header[2] = {kProgramMagic, ops};
  std::memcpy(bytes.data(), header, sizeof(header));
  return bytes;
}

zrbfile::Tensor tensor(const std::string& name, uint32_t dataTypeMask) {
  zrbfile::Tensor t;
  t.name = name;
  t.originalHeight = t.reshapedHeight = t.height = 4;
  t.originalWidth = t.reshapedWidth = t.width = 4;
  t.originalChannel = t.reshapedChannel = 3;
  t.channel = 64;
  t.npuDataType = 2;  // int8
  t.dataTypeMask = dataTypeMask;
  t.scales = {1.0f};
  return t;
}

// An op of the emulated card that copies size bytes; a true register flag makes
// that address relative to register word kCacheRegister read as a count of
// positions: the base byte's high four bits shift the word, by 2 for 4 bytes.
std::string copyOp(uint64_t src, bool srcInRegister, uint64_t dst, bool dstInRegister, uint64_t size) {
  static_assert(kPositionBytes == 4);
  constexpr uint8_t kCopy = 1, kAbsolute = 0, kPositions = 2 | 2 << 4;
  std::string op(32, '\0');
  op[0] = static_cast<char>(kCopy);
  op[1] = static_cast<char>(srcInRegister ? kPositions : kAbsolute);
  op[2] = static_cast<char>(dstInRegister ? kPositions : kAbsolute);
  op[3] = static_cast<char>(kCacheRegister);
  const uint64_t words[3] = {src, dst, size};
  std::memcpy(op.data() + 8, words, sizeof(words));
  return op;
}

}  // namespace

uint64_t cacheAddress(size_t area, int slot) {
  return 0x840000000 + 0x100000 * area + kSlotBytes * static_cast<uint64_t>(slot);
}

std::string rearrangeProgram(const std::vector<uint64_t>& caches, uint32_t rows, uint64_t rowPitch,
                             uint64_t positionBytes, int32_t firstArg) {
  std::string bytes = program(static_cast<uint32_t>(caches.size()));
  for (const uint64_t cache : caches) {
    std::string op(32, '\0');
    op[0] = static_cast<char>(kRearrangeCache);
    op[3] = static_cast<char>(firstArg);
    const uint64_t words[3] = {cache, rowPitch, positionBytes};
    std::memcpy(op.data() + 4, &rows, 4);
    std::memcpy(op.data() + 8, words, sizeof(words));
    bytes += op;
  }
  return bytes;
}

zrbfile::ModelFile kvCacheModel(const std::vector<std::string>& areas) {
  zrbfile::Bundle b;
  const uint32_t config = zrbfile::coreConfigWord(0, 0, 0);  // Single
  zrbfile::Tensor in = tensor("in", 0b1101), out = tensor("out", 0b101);
  in.heightSequenceIndex = 0;  // the rule's one input axis
  std::vector<uint64_t> caches;
  for (size_t a = 0; a < areas.size(); ++a) caches.push_back(cacheAddress(a, 0));
  for (const uint32_t core : {kCore0, kCore1}) {
    b.cores.push_back({core, config});
    in.designations.push_back({core, config, true, 0, areaOf(core) + 0x1000});
    out.designations.push_back({core, config, true, 0, areaOf(core) + 0x30000});
    zrbfile::SectionBinary main;
    main.designations = {{core, config, true, 0, imemOf(core)}};
    main.bytes = program(0);
    b.binaries.push_back(main);
    zrbfile::SectionBinary rearrange = main;
    rearrange.sectionType = 7;  // supplementary
    rearrange.bytes = rearrangeProgram(caches, kSlots, kSlotBytes, kPositionBytes, kFirstArgRegister);
    b.binaries.push_back(rearrange);
  }
  b.inputs = {in};
  b.outputs = {out};
  zrbfile::SequenceLength rule;
  rule.name = "cache";
  rule.flag = true;  // carries a cache
  rule.maxSize = 1;
  rule.maxCacheSize = kMaxCacheSize;
  rule.inputAxes = {{0, {zrbfile::Axis{}}}};  // one new position per item of the input's height
  b.sequenceLengths = {rule};
  for (int32_t k = 0; k < 8; ++k) b.rmemIds.push_back({static_cast<uint32_t>(3 + k), kFirstArgRegister + k});
  for (size_t a = 0; a < areas.size(); ++a) {
    zrbfile::Cache& cache = b.caches.emplace_back();
    cache.name = areas[a];
    cache.hash = kSlotBytes;  // read as the size of one slot's copy
    for (int slot = 0; slot < kSlots; ++slot) {
      zrbfile::CacheEntry& entry = cache.entries.emplace_back();
      entry.value = slot;
      for (const uint32_t core : {kCore0, kCore1}) {
        entry.designations.push_back({core, config, true, 0, cacheAddress(a, slot)});
      }
    }
  }
  zrbfile::ModelFile file;
  file.bundles = {b};
  return file;
}

zrbfile::ModelFile kvInferenceModel() {
  zrbfile::ModelFile file = kvCacheModel();
  zrbfile::Bundle& b = file.bundles[0];
  // Core0 alone: a model with a cache register runs on one core.
  const auto onCore1 = [](const zrbfile::Designation& d) { return d.coreId == kCore1; };
  const auto dropCore1 = [&onCore1](std::vector<zrbfile::Designation>& list) {
    list.erase(std::remove_if(list.begin(), list.end(), onCore1), list.end());
  };
  b.cores.erase(std::remove_if(b.cores.begin(), b.cores.end(),
                               [](const zrbfile::Core& c) { return c.coreId == kCore1; }),
                b.cores.end());
  b.binaries.erase(std::remove_if(b.binaries.begin(), b.binaries.end(),
                                  [&onCore1](const zrbfile::SectionBinary& s) { return onCore1(s.designations[0]); }),
                   b.binaries.end());
  dropCore1(b.inputs[0].designations);
  dropCore1(b.outputs[0].designations);
  for (zrbfile::Cache& cache : b.caches) {
    for (zrbfile::CacheEntry& entry : cache.entries) dropCore1(entry.designations);
  }

  // The cache size plus the positions a run moves; no part of the sequence length.
  b.rmemIds.push_back({2, kCacheRegister, 0.0f, static_cast<float>(kIOPositions)});
  b.sequenceLengths[0].cacheRmemIds = {static_cast<uint32_t>(b.rmemIds.size() - 1)};
  // Less the kIOPositions counted in the register: position q of slot 0.
  const uint64_t cache = cacheAddress(0, 0) - kIOBytes;
  const uint64_t input = b.inputs[0].designations[0].address;
  const uint64_t output = b.outputs[0].designations[0].address;
  for (zrbfile::SectionBinary& section : b.binaries) {
    if (section.sectionType == 7) continue;
    section.bytes =
        program(2) + copyOp(cache, true, output, false, kIOBytes) + copyOp(input, false, cache, true, kIOBytes);
  }
  return file;
}

}  // namespace ketrovan::testing::kvmodels
