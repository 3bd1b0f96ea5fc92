// The card memory of a model that is not relocatable, per core (see the header).
#include "vyruntime/model/model_footprint.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "vyruntime/base/log.h"
#include "vyruntime/engine/memory_pool.h"
#include "vyruntime/model/model_checks.h"
#include "vyruntime/model/model_impl.h"

namespace ketrovan {
namespace {

// Claimed ranges of one core closer than this are claimed as one.
constexpr uint64_t kSmallGap = 0x10000;
constexpr uint32_t kFirstCardSection = 6;
constexpr uint32_t kSupplementarySection = 7;

// Bytes of the buffer's largest request: every axis at its sequence capacity,
// a capacity that is no multiple of the original size rounded up.
uint64_t largestBufferBytes(const IOBufferGeometry& geometry) {
  const BufferInfo& info = geometry.buffer_info;
  auto factor = [](uint32_t maximum, uint32_t original) {
    const uint64_t times = original != 0 ? (uint64_t{maximum} + original - 1) / original : 0;
    return static_cast<int32_t>(std::clamp<uint64_t>(times, 1, std::numeric_limits<int32_t>::max()));
  };
  const int32_t factors[3] = {factor(info.max_height, info.original_height),
                              factor(info.max_width, info.original_width),
                              factor(info.max_channel, info.original_channel)};
  uint64_t bytes = 0;
  return ioBufferBytes(geometry, factors, bytes) == StatusCode::OK ? bytes : 1;
}

// The activation offsets of a bundle's slots: a model that is not relocatable
// moves its inputs and outputs alike; {0} without slots.
std::vector<uint64_t> slotOffsets(const ActivationManager& slots, size_t bundle) {
  if (slots.mode == 2 || bundle >= slots.offsets.size() || slots.offsets[bundle].empty()) return {0};
  return slots.offsets[bundle];
}

// Sections and cache batches designated at one place for several cores are
// one piece of data, which those cores share.
bool sharedData(const FootprintPart& a, const FootprintPart& b) {
  return a.kind != FootprintPart::Kind::Activations && a.kind == b.kind && a.bundle == b.bundle &&
         a.index == b.index && a.range.begin == b.range.begin && a.range.end == b.range.end;
}

class FootprintBuilder {
 public:
  FootprintBuilder(const ModelImpl& model, ModelFootprint& footprint)
      : mModel(model), mFootprint(footprint), mMulti(model.mConfig.getCoreMode() == CoreMode::Multi) {
    mFootprint.parts.clear();
    for (const CoreId& core : model.mTargetCores) mFootprint.parts[core];
  }

  bool build() {
    const auto& bundles = mModel.mZRB.getBundles();
    for (size_t b = 0; b < bundles.size(); ++b)
      if (!addActivations(b, bundles[b]) || !addSections(b, bundles[b])) return false;
    return addCaches();
  }

 private:
  // The footprint entry a designation's memory counts to; null off the target cores.
  std::vector<FootprintPart>* entryOf(const zrb::Designation& designation, CoreId& key) {
    const CoreId core = model_checks::effectiveCore(designation);
    if (!mModel.isTarget(core)) return nullptr;
    key = mMulti ? CoreId{core.cluster, Core::GlobalCore} : core;
    const auto found = mFootprint.parts.find(key);
    return found == mFootprint.parts.end() ? nullptr : &found->second;
  }

  // Adds bytes from begin; false, with the line, where they cannot lie.
  bool add(std::vector<FootprintPart>& parts, CoreId key, FootprintPart part, uint64_t begin, uint64_t bytes,
           bool pastEnd) {
    if (bytes == 0) return true;
    uint64_t end = 0;
    if (pastEnd || __builtin_add_overflow(begin, bytes, &end)) {
      VY_LOG_ERROR("The model designates card memory outside the card on core [{:x}]: {} takes {} bytes at 0x{:x}, "
                   "past the end of the address space.",
                   model_checks::packedCoreKey(key), part.describe(), bytes, begin);
      return false;
    }
    const CardMemoryMap::Kind kind = CardMemoryMap::builtIn().kindOf(begin, end);
    if (kind == CardMemoryMap::Kind::None) {
      VY_LOG_ERROR("core [{:x}] designates card memory from 0x{:x} to 0x{:x} for {}, which the card does not give to "
                   "models: the model file does not fit this card.",
                   model_checks::packedCoreKey(key), begin, end, part.describe());
      return false;
    }
    part.range = {begin, end};
    part.onChip = kind == CardMemoryMap::Kind::OnChip;
    parts.push_back(part);
    return true;
  }

