// The card memory of a model that is not relocatable, per core (see the header).
#include "vyruntime/model/model_footprint.h"

#include <algorithm>
#include <limits>
#include <tuple>

#include <fmt/format.h>

#include "vyruntime/base/log.h"
#include "vyruntime/base/saturating.h"
#include "vyruntime/engine/memory_pool.h"
#include "vyruntime/model/model_checks.h"
#include "vyruntime/model/model_impl.h"

namespace ketrovan {
namespace {

// An inclusive lower bound in writtenAtLaunch: a section of type 5 is left out of the footprint,
// one of type 6 may count.
constexpr uint32_t kFirstCardSection = 6;

// Sections and cache batches designated at one place for several cores are
// one piece of data, which those cores share: the same key on both.
using DataKey = std::tuple<FootprintPart::Kind, size_t, size_t, uint64_t, uint64_t>;

// The range is part of the key, so this has a meaning only for parts that add has placed. Two
// different sections at the same addresses get different keys through their index and still count
// as an overlap.
DataKey dataKey(const FootprintPart& part) {
  return {part.kind, part.bundle, part.index, part.range.begin, part.range.end};
}

// The keys of the parts that data other cores may share, sorted.
std::vector<DataKey> shareableData(const std::vector<FootprintPart>& parts) {
  std::vector<DataKey> keys;
  for (const FootprintPart& part : parts)
    if (part.kind != FootprintPart::Kind::Activations) keys.push_back(dataKey(part));
  // firstOverlap searches these keys with std::binary_search, which needs them in the tuple's own
  // ascending order.
  std::sort(keys.begin(), keys.end());
  return keys;
}

// Fills a footprint owned by the caller. The three add steps each turn designations into parts:
// entryOf picks the core's list, then add either places the part there or records why the core is
// unfit.
class FootprintBuilder {
 public:
  FootprintBuilder(const ModelImpl& model, ModelFootprint& footprint)
      : mModel(model), mFootprint(footprint), mMulti(model.mConfig.getCoreMode() == CoreMode::Multi) {
    mFootprint.parts.clear();
    mFootprint.unfit.clear();
    // Indexing creates an empty list per target core, so a core without any memory still appears
    // in the result. entryOf looks keys up without inserting, and a key that was not created here
    // counts for nothing.
    for (const CoreId& core : model.mTargetCores) mFootprint.parts[core];
  }

  void build() {
    const auto& bundles = mModel.mZRB.getBundles();
    for (size_t b = 0; b < bundles.size(); ++b) {
      addActivations(b, bundles[b]);
      addSections(b, bundles[b]);
    }
    addCaches();
  }

 private:
  // The footprint entry a designation's memory counts to; null off the target cores.
  std::vector<FootprintPart>* entryOf(const zrb::Designation& designation, CoreId& key) {
    // The key is written only for a target core, so callers read it after checking that the
    // returned pointer is not null. The pointer stays good while other lists grow, because a
    // std::map does not move its elements.
    const CoreId core = model_checks::effectiveCore(designation);
    if (!mModel.isTarget(core)) return nullptr;
    key = mMulti ? CoreId{core.cluster, Core::GlobalCore} : core;
    const auto found = mFootprint.parts.find(key);
    return found == mFootprint.parts.end() ? nullptr : &found->second;
  }

  // Adds bytes from begin; where they cannot lie, marks the core unfit with the
  // reason (its first) and adds nothing.
  void add(std::vector<FootprintPart>& parts, CoreId key, FootprintPart part, uint64_t begin, uint64_t bytes,
           bool pastEnd) {
    if (bytes == 0) return;
    uint64_t end = 0;
    // The end is exclusive, so a range that reaches exactly 2^64 overflows too. A caller that met
    // the overflow in its own arithmetic passes pastEnd, because the begin and bytes it hands over
    // may no longer show it.
    if (pastEnd || __builtin_add_overflow(begin, bytes, &end)) {
      unfit(key, fmt::format("The model designates card memory outside the card on core [{:x}]: {} takes {} bytes at "
                             "0x{:x}, past the end of the address space.",
                             model_checks::packedCoreKey(key), part.describe(), bytes, begin));
      return;
    }
    const CardMemoryMap::Kind kind = CardMemoryMap::builtIn().kindOf(begin, end);
    if (kind == CardMemoryMap::Kind::None) {
      unfit(key, fmt::format("core [{:x}] designates card memory from 0x{:x} to 0x{:x} for {}, which the card does "
                             "not give to models: the model file does not fit this card.",
                             model_checks::packedCoreKey(key), begin, end, part.describe()));
      return;
    }
    // The part was passed by value, so setting its range here leaves the caller's copy as it was;
    // addActivations relies on that when it uses one part for several slots.
    part.range = {begin, end};
    part.onChip = kind == CardMemoryMap::Kind::OnChip;
    parts.push_back(part);
  }

