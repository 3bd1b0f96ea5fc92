// Random sound and damaged model files for the card-sharing checker (see the
// header).
#include "support/random_models.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <set>
#include <sstream>
#include <utility>

#include <chipdesc/platform.h>
#include <fmt/format.h>

#include "emu/card_program.h"
#include "emu/chip_layout.h"
#include "support/model_desc_writer.h"
#include "support/random_models_detail.h"
#include "support/reloc_models.h"
#include "vyruntime/base/saturating.h"

namespace ketrovan::testing::randommodels {
namespace detail {

const char* const kClassNames[] = {"fixed-slot-registers",
                                   "on-chip-data",
                                   "gap-claims",
                                   "shared-cache-in-activations",
                                   "high-placement",
                                   "relocatable-bounds",
                                   "huge-slot-counts",
                                   "relocation-sites",
                                   "shared-activation-block",
                                   "other-cores-memory",
                                   "on-chip-caches",
                                   "window-placement",
                                   "no-card-layouts",
                                   "on-chip-meetings",
                                   "automatic-allocation",
                                   "block-placement",
                                   "on-chip-run-data",
                                   "passing-data",
                                   "write-backs",
                                   "lane-requests",
                                   "walk-items",
                                   "early-ends",
                                   "task-slot-lists",
                                   "steady-traffic",
                                   "idle-cores"};
static_assert((1u << std::size(kClassNames)) - 1 == kAllFaultClasses);

uint64_t roundUp(uint64_t value, uint64_t alignment) { return (value + alignment - 1) / alignment * alignment; }

// As the runtime rounds: value itself where rounding would pass 64 bits.
uint64_t roundUpWithin(uint64_t value, uint64_t alignment) {
  uint64_t sum = 0;
  return __builtin_add_overflow(value, alignment - 1, &sum) ? value : sum / alignment * alignment;
}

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

zrbfile::Designation place(uint32_t core, uint32_t modeWord, uint64_t address, bool absolute) {
  return {core, zrbfile::coreConfigWord(modeWord, 0, 0), absolute, 0, address};
}

std::string text(const std::vector<uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

void addInto(std::vector<uint8_t>& sum, const std::string& table) {
  for (size_t i = 0; i < sum.size(); ++i) sum[i] = static_cast<uint8_t>(sum[i] + static_cast<uint8_t>(table[i]));
}

// A description of the bundles as NPU layers in a row ("first", "second",
// "third") when there are two or more; none (the synthesised one) for one.
void describe(ModelPlan& plan) {
  const size_t bundles = plan.file.bundles.size();
  if (bundles < 2) return;
  plan.graph = true;
  plan.file.metadata = {graphRecord(plan, bundles, {})};
}

zrbfile::Metadatum graphRecord(const ModelPlan& plan, size_t bundles, const GraphVariation& variation) {
  using namespace modeldesc;  // NOLINT: the description builders
  const Shape shape{1, plan.height, plan.width, static_cast<int64_t>(kChannel)};
  static const char* const kLayers[] = {"first", "second", "third"};
  Description whole{{"x"}, {"y"}, {{"x", shape}}, {}, std::nullopt};
  if (variation.batchLists) whole.supportBatchLLM = true;
  for (size_t b = 0; b < bundles && b < std::size(kLayers); ++b) {
    std::string in = tensorName(b, bundles, true);
    const std::string out = tensorName(b, bundles, false);
    if (b == 1 && variation.hostBetween) {
      // The host passes on, beside the row (unread), what the card passes
      // on in it, or what the host carries in it. A host layer's result goes
      // by the layer's name; one of type "input" the description drops.
      const std::string from = variation.inHostRow ? in : "x", copy = from + "_copy";
      whole.shapes.emplace_back(copy, shape);
      whole.layers.push_back(hostLayer(copy, "Input", {from}, {copy}, shape));
      if (variation.inHostRow) in = copy;
    }
    whole.shapes.emplace_back(out, shape);
    whole.layers.push_back(npuLayer(kLayers[b], "DeepLearning", {in}, {out}, static_cast<int32_t>(b)));
  }
  if (variation.again) {
    whole.shapes.emplace_back("again", shape);
    whole.layers.push_back(npuLayer("again", "DeepLearning", {"y"}, {"again"}, 0));
  }
  return descriptionRecord(whole.toJson());
}

std::string tensorName(size_t bundle, size_t bundles, bool input) {
  // Between bundles k and k + 1: "mid" after the first, "mid<k>" after a later one.
  const auto middle = [](size_t k) { return k == 0 ? std::string("mid") : fmt::format("mid{}", k); };
  if (input) return bundle == 0 ? "x" : middle(bundle - 1);
  return bundle + 1 == bundles ? "y" : middle(bundle);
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
  uint32_t sleepMs = 0;  // a sleep first, holding the core that long
};

emu::CardProgram bundleProgram(const Operands& o, uint64_t bytes) {
  emu::CardProgram code;
  if (o.sleepMs != 0) code.sleep(o.sleepMs);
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

// Where a run writes a core's slot registers: the first 16 words of its
// register memory.
Range registerWords(uint32_t core) {
  const uint64_t rmem = memoryOf(core, MemoryType::RMEM);
  return {rmem, rmem + 16 * 4};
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

uint64_t sectionSize(const zrbfile::SectionBinary& section) {
  return section.sizeWord ? *section.sizeWord : section.bytes.size();
}

bool writtenAtLaunch(const zrbfile::SectionBinary& section) {
  return section.sectionType >= kDataSection && (section.noPayload || section.sectionType != kSupplementarySection);
}

uint64_t tensorBytes(const zrbfile::Tensor& tensor) {
  return uint64_t{tensor.channel} * tensor.width * tensor.height;
}

// Where slot registers give a fixed model its second slot, per bundle the
// offset of that slot's copy, as the runtime works it out: past the model's
// card-memory sections on the reference core (the first section's), each
// bundle's range from its lowest input to its highest output end in turn.
// Empty where the file gives the runtime none.
std::optional<std::vector<uint64_t>> secondSlotOffsets(const zrbfile::ModelFile& file) {
  if (file.bundles.empty()) return std::nullopt;
  const auto& first = file.bundles.front().binaries;
  if (first.empty() || first.front().designations.empty()) return std::nullopt;
  const uint32_t reference = first.front().designations.front().coreId;
  uint64_t modelEnd = 0;
  for (const zrbfile::Bundle& bundle : file.bundles) {
    for (const zrbfile::SectionBinary& section : bundle.binaries) {
      const uint32_t type = section.sectionType;
      if (!((type >= 15 && type <= 20) || type == 30)) continue;
      for (const zrbfile::Designation& designation : section.designations) {
        if (designation.coreId != reference) continue;
        uint64_t end = 0;
        if (__builtin_add_overflow(designation.address, sectionSize(section), &end)) return std::nullopt;
        modelEnd = std::max(modelEnd, end);
      }
    }
  }
  const auto matches = [&](const zrbfile::Designation& d) {
    return d.coreId == reference || (d.flag && (d.coreId >> 16) == (reference >> 16));
  };
  uint64_t free = roundUpWithin(modelEnd, kActivationAlignment);
  std::vector<uint64_t> offsets;
  for (const zrbfile::Bundle& bundle : file.bundles) {
    std::optional<uint64_t> low, high;
    for (const zrbfile::Tensor& input : bundle.inputs)
      for (const zrbfile::Designation& d : input.designations)
        if (matches(d)) low = std::min(low.value_or(d.address), d.address);
    for (const zrbfile::Tensor& output : bundle.outputs)
      for (const zrbfile::Designation& d : output.designations)
        if (matches(d)) high = std::max(high.value_or(d.address + tensorBytes(output)), d.address + tensorBytes(output));
    if (!low || !high || *high < *low) return std::nullopt;
    offsets.push_back(free - *low);
    free = roundUpWithin(free + (*high - *low), kActivationAlignment);
  }
  return offsets;
}

// Sections and cache batches designated at one place for several cores are
// one piece of data, which those cores share.
bool sharedData(const Part& a, const Part& b) {
  return a.kind != Part::Kind::Activations && a.kind == b.kind && a.owner == b.owner && a.index == b.index &&
         a.range.begin == b.range.begin && a.range.end == b.range.end;
}

}  // namespace detail

using namespace detail;  // NOLINT: the generators' shared helpers

bool overlaps(const Range& a, const Range& b) { return a.begin < b.end && b.begin < a.end; }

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
  if (text.empty() || text.back() == ',') return false;
  std::stringstream list(text);
  std::string name;
  while (std::getline(list, name, ',')) {
    if (name == "all") {
      classes = kAllFaultClasses;
      continue;
    }
    if (name == "none") continue;
    const auto found = std::find(std::begin(kClassNames), std::end(kClassNames), name);
    if (found == std::end(kClassNames)) return false;
    classes |= 1u << (found - std::begin(kClassNames));
  }
  return true;
}

Where whereIs(uint64_t begin, uint64_t size) {
  static const emu::ChipLayout layout = emu::currentChipLayout();
  uint64_t end = 0;
  if (size == 0 || __builtin_add_overflow(begin, size, &end)) return Where::Nowhere;
  if (begin >= layout.modelMemory.begin && end <= layout.modelMemory.end) return Where::ModelMemory;
  if (!layout.onChip.empty() && begin >= layout.onChip.front().begin && end <= layout.onChip.back().end)
    return Where::OnChip;
  return Where::Nowhere;
}

std::map<uint32_t, std::vector<Part>> reckonParts(const ModelPlan& plan) {
  std::map<uint32_t, std::vector<Part>> parts;
  for (const uint32_t core : plan.cores) parts[core];
  // The parts a designation's memory counts to; null off the target cores.
  const auto entryOf = [&](uint32_t core) -> std::vector<Part>* {
    const auto found = parts.find(plan.multi ? (core & 0xffff0000u) | kGlobalWord : core);
    return found == parts.end() ? nullptr : &found->second;
  };
  const auto add = [](std::vector<Part>& into, Part part, uint64_t begin, uint64_t bytes) {
    if (bytes == 0) return;
    part.where = whereIs(begin, bytes);
    part.range = {begin, begin + bytes};
    into.push_back(part);
  };
  const auto nowhere = [](std::vector<Part>& into, Part part) {
    part.where = Where::Nowhere;
    into.push_back(part);
  };
  std::optional<std::vector<uint64_t>> second;
  if (plan.slotted) {
    second = secondSlotOffsets(plan.file);
    if (!second && !parts.empty()) nowhere(parts.begin()->second, Part{});  // no offsets: the file's fault
  }
  const auto& bundles = plan.file.bundles;
  for (size_t b = 0; b < bundles.size(); ++b) {
    // Per data core, inputs' and outputs' lowest start and highest end.
    struct Span {
      uint64_t low = std::numeric_limits<uint64_t>::max(), high = 0;
      bool any = false;
    };
    std::map<uint32_t, std::pair<Span[2], std::vector<Part>*>> spans;
    Part part;
    part.owner = b;
    for (int side = 0; side < 2; ++side) {
      for (const zrbfile::Tensor& tensor : side == 0 ? bundles[b].inputs : bundles[b].outputs) {
        for (const zrbfile::Designation& d : tensor.designations) {
          std::vector<Part>* entry = entryOf(d.coreId);
          if (entry == nullptr) continue;
          uint64_t end = 0;
          if (__builtin_add_overflow(d.address, tensorBytes(tensor), &end)) {
            nowhere(*entry, part);
            continue;
          }
          auto& core = spans[d.coreId];
          core.second = entry;
          Span& span = core.first[side];
          span.low = std::min(span.low, d.address);
          span.high = std::max(span.high, end);
          span.any = true;
        }
      }
    }
    for (auto& [core, both] : spans) {
      const size_t slots = second ? 2 : 1;
      for (size_t slot = 0; slot < slots; ++slot) {
        const uint64_t offset = slot == 0 ? 0 : (*second)[b];
        uint64_t low = std::numeric_limits<uint64_t>::max(), high = 0;
        bool pastEnd = false;
        for (const Span& span : both.first) {
          if (!span.any) continue;
          const uint64_t begin = span.low + offset;
          uint64_t end = 0;
          pastEnd = pastEnd || __builtin_add_overflow(begin, span.high - span.low, &end);
          low = std::min(low, begin);
          high = std::max(high, end);
        }
        part.index = slot;
        if (pastEnd)
          nowhere(*both.second, part);
        else if (high > low)
          add(*both.second, part, low, high - low);
      }
    }
    for (size_t i = 0; i < bundles[b].binaries.size(); ++i) {
      const zrbfile::SectionBinary& section = bundles[b].binaries[i];
      if (!writtenAtLaunch(section)) continue;
      for (const zrbfile::Designation& d : section.designations) {
        std::vector<Part>* entry = entryOf(d.coreId);
        if (entry != nullptr) add(*entry, Part{Part::Kind::Section, b, i, {}, {}}, d.address, sectionSize(section));
      }
    }
  }
  size_t cacheIndex = 0;
  for (const zrbfile::Bundle& bundle : bundles) {
    for (const zrbfile::Cache& cache : bundle.caches) {
      for (size_t batch = 0; batch < cache.entries.size(); ++batch) {
        for (const zrbfile::Designation& d : cache.entries[batch].designations) {
          std::vector<Part>* entry = entryOf(d.coreId);
          if (entry != nullptr) add(*entry, Part{Part::Kind::Cache, cacheIndex, batch, {}, {}}, d.address, cache.hash);
        }
      }
      ++cacheIndex;
    }
  }
  return parts;
}

bool partsOutside(const ModelPlan& plan) {
  for (const auto& [core, parts] : plan.parts)
    for (const Part& part : parts)
      if (part.where == Where::Nowhere) return true;
  return false;
}

bool coresOverlap(const ModelPlan& plan) {
  const auto common = [](const Part& part, const std::vector<Part>& other) {
    return std::any_of(other.begin(), other.end(), [&](const Part& p) { return sharedData(part, p); });
  };
  for (auto a = plan.parts.begin(); a != plan.parts.end(); ++a) {
    for (auto b = std::next(a); b != plan.parts.end(); ++b) {
      for (const Part& x : a->second) {
        if (common(x, b->second)) continue;
        for (const Part& y : b->second)
          if (!common(y, a->second) && overlaps(x.range, y.range)) return true;
      }
    }
  }
  return false;
}

bool batchesOverlap(const ModelPlan& plan) {
  std::vector<const Part*> batches;
  for (const auto& [core, parts] : plan.parts)
    for (const Part& part : parts)
      if (part.kind == Part::Kind::Cache) batches.push_back(&part);
  for (size_t i = 0; i < batches.size(); ++i)
    for (size_t j = i + 1; j < batches.size(); ++j)
      if (batches[i]->owner == batches[j]->owner && batches[i]->index != batches[j]->index &&
          overlaps(batches[i]->range, batches[j]->range))
        return true;
  return false;
}

std::vector<Range> claimsOf(const ModelPlan& plan) {
  std::vector<Range> ranges;
  for (const auto& [core, parts] : plan.parts)
    for (const Part& part : parts)
      if (part.where == Where::ModelMemory) ranges.push_back(part.range);
  std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) { return a.begin < b.begin; });
  std::vector<Range> joined;
  for (const Range& range : ranges) {
    if (!joined.empty() && range.begin <= joined.back().end)
      joined.back().end = std::max(joined.back().end, range.end);
    else
      joined.push_back(range);
  }
  return joined;
}

void reckonPlacement(ModelPlan& plan) {
  // Activation blocks once per slot (per target without slots), blocks of
  // one copy per target (types 4 and 6) once per target, shared ones once.
  // One offset for a bundle's inputs and outputs (RmemType 13, 14) moves
  // their copies alike: a single bundle's input and output blocks then each
  // take the larger's room per slot.
  const uint64_t targets = plan.cores.size();
  const uint64_t slots = plan.slotted ? static_cast<uint64_t>(std::max(plan.config.getActivationSlots(), 1)) : 1;
  bool oneOffset = false;
  for (const zrbfile::Bundle& bundle : plan.file.bundles)
    for (const zrbfile::RmemId& id : bundle.rmemIds) oneOffset = oneOffset || id.type == 13 || id.type == 14;
  uint64_t widest = 0;
  size_t activationBlocks = 0;
  for (const zrbfile::Block& b : plan.blocks) {
    if (b.blockType > 2) continue;
    widest = std::max(widest, b.size);
    ++activationBlocks;
  }
  const bool evenedOut = oneOffset && plan.file.bundles.size() == 1 && activationBlocks == 2;
  plan.leastBytes = 0;
  for (const zrbfile::Block& b : plan.blocks) {
    const uint64_t copies = b.blockType <= 2                         ? (plan.slotted ? slots : targets)
                            : b.blockType == 4 || b.blockType == 6 ? targets
                                                                   : 1;
    uint64_t bytes = 0;
    if (__builtin_mul_overflow(copies, b.blockType <= 2 && evenedOut ? widest : b.size, &bytes))
      bytes = std::numeric_limits<uint64_t>::max();
    plan.leastBytes = saturatingAdd(plan.leastBytes, bytes);
  }
  Placement& p = plan.placement;
  p.total = plan.leastBytes;
  uint64_t window = kModelMemory;
  for (const WindowSite& site : plan.sites) window = std::max(window, site.window);
  std::set<uint64_t> kept;
  for (const WindowSite& site : plan.sites) kept.insert(site.window);
  if (plan.slotted || targets > 1) {
    // The blocks have copies the program does not address: all of them in
    // its window is a place that works, where it keeps them in one.
    if (kept.size() > 1) {
      p.low = 1, p.high = 0;
      return;
    }
    p.low = window;
    p.high = p.total <= kProgramWindowBytes ? window + (kProgramWindowBytes - p.total) : 0;
    if (p.high < p.low) p.low = 1, p.high = 0;
    return;
  }
  // The file's blocks one after another by address: each address a program
  // keeps stays in the window its word keeps, and a block whose addresses a
  // program keeps lies within those windows.
  std::vector<zrbfile::Block> blocks = plan.blocks;
  std::sort(blocks.begin(), blocks.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
  int64_t low = std::numeric_limits<int64_t>::min(), high = std::numeric_limits<int64_t>::max();
  uint64_t before = 0;
  for (const zrbfile::Block& block : blocks) {
    uint64_t windowsBegin = std::numeric_limits<uint64_t>::max(), windowsEnd = 0;
    for (const WindowSite& site : plan.sites) {
      if (site.address < block.start || site.address - block.start >= block.size) continue;
      const auto at = static_cast<int64_t>(before + (site.address - block.start));
      low = std::max(low, static_cast<int64_t>(site.window) - at);
      high = std::min(high, static_cast<int64_t>(site.window + kProgramWindowBytes - 1) - at);
      windowsBegin = std::min(windowsBegin, site.window);
      windowsEnd = std::max(windowsEnd, site.window + kProgramWindowBytes);
    }
    if (windowsEnd != 0) {
      low = std::max(low, static_cast<int64_t>(windowsBegin) - static_cast<int64_t>(before));
      high = std::min(high, static_cast<int64_t>(windowsEnd) - static_cast<int64_t>(saturatingAdd(before, block.size)));
    }
    before = saturatingAdd(before, block.size);
  }
  if (p.total > kModelMemoryEnd - kModelMemory || low > high || high < static_cast<int64_t>(kModelMemory)) {
    p.low = 1, p.high = 0;
    return;
  }
  p.low = static_cast<uint64_t>(std::max(low, static_cast<int64_t>(kModelMemory)));
  p.high = static_cast<uint64_t>(high);
}

uint64_t Generator::zoneStart() { return mRng.below(kZones) * kZoneBytes + mRng.below(kZonePages) * kPage; }

uint64_t Generator::meetingZone() {
  return (kZones + mRng.below(kMeetingZones)) * kZoneBytes + mRng.below(kZonePages) * kPage;
}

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

uint32_t Generator::otherCore(const std::vector<uint32_t>& taken) {
  computeCore();  // the favourites drawn
  std::vector<uint32_t> hot, all;
  for (const uint32_t core : computeCores()) {
    if (std::find(taken.begin(), taken.end(), core) != taken.end()) continue;
    all.push_back(core);
    if (std::find(mHot.begin(), mHot.end(), core) != mHot.end()) hot.push_back(core);
  }
  return !hot.empty() && mRng.chance(3, 4) ? mRng.pick(hot) : mRng.pick(all);
}

uint64_t Generator::ownPages(uint64_t memory, uint64_t bytes) {
  uint64_t& next = mOwnPages.try_emplace(memory, kSharedOnChip).first->second;
  const uint64_t size = roundUp(bytes, kPage);
  if (next + size > kOnChipBytes - kMeetingOnChip - kRunDataOnChip) return 0;
  const uint64_t at = memory + next;
  next += size;
  return at;
}

uint64_t Generator::sharedPage(uint32_t core) {
  const auto taken = mSharedPages.find(core);
  return taken == mSharedPages.end() || mRng.chance(1, 4) ? mRng.below(4) : mRng.pick(taken->second);
}

uint64_t Generator::programWindow() {
  if (mRng.chance(1, 2)) return kModelMemory;
  // Half of the others keep the window a model holds in pieces, if one does.
  if (mPiecesWindow != 0 && mRng.chance(1, 2)) return mPiecesWindow;
  return kModelMemory + mRng.between(1, 3) * kProgramWindowBytes;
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
  const bool twoCores = mRng.chance(1, 3);
  plan.height = static_cast<uint32_t>(mRng.between(1, 6));
  plan.width = static_cast<uint32_t>(mRng.between(1, 6));
  const uint64_t n = plan.itemBytes();
  const size_t bundles = mRng.chance(1, 3) ? 2 : 1;
  std::vector<Slots> modes{Slots::None, Slots::Register, Slots::Post};
  if (allows(kFixedSlotRegisters)) modes.push_back(Slots::InOutRegisters);
  const Slots slots = mRng.pick(modes);
  plan.slotted = slots != Slots::None;
  if (slots == Slots::InOutRegisters) plan.classes |= kFixedSlotRegisters;
  const bool onChip = allows(kOnChipData) && mRng.chance(2, 3);
  if (onChip) plan.classes |= kOnChipData;
  plan.cache = bundles == 1 && mRng.chance(allows(kOnChipCaches) ? 1 : 2, allows(kOnChipCaches) ? 2 : 5);
  const bool cacheInActivations = plan.cache && twoCores && allows(kSharedCacheInActivations) && mRng.chance(1, 2);
  if (cacheInActivations) plan.classes |= kSharedCacheInActivations;
  if (plan.cache) {
    plan.cacheBatches = static_cast<int>(mRng.between(1, 2));
    const size_t caches = mRng.between(1, 2);
    for (size_t c = 0; c < caches; ++c) plan.cacheSizes.push_back(roundUp(n + mRng.below(3) * 64, 64));
  }
  const bool onChipCache = plan.cache && !cacheInActivations && allows(kOnChipCaches) && mRng.chance(2, 3);
  // Models with data in a core's cluster memory most often meet on a core
  // where earlier ones keep theirs on its shared pages.
  std::vector<uint32_t> chosen{computeCore()};
  bool meets = false;
  if ((onChip || onChipCache) && !mSharedPages.empty() && mRng.chance(4, 5)) {
    auto taken = mSharedPages.begin();
    std::advance(taken, static_cast<std::ptrdiff_t>(mRng.below(mSharedPages.size())));
    chosen[0] = taken->first;
    meets = true;
  }
  if (twoCores) {
    uint32_t second = computeCore();
    while (second == chosen[0]) second = computeCore();
    chosen.push_back(second);
  }
  const uint8_t firstReg = static_cast<uint8_t>(mRng.below(16));
  const uint8_t secondReg = static_cast<uint8_t>((firstReg + 1 + mRng.below(15)) % 16);
  // The second slot's offset is worked out on the reference core from the
  // inputs of every core of its cluster (absolute designations): a second
  // core with slots lies in the other cluster.
  if (slots != Slots::None && chosen.size() == 2 && (chosen[0] >> 16) == (chosen[1] >> 16))
    chosen[1] = (chosen[1] & 0xffffu) | ((chosen[0] >> 16) == 1 ? 0x20000u : 0x10000u);
  plan.cores = chosen;

  const uint64_t cacheTotal = [&] {
    uint64_t total = 0;
    for (const uint64_t size : plan.cacheSizes) total += size * static_cast<uint64_t>(plan.cacheBatches);
    return total;
  }();
  // Tables in another core's own memory, a cleared section there, the cache
  // in the first core's own memory or another's: drawn now, placed with the
  // rest.
  const bool foreignTables = allows(kOtherCoresMemory) && mRng.chance(1, 5);
  const bool foreignClear = allows(kOtherCoresMemory) && mRng.chance(1, 5);
  uint64_t cache = 0;
  bool cacheOnSharedPages = false;
  std::string cachePlace;
  if (plan.cache && !cacheInActivations) {
    if (onChipCache) {
      // Beside the core's other models: on the pages their on-chip tables
      // and caches share (this model's own tables then on pages of their
      // own), or on pages of its own.
      const uint64_t clmem = memoryOf(chosen[0], MemoryType::CLMEM);
      const uint64_t pages = (cacheTotal + kPage - 1) / kPage;
      cacheOnSharedPages = !foreignTables && pages <= 4 && mRng.chance(3, 4);
      cache = cacheOnSharedPages ? clmem + std::min(sharedPage(chosen[0]), 4 - pages) * kPage
                                 : ownPages(clmem, cacheTotal);
      if (cacheOnSharedPages) mSharedPages[chosen[0]].push_back((cache - clmem) / kPage);
      if (cache != 0) plan.classes |= kOnChipCaches, cachePlace = fmt::format(" in core {:x}'s memory", chosen[0]);
    } else if (allows(kOtherCoresMemory) && mRng.chance(1, 4)) {
      const uint32_t other = otherCore(chosen);
      cache = ownPages(memoryOf(other, mRng.chance(1, 2) ? MemoryType::CLMEM : MemoryType::IMEM), cacheTotal);
      if (cache != 0) plan.classes |= kOtherCoresMemory, cachePlace = fmt::format(" in core {:x}'s memory", other);
    }
  }
  std::vector<std::string> tables;
  for (size_t b = 0; b < bundles; ++b) tables.push_back(tableBytes(n));
  plan.addend.assign(n, 0);
  for (const std::string& table : tables) addInto(plan.addend, table);

  // Slots move every core's activations by the reference core's offsets: the
  // cores then keep one layout, each in its own window.
  const bool oneLayout = slots != Slots::None;
  // A model meeting others on a core's shared pages keeps its activations in
  // a zone of its own, where they most often meet nothing: it launches beside
  // those models, and their data there is what decides.
  const uint64_t sharedZone = meets ? meetingZone() : zoneStart();
  struct Layout {
    uint64_t in[2] = {}, out[2] = {}, scratch[2] = {}, table[2] = {}, end = 0, endSize = 0;
    bool tableInDdr = true;
  };
  std::vector<Layout> layouts;
  std::string places;
  for (size_t k = 0; k < chosen.size(); ++k) {
    const uint32_t core = chosen[k];
    uint64_t window = memoryOf(core, MemoryType::DDR);
    if (!oneLayout && mRng.chance(1, 4)) window = memoryOf(computeCore(), MemoryType::DDR);
    // The model's cores keep their data apart: a second core in the first's
    // window keeps to the other zone.
    const bool sameWindow = k > 0 && layouts[0].in[0] / kWindowBytes == window / kWindowBytes;
    // Its tables in DDR, in its own memory or in another core's.
    const int tablesAt = foreignTables ? 2 : onChip ? 1 : 0;
    if (oneLayout && k > 0) {
      // The first core's layout, moved into this core's window.
      Layout l = layouts[0];
      const uint64_t from = memoryOf(chosen[0], MemoryType::DDR);
      for (size_t b = 0; b < bundles; ++b) {
        for (uint64_t* at : {&l.in[b], &l.out[b], &l.scratch[b]}) *at = *at - from + window;
        if (l.tableInDdr) l.table[b] = l.table[b] - from + window;
      }
      l.end = l.end - from + window;
      layouts.push_back(l);
    } else {
      uint64_t zone = oneLayout || (meets && k == 0) ? sharedZone : zoneStart();
      if (sameWindow && zone / kZoneBytes == (layouts[0].in[0] - window) / kZoneBytes)
        zone = (zone + kZoneBytes) % (kZones * kZoneBytes);
      // Now and then a model without slots goes into the gap between two
      // parts of an earlier one.
      const bool inGap = allows(kGapClaims) && !oneLayout && k == 0 && !mGaps.empty() && mRng.chance(3, 4);
      if (inGap) plan.classes |= kGapClaims;
      Placer placer(mRng, inGap ? mRng.pick(mGaps) : window + zone, inGap);
      Layout& l = layouts.emplace_back();
      l.tableInDdr = tablesAt == 0;
      for (size_t b = 0; b < bundles; ++b) {
        l.in[b] = placer.next(n);
        if (cacheInActivations && k == 0) cache = placer.next(cacheTotal);
        l.out[b] = placer.next(n);
        if (!oneLayout && mRng.chance(1, 2)) std::swap(l.in[b], l.out[b]);
      }
      if (slots == Slots::InOutRegisters)
        for (size_t b = 0; b < bundles; ++b) l.scratch[b] = placer.next(n);
      if (l.tableInDdr)
        for (size_t b = 0; b < bundles; ++b) l.table[b] = placer.next(n);
      if (plan.cache && cache == 0 && k == 0) cache = placer.next(cacheTotal);
      if (slots != Slots::None) {
        l.endSize = kPage;
        l.end = placer.next(l.endSize);
      }
    }
    Layout& l = layouts.back();
    if (!l.tableInDdr) {
      // On-chip tables of a core's models meet on a few pages (a model's own
      // bundles apart), or lie on pages of their own; in another core's
      // memory always on their own.
      const uint64_t clmem = memoryOf(core, MemoryType::CLMEM);
      const bool own = tablesAt == 2 || (cacheOnSharedPages && core == chosen[0]) || mRng.chance(1, 4);
      const uint64_t page = own ? 0 : sharedPage(core);
      const uint32_t holder = tablesAt == 2 ? otherCore(chosen) : core;
      const uint64_t memory = memoryOf(holder, tablesAt == 2 && mRng.chance(1, 2) ? MemoryType::IMEM : MemoryType::CLMEM);
      for (size_t b = 0; b < bundles; ++b) {
        l.table[b] = own ? ownPages(memory, n) : 0;
        if (l.table[b] != 0 && holder != core) mMeetingPlaces.push_back({l.table[b], holder});
        if (l.table[b] != 0) continue;
        l.table[b] = clmem + (page + b) % 4 * kPage;
        mSharedPages[core].push_back((page + b) % 4);
      }
      if (holder != core) places += fmt::format(" core {:x}'s tables in core {:x}'s memory", core, holder);
    }
    places += fmt::format(" core {:x}: in 0x{:x} out 0x{:x} table 0x{:x}", core, l.in[0], l.out[0], l.table[0]);
  }
  if (plan.cache) places += fmt::format(" cache 0x{:x}{}", cache, cachePlace);
  if (foreignTables) plan.classes |= kOtherCoresMemory;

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
      const uint64_t imem = memoryOf(core, MemoryType::IMEM);
      bundle.binaries.push_back(dataSection(0, {place(core, kSingleWord, imem)}, text(code)));
      plan.onChipWrites.push_back({imem, imem + code.size()});
      if (b == 0 && slots != Slots::None) plan.onChipWrites.push_back(registerWords(core));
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
      plan.kept.push_back({l.table[b], tables[b], !l.tableInDdr});
      if (!l.tableInDdr) plan.onChipWrites.push_back({l.table[b], l.table[b] + n});
    }
    bundle.inputs = {in};
    bundle.outputs = {out};
    bundle.rmemIds = slotRegisters(slots, firstReg, secondReg);
  }
  if (foreignClear) {
    // Cleared at launch, over the programs or the shared tables of the models
    // of another core.
    const uint32_t other = otherCore(chosen);
    const bool programs = mRng.chance(1, 2);
    const uint64_t at = programs ? memoryOf(other, MemoryType::IMEM)
                                 : memoryOf(other, MemoryType::CLMEM) + mRng.below(4) * kPage;
    const uint64_t size = roundUp(mRng.between(64, 2048), 64);
    file.bundles[0].binaries.push_back(section(kDataSection, {place(chosen[0], kSingleWord, at)}, size));
    plan.onChipWrites.push_back({at, at + size});
    plan.classes |= kOtherCoresMemory;
    places += fmt::format(" {} bytes cleared at 0x{:x} in core {:x}'s memory", size, at, other);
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
    if (whereIs(cache, cacheTotal) == Where::OnChip) plan.onChipWrites.push_back({cache, cache + cacheTotal});
  }
  describe(plan);
  plan.layout = fmt::format("fixed Single on {} core(s), {} bundle(s), {} x {} x 64, {}{}{}{};{}", chosen.size(),
                            bundles, plan.height, plan.width, slotsName(slots),
                            foreignTables ? ", tables in another core's memory"
                            : onChip      ? ", on-chip tables"
                                          : "",
                            plan.cache ? ", cache" : "", cacheInActivations ? " inside core 0's activations" : "",
                            places);