  // Per data core, from the lowest buffer start to the highest buffer end, at
  // every slot's copy (whose offset may wrap, as the card's address arithmetic
  // does).
  bool addActivations(size_t b, const zrb::Bundle& bundle) {
    struct Span {
      std::vector<FootprintPart>* entry = nullptr;
      uint64_t low = std::numeric_limits<uint64_t>::max();
      uint64_t high = 0;
    };
    std::map<CoreId, Span> spans;
    std::vector<IOBufferGeometry> geometries[2];
    if (b < mModel.mNPUOpDescs.size() && mModel.mNPUOpDescs[b].mBundle != nullptr) {
      geometries[0] = inputGeometriesOf(mModel.mNPUOpDescs[b]);
      geometries[1] = outputGeometriesOf(mModel.mNPUOpDescs[b]);
    }
    FootprintPart part;
    part.kind = FootprintPart::Kind::Activations;
    part.bundle = b;
    auto spread = [&](const auto& records, const std::vector<IOBufferGeometry>& geometry) {
      for (size_t i = 0; i < records.size(); ++i) {
        const uint64_t bytes = i < geometry.size() ? largestBufferBytes(geometry[i]) : 1;
        for (const zrb::Designation& designation : records[i].designations) {
          CoreId key;
          std::vector<FootprintPart>* entry = entryOf(designation, key);
          if (entry == nullptr) continue;
          const uint64_t address = designatedAddress(designation);
          uint64_t end = 0;
          if (__builtin_add_overflow(address, bytes, &end)) return add(*entry, key, part, address, bytes, true);
          // Per data core: in Multi mode each compute core keeps its own in its own DDR.
          Span& span = spans[model_checks::effectiveCore(designation)];
          span.entry = entry;
          span.low = std::min(span.low, address);
          span.high = std::max(span.high, end);
        }
      }
      return true;
    };
    if (!spread(bundle.getInputs(), geometries[0]) || !spread(bundle.getOutputs(), geometries[1])) return false;
    const std::vector<uint64_t> offsets = slotOffsets(mModel.mActivationManager, b);
    for (const auto& [key, span] : spans) {
      for (size_t slot = 0; slot < offsets.size(); ++slot) {
        part.index = slot;
        if (!add(*span.entry, key, part, span.low + offsets[slot], span.high - span.low, false)) return false;
      }
    }
    return true;
  }

  bool addSections(size_t b, const zrb::Bundle& bundle) {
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
        if (entry != nullptr && !add(*entry, key, part, designation.address, sections[i].size, false)) return false;
      }
    }
    return true;
  }

  bool addCaches() {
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
          if (!add(*entry, key, part, designatedAddress(designation), cache.size, false)) return false;
        }
      }
    }
    return true;
  }

  const ModelImpl& mModel;
  ModelFootprint& mFootprint;
  const bool mMulti;
};

}  // namespace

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

StatusCode footprintOf(const ModelImpl& model, ModelFootprint& footprint) {
  return FootprintBuilder(model, footprint).build() ? StatusCode::OK : StatusCode::Model_BrokenZRB;
}

bool firstOverlap(const std::vector<FootprintPart>& a, const std::vector<FootprintPart>& b, CardRange& overlap) {
  struct Entry {
    const FootprintPart* part;
    int side;
  };
  std::vector<Entry> all;
  all.reserve(a.size() + b.size());
  for (const FootprintPart& part : a) all.push_back({&part, 0});
  for (const FootprintPart& part : b) all.push_back({&part, 1});
  std::sort(all.begin(), all.end(),
            [](const Entry& x, const Entry& y) { return x.part->range.begin < y.part->range.begin; });
  // Per side, the parts met so far that reach past the current start.
  std::vector<const FootprintPart*> open[2];
  for (const Entry& entry : all) {
    const FootprintPart& part = *entry.part;
    std::vector<const FootprintPart*>& other = open[1 - entry.side];
    std::erase_if(other, [&](const FootprintPart* p) { return p->range.end <= part.range.begin; });
    for (const FootprintPart* p : other) {
      if (sharedData(*p, part)) continue;
      overlap = {part.range.begin, std::min(part.range.end, p->range.end)};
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
  std::sort(ranges.begin(), ranges.end(), [](const CardRange& a, const CardRange& b) { return a.begin < b.begin; });
  std::vector<CardRange> merged;
  for (const CardRange& range : ranges) {
    if (!merged.empty() && range.begin - std::min(range.begin, merged.back().end) < kSmallGap)
      merged.back().end = std::max(merged.back().end, range.end);
    else
      merged.push_back(range);
  }
  return merged;
}

bool writtenAtLaunch(const zrb::SectionBinary& section) {
  return section.sectionType >= kFirstCardSection &&
         (section.noPayload || section.sectionType != kSupplementarySection);
}

uint64_t designatedAddress(const zrb::Designation& designation) {
  uint64_t base = 0;
  if (designation.flag || !CardMemoryMap::builtIn().ddrBase(model_checks::effectiveCore(designation), base))
    base = 0;
  return designation.address + base;
}

}  // namespace ketrovan
