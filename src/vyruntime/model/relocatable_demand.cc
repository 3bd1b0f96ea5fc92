// What a relocatable model needs of the card (see the header).
#include "vyruntime/model/relocatable_demand.h"

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "vyruntime/base/log.h"
#include "vyruntime/base/saturating.h"
#include "vyruntime/card/card_memory_map.h"
#include "vyruntime/engine/memory_pool.h"
#include "vyruntime/model/model_checks.h"
#include "vyruntime/model/model_footprint.h"
#include "vyruntime/model/model_impl.h"
#include "vyruntime/model/relocatable_placement.h"
#include "vyruntime/model/section_file.h"

namespace ketrovan {
namespace {

using Blocks = std::map<uint64_t, zrb::RelocBlock>;

// The address bits of a program's address fields.
constexpr uint64_t kAddressBits = (uint64_t{1} << 40) - 1;

// The block that relocation moves begin by (the one with the greatest start
// not above it, when begin lies inside it), or null; true when it holds
// [begin, begin + size) whole.
bool holdingBlock(const Blocks& blocks, uint64_t begin, uint64_t size, const zrb::RelocBlock*& holder) {
  holder = findContainingBlock(blocks, begin);
  uint64_t end = 0;
  return holder != nullptr && !__builtin_add_overflow(begin, size, &end) && end - holder->start <= holder->size;
}

// The offset group whose activation blocks expansion laid out in holder, one
// after another in address order in each slot's copy; null for a block that
// lays out the model file's block of its own.
const OffsetGroup* groupLaidOutIn(const ModelImpl& model, const zrb::RelocBlock& holder) {
  if (model.mFileBlocks.empty() || holder.blockType > static_cast<uint8_t>(BlockType::OutputActivation))
    return nullptr;
  const auto found = model.mBlockOrigins.find(holder.start);
  const uint64_t origin = found == model.mBlockOrigins.end() ? holder.start : found->second;
  for (const OffsetGroup& group : model.mActivationManager.offsetGroups)
    if (group.stride != 0 && !group.blocks.empty() && *group.blocks.begin() == origin) return &group;
  return nullptr;
}

// The model file's block that moves the byte at `at` bytes into holder, where
// it lies now (in that byte's slot copy), with its address in the file; false
// where the byte lies past the group's blocks in its copy.
bool fileBlockAt(const ModelImpl& model, const OffsetGroup& group, const zrb::RelocBlock& holder, uint64_t at,
                 zrb::RelocBlock& block, uint64_t& origin) {
  const uint64_t copy = at - at % group.stride;
  uint64_t offset = 0;
  for (const uint64_t start : group.blocks) {
    const auto found = model.mFileBlocks.find(start);
    if (found == model.mFileBlocks.end()) continue;
    if (at - copy - offset < found->second.size) {
      block = {holder.start + copy + offset, found->second.size, found->second.blockType};
      origin = start;
      return true;
    }
    offset += found->second.size;
    if (offset > at - copy) break;
  }
  return false;
}

// Data launch writes lies whole within the model file's block that moves it
// (in an activation block laid out for an offset group, within its copy of
// the file's block); outside every block, only in a core's own memory (card
// memory of models is the blocks' alone).
bool placed(const ModelImpl& model, const Blocks& blocks, const std::string& what, uint64_t address, uint64_t size) {
  if (size == 0) return true;
  const zrb::RelocBlock* holder = nullptr;
  const bool inHolder = holdingBlock(blocks, address, size, holder);
  if (holder != nullptr) {
    uint64_t room = holder->size - (address - holder->start);
    zrb::RelocBlock block;
    uint64_t origin = 0;
    bool inFileBlock = false;
    if (const OffsetGroup* group = groupLaidOutIn(model, *holder)) {
      inFileBlock = fileBlockAt(model, *group, *holder, address - holder->start, block, origin);
      room = inFileBlock ? std::min(room, block.size - (address - block.start)) : 0;
    }
    if (inHolder && size <= room) return true;
    VY_LOG_ERROR("{} takes {} bytes at 0x{:x}, more than the {} bytes its block holds from there ({}): the model "
                 "file is broken.",
                 what, size, address, room,
                 inFileBlock ? fmt::format("relocation block 0x{:x} of the model file, at 0x{:x}", origin, block.start)
                             : model.blockName(*holder));
    return false;
  }
  uint64_t end = 0;
  if (!__builtin_add_overflow(address, size, &end) &&
      CardMemoryMap::builtIn().kindOf(address, end) == CardMemoryMap::Kind::OnChip)
    return true;
  VY_LOG_ERROR("{} takes {} bytes at 0x{:x}, outside the model's relocation blocks and the cores' own memory: "
               "the model file is broken.",
               what, size, address);
  return false;
}

// An address a program keeps within a window, at its offset in its block.
struct KeptAddress {
  uint64_t window = 0;
  uint64_t offset = 0;
};

// The lowest and the highest 4 GiB window an address is kept in.
struct Windows {
  uint64_t low = std::numeric_limits<uint64_t>::max();
  uint64_t high = 0;