  // Gaps of a few pages between the first core's parts, for later models.
  {
    std::vector<Range> parts;
    const Layout& l = layouts[0];
    for (size_t b = 0; b < bundles; ++b) {
      parts.push_back({l.in[b], l.in[b] + n});
      parts.push_back({l.out[b], l.out[b] + n});
      if (l.tableInDdr) parts.push_back({l.table[b], l.table[b] + n});
    }
    std::sort(parts.begin(), parts.end(), [](const Range& a, const Range& b) { return a.begin < b.begin; });
    for (size_t i = 1; i < parts.size(); ++i)
      if (parts[i].begin > parts[i - 1].end + 4 * kPage) mGaps.push_back(parts[i - 1].end);
  }

  std::vector<CoreId> ids;
  for (const uint32_t core : chosen) ids.push_back(coreIdOf(core));
  plan.config.setSingleCoreMode(ids);
  // Two NPU layers make the model walk its layer graph, which has no
  // asynchronous pipeline.
  plan.config.setAsyncPipelineEnabled(bundles == 1 && mRng.chance(1, 2));
  plan.parts = reckonParts(plan);
  return plan;
}

ModelPlan Generator::fixedMulti(const std::string& name) {
  ModelPlan plan;
  plan.name = name;
  plan.multi = true;
  const uint32_t cluster = mRng.chance(1, 2) ? 0x10000 : 0x20000;
  const uint32_t global = cluster | kGlobalWord;
  plan.cores = {global};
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
    places += fmt::format(" core {:x}: in 0x{:x} out 0x{:x}", word, i, o);
  }
  bundle.cores.push_back({global, zrbfile::coreConfigWord(kMultiWord, 0, 0)});
  bundle.inputs = {in};
  bundle.outputs = {out};
  const uint64_t imem = memoryOf(global, MemoryType::IMEM);
  const std::vector<uint8_t> program = code.bytes();
  bundle.binaries = {dataSection(0, {place(global, kMultiWord, imem)}, text(program)),
                     dataSection(kDataSection, {place(global, kMultiWord, tableAt)}, table)};
  plan.onChipWrites.push_back({imem, imem + program.size()});
  plan.kept.push_back({tableAt, table});
  plan.layout = fmt::format("fixed Multi on cluster {:x}, {} x {} x 64, table 0x{:x};{}", cluster >> 16, plan.height,
                            plan.width, tableAt, places);
  plan.config.setMultiCoreMode({static_cast<Cluster>(cluster)});
  plan.config.setAsyncPipelineEnabled(mRng.chance(1, 2));
  plan.parts = reckonParts(plan);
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
  // Now and then it leaves the last bytes before the second window free:
  // relocatable blocks whose program keeps the first go right up to it.
  const uint64_t tail = mRng.pick(std::vector<uint64_t>{0, 0, 0x10000, 0x100000 + mRng.below(256) * 64});
  std::vector<CoreId> ids;
  for (const uint32_t core : {0x10001u, 0x10002u}) {
    const uint64_t window = memoryOf(core, MemoryType::DDR);
    const uint64_t i = window, t = window + kWindowBytes / 2;
    const uint64_t o = window + kWindowBytes - n - (core == 0x10002u ? tail : 0);
    bundle.cores.push_back({core, zrbfile::coreConfigWord(kSingleWord, 0, 0)});
    in.designations.push_back(place(core, kSingleWord, i));
    out.designations.push_back(place(core, kSingleWord, o));
    emu::CardProgram code;
    code.copy({i}, {o}, n).accumulate({t}, {o}, n);
    const uint64_t imem = memoryOf(core, MemoryType::IMEM);
    const std::vector<uint8_t> program = code.bytes();
    bundle.binaries.push_back(dataSection(0, {place(core, kSingleWord, imem)}, text(program)));
    bundle.binaries.push_back(dataSection(kDataSection, {place(core, kSingleWord, t)}, table));
    plan.onChipWrites.push_back({imem, imem + program.size()});
    plan.kept.push_back({t, table});
    plan.cores.push_back(core);
    ids.push_back(coreIdOf(core));
  }
  bundle.inputs = {in};
  bundle.outputs = {out};
  plan.classes |= kHighPlacement;
  plan.layout = fmt::format(
      "fixed Single on Cluster0 Core0 and Core1, activations over both DDR windows (the first 4 GiB but its last {} "
      "bytes)",
      tail);
  plan.config.setSingleCoreMode(ids);
  plan.parts = reckonParts(plan);
  return plan;
}