  // emplace does nothing when the core already has an entry, which keeps the first reason and
  // drops later ones.
  void unfit(CoreId key, std::string reason) { mFootprint.unfit.emplace(key, std::move(reason)); }

  // Per data core, from the lowest buffer start to the highest buffer end, at
  // every slot's copy: inputs and outputs each moved by the offset the run
  // gives them (which may wrap, as the card's address arithmetic does).
  void addActivations(size_t b, const zrb::Bundle& bundle) {
    // Starts inverted, low at the maximum and high at 0, so that the first buffer replaces both
    // through min and max. A side that stays this way had no buffer on the core and is skipped
    // below.
    struct Span {
      uint64_t low = std::numeric_limits<uint64_t>::max();
      uint64_t high = 0;
      bool empty() const { return high == 0 && low == std::numeric_limits<uint64_t>::max(); }
    };
    struct Spans {
      std::vector<FootprintPart>* entry = nullptr;
      CoreId key;
      Span sides[2];  // inputs, outputs
    };
    // Keyed by the designation's own core, while entry and key may name the cluster's global core.
    // In Multi mode two cores of a cluster therefore put separate parts into one list, instead of
    // one part that also covers whatever lies between their memories.
    std::map<CoreId, Spans> spans;
    std::vector<IOBufferGeometry> geometries[2];
    if (b < mModel.mNPUOpDescs.size() && mModel.mNPUOpDescs[b].mBundle != nullptr) {
      geometries[0] = inputGeometriesOf(mModel.mNPUOpDescs[b]);
      geometries[1] = outputGeometriesOf(mModel.mNPUOpDescs[b]);
    }
    FootprintPart part;
    part.kind = FootprintPart::Kind::Activations;
    part.bundle = b;
    auto spread = [&](const auto& records, int side) {
      for (size_t i = 0; i < records.size(); ++i) {
        uint64_t bytes = 1;  // a record without a descriptor, or (refused at creation) a size not told
        if (i < geometries[side].size()) largestBufferBytes(geometries[side][i], bytes);
        for (const zrb::Designation& designation : records[i].designations) {
          CoreId key;
          std::vector<FootprintPart>* entry = entryOf(designation, key);
          if (entry == nullptr) continue;
          const uint64_t address = designatedAddress(designation);
          uint64_t end = 0;
          // Reported at once rather than merged into the span: the wrapped end would be a small
          // number that max discards, and the buffer would go unnoticed.
          if (__builtin_add_overflow(address, bytes, &end)) {
            add(*entry, key, part, address, bytes, true);
            continue;
          }
          // Per data core: in Multi mode each compute core keeps its own in its own DDR.
          Spans& core = spans[model_checks::effectiveCore(designation)];
          core.entry = entry;
          core.key = key;
          core.sides[side].low = std::min(core.sides[side].low, address);
          core.sides[side].high = std::max(core.sides[side].high, end);
        }
      }
    };
    spread(bundle.getInputs(), 0);
    spread(bundle.getOutputs(), 1);
    const ActivationManager& slots = mModel.mActivationManager;
    for (const auto& [core, both] : spans) {
      // A slot count of 0 is still treated as one slot, so the activations are counted at least
      // once.
      for (int32_t slot = 0; slot < std::max(slots.count, 1); ++slot) {
        uint64_t low = std::numeric_limits<uint64_t>::max(), high = 0;
        bool pastEnd = false;
        for (int side = 0; side < 2; ++side) {
          const Span& span = both.sides[side];
          if (span.empty()) continue;
          const uint64_t begin = span.low + slots.getOffset(static_cast<int32_t>(b), slot, side == 0);
          uint64_t end = 0;
          pastEnd = pastEnd || __builtin_add_overflow(begin, span.high - span.low, &end);
          // Joins both sides into one part, with any gap between them. With inputs at 0x1000 to
          // 0x1400, outputs at 0x3000 to 0x3800 and an offset of 0x10000 for both, the slot takes
          // 0x11000 to 0x13800.
          low = std::min(low, begin);
          high = std::max(high, end);
        }
        part.index = static_cast<size_t>(slot);
        // A wrapped end can leave high at or below low, so pastEnd has to be tested as well;
        // without it such a slot would be dropped instead of marking the core unfit.
        if (high > low || pastEnd) add(*both.entry, both.key, part, low, high - low, pastEnd);
      }
    }
  }