  void add(uint64_t window) {
    low = std::min(low, window);
    high = std::max(high, window);
  }
  void add(const Windows& other) {
    low = std::min(low, other.low);
    high = std::max(high, other.high);
  }
};

// The distinct site words of a record, ascending, each with the windows the
// programs' words keep there.
struct SiteWords {
  std::vector<uint32_t> words;
  std::vector<Windows> windows;

  void settle() {
    std::sort(words.begin(), words.end());
    words.erase(std::unique(words.begin(), words.end()), words.end());
    windows.assign(words.size(), Windows{});
  }
  const Windows& of(uint32_t word) const {
    return windows[static_cast<size_t>(std::lower_bound(words.begin(), words.end(), word) - words.begin())];
  }
};

// The starts of a block of size bytes that keep every kept address in its
// window and the block within those windows and model memory; false when none.
bool startsOf(uint64_t size, const std::vector<KeptAddress>& kept, BlockPlace& place) {
  const std::vector<CardRange>& memory = CardMemoryMap::builtIn().modelMemory();
  if (memory.empty() || memory.back().end - memory.front().begin < size) return false;
  place.first = memory.front().begin;
  place.last = memory.back().end - size;
  place.windowsBegin = place.windowsEnd = 0;
  if (kept.empty()) return true;
  place.windowsBegin = std::numeric_limits<uint64_t>::max();
  for (const KeptAddress& address : kept) {
    place.windowsBegin = std::min(place.windowsBegin, address.window);
    place.windowsEnd = std::max(place.windowsEnd, address.window + kAddressWindowBytes);
    if (address.window >= address.offset) place.first = std::max(place.first, address.window - address.offset);
    place.last = std::min(place.last, address.window + (kAddressWindowBytes - 1) - address.offset);
  }
  place.first = std::max(place.first, place.windowsBegin);
  if (place.windowsEnd < size) return false;
  place.last = std::min(place.last, place.windowsEnd - size);
  return place.first <= place.last;
}

class DemandChecker {
 public:
  DemandChecker(const ModelImpl& model, RelocatableDemand& demand) : mModel(model), mDemand(demand) {}

  StatusCode check() {
    mDemand.blocks = relocationBlocksOf(mModel);
    mDemand.places.clear();
    // With slot copies, whether the blocks together fit is the slot count's
    // question first (below).
    if (const StatusCode status = checkBlockSizes(!slotCopies()); status != StatusCode::OK) return status;
    if (!checkBuffers()) return StatusCode::Model_BrokenZRB;
    const auto& bundles = mModel.mZRB.getBundles();
    for (size_t b = 0; b < bundles.size(); ++b)
      if (!checkSections(b, bundles[b])) return StatusCode::Model_BrokenZRB;
    if (!checkCaches() || !checkSites()) return StatusCode::Model_BrokenZRB;
    if (const StatusCode status = findKeptAddresses(); status != StatusCode::OK) return status;
    if (slotCopies()) {
      if (const StatusCode status = checkSlotCount(); status != StatusCode::OK) return status;
      if (const StatusCode status = checkBlockSizes(true); status != StatusCode::OK) return status;
    }
    for (const auto& [key, block] : mDemand.blocks) {
      BlockPlace& place = mDemand.places[key];
      if (!startsOf(block.size, keptIn(key), place)) return noStarts(block);
      place.home = homeOf(key);
    }
    return checkAnyCardHolds();
  }

 private:
  // Where the model file lays out the block of this key.
  uint64_t homeOf(uint64_t key) const {
    const auto origin = mModel.mBlockOrigins.find(key);
    return origin == mModel.mBlockOrigins.end() ? key : origin->second;
  }