ModelPlan Generator::fragmentingModel(const std::string& name) {
  ModelPlan plan = fixedSingle(name);
  // A window above the first that holds none of its other parts.
  std::vector<uint64_t> windows;
  for (uint64_t window = kModelMemory + kProgramWindowBytes; window < kModelMemoryEnd; window += kProgramWindowBytes) {
    const Range whole{window, window + kProgramWindowBytes};
    const bool used = std::any_of(plan.parts.begin(), plan.parts.end(), [&](const auto& core) {
      return std::any_of(core.second.begin(), core.second.end(), [&](const Part& p) { return overlaps(p.range, whole); });
    });
    if (!used) windows.push_back(window);
  }
  if (windows.empty()) return plan;
  const uint64_t window = mRng.pick(windows);
  // 64 KiB a fixed step apart: where a search for room that tries places
  // a step apart across the window looks (16 MiB for small blocks).
  const uint64_t step = mRng.pick(std::vector<uint64_t>{0x1000000, 0x1000000, 0x1010000, 0x10010000});

  std::vector<zrbfile::SectionBinary>& binaries = plan.file.bundles[0].binaries;
  for (uint64_t at = window; at + kPiece <= window + kProgramWindowBytes; at += step)
    binaries.push_back(section(kDataSection, {place(plan.cores[0], kSingleWord, at)}, kPiece));
  plan.classes |= kWindowPlacement;
  plan.layout += fmt::format("; 64 KiB every 0x{:x} bytes of 0x{:x}-0x{:x}", step, window, window + kProgramWindowBytes);
  mPiecesWindow = window;
  mPiecesStep = step;
  plan.parts = reckonParts(plan);
  return plan;
}

