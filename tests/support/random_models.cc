// Random sound and damaged model files for the card-sharing checker (see the
// header).
#include "support/random_models.h"

#include <algorithm>
#include <limits>
#include <sstream>
#include <utility>

#include <chipdesc/platform.h>
#include <fmt/format.h>

#include "emu/card_program.h"
#include "support/model_desc_writer.h"
#include "support/reloc_models.h"

namespace ketrovan::testing::randommodels {
namespace {

constexpr uint64_t kChannel = 64;
constexpr uint64_t kPage = 0x1000;
constexpr uint64_t kWindowBytes = 0x80000000;  // a core's DDR window
constexpr uint64_t kZoneBytes = 0x1000000;     // models of a window meet in one of its first zones
constexpr uint32_t kZones = 2;
constexpr uint32_t kZonePages = 16;  // where a model's parts begin in its zone
// Relocation writes the low 32 bits of an address word: a program's words
// carry the card's model-memory high half from the start.
constexpr uint64_t kCardHigh = 0x800000000;
constexpr uint32_t kSingleWord = 0, kMultiWord = 1;
constexpr uint32_t kGlobalWord = 0xfffe;
constexpr uint32_t kCompiledCore = 0x10001;  // relocatable models are compiled for Cluster0 Core0
constexpr uint32_t kModelEndSection = 15;    // a card-memory section: where slot copies begin after
constexpr uint32_t kDataSection = 6;         // written into card memory at launch

const char* const kClassNames[] = {"fixed-slot-registers", "on-chip-data",       "gap-claims",
                                   "shared-cache-in-activations", "high-placement", "relocatable-bounds",
                                   "huge-slot-counts",     "relocation-sites",   "shared-activation-block"};
static_assert((1u << std::size(kClassNames)) - 1 == kAllFaultClasses);

enum class Slots { None, Register, Post, InOutRegisters };

uint64_t roundUp(uint64_t value, uint64_t alignment) { return (value + alignment - 1) / alignment * alignment; }

CoreId coreIdOf(uint32_t word) {
  return {static_cast<Cluster>(word & 0xffff0000u), static_cast<Core>(word & 0xffffu)};
}

uint64_t memoryOf(uint32_t word, MemoryType type) {
  static const Platform platform;
  const CoreId id = coreIdOf(word);
  return platform.getCluster(id.cluster).getCore(id.core).getMemoryAddress(type);
}

std::vector<uint32_t> computeCores() {
  std::vector<uint32_t> cores;
  for (const uint32_t cluster : {0x10000u, 0x20000u})
    for (uint32_t core = 1; core <= 4; ++core) cores.push_back(cluster | core);
  return cores;
}

const char* slotsName(Slots slots) {
  switch (slots) {
    case Slots::None:
      return "no slot registers";
    case Slots::Register:
      return "RmemType 13";
    case Slots::Post:
      return "RmemType 14";
    case Slots::InOutRegisters:
      break;
  }
  return "RmemType 16/17";
}

zrbfile::Tensor item(const std::string& name, uint32_t height, uint32_t width, bool input) {
  zrbfile::Tensor t;
  t.name = name;
  t.originalHeight = t.reshapedHeight = t.height = height;
  t.originalWidth = t.reshapedWidth = t.width = width;
  t.originalChannel = t.reshapedChannel = t.channel = kChannel;
  t.scales = {1.0f};
  t.npuDataType = 2;  // int8
  t.dataTypeMask = input ? 0b1101 : 0b101;
  return t;
}

zrbfile::Designation place(uint32_t core, uint32_t modeWord, uint64_t address, bool absolute = true) {
  return {core, zrbfile::coreConfigWord(modeWord, 0, 0), absolute, 0, address};
}


std::string text(const std::vector<uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

void addInto(std::vector<uint8_t>& sum, const std::string& table) {
  for (size_t i = 0; i < sum.size(); ++i) sum[i] = static_cast<uint8_t>(sum[i] + static_cast<uint8_t>(table[i]));
}

// A description of two NPU layers in a row when there are two bundles; none
// (the synthesised one) for one.
void describe(ModelPlan& plan) {
  zrbfile::ModelFile& file = plan.file;
  const uint32_t height = plan.height, width = plan.width;
  if (file.bundles.size() < 2) return;
  plan.graph = true;
  using namespace modeldesc;  // NOLINT: the description builders
  const Shape shape{1, height, width, static_cast<int64_t>(kChannel)};
  const Description whole{{"x"},
                          {"y"},
                          {{"x", shape}, {"mid", shape}, {"y", shape}},
                          {npuLayer("first", "DeepLearning", {"x"}, {"mid"}, 0),
                           npuLayer("second", "DeepLearning", {"mid"}, {"y"}, 1)},
                          std::nullopt};
  file.metadata = {descriptionRecord(whole.toJson())};
}

std::string tensorName(size_t bundle, size_t bundles, bool input) {
  if (input) return bundle == 0 ? "x" : "mid";
  return bundle + 1 == bundles ? "y" : "mid";
}

// Parts placed one after another from a cursor, with gaps of a few pages
// and cache lines between them.
class Placer {
 public:
  // Tight: parts a few cache lines apart, to fit a gap of another model.
  Placer(Rng& rng, uint64_t cursor, bool tight = false) : mRng(rng), mCursor(cursor), mTight(tight) {}
  uint64_t next(uint64_t size) {
    const uint64_t at = roundUp(mCursor, 64) + (mTight ? 0 : mRng.below(9) * kPage) + mRng.below(4) * 64;
    mCursor = at + size;
    return at;
  }

 private:
  Rng& mRng;
  uint64_t mCursor;
  bool mTight;
};

// The program of one bundle on one core: out = in + table (+ the cache, whose
// place then takes the input). Operands relative to the slot's offset where
// slots move them; with input and output offsets in separate register words
// the item goes through a scratch area of the model's own.
struct Operands {
  emu::CardProgram::Operand in, out, table, scratch, cache;
  bool throughScratch = false;
  bool withCache = false;
};

emu::CardProgram bundleProgram(const Operands& o, uint64_t bytes) {
  emu::CardProgram code;
  const emu::CardProgram::Operand& sum = o.throughScratch ? o.scratch : o.out;
  code.copy(o.in, sum, bytes).accumulate(o.table, sum, bytes);
  if (o.withCache) code.accumulate(o.cache, sum, bytes).copy(o.in, o.cache, bytes);
  if (o.throughScratch) code.copy(o.scratch, o.out, bytes);
  return code;
}

// The activation operands of a slot mode: relative to register word reg
// (types 13, 16/17) or to the run's activation offset (type 14).
emu::CardProgram::Operand moved(uint64_t address, Slots slots, uint8_t reg) {
  switch (slots) {
    case Slots::None:
      return {address};
    case Slots::Post:
      return {address, emu::AddressBase::Activation};
    case Slots::Register:
    case Slots::InOutRegisters:
      break;
  }
  return {address, emu::AddressBase::Register, reg};
}

std::vector<zrbfile::RmemId> slotRegisters(Slots slots, uint8_t first, uint8_t second) {
  switch (slots) {
    case Slots::None:
      return {};
    case Slots::Register:
      return {{13, first}};
    case Slots::Post:
      return {{14, 0}};
    case Slots::InOutRegisters:
      break;
  }
  return {{16, first}, {17, second}};
}

}  // namespace

std::string faultClassNames(uint32_t classes) {
  if (classes == kAllFaultClasses) return "all";
  std::string names;
  for (size_t i = 0; i < std::size(kClassNames); ++i) {
    if ((classes & (1u << i)) == 0) continue;
    if (!names.empty()) names += ",";
    names += kClassNames[i];
  }
  return names.empty() ? "none" : names;
}

bool parseFaultClasses(const std::string& text, uint32_t& classes) {
  classes = 0;
  std::stringstream list(text);
  std::string name;
  while (std::getline(list, name, ',')) {
    if (name == "all") {
      classes = kAllFaultClasses;
      continue;
    }
    if (name == "none" || name.empty()) continue;
    const auto found = std::find(std::begin(kClassNames), std::end(kClassNames), name);
    if (found == std::end(kClassNames)) return false;
    classes |= 1u << (found - std::begin(kClassNames));
  }
  return true;
}

uint64_t Generator::zoneStart() { return mRng.below(kZones) * kZoneBytes + mRng.below(kZonePages) * kPage; }

uint32_t Generator::computeCore() {
  // Most models of a seed meet on a few cores.
  if (mHot.empty()) {
    std::vector<uint32_t> cores = computeCores();
    for (int i = 0; i < 3; ++i) {
      mHot.push_back(mRng.pick(cores));
      std::erase(cores, mHot.back());
    }
  }
  return mRng.chance(3, 4) ? mRng.pick(mHot) : mRng.pick(computeCores());
}

std::string Generator::tableBytes(uint64_t size) {
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(mRng.below(256));
  return bytes;
}

ModelPlan Generator::fixedModel(const std::string& name) {
  return mRng.chance(1, 5) ? fixedMulti(name) : fixedSingle(name);
}

ModelPlan Generator::fixedSingle(const std::string& name) {
  ModelPlan plan;
  plan.name = name;
  std::vector<uint32_t> chosen{computeCore()};
  if (mRng.chance(1, 3)) {
    uint32_t second = computeCore();
    while (second == chosen[0]) second = computeCore();
    chosen.push_back(second);
  }
  plan.height = static_cast<uint32_t>(mRng.between(1, 6));
  plan.width = static_cast<uint32_t>(mRng.between(1, 6));
  const uint64_t n = plan.itemBytes();
  const size_t bundles = mRng.chance(1, 3) ? 2 : 1;
  std::vector<Slots> modes{Slots::None, Slots::Register, Slots::Post};
  if (allows(kFixedSlotRegisters)) modes.push_back(Slots::InOutRegisters);
  const Slots slots = mRng.pick(modes);
  plan.slotted = slots != Slots::None;
  if (slots == Slots::InOutRegisters) plan.classes |= kFixedSlotRegisters;
  const bool onChip = allows(kOnChipData) && mRng.chance(1, 2);
  if (onChip) plan.classes |= kOnChipData;
  plan.cache = bundles == 1 && mRng.chance(2, 5);
  const bool cacheInActivations =
      plan.cache && chosen.size() == 2 && allows(kSharedCacheInActivations) && mRng.chance(1, 2);
  if (cacheInActivations) plan.classes |= kSharedCacheInActivations;
  if (plan.cache) {
    plan.cacheBatches = static_cast<int>(mRng.between(1, 2));
    const size_t caches = mRng.between(1, 2);
    for (size_t c = 0; c < caches; ++c) plan.cacheSizes.push_back(roundUp(n + mRng.below(3) * 64, 64));
  }
  const uint8_t firstReg = static_cast<uint8_t>(mRng.below(16));
  const uint8_t secondReg = static_cast<uint8_t>((firstReg + 1 + mRng.below(15)) % 16);
  // The second slot's offset is worked out on the reference core from the
  // inputs of every core of its cluster (absolute designations): a second
  // core with slots lies in the other cluster.
  if (slots != Slots::None && chosen.size() == 2 && (chosen[0] >> 16) == (chosen[1] >> 16))
    chosen[1] = (chosen[1] & 0xffffu) | ((chosen[0] >> 16) == 1 ? 0x20000u : 0x10000u);

  // Slots move every core's activations by the reference core's offsets: the
  // cores then keep one layout, each in its own window.
  const bool oneLayout = slots != Slots::None;
  const uint64_t sharedZone = zoneStart();
  const uint64_t cacheTotal = [&] {
    uint64_t total = 0;
    for (const uint64_t size : plan.cacheSizes) total += size * static_cast<uint64_t>(plan.cacheBatches);
    return total;
  }();
  std::vector<std::string> tables;
  for (size_t b = 0; b < bundles; ++b) tables.push_back(tableBytes(n));
  plan.addend.assign(n, 0);
  for (const std::string& table : tables) addInto(plan.addend, table);

  struct Layout {
    uint64_t in[2] = {}, out[2] = {}, scratch[2] = {}, table[2] = {}, end = 0, endSize = 0;
  };
  std::vector<Layout> layouts;
  uint64_t cache = 0;
  std::string places;
  for (size_t k = 0; k < chosen.size(); ++k) {
    const uint32_t core = chosen[k];
    uint64_t window = memoryOf(core, MemoryType::DDR);
    if (!oneLayout && mRng.chance(1, 4)) window = memoryOf(computeCore(), MemoryType::DDR);
    // The model's cores keep their data apart: a second core in the first's
    // window keeps to the other zone.
    const bool sameWindow = k > 0 && layouts[0].in[0] / kWindowBytes == window / kWindowBytes;
    if (oneLayout && k > 0) {
      // The first core's layout, moved into this core's window.
      Layout l = layouts[0];
      const uint64_t from = memoryOf(chosen[0], MemoryType::DDR);
      for (size_t b = 0; b < bundles; ++b) {
        for (uint64_t* at : {&l.in[b], &l.out[b], &l.scratch[b]}) *at = *at - from + window;
        l.table[b] = onChip ? l.table[b] - memoryOf(chosen[0], MemoryType::CLMEM) + memoryOf(core, MemoryType::CLMEM)
                            : l.table[b] - from + window;
      }
      l.end = l.end - from + window;
      layouts.push_back(l);
      places += fmt::format(" core {:x}: in 0x{:x} out 0x{:x} table 0x{:x}", core, l.in[0], l.out[0], l.table[0]);
      continue;
    }
    uint64_t zone = oneLayout ? sharedZone : zoneStart();
    if (sameWindow && zone / kZoneBytes == (layouts[0].in[0] - window) / kZoneBytes)
      zone = (zone + kZoneBytes) % (kZones * kZoneBytes);
    // Now and then a model without slots goes into the gap between two parts
    // of an earlier one.
    const bool inGap = allows(kGapClaims) && !oneLayout && k == 0 && !mGaps.empty() && mRng.chance(1, 3);
    if (inGap) plan.classes |= kGapClaims;
    Placer placer(mRng, inGap ? mRng.pick(mGaps) : window + zone, inGap);
    Layout& l = layouts.emplace_back();
    for (size_t b = 0; b < bundles; ++b) {
      l.in[b] = placer.next(n);
      if (cacheInActivations && k == 0) cache = placer.next(cacheTotal);
      l.out[b] = placer.next(n);
      if (!oneLayout && mRng.chance(1, 2)) std::swap(l.in[b], l.out[b]);
    }
    if (slots == Slots::InOutRegisters)
      for (size_t b = 0; b < bundles; ++b) l.scratch[b] = placer.next(n);
    // On-chip tables of a core's models meet on a few pages; a model's own
    // bundles keep theirs apart.
    const uint64_t page = mRng.below(2);
    for (size_t b = 0; b < bundles; ++b)
      l.table[b] = onChip ? memoryOf(core, MemoryType::CLMEM) + (page + b) % 4 * kPage : placer.next(n);
    if (plan.cache && !cacheInActivations && k == 0) cache = placer.next(cacheTotal);
    if (slots != Slots::None) {
      l.endSize = kPage;
      l.end = placer.next(l.endSize);
    }
    places += fmt::format(" core {:x}: in 0x{:x} out 0x{:x} table 0x{:x}", core, l.in[0], l.out[0], l.table[0]);
  }
  plan.layout = fmt::format("fixed Single on {} core(s), {} bundle(s), {} x {} x 64, {}{}{}{};{}", chosen.size(),
                            bundles, plan.height, plan.width, slotsName(slots), onChip ? ", on-chip tables" : "",
                            plan.cache ? ", cache" : "", cacheInActivations ? " inside core 0's activations" : "",
                            places);

  // The bundles.
  zrbfile::ModelFile& file = plan.file;
  std::vector<uint64_t> cacheAt;  // per cache, batch 0
  {
    uint64_t at = cache;
    for (const uint64_t size : plan.cacheSizes) {
      cacheAt.push_back(at);
      at += size * static_cast<uint64_t>(plan.cacheBatches);
    }
  }
  for (size_t b = 0; b < bundles; ++b) {
    zrbfile::Bundle& bundle = file.bundles.emplace_back();
    bundle.index = static_cast<int32_t>(b);
    zrbfile::Tensor in = item(tensorName(b, bundles, true), plan.height, plan.width, true);
    zrbfile::Tensor out = item(tensorName(b, bundles, false), plan.height, plan.width, false);
    for (size_t k = 0; k < chosen.size(); ++k) {
      const uint32_t core = chosen[k];
      const Layout& l = layouts[k];
      bundle.cores.push_back({core, zrbfile::coreConfigWord(kSingleWord, 0, 0)});
      in.designations.push_back(place(core, kSingleWord, l.in[b]));
      out.designations.push_back(place(core, kSingleWord, l.out[b]));
      Operands o;
      o.in = moved(l.in[b], slots, firstReg);
      o.out = moved(l.out[b], slots, slots == Slots::InOutRegisters ? secondReg : firstReg);
      o.table = {l.table[b]};
      o.scratch = {l.scratch[b]};
      o.throughScratch = slots == Slots::InOutRegisters;
      o.withCache = plan.cache;
      if (plan.cache) o.cache = {cacheAt[0]};
      const std::vector<uint8_t> code = bundleProgram(o, n).bytes();
      bundle.binaries.push_back(dataSection(0, {place(core, kSingleWord, memoryOf(core, MemoryType::IMEM))},
                                            text(code)));
    }
    for (size_t k = 0; k < chosen.size(); ++k) {
      const uint32_t core = chosen[k];
      const Layout& l = layouts[k];
      bundle.binaries.push_back(dataSection(kDataSection, {place(core, kSingleWord, l.table[b])}, tables[b]));
      if (slots == Slots::InOutRegisters)
        bundle.binaries.push_back(section(kDataSection, {place(core, kSingleWord, l.scratch[b])}, n));
      if (b == 0 && slots != Slots::None) {
        const std::string end = tableBytes(l.endSize);
        bundle.binaries.push_back(dataSection(kModelEndSection, {place(core, kSingleWord, l.end)}, end));
        plan.kept.push_back({l.end, end});
      }
      if (!onChip) plan.kept.push_back({l.table[b], tables[b]});
    }
    bundle.inputs = {in};
    bundle.outputs = {out};
    bundle.rmemIds = slotRegisters(slots, firstReg, secondReg);
  }
  if (plan.cache) {
    zrbfile::Bundle& bundle = file.bundles[0];
    for (size_t c = 0; c < plan.cacheSizes.size(); ++c) {
      zrbfile::Cache& entry = bundle.caches.emplace_back();
      entry.name = fmt::format("kv{}", c);
      entry.hash = plan.cacheSizes[c];  // read as the size of a batch
      for (int batch = 0; batch < plan.cacheBatches; ++batch) {
        zrbfile::CacheEntry& e = entry.entries.emplace_back();
        e.value = batch;
        for (const uint32_t core : chosen)
          e.designations.push_back(
              place(core, kSingleWord, cacheAt[c] + plan.cacheSizes[c] * static_cast<uint64_t>(batch)));
      }
    }
  }
  describe(plan);

  // Gaps of a few pages between the first core's parts, for later models.
  {
    std::vector<Range> parts;
    const Layout& l = layouts[0];
    for (size_t b = 0; b < bundles; ++b) {
      parts.push_back({l.in[b], l.in[b] + n});
      parts.push_back({l.out[b], l.out[b] + n});
      if (!onChip) parts.push_back({l.table[b], l.table[b] + n});
    }
    std::sort(parts.begin(), parts.end(), [](const Range& a, const Range& b) { return a.begin < b.begin; });
    for (size_t i = 1; i < parts.size(); ++i)
      if (parts[i].begin > parts[i - 1].end + 4 * kPage) mGaps.push_back(parts[i - 1].end);
  }

  // The footprint: activations (and the second slot's copies after the
  // model-end section), sections in model memory, caches.
  std::vector<uint64_t> offsets{0};
  if (slots != Slots::None) {
    const Layout& reference = layouts[0];
    uint64_t free = roundUp(reference.end + reference.endSize, kPage);
    for (size_t b = 0; b < bundles; ++b) {
      offsets.push_back(free - reference.in[b]);
      free = roundUp(free + reference.out[b] + n - reference.in[b], kPage);
    }
  }
  for (size_t k = 0; k < chosen.size(); ++k) {
    const Layout& l = layouts[k];
    std::vector<Range>& parts = plan.footprint[chosen[k]];
    for (size_t b = 0; b < bundles; ++b) {
      const uint64_t low = std::min(l.in[b], l.out[b]);
      const uint64_t high = std::max(l.in[b], l.out[b]) + n;
      parts.push_back({low, high});
      if (offsets.size() > 1) parts.push_back({low + offsets[1 + b], high + offsets[1 + b]});
      if (!onChip) parts.push_back({l.table[b], l.table[b] + n});
      if (slots == Slots::InOutRegisters) parts.push_back({l.scratch[b], l.scratch[b] + n});
    }
    if (slots != Slots::None) parts.push_back({l.end, l.end + l.endSize});
    if (plan.cache) parts.push_back({cache, cache + cacheTotal});
  }

  std::vector<CoreId> ids;
  for (const uint32_t core : chosen) ids.push_back(coreIdOf(core));
  plan.config.setSingleCoreMode(ids);
  // Two NPU layers make the model walk its layer graph, which has no
  // asynchronous pipeline.
  plan.config.setAsyncPipelineEnabled(bundles == 1 && mRng.chance(1, 2));
  return plan;
}

ModelPlan Generator::fixedMulti(const std::string& name) {
  ModelPlan plan;
  plan.name = name;
  plan.multi = true;
  const uint32_t cluster = mRng.chance(1, 2) ? 0x10000 : 0x20000;
  const uint32_t global = cluster | kGlobalWord;
  plan.height = static_cast<uint32_t>(mRng.between(1, 4));
  plan.width = static_cast<uint32_t>(mRng.between(1, 4));
  const uint64_t n = plan.itemBytes();
  const std::string table = tableBytes(n);
  plan.addend.assign(n, 0);
  addInto(plan.addend, table);

  zrbfile::Bundle& bundle = plan.file.bundles.emplace_back();
  zrbfile::Tensor in = item("x", plan.height, plan.width, true);
  zrbfile::Tensor out = item("y", plan.height, plan.width, false);
  const bool oneLayout = mRng.chance(1, 2);
  const uint64_t sharedZone = zoneStart();
  emu::CardProgram code;
  uint64_t tableAt = 0;
  std::vector<Range>& parts = plan.footprint[global];
  std::string places;
  for (uint32_t core = 1; core <= 4; ++core) {
    const uint32_t word = cluster | core;
    const uint64_t zone = oneLayout ? sharedZone : zoneStart();
    Placer placer(mRng, memoryOf(word, MemoryType::DDR) + zone);
    uint64_t i = placer.next(n), o = placer.next(n);
    if (mRng.chance(1, 2)) std::swap(i, o);
    if (core == 1) tableAt = placer.next(n);
    bundle.cores.push_back({word, zrbfile::coreConfigWord(kMultiWord, 0, 0)});
    in.designations.push_back(place(word, kMultiWord, i));
    out.designations.push_back(place(word, kMultiWord, o));
    code.copy({i}, {o}, n).accumulate({tableAt}, {o}, n);
    parts.push_back({std::min(i, o), std::max(i, o) + n});
    places += fmt::format(" core {:x}: in 0x{:x} out 0x{:x}", word, i, o);
  }
  bundle.cores.push_back({global, zrbfile::coreConfigWord(kMultiWord, 0, 0)});
  bundle.inputs = {in};
  bundle.outputs = {out};
  bundle.binaries = {
      dataSection(0, {place(global, kMultiWord, memoryOf(global, MemoryType::IMEM))}, text(code.bytes())),
      dataSection(kDataSection, {place(global, kMultiWord, tableAt)}, table)};
  parts.push_back({tableAt, tableAt + n});
  plan.kept.push_back({tableAt, table});
  plan.layout = fmt::format("fixed Multi on cluster {:x}, {} x {} x 64, table 0x{:x};{}", cluster >> 16, plan.height,
                            plan.width, tableAt, places);
  plan.config.setMultiCoreMode({static_cast<Cluster>(cluster)});
  plan.config.setAsyncPipelineEnabled(mRng.chance(1, 2));
  return plan;
}

ModelPlan Generator::crowdingModel(const std::string& name) {
  ModelPlan plan;
  plan.name = name;
  plan.height = plan.width = 1;
  const uint64_t n = plan.itemBytes();
  const std::string table = tableBytes(n);
  plan.addend.assign(n, 0);
  addInto(plan.addend, table);
  zrbfile::Bundle& bundle = plan.file.bundles.emplace_back();
  zrbfile::Tensor in = item("x", 1, 1, true), out = item("y", 1, 1, false);
  std::vector<CoreId> ids;
  for (const uint32_t core : {0x10001u, 0x10002u}) {
    const uint64_t window = memoryOf(core, MemoryType::DDR);
    const uint64_t i = window, o = window + kWindowBytes - n, t = window + kWindowBytes / 2;
    bundle.cores.push_back({core, zrbfile::coreConfigWord(kSingleWord, 0, 0)});
    in.designations.push_back(place(core, kSingleWord, i));
    out.designations.push_back(place(core, kSingleWord, o));
    emu::CardProgram code;
    code.copy({i}, {o}, n).accumulate({t}, {o}, n);
    bundle.binaries.push_back(
        dataSection(0, {place(core, kSingleWord, memoryOf(core, MemoryType::IMEM))}, text(code.bytes())));
    bundle.binaries.push_back(dataSection(kDataSection, {place(core, kSingleWord, t)}, table));
    plan.footprint[core] = {{i, o + n}, {t, t + n}};
    plan.kept.push_back({t, table});
    ids.push_back(coreIdOf(core));
  }
  bundle.inputs = {in};
  bundle.outputs = {out};
  plan.classes |= kHighPlacement;
  plan.layout = "fixed Single on Cluster0 Core0 and Core1, activations over both DDR windows (the first 4 GiB)";
  plan.config.setSingleCoreMode(ids);
  return plan;
}

ModelPlan Generator::relocatableModel(const std::string& name) {
  ModelPlan plan;
  plan.name = name;
  plan.relocatable = true;
  plan.height = static_cast<uint32_t>(mRng.between(1, 6));
  plan.width = static_cast<uint32_t>(mRng.between(1, 6));
  const uint64_t n = plan.itemBytes();
  const size_t bundles = mRng.chance(1, 3) ? 2 : 1;
  plan.cache = bundles == 1 && mRng.chance(1, 3);
  std::vector<uint32_t> cores = computeCores();
  std::vector<uint32_t> targets{mRng.pick(cores)};
  if (!plan.cache && mRng.chance(1, 3)) {
    std::erase(cores, targets[0]);
    targets.push_back(mRng.pick(cores));
  }
  const Slots slots = mRng.pick(std::vector<Slots>{Slots::None, Slots::Register, Slots::Post, Slots::InOutRegisters});
  const int32_t slotCount = slots == Slots::None ? 1 : static_cast<int32_t>(mRng.between(1, 8));
  plan.slotted = slots != Slots::None;
  const uint8_t firstReg = static_cast<uint8_t>(mRng.below(16));
  const uint8_t secondReg = static_cast<uint8_t>((firstReg + 1 + mRng.below(15)) % 16);
  if (plan.cache) {
    plan.cacheBatches = static_cast<int>(mRng.between(1, 2));
    plan.cacheSizes.push_back(roundUp(n + mRng.below(3) * 64, 64));
  }

  // Blocks in the file's own addresses, one after another.
  std::vector<zrbfile::Block> blocks;
  uint64_t cursor = kPage;
  auto block = [&](uint64_t size, uint32_t type) {
    const uint64_t at = cursor;
    blocks.push_back({at, size, type});
    cursor = roundUp(at + size, kPage) + mRng.below(2) * kPage;
    return at;
  };
  auto slack = [&] { return mRng.below(4) * 64 + (mRng.chance(1, 3) ? mRng.below(3) * kPage : 0); };
  uint64_t in[2] = {}, out[2] = {};
  const char* shape = "";
  if (bundles == 2) {
    // The first bundle's output block is the second's input block.
    const uint64_t a = block(n + slack(), 1), m = block(n + slack(), 1), last = block(n + slack(), 2);
    in[0] = a;
    out[0] = in[1] = m;
    out[1] = last;
    shape = "two bundles sharing a block";
  } else if (mRng.chance(slots == Slots::None && targets.size() == 2 ? 2 : 1, 3) &&
             (slots != Slots::None || targets.size() == 1 || allows(kSharedActivationBlock))) {
    if (slots == Slots::None && targets.size() == 2) plan.classes |= kSharedActivationBlock;
    const uint64_t gap = mRng.below(3) * 64;
    const uint64_t both = block(2 * n + gap + slack(), 1);
    in[0] = both;
    out[0] = both + n + gap;
    shape = "input and output in one block";
  } else {
    in[0] = block(n + slack(), 1);
    out[0] = block(n + slack(), mRng.chance(1, 2) ? 2 : 1);
    shape = "input and output blocks";
  }
  const uint64_t tableBlock = block(bundles * roundUp(n, 64) + slack(), mRng.chance(1, 2) ? 3 : 4);
  const uint64_t scratchBlock = slots == Slots::InOutRegisters ? block(bundles * roundUp(n, 64), 4) : 0;
  const uint64_t cacheBlock =
      plan.cache ? block(plan.cacheSizes[0] * static_cast<uint64_t>(plan.cacheBatches) + slack(), 4) : 0;

  std::vector<std::string> tables;
  for (size_t b = 0; b < bundles; ++b) tables.push_back(tableBytes(n));
  plan.addend.assign(n, 0);
  for (const std::string& table : tables) addInto(plan.addend, table);

  // Programs with every block address in their words; the relocation sites
  // are the source and destination words of the ops naming them.
  struct Program {
    std::vector<uint8_t> code;
    std::map<uint64_t, std::vector<uint32_t>> sites;
  };
  std::vector<Program> programs(bundles);
  for (size_t b = 0; b < bundles; ++b) {
    Operands o;
    o.in = moved(kCardHigh | in[b], slots, firstReg);
    o.out = moved(kCardHigh | out[b], slots, slots == Slots::InOutRegisters ? secondReg : firstReg);
    o.table = {kCardHigh | (tableBlock + b * roundUp(n, 64))};
    o.scratch = {kCardHigh | (scratchBlock + b * roundUp(n, 64))};
    o.throughScratch = slots == Slots::InOutRegisters;
    o.withCache = plan.cache;
    o.cache = {kCardHigh | cacheBlock};
    programs[b].code = bundleProgram(o, n).bytes();
    const uint32_t ops = static_cast<uint32_t>((programs[b].code.size() - 8) / sizeof(emu::ProgramOp));
    for (uint32_t k = 0; k < ops; ++k) {
      emu::ProgramOp op{};
      std::copy_n(programs[b].code.begin() + 8 + k * sizeof(op), sizeof(op), reinterpret_cast<uint8_t*>(&op));
      programs[b].sites[op.src & 0xffffffffu].push_back(2 + 4 * k);
      programs[b].sites[op.dst & 0xffffffffu].push_back(3 + 4 * k);
    }
  }
  std::vector<uint64_t> programBlocks;
  for (size_t b = 0; b < bundles; ++b) programBlocks.push_back(block(roundUp(programs[b].code.size(), 0x100), 6));
  // The least card memory the blocks need: activation blocks once per slot
  // (per target without slots), blocks of one copy per target (types 4 and
  // 6) once per target, shared ones once.
  for (const zrbfile::Block& b : blocks) {
    const uint64_t copies = b.blockType <= 2   ? (slots == Slots::None ? targets.size() : slotCount)
                            : b.blockType == 4 || b.blockType == 6 ? targets.size()
                                                                   : 1;
    plan.leastBytes += copies * b.size;
  }

  const uint64_t imem = memoryOf(kCompiledCore, MemoryType::IMEM);
  zrbfile::ModelFile& file = plan.file;
  for (size_t b = 0; b < bundles; ++b) {
    zrbfile::Bundle& bundle = file.bundles.emplace_back();
    bundle.index = static_cast<int32_t>(b);
    bundle.cores = {zrbfile::Core{kCompiledCore, zrbfile::coreConfigWord(kSingleWord, 0, 0)}};
    zrbfile::Tensor i = item(tensorName(b, bundles, true), plan.height, plan.width, true);
    zrbfile::Tensor o = item(tensorName(b, bundles, false), plan.height, plan.width, false);
    i.designations = {place(kCompiledCore, kSingleWord, in[b])};
    o.designations = {place(kCompiledCore, kSingleWord, out[b])};
    bundle.inputs = {i};
    bundle.outputs = {o};
    const std::string code = text(programs[b].code);
    bundle.binaries = {dataSection(16, {place(kCompiledCore, kSingleWord, programBlocks[b], false)}, code),
                       dataSection(5, {place(kCompiledCore, kSingleWord, imem, false)}, code),
                       dataSection(kModelEndSection,
                                   {place(kCompiledCore, kSingleWord, tableBlock + b * roundUp(n, 64), false)},
                                   tables[b])};
    // The scratch area is cleared at launch: the file states its size.
    if (scratchBlock != 0) {
      const uint64_t scratch = scratchBlock + b * roundUp(n, 64);
      bundle.binaries.push_back(section(kModelEndSection, {place(kCompiledCore, kSingleWord, scratch, false)}, n));
    }
    zrbfile::Reloc sites;
    sites.blocks = blocks;
    for (const auto& [address, words] : programs[b].sites) {
      zrbfile::RelocAddr& entry = sites.addresses.emplace_back();
      entry.address = address & ~kCardHigh;
      entry.first.assign(words.begin(), words.end());
    }
    sites.addressList = {programBlocks[b]};
    zrbfile::Reloc initStart = sites;
    initStart.blocks.clear();
    initStart.addressList = {imem};
    initStart.code = 1;
    bundle.relocs = {sites, initStart};
    bundle.rmemIds = slotRegisters(slots, firstReg, secondReg);
  }
  if (plan.cache) {
    zrbfile::Cache& entry = file.bundles[0].caches.emplace_back();
    entry.name = "kv0";
    entry.hash = plan.cacheSizes[0];
    for (int batch = 0; batch < plan.cacheBatches; ++batch) {
      zrbfile::CacheEntry& e = entry.entries.emplace_back();
      e.value = batch;
      e.designations = {
          place(kCompiledCore, kSingleWord, cacheBlock + plan.cacheSizes[0] * static_cast<uint64_t>(batch))};
    }
  }
  describe(plan);

  std::vector<CoreId> ids;
  std::string targetNames;
  for (const uint32_t core : targets) {
    ids.push_back(coreIdOf(core));
    targetNames += fmt::format(" {:x}", core);
  }
  plan.config.setSingleCoreMode(ids);
  plan.config.setActivationSlots(slotCount);
  plan.config.setAsyncPipelineEnabled(bundles == 1 && mRng.chance(1, 2));
  plan.layout = fmt::format("relocatable on{}, {} bundle(s), {}, {} x {} x 64, {}, {} slot(s){}", targetNames,
                            bundles, shape, plan.height, plan.width, slotsName(slots), slotCount,
                            plan.cache ? ", cache" : "");
  return plan;
}

ModelPlan Generator::damagedModel(const std::string& name) {
  ModelPlan plan = mRng.chance(1, 2) ? fixedSingle(name) : relocatableModel(name);
  if (plan.relocatable)
    damageRelocatable(plan);
  else
    damageFixed(plan);
  plan.layout += "; damaged: " + plan.damage;
  return plan;
}

namespace {

// The section of a bundle holding a table (the first data section of its kind).
zrbfile::SectionBinary* sectionOfType(zrbfile::Bundle& bundle, uint32_t type) {
  for (zrbfile::SectionBinary& section : bundle.binaries)
    if (section.sectionType == type && !section.noPayload) return &section;
  return nullptr;
}

void resizeItem(zrbfile::Tensor& tensor, uint32_t height, uint32_t width) {
  tensor.originalHeight = tensor.reshapedHeight = tensor.height = height;
  tensor.originalWidth = tensor.reshapedWidth = tensor.width = width;
}

}  // namespace

void Generator::damageFixed(ModelPlan& plan) {
  zrbfile::Bundle& bundle = plan.file.bundles[0];
  std::vector<int> kinds{0, 1, 2, 3};
  if (plan.cache) kinds.push_back(4);
  if (plan.slotted) kinds.push_back(5);
  switch (mRng.pick(kinds)) {
    case 0: {
      const uint32_t height = static_cast<uint32_t>(mRng.pick(std::vector<uint64_t>{1024, 1u << 14}));
      resizeItem(mRng.chance(1, 2) ? bundle.inputs[0] : bundle.outputs[0], height, plan.width);
      plan.damage = fmt::format("a buffer of {} x {} x 64", height, plan.width);
      plan.keepsFunction = false;
      break;
    }
    case 1: {
      const uint64_t size = mRng.pick(std::vector<uint64_t>{1ull << 32, 1ull << 38, 1ull << 43});
      sectionOfType(bundle, kDataSection)->sizeWord = size;
      plan.damage = fmt::format("a table section of {} bytes", size);
      break;
    }
    case 2: {
      const uint64_t address = mRng.pick(std::vector<uint64_t>{0x1000, 0xe00000000, 0xfffffffffffff000});
      zrbfile::Tensor& tensor = mRng.chance(1, 2) ? bundle.inputs[0] : bundle.outputs[0];
      tensor.designations[mRng.below(tensor.designations.size())].address = address;
      plan.damage = fmt::format("a buffer at 0x{:x}", address);
      break;
    }
    case 3: {
      const uint64_t address = mRng.pick(std::vector<uint64_t>{0xe00000000, 0xfffffffffffffff0});
      sectionOfType(bundle, kDataSection)->designations[0].address = address;
      plan.damage = fmt::format("a table section at 0x{:x}", address);
      break;
    }
    case 4: {
      const uint64_t size = mRng.pick(std::vector<uint64_t>{1ull << 24, 1ull << 40});
      bundle.caches[0].hash = plan.cacheSizes[0] = size;
      plan.keepsFunction = false;
      plan.damage = fmt::format("a cache of {} bytes", size);
      break;
    }
    default: {
      const uint64_t size = mRng.pick(std::vector<uint64_t>{1ull << 31, 1ull << 40});
      sectionOfType(bundle, kModelEndSection)->sizeWord = size;
      plan.damage = fmt::format("a model-end section of {} bytes", size);
      break;
    }
  }
}

void Generator::damageRelocatable(ModelPlan& plan) {
  zrbfile::Bundle& bundle = plan.file.bundles[0];
  std::vector<int> kinds{0, 1, 2};
  if (allows(kRelocatableBounds)) {
    kinds.push_back(3);
    if (plan.cache) kinds.push_back(4);
  }
  if (plan.slotted) kinds.push_back(5);
  if (allows(kRelocationSites)) kinds.push_back(6);
  const int kind = plan.slotted && allows(kHugeSlotCounts) && mRng.chance(1, 3) ? 5 : mRng.pick(kinds);
  switch (kind) {
    case 0: {
      std::vector<zrbfile::Block>& blocks = bundle.relocs[0].blocks;
      zrbfile::Block& block = blocks[mRng.below(blocks.size())];
      // A block of 2 GiB fits: it pushes other relocatable models past the
      // card's first 4 GiB.
      // A block smaller than what lies in it is a buffer, cache or section
      // larger than its block.
      std::vector<uint64_t> sizes{1ull << 40, 1ull << 55};
      if (allows(kHighPlacement)) sizes.push_back(1ull << 31);
      if (allows(kRelocatableBounds)) sizes.push_back(0x40);
      const uint64_t size = mRng.pick(sizes);
      if (size == 1ull << 31) plan.classes |= kHighPlacement;
      if (size == 0x40) plan.classes |= kRelocatableBounds;
      plan.damage = fmt::format("the block at 0x{:x} (type {}) of {} bytes", block.start, block.blockType, size);
      for (zrbfile::Bundle& b : plan.file.bundles)
        for (zrbfile::Block& other : b.relocs[0].blocks)
          if (other.start == block.start) other.size = size;
      break;
    }
    case 1: {
      const uint64_t size = mRng.pick(std::vector<uint64_t>{0x10000, 1ull << 38});
      sectionOfType(bundle, kModelEndSection)->sizeWord = size;
      plan.damage = fmt::format("a table section of {} bytes", size);
      break;
    }
    case 2: {
      zrbfile::Tensor& tensor = mRng.chance(1, 2) ? bundle.inputs[0] : bundle.outputs[0];
      tensor.designations[0].address += 0x100000;
      plan.damage = fmt::format("{} moved out of its block to 0x{:x}", tensor.name, tensor.designations[0].address);
      break;
    }
    case 3: {
      resizeItem(bundle.inputs[0], 512, 256);
      plan.keepsFunction = false;
      plan.classes |= kRelocatableBounds;
      plan.damage = "an input of 512 x 256 x 64 in its small block";
      break;
    }
    case 4: {
      const uint64_t size = mRng.pick(std::vector<uint64_t>{8ull << 20, 1ull << 40});
      bundle.caches[0].hash = plan.cacheSizes[0] = size;
      plan.keepsFunction = false;
      plan.classes |= kRelocatableBounds;
      plan.damage = fmt::format("a cache of {} bytes in its small block", size);
      break;
    }
    case 5: {
      std::vector<int32_t> counts{0, -1};
      if (allows(kHugeSlotCounts)) counts.insert(counts.end(), {4096, 1 << 24, std::numeric_limits<int32_t>::max()});
      const int32_t count = mRng.pick(counts);
      if (count >= 4096) plan.classes |= kHugeSlotCounts;
      plan.configurationFault = count >= 4096;
      plan.config.setActivationSlots(count);
      plan.damage = fmt::format("{} activation slots configured", count);
      break;
    }
    default: {
      zrbfile::RelocAddr& site = bundle.relocs[0].addresses[mRng.below(bundle.relocs[0].addresses.size())];
      site.first = {static_cast<uint32_t>(mRng.pick(std::vector<uint64_t>{1000, 1u << 31}))};
      bundle.relocs[1].addresses = bundle.relocs[0].addresses;
      plan.classes |= kRelocationSites;
      plan.damage = fmt::format("the relocation site of 0x{:x} at word {}", site.address, site.first[0]);
      break;
    }
  }
}

}  // namespace ketrovan::testing::randommodels