  // Each block, and where together the blocks, within the card's model memory.
  StatusCode checkBlockSizes(bool together) const {
    const uint64_t available = CardMemoryMap::builtIn().modelMemoryBytes();
    uint64_t total = 0;
    for (const auto& [key, block] : mDemand.blocks) {
      if (block.size > available) {
        VY_LOG_ERROR("{} takes {} bytes, more than the card's {} bytes of model memory: the model file is broken.",
                     capitalized(mModel.blockName(block)), block.size, available);
        return StatusCode::Model_BrokenZRB;
      }
      total = saturatingAdd(total, block.size);
    }
    if (!together || total <= available) return StatusCode::OK;
    VY_LOG_ERROR("The relocation blocks of the model take more than the card's {} bytes of model memory: the model "
                 "file is broken.",
                 available);
    return StatusCode::Model_BrokenZRB;
  }

  static std::string capitalized(std::string text) {
    if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 'a' + 'A');
    return text;
  }

  // The slot count the configuration gives, in words for lines.
  std::string slotWords() const {
    return activationSlotWords(mModel.mActivationManager.count, mModel.mConfig.hasActivationSlotsSet());
  }

  // The copies of slots beyond the first make a difference only with
  // activation registers and several slots.
  bool slotCopies() const { return mModel.mActivationManager.mode != 0 && mModel.mActivationManager.count > 1; }

  bool onTarget(const zrb::Designation& designation) const {
    return mModel.isTarget(model_checks::effectiveCore(designation));
  }

  // Every buffer at its largest request, at every slot's copy.
  bool checkBuffers() const {
    return forEachBuffer(mModel, [&](size_t b, bool input, size_t i, const zrb::Designation& designation,
                                     uint64_t bytes) {
      return checkBufferInBlocks(mModel, mDemand.blocks, b, input, i, designation, bytes) == StatusCode::OK;
    });
  }

  bool checkSections(size_t b, const zrb::Bundle& bundle) const {
    const auto& sections = bundle.getSectionBinaries();
    for (size_t i = 0; i < sections.size(); ++i) {
      if (!writtenAtLaunch(sections[i])) continue;
      for (const zrb::Designation& designation : sections[i].designations)
        if (onTarget(designation) && !placed(mModel, mDemand.blocks, fmt::format("Section {} of bundle {}", i, b),
                                             designation.address, sections[i].size))
          return false;
    }
    return true;
  }

  bool checkCaches() const {
    for (const ModelCacheEntry& cache : mModel.mCacheEntries)
      for (size_t batch = 0; batch < cache.batches.size(); ++batch)
        for (const zrb::Designation& designation : cache.batches[batch].designations)
          if (onTarget(designation) && !placed(mModel, mDemand.blocks,
                                               fmt::format("Batch {} of cache {}", batch, cache.name),
                                               designatedAddress(designation), cache.size))
            return false;
    return true;
  }

  // Every site of a record lies within each program it patches: a site past
  // the end would leave its word as the file holds it, an address the model
  // does not own.
  bool checkSites() const {
    const auto& bundles = mModel.mZRB.getBundles();
    for (size_t b = 0; b < bundles.size(); ++b) {
      // The words of the programs on the target cores, by address, in section order.
      std::map<uint64_t, std::vector<uint64_t>> programWords;
      for (const zrb::SectionBinary& section : bundles[b].getSectionBinaries())
        for (const zrb::Designation& designation : section.designations)
          if (onTarget(designation)) programWords[designation.address].push_back(section.size / 8);
      for (const zrb::RelocEntry& entry : bundles[b].getRelocAddrs()) {
        if (entry.code > 1) continue;  // not patched into a program
        // The record's highest site: a program at least that long holds every one.
        uint64_t highest = 0;
        bool anySite = false;
        for (const auto& [address, sites] : entry.addresses) {
          if (sites == nullptr) continue;
          for (const std::set<uint32_t>* list : {&sites->first, &sites->second, &sites->third}) {
            if (list->empty()) continue;
            highest = anySite ? std::max<uint64_t>(highest, *list->rbegin()) : *list->rbegin();
            anySite = true;
          }
        }
        if (!anySite) continue;
        std::set<uint64_t> seen;
        for (const uint64_t program : entry.addressList) {
          if (!seen.insert(program).second) continue;  // a program listed again is checked once
          const auto found = programWords.find(program);
          if (found == programWords.end()) continue;
          for (const uint64_t words : found->second) {
            if (highest < words) continue;
            for (const auto& [address, sites] : entry.addresses) {
              if (sites == nullptr) continue;
              for (const std::set<uint32_t>* list : {&sites->first, &sites->second, &sites->third}) {
                if (list->empty() || *list->rbegin() < words) continue;
                VY_LOG_ERROR("The relocation of 0x{:x} names word {} of the program at 0x{:x} of bundle {}, which "
                             "has {} words: the model file is broken.",
                             address, *list->rbegin(), program, b, words);
                return false;
              }
            }
          }
        }
      }
    }
    return true;
  }