ModelPlan Generator::relocatableModel(const std::string& name) { return relocatable(name, programWindow()); }

ModelPlan Generator::blockPlacementModel(const std::string& name) {
  // The trap needs the window after the program's.
  const uint64_t window = kModelMemory + mRng.below(3) * kProgramWindowBytes;
  return relocatable(name, window, mRng.chance(1, 2) ? Placing::FewestStartsTrap : Placing::TableApart);
}

ModelPlan Generator::steadyRelocatable(const std::string& name) {
  return relocatable(name, programWindow(), Placing::OnePiece, 2, false, 3, 2);
}

ModelPlan Generator::relocatable(const std::string& name, uint64_t window, Placing placing, size_t chain,
                                 bool passOnCard, int32_t registerSlots, uint32_t sleepMs) {
  ModelPlan plan;
  plan.name = name;
  plan.relocatable = true;
  plan.height = static_cast<uint32_t>(mRng.between(1, 6));
  plan.width = static_cast<uint32_t>(mRng.between(1, 6));
  const uint64_t n = plan.itemBytes();
  const size_t drawn = mRng.chance(1, 3) ? 2 : 1;
  const size_t bundles = chain != 0 ? std::min<size_t>(chain, 3) : drawn;
  plan.cache = bundles == 1 && mRng.chance(1, 3);
  std::vector<uint32_t> cores = computeCores();
  std::vector<uint32_t> targets{mRng.pick(cores)};
  if (!plan.cache && mRng.chance(1, 3)) {
    std::erase(cores, targets[0]);
    targets.push_back(mRng.pick(cores));
  }
  plan.cores = targets;
  const Slots drawnSlots =
      mRng.pick(std::vector<Slots>{Slots::None, Slots::Register, Slots::Post, Slots::InOutRegisters});
  const int32_t drawnCount = drawnSlots == Slots::None ? 1 : static_cast<int32_t>(mRng.between(1, 8));
  const Slots slots = registerSlots != 0 ? Slots::Register : drawnSlots;
  const int32_t slotCount = registerSlots != 0 ? registerSlots : drawnCount;
  plan.slotted = slots != Slots::None;
  const uint8_t firstReg = static_cast<uint8_t>(mRng.below(16));
  const uint8_t secondReg = static_cast<uint8_t>((firstReg + 1 + mRng.below(15)) % 16);
  if (plan.cache) {
    plan.cacheBatches = static_cast<int>(mRng.between(1, 2));
    plan.cacheSizes.push_back(roundUp(n + mRng.below(3) * 64, 64));
  }
  // Now and then the input and output share a block whose program keeps the
  // input in one window and the output in the next: only places across their
  // boundary keep both. The blocks after it keep the next window too.
  const bool across = placing == Placing::OnePiece && allows(kWindowPlacement) && bundles == 1 &&
                      targets.size() == 1 && slots == Slots::None && window >= kModelMemory &&
                      window + kProgramWindowBytes < kModelMemoryEnd && mRng.chance(1, 3);
  if (across) plan.classes |= kWindowPlacement;
  const uint64_t later = across ? window + kProgramWindowBytes : window;
  // Where the programs keep the tables: two windows away where no piece may hold the blocks.
  const uint64_t apart = window + 3 * kProgramWindowBytes <= kModelMemoryEnd ? window + 2 * kProgramWindowBytes
                                                                              : window - 2 * kProgramWindowBytes;
  const uint64_t tableWindow = placing == Placing::OnePiece ? later : apart;
  if (placing != Placing::OnePiece) plan.classes |= kBlockPlacement;

  // Blocks in the file's own addresses, one after another.
  std::vector<zrbfile::Block> blocks;
  uint64_t cursor = kPage;
  auto block = [&](uint64_t size, uint32_t type, uint64_t holds) {
    const uint64_t at = cursor;
    blocks.push_back({at, size, type});
    plan.blockHolds.push_back(holds);
    cursor = roundUp(at + size, kPage) + mRng.below(2) * kPage;
    return at;
  };
  auto slack = [&] { return mRng.below(4) * 64 + (mRng.chance(1, 3) ? mRng.below(3) * kPage : 0); };
  uint64_t in[3] = {}, out[3] = {};
  const char* shape = "";
  if (bundles >= 2) {
    // Each bundle's output block is the next one's input block.
    in[0] = block(n + slack(), 1, n);
    for (size_t b = 0; b + 1 < bundles; ++b) out[b] = in[b + 1] = block(n + slack(), 1, n);
    out[bundles - 1] = block(n + slack(), 2, n);
    shape = bundles == 2 ? "two bundles sharing a block" : "three bundles sharing blocks in a row";
  } else if (across) {
    // The output far enough from the input that a 64 KiB-aligned place keeps both.
    const uint64_t gap = mRng.between(1, 3) * 0x10000 + mRng.below(4) * 64;
    const uint64_t both = block(roundUp(n, 64) + gap + n + slack(), 1, roundUp(n, 64) + gap + n);
    in[0] = both;
    out[0] = both + roundUp(n, 64) + gap;
    shape = "input and output in one block across two windows";
  } else if (mRng.chance(slots == Slots::None && targets.size() == 2 ? 2 : 1, 3) &&
             (slots != Slots::None || targets.size() == 1 || allows(kSharedActivationBlock))) {
    if (slots == Slots::None && targets.size() == 2) plan.classes |= kSharedActivationBlock;
    const uint64_t gap = mRng.below(3) * 64;
    const uint64_t both = block(2 * n + gap + slack(), 1, 2 * n + gap);
    in[0] = both;
    out[0] = both + n + gap;
    shape = "input and output in one block";
  } else {
    in[0] = block(n + slack(), 1, n);
    out[0] = block(n + slack(), mRng.chance(1, 2) ? 2 : 1, n);
    shape = "input and output blocks";
  }
  const uint32_t tableType = mRng.chance(1, 2) ? 3 : 4;
  const uint64_t tableBlock =
      block(bundles * roundUp(n, 64) + slack(), tableType, (bundles - 1) * roundUp(n, 64) + n);
  const uint64_t scratchBlock =
      slots == Slots::InOutRegisters ? block(bundles * roundUp(n, 64), 4, (bundles - 1) * roundUp(n, 64) + n) : 0;
  const uint64_t cacheTotal = plan.cache ? plan.cacheSizes[0] * static_cast<uint64_t>(plan.cacheBatches) : 0;
  const uint64_t cacheBlock = plan.cache ? block(cacheTotal + slack(), 4, cacheTotal) : 0;

  std::vector<std::string> tables;
  for (size_t b = 0; b < bundles; ++b) tables.push_back(tableBytes(n));
  plan.addend.assign(n, 0);
  for (const std::string& table : tables) addInto(plan.addend, table);

  // Programs with every block address in their words (bits 32-39 their
  // window); the relocation sites are the source and destination words of
  // the ops naming them.
  struct Program {
    std::vector<uint8_t> code;
    std::map<uint64_t, std::vector<uint32_t>> sites;
  };
  std::vector<Program> programs(bundles);
  std::map<uint64_t, uint64_t> windows;  // per address its words keep
  for (size_t b = 0; b < bundles; ++b) {
    Operands o;
    o.in = moved(window + in[b], slots, firstReg);
    o.out = moved(later + out[b], slots, slots == Slots::InOutRegisters ? secondReg : firstReg);
    o.table = {tableWindow + tableBlock + b * roundUp(n, 64)};
    o.scratch = {later + scratchBlock + b * roundUp(n, 64)};
    o.throughScratch = slots == Slots::InOutRegisters;
    o.withCache = plan.cache;
    o.cache = {later + cacheBlock};
    o.sleepMs = sleepMs;
    emu::CardProgram code = bundleProgram(o, n);
    // The trap's blocks are kept by the words of two sleeps, filled in once they are laid out.
    if (placing == Placing::FewestStartsTrap && b == 0) code.sleep(0).sleep(0);
    programs[b].code = code.bytes();
    const uint32_t ops = static_cast<uint32_t>((programs[b].code.size() - 8) / sizeof(emu::ProgramOp));
    for (uint32_t k = 0; k < ops; ++k) {
      emu::ProgramOp op{};
      std::copy_n(programs[b].code.begin() + 8 + k * sizeof(op), sizeof(op), reinterpret_cast<uint8_t*>(&op));
      if (op.code == static_cast<uint8_t>(emu::OpCode::Sleep)) continue;
      for (const auto& [word, site] : {std::pair{op.src, 2 + 4 * k}, std::pair{op.dst, 3 + 4 * k}}) {
        programs[b].sites[word & 0xffffffffu].push_back(site);
        windows[word & 0xffffffffu] = word & ~uint64_t{0xffffffff};
      }
    }
  }
  std::vector<uint64_t> programBlocks;
  for (size_t b = 0; b < bundles; ++b)
    programBlocks.push_back(block(roundUp(programs[b].code.size(), 0x100), 6, programs[b].code.size()));
  // Now and then a block nothing is written to: the blocks then take much of
  // a window, or all but a little.
  // Among the pieces of a window held in pieces, most often one that fits
  // between two of them, larger than a search trying places a fixed step
  // apart gets past.
  uint64_t pad = 0;
  const bool amongPieces = window == mPiecesWindow && mPiecesStep > (2 << 20) + kPiece;
  if (amongPieces ? mRng.chance(3, 4) : mRng.chance(1, 4)) {
    pad = amongPieces            ? mRng.between(1, (mPiecesStep - kPiece - (1 << 20)) >> 20) << 20
          : mRng.chance(2, 3) ? mRng.between(1, 64) << 20
                              : mRng.between(1, 12) << 28;
    block(pad, 3, 0);
  }
  if (placing == Placing::FewestStartsTrap) {
    // S (64 MiB) kept 16 MiB in within the window and 48 MiB in within the
    // next: it starts in the window's last 48 MiB, and has the fewest starts.
    // Y (the window but 40 MiB) kept at its start: it fits only below S, and
    // not below S at its lowest start. The file lays Y out last, past 4 GiB.
    constexpr uint64_t kS = 64 << 20, kY = kProgramWindowBytes - (40 << 20);
    const uint64_t s = block(kS, 3, 0), y = block(kY, 3, 0);
    const uint64_t kept[4] = {window + s + (16 << 20), window + kProgramWindowBytes + s + (48 << 20), window + y,
                              window + y};
    const uint32_t ops = static_cast<uint32_t>((programs[0].code.size() - 8) / sizeof(emu::ProgramOp));
    for (uint32_t i = 0; i < 4; ++i) {
      const uint32_t word = 2 + 4 * (ops - 2 + i / 2) + i % 2;  // src, then dst, of the two sleeps
      std::memcpy(programs[0].code.data() + 8 * word, &kept[i], sizeof(kept[i]));
      programs[0].sites[kept[i] & 0xffffffffu].push_back(word);
      windows[kept[i] & 0xffffffffu] = kept[i] & ~uint64_t{0xffffffff};
    }
  }
  for (const auto& [address, keeps] : windows) plan.sites.push_back({address, keeps});
  plan.blocks = blocks;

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
    if (passOnCard && b > 0) i.ioType = 5;
    if (passOnCard && b + 1 < bundles) o.ioType = 5;
    bundle.inputs = {i};
    bundle.outputs = {o};
    const std::string code = text(programs[b].code);
    bundle.binaries = {dataSection(16, {place(kCompiledCore, kSingleWord, programBlocks[b], false)}, code),
                       dataSection(5, {place(kCompiledCore, kSingleWord, imem, false)}, code),
                       dataSection(kModelEndSection,
                                   {place(kCompiledCore, kSingleWord, tableBlock + b * roundUp(n, 64), false)},
                                   tables[b])};
    for (const uint32_t target : targets) {
      const uint64_t at = memoryOf(target, MemoryType::IMEM);
      plan.onChipWrites.push_back({at, at + code.size()});
      if (b == 0 && slots != Slots::None) plan.onChipWrites.push_back(registerWords(target));
    }
    plan.kept.push_back({0, tables[b], false, tableType == 4 ? static_cast<uint32_t>(targets.size()) : 1});
    // The scratch area is cleared at launch: the file states its size.
    if (scratchBlock != 0) {
      const uint64_t scratch = scratchBlock + b * roundUp(n, 64);
      bundle.binaries.push_back(section(kModelEndSection, {place(kCompiledCore, kSingleWord, scratch, false)}, n));
    }
    zrbfile::Reloc sites;
    sites.blocks = blocks;
    for (const auto& [address, words] : programs[b].sites) {
      zrbfile::RelocAddr& entry = sites.addresses.emplace_back();
      entry.address = address;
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
  std::string blockList;
  for (const zrbfile::Block& b : blocks) blockList += fmt::format(" 0x{:x}+0x{:x} ({})", b.start, b.size, b.blockType);
  const char* placed = placing == Placing::TableApart         ? ", tables kept two windows away"
                       : placing == Placing::FewestStartsTrap ? ", tables kept two windows away, blocks Y and S"
                                                              : "";
  plan.layout = fmt::format(
      "relocatable on{}, {} bundle(s), {}, {} x {} x 64, {}, {} slot(s){}, program window 0x{:x}{}{}; blocks{}",
      targetNames, bundles, shape, plan.height, plan.width, slotsName(slots), slotCount, plan.cache ? ", cache" : "",
      window, pad != 0 ? fmt::format(", an empty block of 0x{:x} bytes", pad) : std::string(), placed, blockList);
  reckonPlacement(plan);
  return plan;
}

}  // namespace ketrovan::testing::randommodels
