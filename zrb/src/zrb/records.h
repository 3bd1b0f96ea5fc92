// The records a loaded model file is made of: plain structures in a fixed member
// order, filled by the format readers and read by model creation, the execution
// engine and the summary.
//
// Field names are those of the file format. Where a later stage gives a stored
// value a narrower meaning, the comment on the field says so (a "read as" note),
// so that both readings can be found from here.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <vyruntime/types.h>

namespace ketrovan::zrb {

// Hardware a model file targets: the header word mTargetHardware.
enum class HardwareVersion : uint32_t {
  K903B = 0,
  Velan = 1,
  Kestrin = 2,
  Velan2 = 3,
  Kestrin2 = 4,
  Dummy = 0x7ffffffe,
  Error = 0x7fffffff,
};

// Data-type codes of the file: the public DataType's numbers.
using DataType = ::ketrovan::DataType;

// One metadata payload (model level: a model description; or bundle level).
struct Metadatum {
  uint32_t size = 0;
  std::string path;  // payload file in the temporary directory; empty without payload
  uint8_t kind = 255;
  bool flag0 = false;
  bool flag1 = false;
  bool flag2 = false;
  bool flag3 = false;
  bool flag13 = false;
  bool noPayload = false;
  std::vector<uint8_t> data;  // not filled by version 7
};

// One core designation: a bundle's mCores entry and the tail of every Designation.
struct CoreConfig {
  CoreId core;
  uint64_t legacyValue0 = 0;
  uint64_t legacyValue1 = 0;
  uint64_t legacyValue2 = 0;
  uint32_t coreMode = 15;  // a CoreMode code
  // Read as the input channel group (activation alignment) of the bundle, first
  // record only; 0 or 1 means the hardware default.
  uint32_t legacyWord0 = 0;
  // Read as the output channel group; 0 or 1 means the hardware default.
  uint32_t legacyWord1 = 0;
  bool legacyFlag = false;
  std::vector<Core> cores;
  std::vector<Cluster> clusters;
};

// Where in card memory, and on which cores, an input, output, section binary or
// cache area lives. Its effective core is legacyCore unless that is the error
// id, else config.core.
struct Designation {
  CoreId legacyCore;
  uint64_t address = 0;
  bool flag = false;  // read as "address is absolute"; else an offset from the core's DDR base
  uint32_t legacyCoreMode = 15;
  std::vector<Core> legacyCoreList;
  CoreConfig config;
  uint32_t memoryKind = 31;  // read as a MemoryType; 31 for none
};

// Layout copy runs of one tensor, three lists of equal length. Read as the runs
// (source offsets, lengths, destination offsets); for an input the source is the
// host array, for an output the NPU buffer.
struct ListTriple {
  std::vector<uint32_t> first;
  std::vector<uint32_t> second;
  std::vector<uint32_t> third;
};

// What an input and an output record both carry.
struct TensorRecord {
  std::vector<Designation> designations;
  uint32_t originalHeight = 0;
  uint32_t originalWidth = 0;
  uint32_t originalChannel = 0;
  uint32_t height = 0;
  uint32_t width = 0;
  uint32_t channel = 0;
  uint32_t reshapedHeight = 0;
  uint32_t reshapedWidth = 0;
  uint32_t reshapedChannel = 0;
  bool perChannel = false;  // one scale and zero point per original channel, else one
  std::vector<float> scales;
  uint8_t memoryFormat = 15;  // 0 plain; 1 to 3 carry layoutRuns
  std::vector<ListTriple> layoutRuns;
  uint64_t word64 = 0;
  uint32_t heightSequenceLength = 0;
  uint32_t widthSequenceLength = 0;
  uint32_t channelSequenceLength = 0;
  uint8_t ioType = 255;
  std::vector<uint8_t> dataTypes;  // zrb::DataType codes the host side accepts
  uint8_t npuDataType = 15;        // zrb::DataType code in card memory
  bool hasZeroPoints = false;
  std::vector<uint8_t> zeroPoints;
  int32_t heightSequenceIndex = -1;  // into the bundle's mSequenceLengths, -1 none
  int32_t widthSequenceIndex = -1;
  int32_t channelSequenceIndex = -1;
  // Read as the buffer's extent along the sequence axis (sequence capacity,
  // output cache factor); 0 for none.
  int32_t maxSequenceLength = 0;
  std::string name;
};

// A tensor record with the input-only legacy words.
struct Input : TensorRecord {
  uint32_t legacyInputWord0 = 0;
  uint32_t legacyInputWord1 = 0;
  bool legacyInputFlag0 = false;
  bool legacyInputFlag1 = false;
  uint32_t sequenceCacheSize = 0;
};

struct Output : TensorRecord {};

// A sequence length P selects round((P - offset) / scale) steps on the axis.
struct SequenceLengthAxis {
  uint8_t type = 255;  // 255 is invalid
  uint8_t axis = 0;    // 0 height, 1 width, 2 channel
  float scale = 0.0f;
  float offset = 0.0f;
};

struct SequenceLength {
  uint8_t type = 255;  // 255 is invalid
  bool flag = false;   // read as "has a cache"
  uint32_t maxSize = 0;
  uint32_t maxCacheSize = 0;
  uint32_t word3 = 0;  // read as the cache offset
  uint32_t word4 = 0;  // read as the largest batch count (and cache id bound)
  std::map<uint32_t, std::vector<SequenceLengthAxis>> inputAxes;
  std::map<uint32_t, std::vector<SequenceLengthAxis>> outputAxes;
  std::vector<uint32_t> rmemIds;  // indices into the bundle's mRmemIds
  std::vector<uint32_t> cacheRmemIds;
  std::string name;
};

// One program or data image of a bundle.
struct SectionBinary {
  std::vector<Designation> designations;
  std::string path;  // the model file itself when inModelFile, else the extracted file
  uint64_t size = 0;
  bool noPayload = false;  // the file carries no bytes for it
  bool flag1 = false;
  uint32_t sectionType = 0;
  uint8_t kind = 255;
  bool inModelFile = false;  // read as "packed": the bytes stay at offset in the model file
  uint64_t offset = 0;
};

// One word of a bundle's register memory. No card address is stored: it is the
// core's register-memory address plus 4 * index.
struct RmemId {
  uint8_t type = 255;
  int32_t index = 0;
  float param0 = 1.0f;  // read as the scale of a sequence-length or cache register
  float param1 = 0.0f;  // read as its offset
};

// Read as one batch of a cache: value is the batch number.
struct CacheDesignationEntry {
  int32_t value = 0;
  std::vector<Designation> designations;
};

// One KV-cache area of a bundle.
struct CacheDesignation {
  std::vector<Designation> legacyDesignations;  // not filled by version 7 (older files only)
  uint64_t layerHash = 0;  // read as the cache size in bytes (the hash is derived from name)
  uint8_t cacheType = 15;  // a CacheType code
  std::string name;
  std::vector<CacheDesignationEntry> entries;  // read as the cache's batches
};

// One relocatable block of card memory; blockType is read as a BlockType code.
struct RelocBlock {
  uint64_t start = 0;  // equal to its key; read as the block's address
  uint64_t size = 0;
  uint8_t blockType = 0;
};

// Program-word indices patched for one address. Read as the words whose low 32
// bits, byte 1 and byte 0 take the relocated address.
struct RelocAddr {
  std::set<uint32_t> first;
  std::set<uint32_t> second;
  std::set<uint32_t> third;
};
// The sites of an address are never changed once read: every copy of a record
// (one per target after expansion, the binary relocation maps of a launch)
// points at the same ones, which the tables holding them keep alive.
using RelocSites = const RelocAddr*;

// The relocation addresses of a record with their sites: ascending, each address
// once, held in one array that copies of the table share (records are copied
// per target and per launch, and a launch's maps hold the table once for
// every program address the record lists).
class RelocAddrTable {
 public:
  using value_type = std::pair<uint64_t, RelocSites>;
  using const_iterator = std::vector<value_type>::const_iterator;
  using const_reverse_iterator = std::vector<value_type>::const_reverse_iterator;