  // Addresses a program holds with a site for their low 32 bits only keep the
  // rest as its words hold them: their window is that of the words' bits
  // 32-39. Where no program section with bytes is at hand, the window of the
  // address before the launch, or the first window of model memory for an
  // address outside it. Each program a record patches is opened alone and
  // each of the record's site words read from it once, so that the work grows
  // with the record's words and programs, not with their product.
  StatusCode findKeptAddresses() {
    mKept.clear();
    const auto& bundles = mModel.mZRB.getBundles();
    for (size_t b = 0; b < bundles.size(); ++b) {
      const ProgramsByAddress programs = programsOf(bundles[b]);
      std::vector<bool> opened(bundles[b].getSectionBinaries().size(), false);
      for (const zrb::RelocEntry& entry : bundles[b].getRelocAddrs()) {
        if (entry.code > 1) continue;  // not patched into a program
        // The addresses kept, with their blocks and sites, and the words those sites name.
        struct Held {
          uint64_t address;
          const zrb::RelocBlock* block;
          const std::set<uint32_t>* sites;
        };
        std::vector<Held> held;
        SiteWords words;
        for (const auto& [address, sites] : entry.addresses) {
          if (sites == nullptr || sites->first.empty() || !sites->second.empty() || !sites->third.empty()) continue;
          const zrb::RelocBlock* block = nullptr;
          holdingBlock(mDemand.blocks, address, 1, block);
          if (block == nullptr) continue;  // not moved
          held.push_back({address, block, &sites->first});
          words.words.insert(words.words.end(), sites->first.begin(), sites->first.end());
        }
        words.settle();
        bool anyProgram = false;
        if (const StatusCode status = readPrograms(bundles[b], entry, programs, words, opened, anyProgram);
            status != StatusCode::OK)
          return status;
        for (const Held& address : held) {
          Windows kept;
          if (anyProgram) {
            for (const uint32_t word : *address.sites) kept.add(words.of(word));
          } else {
            const CardMemoryMap::Kind kind = CardMemoryMap::builtIn().kindOf(address.address, address.address + 1);
            const bool onCard = kind == CardMemoryMap::Kind::ModelMemory;
            kept.add((onCard ? address.address : kCommonAddressBase) & ~(kAddressWindowBytes - 1));
          }
          if (CardMemoryMap::builtIn().kindOf(kept.low, kept.low + 1) != CardMemoryMap::Kind::ModelMemory) {
            VY_LOG_ERROR("A program of the model keeps the address 0x{:x} ({}) within the 4 GiB from 0x{:x}, where "
                         "the card has no memory for models: the model file is broken.",
                         address.address, mModel.blockName(*address.block), kept.low);
            return StatusCode::Model_BrokenZRB;
          }
          if (kept.high != kept.low) {
            VY_LOG_ERROR("The programs of the model keep the address 0x{:x} ({}) within the 4 GiB windows of card "
                         "memory from 0x{:x} and from 0x{:x}: no place keeps it in both, the model file is broken.",
                         address.address, mModel.blockName(*address.block), kept.low, kept.high);
            return StatusCode::Model_BrokenZRB;
          }
          mKept[address.block->start].push_back({kept.low, address.address - address.block->start});
        }
      }
    }
    return StatusCode::OK;
  }