  void addSections(size_t b, const zrb::Bundle& bundle) {
    const auto& sections = bundle.getSectionBinaries();
    for (size_t i = 0; i < sections.size(); ++i) {
      if (!writtenAtLaunch(sections[i])) continue;
      for (const zrb::Designation& designation : sections[i].designations) {
        CoreId key;
        std::vector<FootprintPart>* entry = entryOf(designation, key);
        FootprintPart part;
        part.kind = FootprintPart::Kind::Section;
        part.bundle = b;
        part.index = i;
        // A section's address is used as it stands, without the DDR base that designatedAddress
        // adds for buffers and caches.
        if (entry != nullptr) add(*entry, key, part, designation.address, sections[i].size, false);
      }
    }
  }

  void addCaches() {
    for (size_t c = 0; c < mModel.mCacheEntries.size(); ++c) {
      const ModelCacheEntry& cache = mModel.mCacheEntries[c];
      for (size_t batch = 0; batch < cache.batches.size(); ++batch) {
        for (const zrb::Designation& designation : cache.batches[batch].designations) {
          CoreId key;
          std::vector<FootprintPart>* entry = entryOf(designation, key);
          if (entry == nullptr) continue;
          FootprintPart part;
          part.kind = FootprintPart::Kind::Cache;
          part.bundle = c;
          part.index = batch;
          // Each batch is charged the whole cache.size at each of its designations: a cache of
          // three batches with one designation each gives three parts of that size.
          add(*entry, key, part, designatedAddress(designation), cache.size, false);
        }
      }
    }
  }

