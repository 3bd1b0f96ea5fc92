// What a relocatable model needs of the card, worked out once per model from
// its file and configuration (its first launch does it; the model keeps it and
// moves it with its blocks): its relocation blocks, each within the card's
// model memory, holding whole every buffer (at its largest request and every
// slot's copy), every section launch writes and every cache batch that starts
// in it; per block the starts its programs allow; and where its file lays it
// out. An address a program holds with sites for its low 32 bits only keeps
// the rest as the program's words hold it: its 4 GiB window (address bits
// 32-39). The block may start where each such address stays in its window and
// the block lies within those windows, where the program reaches its data; a
// block no program holds so is free to go anywhere in model memory.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include <vyruntime/status.h>

#include "vyruntime/model/relocation_maps.h"
#include "zrb/zrb.h"

namespace ketrovan {

class ModelImpl;

inline constexpr uint64_t kAddressWindowBytes = uint64_t{1} << 32;

struct BlockPlace {
  uint64_t first = 0;  // the lowest and the highest start the block may have
  uint64_t last = 0;
  uint64_t windowsBegin = 0;  // the card memory its programs address it in; empty when they keep no window
  uint64_t windowsEnd = 0;
  uint64_t home = 0;  // where the model file lays the block out (0: nowhere it could lie)

  uint64_t starts() const { return last - first; }
};

struct RelocatableDemand {
  std::map<uint64_t, zrb::RelocBlock> blocks;  // by where each block lies now
  std::map<uint64_t, BlockPlace> places;       // by block key, one per block

  // The same demand once relocation moved each block from a key of moves to
  // its value; false where two blocks would then share a key.
  bool moved(const AddressMap& moves, RelocatableDemand& to) const;
};

// Model_BrokenZRB, with a line naming the block, buffer, section or cache and
// its size, where the file's layout cannot work on any card, also where no
// empty card could hold the blocks each where its programs allow;
// Model_ZRBAndModelConfigNotMatch, with a line giving the most slots that
// fit, where one activation slot would fit and the configured ones do not:
// their copies make the blocks exceed the card or lie where no card holds
// them, or the last slot's offset passes the card's 32 bits. Past the exact search, whatever the
// number of blocks, the blocks' bytes prove it where those that must lie
// within some windows take more than the model memory there (or all of them
// more than the card's); a layout whose search for a place gives up without
// such proof is not refused here.
StatusCode relocatableDemandOf(const ModelImpl& model, RelocatableDemand& demand);

// Model_BrokenZRB, with a line, where input or output index of bundle at its
// largest request of bytes, at any slot's copy, does not lie whole within the
// model file's relocation block that moves its designation (outside every
// block: within a core's own memory): where expansion laid out the activation
// blocks of an offset group in one block, within that slot's copy of the
// file's block. Asked at creation before anything sized by the buffer is
// built, and again when the demand is worked out.
StatusCode checkBufferInBlocks(const ModelImpl& model, const std::map<uint64_t, zrb::RelocBlock>& blocks,
                               size_t bundle, bool input, size_t index, const zrb::Designation& designation,
                               uint64_t bytes);
// Model_BrokenZRB, with a line naming what, where size bytes at address do not
// lie whole within the model file's relocation block that moves them (outside
// every block: within a core's own memory). What launch writes of a cache or
// a section is held so.
StatusCode checkDataInBlocks(const ModelImpl& model, const std::map<uint64_t, zrb::RelocBlock>& blocks,
                             const std::string& what, uint64_t address, uint64_t size);
// Every relocation block of the model's bundles, by key (the first met wins).
std::map<uint64_t, zrb::RelocBlock> relocationBlocksOf(const ModelImpl& model);

}  // namespace ketrovan