  // The program sections with bytes of a bundle on the target cores, by the
  // addresses they are designated at, each list in section order.
  using ProgramsByAddress = std::map<uint64_t, std::vector<size_t>>;
  ProgramsByAddress programsOf(const zrb::Bundle& bundle) const {
    ProgramsByAddress programs;
    const auto& sections = bundle.getSectionBinaries();
    for (size_t s = 0; s < sections.size(); ++s) {
      if (sections[s].noPayload) continue;
      for (const zrb::Designation& designation : sections[s].designations) {
        if (!onTarget(designation)) continue;
        std::vector<size_t>& list = programs[designation.address];
        if (list.empty() || list.back() != s) list.push_back(s);
      }
    }
    return programs;
  }

  // Reads the site words from each program section with bytes that the record
  // patches, one program open at a time, in section order; anyProgram tells
  // whether there was one. A program the bundle's records already opened is
  // opened again only for words to read.
  StatusCode readPrograms(const zrb::Bundle& bundle, const zrb::RelocEntry& entry, const ProgramsByAddress& programs,
                          SiteWords& words, std::vector<bool>& opened, bool& anyProgram) const {
    std::vector<size_t> patched;
    for (const uint64_t address : entry.addressList) {
      const auto found = programs.find(address);
      if (found != programs.end()) patched.insert(patched.end(), found->second.begin(), found->second.end());
    }
    std::sort(patched.begin(), patched.end());
    patched.erase(std::unique(patched.begin(), patched.end()), patched.end());
    anyProgram = !patched.empty();
    std::vector<uint64_t> piece;
    for (const size_t s : patched) {
      if (opened[s] && words.words.empty()) continue;
      const zrb::SectionBinary& section = bundle.getSectionBinaries()[s];
      SectionFile program;
      const StatusCode status = program.open(section);
      if (status == StatusCode::Model_FailedToOpenSectionBinary) {
        VY_LOG_ERROR("Could not find {}, Abort.", section.path);
      }
      if (status != StatusCode::OK) return status;
      opened[s] = true;
      if (!readWords(program, words, piece)) return StatusCode::Model_BrokenZRB;
    }
    return StatusCode::OK;
  }

  // Adds the window each site word of a program holds, reading the words a
  // piece at a time (the words lie within every program the record patches,
  // as checkSites made sure).
  static bool readWords(SectionFile& program, SiteWords& words, std::vector<uint64_t>& piece) {
    constexpr uint64_t kPieceWords = 8192;
    const uint64_t programWords = program.size() / 8;
    uint64_t first = 0;
    piece.clear();
    for (size_t k = 0; k < words.words.size(); ++k) {
      const uint32_t word = words.words[k];
      if (word < first || word - first >= piece.size()) {
        first = word;
        piece.resize(word < programWords ? std::min(kPieceWords, programWords - word) : 0);
        if (piece.empty() || !program.readAt(first * 8, piece.data(), piece.size() * 8)) {
          VY_LOG_ERROR("Could not read word {} of a program of the model.", word);
          return false;
        }
      }
      words.windows[k].add(piece[word - first] & kAddressBits & ~(kAddressWindowBytes - 1));
    }
    return true;
  }

  // No start keeps the block's addresses each in its window and the block in
  // the card memory of those windows.
  StatusCode noStarts(const zrb::RelocBlock& block) const {
    BlockPlace addresses;
    if (!startsOf(0, keptIn(block.start), addresses)) {
      VY_LOG_ERROR("{} holds addresses its programs keep within the 4 GiB windows of card memory from 0x{:x} to "
                   "0x{:x}, which no place of the block keeps each in its own: the model file is broken.",
                   capitalized(mModel.blockName(block)), addresses.windowsBegin, addresses.windowsEnd);
    } else {
      VY_LOG_ERROR("{} takes {} bytes, which do not lie within 0x{:x} to 0x{:x}, the card memory its programs "
                   "address it in, wherever it starts: the model file is broken.",
                   capitalized(mModel.blockName(block)), block.size, addresses.windowsBegin, addresses.windowsEnd);
    }
    return StatusCode::Model_BrokenZRB;
  }

  // Whether an empty card holds the blocks each where its programs allow. A
  // search that gives up without knowing refuses nothing here.
  StatusCode checkAnyCardHolds() const {
    BlockPlacement placement;
    EmptyModelMemory card;
    if (placeBlocks(card, mDemand, placement) || !placement.certain) return StatusCode::OK;
    VY_LOG_ERROR("{} take more than any card holds where the programs address them: the model file is broken.",
                 capitalized(sharingBlocks(mDemand, placement.refused)));
    return StatusCode::Model_BrokenZRB;
  }

