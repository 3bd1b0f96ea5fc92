// Models meeting on cores' own memory, and the rule that decides what they
// may do there (see random_models.h): which of a model's on-chip parts its
// runs write again and which it keeps from launch, reckoned per designation.
#include <algorithm>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "emu/card_program.h"
#include "emu/chip_layout.h"
#include "support/random_models.h"
#include "support/model_desc_writer.h"
#include "support/random_models_detail.h"
#include "support/reloc_models.h"

namespace ketrovan::testing::randommodels {

using namespace detail;  // NOLINT: the generators' shared helpers

namespace {

// The emulated layout's index of a core: cluster * 5 + core, the global core 4.
int layoutIndex(uint32_t word) {
  const int cluster = static_cast<int>(word >> 16) - 1;
  const uint32_t core = word & 0xffffu;
  return cluster * 5 + (core == kGlobalWord ? 4 : static_cast<int>(core) - 1);
}

// Where the meeting models keep their activations: past the zones of the
// other fixed models of a window, a slice per model.
constexpr uint64_t kMeetingDdr = 12 * kZoneBytes;
constexpr uint64_t kMeetingSlice = 0x20000;
constexpr uint64_t kMeetingPages = 8;

}  // namespace

ModelPlan detail::freshPlan(Rng& rng, const std::string& name, uint32_t classes, uint64_t side) {
  ModelPlan plan;
  plan.name = name;
  plan.classes = classes;
  plan.height = static_cast<uint32_t>(rng.between(1, side));
  plan.width = static_cast<uint32_t>(rng.between(1, side));
  return plan;
}

bool lockHolds(uint32_t core, bool multi, const Range& range) {
  static const emu::ChipLayout layout = emu::currentChipLayout();
  const int own = layoutIndex(core);
  std::set<int> owners;
  for (const emu::OnChipWindow& window : layout.onChip)
    if (window.begin < range.end && range.begin < window.end) owners.insert(window.cores.begin(), window.cores.end());
  const auto held = [&](int owner) { return multi ? owner / 5 == own / 5 : owner == own; };
  return !owners.empty() && std::all_of(owners.begin(), owners.end(), [&](int owner) {
    return held(owner) || (owner % 5 == 4 && std::any_of(owners.begin(), owners.end(), [&](int other) {
                             return other / 5 == owner / 5 && other % 5 != 4 && held(other);
                           }));
  });
}

std::vector<OnChipPart> onChipPartsOf(const ModelPlan& plan, const std::vector<uint32_t>& cores) {
  std::vector<OnChipPart> parts;
  if (plan.relocatable) {
    // Its programs and slot registers on every target: not reckoned exactly.
    for (const Range& written : plan.onChipWrites)
      parts.push_back({written, false, false, false, false, "its programs"});
    return parts;
  }
  const auto target = [&](uint32_t core) {
    return std::any_of(cores.begin(), cores.end(), [&](uint32_t c) {
      return plan.multi ? (c >> 16) == (core >> 16) : c == core;
    });
  };
  const auto onChip = [](uint64_t begin, uint64_t size, Range& range) {
    if (whereIs(begin, size) != Where::OnChip) return false;
    range = {begin, begin + size};
    return true;
  };
  const auto& bundles = plan.file.bundles;
  for (size_t b = 0; b < bundles.size(); ++b) {
    for (size_t i = 0; i < bundles[b].binaries.size(); ++i) {
      const zrbfile::SectionBinary& section = bundles[b].binaries[i];
      const bool data = writtenAtLaunch(section);
      for (const zrbfile::Designation& d : section.designations) {
        Range range;
        if (!target(d.coreId) || !onChip(d.address, sectionSize(section), range)) continue;
        if (data)
          parts.push_back({range, !lockHolds(d.coreId, plan.multi, range), true, true, false,
                           fmt::format("section {} of bundle {} for core {:x}", i, b, d.coreId)});
        else if (section.sectionType < kDataSection)
          parts.push_back(
              {range, false, true, false, false, fmt::format("the program of bundle {} for core {:x}", b, d.coreId)});
      }
    }
  }
  // Inputs and outputs there are the runs' own: written again each run, they
  // may lie over another model's, not over what another keeps (the
  // runtime's sizes may be a little larger: not reckoned exactly). Data a
  // bundle passes to the next (IOType 5) of a model of two or more bundles
  // lives from one run to another: it is kept from launch, at every slot's
  // copy, and no other model's part may lie over it.
  const std::optional<std::vector<uint64_t>> second =
      plan.slotted && bundles.size() >= 2 ? secondSlotOffsets(plan.file) : std::nullopt;
  for (size_t b = 0; b < bundles.size(); ++b) {
    for (const auto* tensors : {&bundles[b].inputs, &bundles[b].outputs}) {
      for (const zrbfile::Tensor& tensor : *tensors) {
        const bool passed = bundles.size() >= 2 && tensor.ioType == 5;
        for (const zrbfile::Designation& d : tensor.designations) {
          Range range;
          if (!target(d.coreId)) continue;
          const std::string what = fmt::format("{} of bundle {} for core {:x}", tensor.name, b, d.coreId);
          if (onChip(d.address, tensorBytes(tensor), range)) {
            OnChipPart part{range, passed, passed, false, passed, what};
            parts.push_back(part);
          }
          if (passed && second && b < second->size() &&
              onChip(d.address + (*second)[b], tensorBytes(tensor), range))
            parts.push_back({range, true, true, false, true, what + " at slot 1"});
        }
      }
    }
  }
  size_t index = 0;
  for (const zrbfile::Bundle& bundle : bundles) {
    for (const zrbfile::Cache& cache : bundle.caches) {
      for (size_t batch = 0; batch < cache.entries.size(); ++batch) {
        for (const zrbfile::Designation& d : cache.entries[batch].designations) {
          Range range;
          if (target(d.coreId) && onChip(d.address, cache.hash, range))
            parts.push_back({range, true, true, false, false, fmt::format("batch {} of cache {}", batch, index)});
        }
      }
      ++index;
    }
  }
  if ((plan.slotted || !plan.runTable.empty()) && !plan.multi)
    for (const uint32_t core : cores) parts.push_back({registerWords(core), false, false, false, false, "slot registers"});
  return parts;
}

Meeting keptMeeting(const std::vector<OnChipPart>& a, const std::vector<OnChipPart>& b, std::string& what) {
  Meeting meeting = Meeting::None;
  for (const OnChipPart& x : a) {
    for (const OnChipPart& y : b) {
      if (!(x.kept || y.kept) || !overlaps(x.range, y.range)) continue;
      // Over passed data any meeting is certain: its claim holds at least that range.
      const Meeting now = (x.precise && y.precise) || x.passed || y.passed ? Meeting::Due : Meeting::Maybe;
      if (now <= meeting) continue;
      meeting = now;
      what = fmt::format("{}{} at 0x{:x} over {}{} at 0x{:x}", x.kept ? "kept " : "", x.what, x.range.begin,
                         y.kept ? "kept " : "", y.what, y.range.begin);
      if (meeting == Meeting::Due) return meeting;
    }
  }
  return meeting;
}

bool restoredMeet(const std::vector<OnChipPart>& a, const std::vector<OnChipPart>& b) {
  for (const OnChipPart& x : a)
    for (const OnChipPart& y : b)
      if (x.section && y.section && !x.kept && !y.kept && overlaps(x.range, y.range)) return true;
  return false;
}

ModelPlan onCores(const ModelPlan& plan, const std::vector<uint32_t>& cores) {
  ModelPlan held = plan;
  held.cores = cores;
  held.parts = reckonParts(held);
  return held;
}

Generator::MeetingPlace Generator::meetingPlace(uint32_t nearCore) {
  if (!mMeetingPlaces.empty() && mMeetRng.chance(3, 4)) return mMeetRng.pick(mMeetingPlaces);
  const MemoryType type = mMeetRng.chance(3, 4) ? MemoryType::CLMEM : MemoryType::IMEM;
  const uint64_t page = mMeetRng.below(kMeetingPages);
  return {memoryOf(nearCore, type) + kOnChipBytes - kMeetingOnChip + page * kPage, nearCore};
}

namespace {

// A compute core, most often one of the seed's favourites.
uint32_t meetingCore(Rng& rng, const std::vector<uint32_t>& hot) {
  return !hot.empty() && rng.chance(3, 4) ? rng.pick(hot) : rng.pick(computeCores());
}

// A table of the plan's item size, random or cleared (zeros), which each item
// gets added.
std::string tableOf(Rng& rng, ModelPlan& plan, bool cleared) {
  std::string bytes(plan.itemBytes(), '\0');
  if (!cleared)
    for (char& byte : bytes) byte = static_cast<char>(rng.below(256));
  plan.addend.assign(bytes.size(), 0);
  addInto(plan.addend, bytes);
  return bytes;
}

// A one-bundle Single-mode model on cores, each core's program adding the
// table at reads[k] (and, with a cache, the cache) to its input.
void singleBundle(ModelPlan& plan, const std::vector<uint32_t>& cores, const std::vector<uint64_t>& reads,
                  size_t slice, uint64_t cache) {
  const uint64_t n = plan.itemBytes();
  zrbfile::Bundle& bundle = plan.file.bundles.emplace_back();
  zrbfile::Tensor in = item("x", plan.height, plan.width, true);
  zrbfile::Tensor out = item("y", plan.height, plan.width, false);
  std::vector<CoreId> ids;
  for (size_t k = 0; k < cores.size(); ++k) {
    const uint32_t core = cores[k];
    const uint64_t at = memoryOf(core, MemoryType::DDR) + kMeetingDdr + slice * kMeetingSlice;
    const uint64_t i = at, o = at + roundUp(n, 64);
    bundle.cores.push_back({core, zrbfile::coreConfigWord(kSingleWord, 0, 0)});
    in.designations.push_back(place(core, kSingleWord, i));
    out.designations.push_back(place(core, kSingleWord, o));
    emu::CardProgram code;
    code.copy({i}, {o}, n).accumulate({reads[k]}, {o}, n);
    if (cache != 0) code.accumulate({cache}, {o}, n).copy({i}, {cache}, n);
    const uint64_t imem = memoryOf(core, MemoryType::IMEM);
    const std::vector<uint8_t> program = code.bytes();
    bundle.binaries.push_back(dataSection(0, {place(core, kSingleWord, imem)}, text(program)));
    plan.onChipWrites.push_back({imem, imem + program.size()});
    ids.push_back(coreIdOf(core));
  }
  bundle.inputs = {in};
  bundle.outputs = {out};
  plan.cores = cores;
  plan.config.setSingleCoreMode(ids);
}

// A table section at one address for these cores: its bytes, or cleared.
zrbfile::SectionBinary tableSection(const std::vector<uint32_t>& cores, uint32_t modeWord, uint64_t address,
                                    const std::string& bytes, bool cleared) {
  std::vector<zrbfile::Designation> designations;
  for (const uint32_t core : cores) designations.push_back(place(core, modeWord, address));
  return cleared ? section(kDataSection, designations, bytes.size()) : dataSection(kDataSection, designations, bytes);
}

}  // namespace

ModelPlan Generator::spreadModel(const std::string& name, size_t index) {
  ModelPlan plan = freshPlan(mMeetRng, name, kOnChipMeetings, 4);
  const uint64_t n = plan.itemBytes();
  const uint32_t c0 = meetingCore(mMeetRng, mHot);
  uint32_t c1 = meetingCore(mMeetRng, mHot);
  while (c1 == c0) c1 = mMeetRng.pick(computeCores());
  const std::vector<uint32_t> cores{c0, c1};
  // Read at one place by both cores, by the other core alone or by its own.
  const uint64_t pattern = mMeetRng.below(4);
  const std::vector<uint32_t> readers = pattern <= 1 ? cores : pattern == 2 ? std::vector<uint32_t>{c1}
                                                                            : std::vector<uint32_t>{c0};
  const MeetingPlace at = meetingPlace(c0);
  const bool cleared = mMeetRng.chance(1, 3);
  const std::string bytes = tableOf(mMeetRng, plan, cleared);
  std::vector<uint64_t> reads;
  std::vector<uint32_t> elsewhere;
  for (const uint32_t core : cores) {
    const bool there = std::find(readers.begin(), readers.end(), core) != readers.end();
    // A core reading no shared place has the same table in its own DDR.
    reads.push_back(there ? at.address
                          : memoryOf(core, MemoryType::DDR) + kMeetingDdr + index * kMeetingSlice + 2 * roundUp(n, 64));
    if (!there) elsewhere.push_back(core);
  }
  singleBundle(plan, cores, reads, index, 0);
  zrbfile::Bundle& bundle = plan.file.bundles[0];
  bundle.binaries.push_back(tableSection(readers, kSingleWord, at.address, bytes, cleared));
  for (size_t k = 0; k < cores.size(); ++k)
    if (reads[k] != at.address) bundle.binaries.push_back(tableSection({cores[k]}, kSingleWord, reads[k], bytes, cleared));
  plan.onChipWrites.push_back({at.address, at.address + n});
  plan.kept.push_back({at.address, bytes, true});
  const bool taken = std::any_of(mMeetingPlaces.begin(), mMeetingPlaces.end(),
                                 [&](const MeetingPlace& p) { return p.address == at.address; });
  if (taken) plan.shows |= kOverOthers;
  mMeetingPlaces.push_back(at);
  if (readers.size() >= 2) plan.shows |= kSeveralCoresAtOnePlace;
  if (cleared && std::any_of(readers.begin(), readers.end(),
                             [&](uint32_t core) { return !lockHolds(core, false, {at.address, at.address + n}); }))
    plan.shows |= kClearedFromOther;
  std::string readerNames;
  for (const uint32_t core : readers) readerNames += fmt::format(" {:x}", core);
  plan.layout = fmt::format("fixed Single on {:x} and {:x}, {} x {} x 64, a {} table at 0x{:x} (core {:x}'s memory) "
                            "read by{}",
                            c0, c1, plan.height, plan.width, cleared ? "cleared" : "data", at.address, at.holder,
                            readerNames);
  plan.parts = reckonParts(plan);
  return plan;
}

ModelPlan Generator::overModel(const std::string& name, size_t index) {
  ModelPlan plan = freshPlan(mMeetRng, name, kOnChipMeetings, 4);
  const uint64_t n = plan.itemBytes();
  const bool over = !mMeetingPlaces.empty() && mMeetRng.chance(4, 5);
  const MeetingPlace at = over ? mMeetRng.pick(mMeetingPlaces) : meetingPlace(meetingCore(mMeetRng, mHot));
  if (over) plan.shows |= kOverOthers;
  // Most often on the core whose memory it is (its runs write it again),
  // else from another core (kept from launch).
  const uint32_t core = mMeetRng.chance(2, 3) ? at.holder : meetingCore(mMeetRng, mHot);
  const uint64_t kind = mMeetRng.below(4);  // 0, 1: a data table, 2: cleared, 3: a cache there
  const bool cleared = kind == 2;
  const std::string bytes = tableOf(mMeetRng, plan, cleared);
  const uint64_t ddrTable = memoryOf(core, MemoryType::DDR) + kMeetingDdr + index * kMeetingSlice + 2 * roundUp(n, 64);
  const uint64_t table = kind == 3 ? ddrTable : at.address;
  if (kind == 3) {
    plan.cache = true;
    plan.cacheBatches = 1;
    plan.cacheSizes = {roundUp(n, 64)};
  }
  singleBundle(plan, {core}, {table}, index, kind == 3 ? at.address : 0);
  zrbfile::Bundle& bundle = plan.file.bundles[0];
  bundle.binaries.push_back(tableSection({core}, kSingleWord, table, bytes, cleared));
  if (kind == 3) {
    zrbfile::Cache& entry = bundle.caches.emplace_back();
    entry.name = "kv0";
    entry.hash = plan.cacheSizes[0];
    entry.entries.push_back({});
    entry.entries[0].value = 0;
    entry.entries[0].designations = {place(core, kSingleWord, at.address)};
    plan.onChipWrites.push_back({at.address, at.address + plan.cacheSizes[0]});
  } else {
    plan.onChipWrites.push_back({at.address, at.address + n});
    plan.kept.push_back({at.address, bytes, true});
    if (cleared && !lockHolds(core, false, {at.address, at.address + n})) plan.shows |= kClearedFromOther;
  }
  mMeetingPlaces.push_back(at);
  plan.layout = fmt::format("fixed Single on {:x}, {} x {} x 64, a {} at 0x{:x} (core {:x}'s memory){}", core,
                            plan.height, plan.width,
                            kind == 3 ? "cache" : cleared ? "cleared table" : "data table", at.address, at.holder,
                            over ? ", where another model's part lies" : "");
  plan.parts = reckonParts(plan);
  return plan;
}

ModelPlan Generator::multiMeetingModel(const std::string& name, size_t index) {
  ModelPlan plan = freshPlan(mMeetRng, name, kOnChipMeetings, 3);
  plan.multi = true;
  const uint32_t cluster = mMeetRng.chance(1, 2) ? 0x10000 : 0x20000;
  const uint32_t global = cluster | kGlobalWord;
  plan.cores = {global};
  const uint64_t n = plan.itemBytes();
  // In memory of its own cluster (its lock holds it) or of the other's.
  const MeetingPlace at = !mMeetingPlaces.empty() && mMeetRng.chance(1, 2)
                              ? mMeetRng.pick(mMeetingPlaces)
                              : meetingPlace(mMeetRng.pick(computeCores()));
  const bool cleared = mMeetRng.chance(1, 3);
  const std::string bytes = tableOf(mMeetRng, plan, cleared);
  zrbfile::Bundle& bundle = plan.file.bundles.emplace_back();
  zrbfile::Tensor in = item("x", plan.height, plan.width, true);
  zrbfile::Tensor out = item("y", plan.height, plan.width, false);
  emu::CardProgram code;
  for (uint32_t core = 1; core <= 4; ++core) {
    const uint32_t word = cluster | core;
    const uint64_t i = memoryOf(word, MemoryType::DDR) + kMeetingDdr + index * kMeetingSlice, o = i + roundUp(n, 64);
    bundle.cores.push_back({word, zrbfile::coreConfigWord(kMultiWord, 0, 0)});
    in.designations.push_back(place(word, kMultiWord, i));
    out.designations.push_back(place(word, kMultiWord, o));
    code.copy({i}, {o}, n).accumulate({at.address}, {o}, n);
  }
  bundle.cores.push_back({global, zrbfile::coreConfigWord(kMultiWord, 0, 0)});
  bundle.inputs = {in};
  bundle.outputs = {out};
  const uint64_t imem = memoryOf(global, MemoryType::IMEM);
  const std::vector<uint8_t> program = code.bytes();
  // A Multi-mode section is designated for the global core alone.
  const std::vector<uint32_t> designated{global};
  bundle.binaries = {dataSection(0, {place(global, kMultiWord, imem)}, text(program)),
                     tableSection(designated, kMultiWord, at.address, bytes, cleared)};
  plan.onChipWrites.push_back({imem, imem + program.size()});
  plan.onChipWrites.push_back({at.address, at.address + n});
  plan.kept.push_back({at.address, bytes, true});
  const Range range{at.address, at.address + n};
  if (std::any_of(mMeetingPlaces.begin(), mMeetingPlaces.end(),
                  [&](const MeetingPlace& p) { return p.address == at.address; }))
    plan.shows |= kOverOthers;
  if (cleared && !lockHolds(global, true, range)) plan.shows |= kClearedFromOther;
  mMeetingPlaces.push_back(at);
  plan.layout = fmt::format("fixed Multi on cluster {:x}, {} x {} x 64, a {} table at 0x{:x} (core {:x}'s memory) "
                            "read by its four cores",
                            cluster >> 16, plan.height, plan.width, cleared ? "cleared" : "data", at.address,
                            at.holder);
  plan.config.setMultiCoreMode({static_cast<Cluster>(cluster)});
  plan.parts = reckonParts(plan);
  return plan;
}

std::vector<ModelPlan> Generator::automaticPair() {
  // Both candidates of each keep its table in the other's cluster memory:
  // side by side they fit, on one core they meet.
  const uint32_t c0 = meetingCore(mMeetRng, mHot);
  uint32_t c1 = meetingCore(mMeetRng, mHot);
  while (c1 == c0) c1 = mMeetRng.pick(computeCores());
  const std::vector<uint32_t> cores = c0 < c1 ? std::vector<uint32_t>{c0, c1} : std::vector<uint32_t>{c1, c0};
  const uint64_t page = mMeetRng.below(kMeetingPages);
  const uint64_t offset = kOnChipBytes - kMeetingOnChip + page * kPage;
  const uint64_t in0 = memoryOf(cores[1], MemoryType::CLMEM) + offset;  // read by the first core
  const uint64_t in1 = memoryOf(cores[0], MemoryType::CLMEM) + offset;
  const uint32_t height = static_cast<uint32_t>(mMeetRng.between(1, 4));
  const uint32_t width = static_cast<uint32_t>(mMeetRng.between(1, 4));
  std::vector<ModelPlan> pair;
  for (size_t m = 0; m < 2; ++m) {
    ModelPlan& plan = pair.emplace_back();
    plan.name = fmt::format("a{}", m);
    plan.classes |= kAutomaticAllocation;
    plan.automatic = true;
    plan.height = height;
    plan.width = width;
    const uint64_t n = plan.itemBytes();
    const std::string bytes = tableOf(mMeetRng, plan, false);
    singleBundle(plan, cores, {in0, in1}, 30 + m, 0);
    zrbfile::Bundle& bundle = plan.file.bundles[0];
    bundle.binaries.push_back(tableSection({cores[0]}, kSingleWord, in0, bytes, false));
    bundle.binaries.push_back(tableSection({cores[1]}, kSingleWord, in1, bytes, false));
    plan.onChipWrites.push_back({in0, in0 + n});
    plan.onChipWrites.push_back({in1, in1 + n});
    plan.config = ModelConfig();
    plan.config.setSingleCoreMode(1);
    plan.layout = fmt::format("fixed Single, one core chosen of {:x} and {:x}, {} x {} x 64, the first's table at 0x{:x}, "
                              "the second's at 0x{:x}",
                              cores[0], cores[1], height, width, in0, in1);
    plan.parts = reckonParts(plan);
  }
  return pair;
}

ModelPlan Generator::runDataModel(const std::string& name, size_t index) {
  ModelPlan plan = freshPlan(mMeetRng, name, kOnChipRunData, 4);
  const uint64_t n = plan.itemBytes();
  // Most often the core of an earlier such model.
  const uint32_t core = !mRunDataCores.empty() && mMeetRng.chance(3, 4) ? mMeetRng.pick(mRunDataCores)
                                                                          : meetingCore(mMeetRng, mHot);
  mRunDataCores.push_back(core);
  // Half the time two layers on the card, which the layer graph runs: called
  // with several batch parameters, the first runs several times on one chunk,
  // whose input and output it shares from the input write to the output
  // read. Each of those runs takes a millisecond, so that another model's
  // call on the core comes between two of them where the core is let go
  // between them.
  const uint32_t runs = mMeetRng.chance(1, 2) ? static_cast<uint32_t>(mMeetRng.between(2, 3)) : 0;
  const size_t bundles = runs != 0 ? 2 : 1;
  const uint64_t zone = memoryOf(core, MemoryType::CLMEM) + kOnChipBytes - kMeetingOnChip - kRunDataOnChip;
  const std::string bytes = tableOf(mMeetRng, plan, false);
  const uint64_t table = memoryOf(core, MemoryType::DDR) + kMeetingDdr + (40 + index) * kMeetingSlice;
  const uint64_t imem = memoryOf(core, MemoryType::IMEM);
  // The table the several runs read from their cache id on, beside the other
  // one, and the register word holding the id: drawn from the passing models'
  // stream, so that the meeting models stay as they were.
  const uint64_t runTable = table + roundUp(plan.itemBytes(), 64);
  const uint8_t runRegister = static_cast<uint8_t>(mPassRng.below(16));
  if (runs != 0) {
    plan.runTable.resize(plan.itemBytes() + kRunIds);
    for (char& byte : plan.runTable) byte = static_cast<char>(mPassRng.below(256));
  }
  std::string places;
  for (size_t b = 0; b < bundles; ++b) {
    // A bundle's input on one of two pages, its output on one of the next two.
    const uint64_t in = zone + (4 * b + mMeetRng.below(2)) * kPage, out = zone + (4 * b + 2 + mMeetRng.below(2)) * kPage;
    for (const uint64_t at : {in, out}) {
      if (std::find(mRunDataPlaces.begin(), mRunDataPlaces.end(), at) != mRunDataPlaces.end())
        plan.shows |= kRunDataShared;
      mRunDataPlaces.push_back(at);
    }
    places += fmt::format("{}input at 0x{:x} and output at 0x{:x}", b == 0 ? "" : ", then ", in, out);
    zrbfile::Bundle& bundle = plan.file.bundles.emplace_back();
    bundle.index = static_cast<uint32_t>(b);
    zrbfile::Tensor input = item(tensorName(b, bundles, true), plan.height, plan.width, true);
    zrbfile::Tensor output = item(tensorName(b, bundles, false), plan.height, plan.width, false);
    input.designations = {place(core, kSingleWord, in)};
    output.designations = {place(core, kSingleWord, out)};
    bundle.cores = {{core, zrbfile::coreConfigWord(kSingleWord, 0, 0)}};
    bundle.inputs = {input};
    bundle.outputs = {output};
    emu::CardProgram code;
    if (b == 0) code.sleep(runs != 0 ? 1 : 0).copy({in}, {out}, n).accumulate({table}, {out}, n);
    else code.copy({in}, {out}, n);
    // Each of several runs adds the run table from its own cache id on: a run
    // made with another run's register values gives another result.
    if (b == 0 && runs != 0) {
      code.accumulate({runTable, emu::AddressBase::Register, runRegister}, {out}, n);
      bundle.rmemIds = {{15, runRegister}};
    }
    const std::vector<uint8_t> program = code.bytes();
    bundle.binaries = {dataSection(0, {place(core, kSingleWord, imem)}, text(program))};
    if (b == 0) bundle.binaries.push_back(tableSection({core}, kSingleWord, table, bytes, false));
    if (b == 0 && runs != 0) {
      bundle.binaries.push_back(tableSection({core}, kSingleWord, runTable, plan.runTable, false));
      plan.onChipWrites.push_back(registerWords(core));
      plan.shows |= kReadsRunValues;
    }
    plan.onChipWrites.push_back({imem, imem + program.size()});
  }
  plan.cores = {core};
  plan.config.setSingleCoreMode({coreIdOf(core)});
  if (runs != 0) {
    plan.batchRuns = runs;
    plan.shows |= kSeveralRuns;
    plan.graph = true;
    plan.config.setAsyncPipelineEnabled(false);
    using namespace modeldesc;  // NOLINT: the description builders
    const Shape shape{1, plan.height, plan.width, static_cast<int64_t>(kChannel)};
    Description whole{{"x"},
                      {"y"},
                      {{"x", shape}, {"mid", shape}, {"y", shape}},
                      {npuLayer("first", "DeepLearning", {"x"}, {"mid"}, 0),
                       npuLayer("second", "DeepLearning", {"mid"}, {"y"}, 1)},
                      std::nullopt};
    whole.supportBatchLLM = true;
    plan.file.metadata = {descriptionRecord(whole.toJson())};
  }
  plan.layout = fmt::format("fixed Single on {:x}, {} x {} x 64, {} in its own memory{}{}", core, plan.height,
                            plan.width, places,
                            plan.shows & kRunDataShared ? ", where another model's input or output lies" : "",
                            runs != 0 ? fmt::format(", the first layer {} runs per call, each adding the run table "
                                                    "from its cache id (register {}) on",
                                                    runs, runRegister)
                                      : "");
  plan.parts = reckonParts(plan);
  return plan;
}

std::vector<ModelPlan> Generator::meetingModels() {
  std::vector<ModelPlan> plans;
  if (allows(kOnChipMeetings) && mMeetRng.chance(3, 4)) {
    const size_t count = mMeetRng.between(2, 4);
    for (size_t i = 0; i < count; ++i) {
      const std::string name = fmt::format("o{}", i);
      const uint64_t kind = i == 0 ? mMeetRng.below(4) : mMeetRng.below(8);
      plans.push_back(kind == 0 ? multiMeetingModel(name, i) : kind <= 2 ? spreadModel(name, i) : overModel(name, i));
    }
  }
  if (allows(kAutomaticAllocation) && mMeetRng.chance(2, 3))
    for (ModelPlan& plan : automaticPair()) plans.push_back(std::move(plan));
  if (allows(kOnChipRunData) && mMeetRng.chance(3, 4)) {
    const size_t count = mMeetRng.between(2, 4);
    for (size_t i = 0; i < count; ++i) plans.push_back(runDataModel(fmt::format("r{}", i), i));
  }
  return plans;
}

}  // namespace ketrovan::testing::randommodels