  RelocAddrTable() = default;
  // Each address with its sites; the first entry of an address is kept.
  explicit RelocAddrTable(std::vector<std::pair<uint64_t, RelocAddr>> entries);
  RelocAddrTable(std::initializer_list<std::pair<uint64_t, RelocAddr>> entries)
      : RelocAddrTable(std::vector<std::pair<uint64_t, RelocAddr>>(entries)) {}
  // Entries in any order (the first entry of an address is kept) pointing at
  // sites of from, which the new table keeps alive too.
  RelocAddrTable(std::vector<value_type> entries, const RelocAddrTable& from);

  const_iterator begin() const { return entries().begin(); }
  const_iterator end() const { return entries().end(); }
  const_reverse_iterator rbegin() const { return entries().rbegin(); }
  const_reverse_iterator rend() const { return entries().rend(); }
  size_t size() const { return entries().size(); }
  bool empty() const { return entries().empty(); }

  const_iterator find(uint64_t address) const;
  size_t count(uint64_t address) const { return find(address) == end() ? 0 : 1; }
  // Throws std::out_of_range when the address is absent.
  const RelocSites& at(uint64_t address) const;
  // Adds address with its sites unless the address is present (false then).
  bool emplace(uint64_t address, RelocAddr sites);
  // The array of entries, the same for every copy of a table until one of
  // them is changed (null for a table that never held one).
  const void* storage() const { return mStorage.get(); }

 private:
  void sortKeepingFirst();

  struct Storage {
    std::vector<value_type> entries;
    std::vector<std::shared_ptr<const void>> owners;  // keep the sites alive
  };
  const std::vector<value_type>& entries() const;
  // The storage to change: the table's own, copied first where other tables share it.
  Storage& ownStorage();

  // Shared by copies; changed only while no other table holds it.
  std::shared_ptr<Storage> mStorage;
};

// Relocation data of a bundle for one core mode.
struct RelocEntry {
  std::map<uint64_t, RelocBlock> blocks;
  RelocAddrTable addresses;
  std::vector<uint64_t> addressList;  // read as the program addresses
  uint32_t coreMode = 0;
  uint8_t code = 0;  // read as the record's kind
};

}  // namespace ketrovan::zrb