  // A slot count the card cannot hold or address where one slot would do:
  // the configuration's fault, with the most slots that fit. Any other
  // unfit layout is the file's, which the checks after this one name.
  StatusCode checkSlotCount() const {
    const auto count = static_cast<uint64_t>(mModel.mActivationManager.count);
    const std::string why = slotsUnfit(count, true);
    if (why.empty() || !slotsUnfit(1, false).empty()) return StatusCode::OK;
    // More copies only ever need more: the fit is monotone in the count.
    uint64_t fits = 1, unfit = count;
    while (unfit - fits > 1) {
      const uint64_t middle = fits + (unfit - fits) / 2;
      (slotsUnfit(middle, false).empty() ? fits : unfit) = middle;
    }
    VY_LOG_ERROR("The {} {}: at most {}, configure fewer activation slots.", slotWords(), why,
                 fits == 1 ? std::string("1 activation slot fits") : fmt::format("{} activation slots fit", fits));
    return StatusCode::Model_ZRBAndModelConfigNotMatch;
  }

  // Why the blocks with the copies of `slots` activation slots lie on no card
  // where their programs address them (for lines where `say`); empty where
  // they fit. Each slot's offset reaches the card as a 32-bit value; an
  // activation block holds a copy of the model file's blocks per slot.
  std::string slotsUnfit(uint64_t slots, bool say) const {
    const ActivationManager& activations = mModel.mActivationManager;
    const uint64_t widest = activations.widestStride();
    uint64_t last = 0;
    if (__builtin_mul_overflow(slots - 1, widest, &last) || last > std::numeric_limits<uint32_t>::max()) {
      if (!say) return "unfit";
      return fmt::format("put the last one's copy of the activation blocks {} bytes ({} times {}) past the first, "
                         "beyond the card's 32-bit activation offset",
                         saturatingMul(slots - 1, widest), slots - 1, widest);
    }
    const auto count = static_cast<uint64_t>(activations.count);
    RelocatableDemand scaled;
    uint64_t total = 0;
    for (const auto& [key, fileBlock] : mDemand.blocks) {
      zrb::RelocBlock block = fileBlock;
      // slots <= count: the copies of fewer slots take fewer bytes.
      if (block.blockType <= static_cast<uint8_t>(BlockType::OutputActivation)) block.size = block.size / count * slots;
      total = saturatingAdd(total, block.size);
      scaled.blocks.emplace(key, block);
    }
    const uint64_t available = CardMemoryMap::builtIn().modelMemoryBytes();
    if (total > available) {
      if (!say) return "unfit";
      return fmt::format("make the relocation blocks of the model take {} bytes, more than the card's {} bytes of "
                         "model memory",
                         total, available);
    }
    for (const auto& [key, block] : scaled.blocks) {
      BlockPlace& place = scaled.places[key];
      if (startsOf(block.size, keptIn(key), place)) {
        place.home = homeOf(key);
        continue;
      }
      if (!say) return "unfit";
      BlockPlace addresses;
      startsOf(0, keptIn(key), addresses);
      return fmt::format("make {} take {} bytes, which do not lie within 0x{:x} to 0x{:x}, the card memory its "
                         "programs address it in, wherever it starts",
                         mModel.blockName(block, false), block.size, addresses.windowsBegin, addresses.windowsEnd);
    }
    BlockPlacement placement;
    EmptyModelMemory card;
    if (placeBlocks(card, scaled, placement) || !placement.certain) return {};
    if (!say) return "unfit";
    return fmt::format("make {} take more than any card holds where the programs address them",
                       sharingBlocks(scaled, placement.refused));
  }

  // The blocks that must lie within the card memory the refused block's
  // programs address it in, with their sizes, for lines.
  std::string sharingBlocks(const RelocatableDemand& demand, uint64_t refused) const {
    const BlockPlace& place = demand.places.at(refused);
    const bool anywhere = place.windowsBegin == place.windowsEnd;
    std::string names;
    uint64_t total = 0, count = 0;
    for (const auto& [key, block] : demand.blocks) {
      const BlockPlace& other = demand.places.at(key);
      if (!anywhere && (other.windowsBegin == other.windowsEnd || other.windowsBegin < place.windowsBegin ||
                        other.windowsEnd > place.windowsEnd))
        continue;
      names += fmt::format("{}{} ({} bytes)", names.empty() ? "" : ", ", mModel.blockName(block, false), block.size);
      total += block.size;
      ++count;
    }
    if (anywhere)
      return fmt::format("the relocation blocks of the model, {} bytes together ({}),", total, names);
    return fmt::format("the relocation {} of the model within 0x{:x} to 0x{:x}, {} bytes together ({}),",
                       count == 1 ? "block" : "blocks", place.windowsBegin, place.windowsEnd, total, names);
  }