  const ModelImpl& mModel;
  ModelFootprint& mFootprint;
  const bool mMulti;
};

}  // namespace

// A capacity that is no multiple of the original size is rounded up; a
// request's factors are 32-bit, so none asks more than the largest of them.
bool largestBufferBytes(const IOBufferGeometry& geometry, uint64_t& bytes) {
  const BufferInfo& info = geometry.buffer_info;
  auto factor = [](uint32_t maximum, uint32_t original) {
    // Rounds up in 64 bits, so the sum cannot wrap: a maximum of 1000 over an original of 384
    // gives 1383 / 384 = 3. An original size of 0 gives 0, which the clamp below turns into 1, as
    // it does for a maximum of 0.
    const uint64_t times = original != 0 ? (uint64_t{maximum} + original - 1) / original : 0;
    // The upper bound keeps the cast from turning negative: a maximum of 4294967295 over an
    // original of 1 becomes 2147483647.
    return static_cast<int32_t>(std::clamp<uint64_t>(times, 1, std::numeric_limits<int32_t>::max()));
  };
  const int32_t factors[3] = {factor(info.max_height, info.original_height),
                              factor(info.max_width, info.original_width),
                              factor(info.max_channel, info.original_channel)};
  return ioBufferBytes(geometry, factors, bytes) == StatusCode::OK;
}

std::string FootprintPart::describe() const {
  switch (kind) {
    case Kind::Activations:
      return fmt::format("the activations of bundle {} at slot {}", bundle, index);
    case Kind::Section:
      return fmt::format("section {} of bundle {}", index, bundle);
    case Kind::Cache:
      break;
  }
  return fmt::format("batch {} of cache {}", index, bundle);
}

// The builder clears the footprint first, so the same object can be filled again without keeping
// parts of an earlier call.
void footprintOf(const ModelImpl& model, ModelFootprint& footprint) { FootprintBuilder(model, footprint).build(); }

// Walks the parts of both cores by ascending start and compares each with the other side's parts
// that are still open. Overlaps between two parts of the same core are not reported.
bool firstOverlap(const std::vector<FootprintPart>& a, const std::vector<FootprintPart>& b, CardRange& overlap) {
  // Data both cores have at one place is theirs alike: set aside on both sides.
  const std::vector<DataKey> shared[2] = {shareableData(a), shareableData(b)};
  auto common = [](const FootprintPart& part, const std::vector<DataKey>& other) {
    return part.kind != FootprintPart::Kind::Activations &&
           std::binary_search(other.begin(), other.end(), dataKey(part));
  };
  struct Entry {
    const FootprintPart* part;
    int side;
  };
  std::vector<Entry> all;
  all.reserve(a.size() + b.size());
  for (const FootprintPart& part : a)
    if (!common(part, shared[1])) all.push_back({&part, 0});
  for (const FootprintPart& part : b)
    if (!common(part, shared[0])) all.push_back({&part, 1});
  // Parts with equal starts may come in either order: whichever comes second finds the other one
  // open.
  std::sort(all.begin(), all.end(),
            [](const Entry& x, const Entry& y) { return x.part->range.begin < y.part->range.begin; });
  // Per side, the parts met so far that reach past the current start.
  std::vector<const FootprintPart*> open[2];
  for (const Entry& entry : all) {
    const FootprintPart& part = *entry.part;
    std::vector<const FootprintPart*>& other = open[1 - entry.side];
    // Ranges are half-open, so a part that ends at 0x2000 does not meet one that begins there.
    // Starts only grow from here on, so a part removed now cannot matter to a later entry.
    std::erase_if(other, [&](const FootprintPart* p) { return p->range.end <= part.range.begin; });
    if (!other.empty()) {
      // The current part starts no earlier than the open ones, so its start is where the overlap
      // begins. For 0x1000 to 0x3000 against 0x2000 to 0x5000 the result is 0x2000 to 0x3000.
      overlap = {part.range.begin, std::min(part.range.end, other.front()->range.end)};
      return true;
    }
    open[entry.side].push_back(&part);
  }
  return false;
}

std::vector<CardRange> claimedRanges(const std::vector<FootprintPart>& parts) {
  std::vector<CardRange> ranges;
  for (const FootprintPart& part : parts)
    if (!part.onChip) ranges.push_back(part.range);
  // The single joining pass below compares each range with the last joined one alone, which is
  // enough only when the starts ascend.
  std::sort(ranges.begin(), ranges.end(), [](const CardRange& a, const CardRange& b) { return a.begin < b.begin; });
  std::vector<CardRange> joined;
  // Ranges 0 to 0x100, 0x100 to 0x180 and 0x200 to 0x300 become 0 to 0x180 and 0x200 to 0x300. The
  // end is the larger of the two because a range may lie wholly inside the one before it.
  for (const CardRange& range : ranges) {
    if (!joined.empty() && range.begin <= joined.back().end)
      joined.back().end = std::max(joined.back().end, range.end);
    else
      joined.push_back(range);
  }
  return joined;
}

bool forEachBuffer(const ModelImpl& model, const BufferVisit& visit) {
  for (size_t b = 0; b < model.mNPUOpDescs.size(); ++b) {
    const NPUOpDesc& op = model.mNPUOpDescs[b];
    if (op.mBundle == nullptr) continue;
    auto each = [&](const auto& records, const std::vector<IOBufferGeometry>& geometries, bool input) {
      // Bounded by both lists, so a record without a geometry is not visited; addActivations, by
      // contrast, counts such a record as one byte.
      for (size_t i = 0; i < records.size() && i < geometries.size(); ++i) {
        uint64_t bytes = 1;  // creation refuses a buffer whose size is not told
        largestBufferBytes(geometries[i], bytes);
        for (const zrb::Designation& designation : records[i].designations)
          if (model.isTarget(model_checks::effectiveCore(designation)) && !visit(b, input, i, designation, bytes))
            return false;
      }
      return true;
    };
    // Inputs come before outputs, and a visit that returns false among the inputs also skips the
    // outputs and the remaining bundles.
    if (!each(op.mBundle->getInputs(), inputGeometriesOf(op), true) ||
        !each(op.mBundle->getOutputs(), outputGeometriesOf(op), false))
      return false;
  }
  return true;
}

std::vector<CardRange> onChipBufferRanges(const ModelImpl& model) {
  std::vector<CardRange> ranges;
  const ActivationManager& slots = model.mActivationManager;
  forEachBuffer(model, [&](size_t b, bool input, size_t, const zrb::Designation& designation, uint64_t bytes) {
    const auto bundle = static_cast<int32_t>(b);
    const uint64_t address = designatedAddress(designation);
    return slots.forSlotsMeeting(bundle, input, address, bytes, CardMemoryMap::builtIn().onChipMemory(),
                                 [&](int32_t slot) {
                                   const uint64_t begin = address + slots.getOffset(bundle, slot, input);
                                   // The begin may wrap like the card's arithmetic, but the end
                                   // saturates, so a buffer near the top of the address space does
                                   // not get an end below its begin.
                                   ranges.push_back({begin, saturatingAdd(begin, bytes)});
                                   return true;
                                 });
  });
  // One range per designation and slot reported, in visiting order: neither sorted nor joined, and
  // duplicates are possible.
  return ranges;
}

bool writtenAtLaunch(const zrb::SectionBinary& section) {
  // A supplementary program with a payload is left out; one marked noPayload counts like other
  // sections.
  return section.sectionType >= kFirstCardSection &&
         (section.noPayload || !isSupplementaryProgram(section.sectionType));
}

uint64_t designatedAddress(const zrb::Designation& designation) {
  uint64_t base = 0;
  // When ddrBase reports no base for the core, the base is reset to 0 and the address is used as
  // it stands, just as for a flagged designation. With a base of 0x80000000, an unflagged 0x100
  // becomes 0x80000100.
  if (designation.flag || !CardMemoryMap::builtIn().ddrBase(model_checks::effectiveCore(designation), base))
    base = 0;
  return designation.address + base;
}

std::string bufferOffCard(const zrb::Designation& designation, uint64_t bytes) {
  const CardMemoryMap& card = CardMemoryMap::builtIn();
  const uint64_t address = designatedAddress(designation);
  for (const std::vector<CardRange>* memory : {&card.modelMemory(), &card.onChipMemory()}) {
    for (const CardRange& range : *memory) {
      if (address < range.begin || address >= range.end) continue;
      // Comparing with the room left avoids computing address + bytes, which could overflow. In a
      // range from 0x1000 to 0x2000, address 0x1800 leaves 2048 bytes: 2048 fit, 2049 are refused.
      const uint64_t room = range.end - address;
      if (bytes <= room) return {};
      return fmt::format("takes {} bytes at 0x{:x} on core [{:x}], more than the {} bytes of card memory from "
                         "there: the model file does not fit this card.",
                         bytes, address, model_checks::effectiveCoreKey(designation), room);
    }
  }
  if (bytes <= card.modelMemoryBytes()) return {};
  return fmt::format("takes {} bytes, more than the card's {} bytes of model memory: the model file does not fit "
                     "this card.",
                     bytes, card.modelMemoryBytes());
}

StatusCode holdOnCard(const std::vector<zrb::Designation>& designations, uint64_t bytes,
                      const BufferHolding& holding, const DesignationInBlock& inBlock, std::string& refusal) {
  refusal.clear();
  bool held = false;
  for (const zrb::Designation& designation : designations) {
    if (holding.counted && !holding.counted(designation)) continue;
    if (inBlock) {
      if (const std::optional<StatusCode> status = inBlock(designation)) {
        if (*status != StatusCode::OK) return *status;
        continue;
      }
    }
    std::string reason = bufferOffCard(designation, bytes);
    // Must come before the move below, which may empty reason and make a refused designation look
    // held.
    held = held || reason.empty();
    if (refusal.empty()) refusal = std::move(reason);
  }
  // A list that is empty, or has no counted designation, ends here as OK. When one fitting
  // designation is enough, the reason gathered from another is cleared so that the caller logs
  // nothing.
  if (refusal.empty() || (!holding.everyDesignation && held)) {
    refusal.clear();
    return StatusCode::OK;
  }
  return StatusCode::Model_BrokenZRB;
}

StatusCode checkBufferOnCard(const zrb::Bundle& bundle, size_t b, bool input, size_t index, const NPUIODesc& desc,
                             const BufferHolding& holding) {
  const char* kind = input ? "Input" : "Output";
  const std::vector<zrb::Designation>& designations =
      input ? bundle.getInputs()[index].designations : bundle.getOutputs()[index].designations;
  const uint8_t ioType = input ? bundle.getInputs()[index].ioType : bundle.getOutputs()[index].ioType;
  uint64_t bytes = 0;
  // The size comes first because the checks below all measure against it. The index is used above
  // without a bounds check, so the caller must pass one that exists in the bundle.
  if (!largestBufferBytes(geometryOf(desc, ioType), bytes)) {
    VY_LOG_ERROR("{} {} of bundle {} takes more bytes at its largest request than 63 bits count: the model file "
                 "is broken.",
                 kind, index, b);
    return StatusCode::Model_BrokenZRB;
  }
  // Stays empty when the holding has no block check, and holdOnCard then goes straight to the
  // card's memory. Otherwise it ties this buffer's bundle, side, index and size to the check, as
  // holdOnCard knows only designations.
  DesignationInBlock inBlock;
  if (holding.inBlock) {
    inBlock = [&](const zrb::Designation& designation) {
      return holding.inBlock(b, input, index, designation, bytes);
    };
  }
  std::string refusal;
  const StatusCode status = holdOnCard(designations, bytes, holding, inBlock, refusal);
  // holdOnCard does not know which buffer it was asked about, so its reason gets the buffer's name
  // and is logged here.
  if (!refusal.empty()) VY_LOG_ERROR("{} {} of bundle {} {}", kind, index, b, refusal);
  return status;
}

}  // namespace ketrovan