  const std::vector<KeptAddress>& keptIn(uint64_t key) const {
    static const std::vector<KeptAddress> kNone;
    const auto found = mKept.find(key);
    return found == mKept.end() ? kNone : found->second;
  }

  const ModelImpl& mModel;
  RelocatableDemand& mDemand;
  std::map<uint64_t, std::vector<KeptAddress>> mKept;  // by block key
};

}  // namespace

bool RelocatableDemand::moved(const AddressMap& moves, RelocatableDemand& to) const {
  to = {};
  for (const auto& [key, block] : blocks) {
    const auto found = moves.find(key);
    zrb::RelocBlock now = block;
    now.start = found == moves.end() ? key : found->second;
    if (!to.blocks.emplace(now.start, now).second) return false;
    to.places.emplace(now.start, places.at(key));
  }
  return true;
}

Blocks relocationBlocksOf(const ModelImpl& model) {
  Blocks blocks;
  for (const zrb::Bundle& bundle : model.mZRB.getBundles())
    for (const zrb::RelocEntry& entry : bundle.getRelocAddrs())
      for (const auto& [key, block] : entry.blocks) blocks.emplace(key, block);
  return blocks;
}

StatusCode checkBufferInBlocks(const ModelImpl& model, const Blocks& blocks, size_t bundle, bool input,
                               size_t index, const zrb::Designation& designation, uint64_t bytes) {
  const ActivationManager& slots = model.mActivationManager;
  const auto b = static_cast<int32_t>(bundle);
  const auto count = static_cast<uint64_t>(std::max(slots.count, 1));
  const uint64_t stride = count > 1 ? slots.stride(b, input) : 0;
  auto refused = [&](uint64_t slot) {
    const uint64_t at = designation.address + slots.getOffset(b, static_cast<int32_t>(slot), input);
    const std::string what =
        fmt::format("{} {} of bundle {} at activation slot {}", input ? "Input" : "Output", index, bundle, slot);
    return !placed(model, blocks, what, at, bytes);
  };
  // Slot copies one stride apart: the copies from slot k on that end within
  // the block holding k's lie there alike (in a block laid out for an offset
  // group, whole copies of the group apart, each as k's does within its
  // slot's copy of the file's block), so one look serves them all.
  for (uint64_t slot = 0; slot < count;) {
    const uint64_t at = designation.address + slots.getOffset(b, static_cast<int32_t>(slot), input);
    const zrb::RelocBlock* block = nullptr;
    if (!holdingBlock(blocks, at, bytes, block)) {
      if (refused(slot)) return StatusCode::Model_BrokenZRB;
      slot = stride == 0 ? count : slot + 1;  // copies at one place: one look
      continue;
    }
    const uint64_t room = block->size - (at + bytes - block->start);
    const uint64_t run = stride == 0 ? count - slot : std::min(count - slot, room / stride + 1);
    const OffsetGroup* group = groupLaidOutIn(model, *block);
    if (group != nullptr && stride % group->stride == 0) {
      if (refused(slot)) return StatusCode::Model_BrokenZRB;
    } else if (group != nullptr) {
      for (uint64_t k = slot; k < slot + run; ++k)
        if (refused(k)) return StatusCode::Model_BrokenZRB;
    }
    slot += run;
  }
  return StatusCode::OK;
}

StatusCode checkDataInBlocks(const ModelImpl& model, const Blocks& blocks, const std::string& what, uint64_t address,
                             uint64_t size) {
  return placed(model, blocks, what, address, size) ? StatusCode::OK : StatusCode::Model_BrokenZRB;
}

StatusCode relocatableDemandOf(const ModelImpl& model, RelocatableDemand& demand) {
  return DemandChecker(model, demand).check();
}


}  // namespace ketrovan
