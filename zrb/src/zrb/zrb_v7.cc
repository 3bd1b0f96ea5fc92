// Reader of format versions 4 to 7: one reader, told by a small feature record
// where an older version differs from version 7 (header word 4 and header
// entries, dimension and size words, the cache-entry and register-memory
// layouts, the sequence-length and relocation sections). Every entry is built on
// its own, kept only when its closing marker checks out, and every list reaches
// the object through its setter once its section has been read.
#include <string>
#include <utility>
#include <vector>

#include "zrb/readers.h"
#include "zrb/section_reader.h"

namespace ketrovan::zrb {
namespace {

// What a version of the 4-to-7 family carries.
struct Features {
  uint32_t version;
  uint64_t checksumOffset;    // 16, or 20 after header word 4
  bool headerWord4;           // versions 6 and 7
  bool headerEntries;         // version 7
  // False also stands for version 4 elsewhere: readDimensions then expects lengths before the nine
  // dimensions, tensorBytes counts a 13th word for inputs, and readBundle links and derives the
  // table at the end.
  bool sequenceLengths;       // "@SQL" (5 to 7); version 4 derives the table
  bool maxSequenceLength;     // the 13th dimension word and the 4th size word (6 and 7)
  bool namedCaches;           // cache entries with type, name and batches (6 and 7)
  bool rmemParams;            // register-memory entries with their two floats (5 to 7)
  bool relocations;           // "@RLC" (7)
};

// The initialisers are positional and follow the field order of Features. The last seven are all
// bools, so a field inserted or moved among them shifts the flags without a compile error; change
// the struct and all four rows together.
constexpr Features kV4{v4::kFormatVersion, 16, false, false, false, false, false, false, false};
constexpr Features kV5{v5::kFormatVersion, 16, false, false, true, false, false, true, false};
constexpr Features kV6{v6::kFormatVersion, 20, true, false, true, true, true, true, false};
constexpr Features kV7{v7::kFormatVersion, 20, true, true, true, true, true, true, true};

// Smallest encodings, used to bound counts before looping over them.
constexpr uint64_t kHeaderEntryBytes = 4 + 8;
constexpr uint64_t kCoreBytes = 12;
// Index, axis count and closing marker: a group with no axes.
constexpr uint64_t kAxisGroupBytes = 12;
constexpr uint64_t kAxisBytes = 16;
// Flags, designation count, 64-bit size, reserved word and marker. Payload bytes are left out, so
// a record of size 0 still passes the count bound.
constexpr uint64_t kSectionBinaryBytes = 4 + 4 + 8 + 4 + 4;
// An empty designation list, the skipped word and the value; these entries have no marker of their
// own.
constexpr uint64_t kCacheEntryBytes = 12;
constexpr uint64_t kBlockBytes = 24;
// The address, three empty value sets at one count word each, and the marker.
constexpr uint64_t kRelocAddrBytes = 8 + 12 + 4;
// Three zero counts and the codes word. No closing marker is included because readReloc expects
// none after the codes.
constexpr uint64_t kRelocBytes = 16;

class FamilyReader : SectionReader {
 public:
  // The features are kept by reference, so they must outlive the reader; loadFamily is handed the
  // namespace-level constants, which do.
  FamilyReader(LoaderV2& loader, ZRB& zrb, bool keepBinaryInFile, const Features& features)
      : SectionReader(loader, zrb, keepBinaryInFile), mFeatures(features) {}

  bool read();

 private:
  // @MTA 16, six to eight more sections of magic, count and marker, the closing marker.
  uint64_t bundleBytes() const {
    // Each bool adds 0 or 1. Version 4 gives 6 sections and 16 + 72 + 4 = 92 bytes, versions 5 and
    // 6 give 7 and 104, version 7 gives 8 and 116.
    const int sections = 6 + mFeatures.sequenceLengths + mFeatures.relocations;
    return 16 + sections * 12 + 4;
  }
  // 13 dimension words, 12 in version 5 and in version-4 outputs.
  uint64_t tensorBytes(bool input) const {
    // A version-4 input has 3 lengths, 9 dimensions and a cache size, 13 words; its outputs lack
    // the cache size. Version 5 has 9 dimensions and 3 indices, and versions 6 and 7 add the
    // largest length. The minimum is thus 88 bytes with 13 words and 84 with 12. This has to agree
    // with what readDimensions consumes, since a figure that is too large would reject valid
    // files.
    const bool thirteen = mFeatures.maxSequenceLength || (!mFeatures.sequenceLengths && input);
    return 4 + 4 + 8 + 4 + 4 + (thirteen ? 13 : 12) * 4 + 4 + 4 + 4;
  }
  // Empty name, type word, three or four size words, two empty axis maps, two index lists of count
  // and reserved word, and the marker: 48 bytes in version 5, 52 in versions 6 and 7.
  uint64_t sequenceLengthBytes() const { return 4 + 4 + (mFeatures.maxSequenceLength ? 16 : 12) + 4 + 4 + 8 + 8 + 4; }
  uint64_t rmemIdBytes() const { return mFeatures.rmemParams ? 20 : 12; }
  // The named form has a type word, name, hash, entry count and marker, 24 bytes; the older one
  // has a skipped word, designation count, hash and marker, 20 bytes.
  uint64_t cacheBytes() const { return mFeatures.namedCaches ? 4 + 4 + 8 + 4 + 4 : 4 + 4 + 8 + 4; }

  bool readHeaderEntries();
  bool readBundle(Bundle& bundle, uint32_t b);
  bool readCore(CoreConfig& core);
  template <typename Tensor>
  bool readTensor(Tensor& tensor, const char* group);
  template <typename Tensor>
  void readDimensions(Tensor& tensor);
  bool readRmemId(RmemId& record);
  bool readSequenceLength(SequenceLength& record);
  bool readAxes(std::map<uint32_t, std::vector<SequenceLengthAxis>>& axes);
  bool readIndexList(std::vector<uint32_t>& list);
  bool readSectionBinary(SectionBinary& record, uint32_t b, uint32_t n);
  bool readCache(CacheDesignation& record);
  bool readReloc(RelocEntry& record);
  bool readValueSet(std::set<uint32_t>& values);

  const Features& mFeatures;
};

bool FamilyReader::read() {
  // The entries lie ahead of the metadata in the stream, so they must be consumed first or
  // everything after them would be read at the wrong position.
  if (mFeatures.headerEntries && !readHeaderEntries()) return false;
  return readMetadataAndBundles(bundleBytes(), [&](Bundle& bundle, uint32_t b) { return readBundle(bundle, b); });
}

bool FamilyReader::readHeaderEntries() {
  uint32_t count = 0;
  if (!readCount(count, kHeaderEntryBytes)) return false;
  std::map<std::string, std::string> entries;
  for (uint32_t i = 0; i < count; ++i) {
    std::string key;
    if (!readString(key)) return false;
    // The value is a fixed eight bytes with no length word, and the string is sized beforehand so
    // that zero bytes inside or at the end are kept.
    std::string value(8, '\0');
    mLoader.readBlock(value.data(), value.size());
    entries.emplace(std::move(key), std::move(value));  // a repeated key keeps its first value
  }
  mZrb.setHeaderEntries(entries);
  return true;
}

bool FamilyReader::readBundle(Bundle& bundle, uint32_t b) {
  // Used for version 4 alone. The other versions pass a null pointer to readBundleHead and take
  // their table from "@SQL" below.
  SequenceLengthDeriver derived(true);
  if (!readBundleHead(
          bundle, b, kCoreBytes, [&](bool input) { return tensorBytes(input); },
          mFeatures.sequenceLengths ? nullptr : &derived, [&](CoreConfig& core) { return readCore(core); },
          [&](auto& tensor, const char* group) { return readTensor(tensor, group); })) {
    return false;
  }

  // From here on the calls follow the order of the sections in the file, and each one starts where
  // the previous one stopped, so they cannot be rearranged. A failure leaves the lists that were
  // already set in the bundle.
  if (mFeatures.sequenceLengths) {
    std::vector<SequenceLength> lengths;
    if (!readSection("@SQL", "Wrong SequenceLength Magic (0x{:x}).", sequenceLengthBytes(),
                     "SequenceLengths", lengths,
                     [&](SequenceLength& length, uint32_t) { return readSequenceLength(length); })) {
      return false;
    }
    bundle.setSequenceLengths(std::move(lengths));
  }

  if (!readSectionBinaries(bundle, kSectionBinaryBytes,
                           [&](SectionBinary& binary, uint32_t n) { return readSectionBinary(binary, b, n); })) {
    return false;
  }

  std::vector<RmemId> rmemIds;
  if (!readSection("@RMI", "Wrong RmemId Config Magic (0x{:x}).", rmemIdBytes(), "RmemIds", rmemIds,
                   [&](RmemId& rmem, uint32_t) { return readRmemId(rmem); })) {
    return false;
  }
  bundle.setRmemIds(std::move(rmemIds));

  std::vector<CacheDesignation> caches;
  if (!readSection("@CAD", "Wrong Cache Designation Magic (0x{:x}).", cacheBytes(),
                   "Cache Designations", caches,
                   [&](CacheDesignation& cache, uint32_t) { return readCache(cache); })) {
    return false;
  }
  bundle.setCacheDesignations(std::move(caches));

  if (mFeatures.relocations) {
    std::vector<RelocEntry> relocs;
    if (!readSection("@RLC", "Wrong Reloc Magic (0x{:x}).", kRelocBytes, "Reloc Addrs", relocs,
                     [&](RelocEntry& reloc, uint32_t) { return readReloc(reloc); })) {
      return false;
    }
    bundle.setRelocAddrs(std::move(relocs));
  }

  if (!expectMarker("ZRB Bundle")) return false;
  // Version 4 links its register words once the whole bundle has been read.
  if (!mFeatures.sequenceLengths) {
    // Needs the list given to setRmemIds above, and has to come before take() hands the derived
    // table over. A failed link rejects the whole bundle.
    if (!derived.linkRmemIds(bundle.getRmemIds(), b, mLoader.size)) return false;
    bundle.setSequenceLengths(derived.take());
  }
  return true;
}

bool FamilyReader::readCore(CoreConfig& core) {
  const auto coreId = mLoader.read<uint32_t>();
  const auto config = mLoader.read<uint32_t>();
  core = makeCoreConfig(coreId, config);
  return expectMarker("Core");
}

// The two floats are read only when the version carries them; otherwise param0 and param1 keep the
// values the record came with. The index is a signed number stored in an unsigned word, so
// 0xFFFFFFFF becomes -1.
bool FamilyReader::readRmemId(RmemId& record) {
  record.type = static_cast<uint8_t>(bits(mLoader.read<uint32_t>(), 0, 8));
  record.index = static_cast<int32_t>(mLoader.read<uint32_t>());
  if (mFeatures.rmemParams) {
    record.param0 = mLoader.read<float>();
    record.param1 = mLoader.read<float>();
  }
  return expectMarker("RmemId");
}

// The dimension words: version 4 stores the largest sequence length per axis
// before the nine dimensions (and an input's cache size after them), the later
// versions the sequence indices after them.
template <typename Tensor>
void FamilyReader::readDimensions(Tensor& tensor) {
  if (!mFeatures.sequenceLengths) {
    tensor.heightSequenceLength = mLoader.read<uint32_t>();
    tensor.widthSequenceLength = mLoader.read<uint32_t>();
    tensor.channelSequenceLength = mLoader.read<uint32_t>();
  }
  readDimensionWords(tensor);
  if (!mFeatures.sequenceLengths) {
    // Outputs have no such word. Reading one for them would swallow the next field and shift the
    // rest of the tensor.
    if constexpr (std::is_same_v<Tensor, Input>) tensor.sequenceCacheSize = mLoader.read<uint32_t>();
    return;
  }
  tensor.heightSequenceIndex = static_cast<int32_t>(mLoader.read<uint32_t>());
  tensor.widthSequenceIndex = static_cast<int32_t>(mLoader.read<uint32_t>());
  tensor.channelSequenceIndex = static_cast<int32_t>(mLoader.read<uint32_t>());
  if (mFeatures.maxSequenceLength) tensor.maxSequenceLength = static_cast<int32_t>(mLoader.read<uint32_t>());
}

template <typename Tensor>
bool FamilyReader::readTensor(Tensor& tensor, const char* group) {
  if (!readString(tensor.name) || !readDesignations(tensor.designations)) return false;
  tensor.word64 = mLoader.read<uint64_t>();
  // From the low end: one bit perChannel, four memoryFormat, eight ioType, one hasZeroPoints. For
  // example 0x2027 gives perChannel true, memoryFormat 3, ioType 1 and hasZeroPoints true.
  const auto attributesA = mLoader.read<uint32_t>();
  tensor.perChannel = bits(attributesA, 0, 1);
  tensor.memoryFormat = static_cast<uint8_t>(bits(attributesA, 1, 4));
  tensor.ioType = static_cast<uint8_t>(bits(attributesA, 5, 8));
  tensor.hasZeroPoints = bits(attributesA, 13, 1);
  const auto attributesB = mLoader.read<uint32_t>();
  // The low 15 bits are a set of types, expanded into a list; the next four hold a single type
  // code. Bits 19 and up are ignored.
  typeListFromMask(bits(attributesB, 0, 15), tensor.dataTypes);
  tensor.npuDataType = static_cast<uint8_t>(bits(attributesB, 15, 4));
  readDimensions(tensor);

  if (!readScales(tensor)) return false;
  skipReserved();
  const auto scaleCount = static_cast<uint32_t>(tensor.scales.size());
  // The file stores no count for the zero points: there is one per scale, so the scales must be
  // read first. Filling with zeros keeps both lists equally long when the tensor carries none.
  tensor.zeroPoints.assign(scaleCount, 0);
  if (tensor.hasZeroPoints) {
    if (!mLoader.fits(scaleCount, 1)) return false;
    mLoader.readBlock(tensor.zeroPoints.data(), scaleCount);
  }
  // This word is present whether or not zero points were stored, so the skip stays outside the
  // condition.
  skipReserved();

  // Layout runs are in the stream for formats 1 to 3 only. For any other value the marker comes
  // directly next, and trying to read runs would consume it.
  if (tensor.memoryFormat >= 1 && tensor.memoryFormat <= 3 && !readLayoutRuns(tensor, 2)) return false;
  return expectMarker(group);
}

// The order of the reads is the layout itself. Version 5 has no fourth size word, so word4 is left
// as the record had it.
bool FamilyReader::readSequenceLength(SequenceLength& record) {
  if (!readString(record.name)) return false;
  const auto typeWord = mLoader.read<uint32_t>();
  record.type = static_cast<uint8_t>(bits(typeWord, 0, 8));
  record.flag = bits(typeWord, 8, 1);
  record.maxSize = mLoader.read<uint32_t>();
  record.maxCacheSize = mLoader.read<uint32_t>();
  record.word3 = mLoader.read<uint32_t>();
  if (mFeatures.maxSequenceLength) record.word4 = mLoader.read<uint32_t>();
  if (!readAxes(record.inputAxes) || !readAxes(record.outputAxes)) return false;
  if (!readIndexList(record.rmemIds) || !readIndexList(record.cacheRmemIds)) return false;
  return expectMarker("SequenceLength");
}

// Each axis ends in a marker and so does each group, both under the same name. One group with two
// axes therefore takes 4 + 12 + 2 * 16 = 48 bytes and three marker checks. A group without axes
// still creates an empty list under its index.
bool FamilyReader::readAxes(std::map<uint32_t, std::vector<SequenceLengthAxis>>& axes) {
  uint32_t count = 0;
  if (!readCount(count, kAxisGroupBytes)) return false;
  for (uint32_t i = 0; i < count; ++i) {
    const auto index = mLoader.read<uint32_t>();
    uint32_t k = 0;
    if (!readCount(k, kAxisBytes)) return false;
    auto& list = axes[index];
    list.clear();  // a repeated index: the later group replaces the earlier one
    for (uint32_t j = 0; j < k; ++j) {
      const auto word = mLoader.read<uint32_t>();
      SequenceLengthAxis axis;
      axis.type = static_cast<uint8_t>(bits(word, 0, 8));
      axis.axis = static_cast<uint8_t>(bits(word, 8, 4));
      axis.scale = mLoader.read<float>();
      axis.offset = mLoader.read<float>();
      if (!expectMarker("SequenceLengthAxis")) return false;
      list.push_back(axis);
    }
    if (!expectMarker("SequenceLengthAxis")) return false;
  }
  return true;
}

// Count, that many uint32, a reserved word.
bool FamilyReader::readIndexList(std::vector<uint32_t>& list) {
  uint32_t count = 0;
  // The count is bounded before the resize, so a corrupt count cannot request a huge allocation.
  if (!readCount(count, 4)) return false;
  list.resize(count);
  // Widened to 64 bits before multiplying: a count of 0x40000000 times 4 would wrap to 0 in 32
  // bits.
  mLoader.readBlock(list.data(), uint64_t{count} * 4);
  skipReserved();
  return true;
}

bool FamilyReader::readSectionBinary(SectionBinary& record, uint32_t b, uint32_t n) {
  setBinaryFlags(record, mLoader.read<uint32_t>(), true);
  if (!readDesignations(record.designations)) return false;
  // Eight bytes here, where version 3 has four. The size is filled in before the record goes to
  // readSectionBinaryBytes.
  record.size = mLoader.read<uint64_t>();
  if (!readSectionBinaryBytes(record, b, n)) return false;
  skipReserved();
  return expectMarkerReporting("Section Binary");
}

// Both layouts end up in record.entries, so a consumer can walk that list for every version of the
// family. Only the older layout also fills legacyDesignations.
bool FamilyReader::readCache(CacheDesignation& record) {
  if (!mFeatures.namedCaches) {
    // One designation list and the size: a single batch 0 of the default type.
    mLoader.skip(4);  // a word the format carries and nothing uses
    if (!readDesignations(record.legacyDesignations)) return false;
    record.layerHash = mLoader.read<uint64_t>();
    if (!expectMarkerReporting("Cache Designation")) return false;
    record.cacheType = 0;
    CacheDesignationEntry entry;
    // Copied rather than moved, because the record keeps the same list in legacyDesignations as
    // well.
    entry.designations = record.legacyDesignations;
    record.entries.push_back(std::move(entry));
    return true;
  }
  record.cacheType = static_cast<uint8_t>(bits(mLoader.read<uint32_t>(), 0, 4));
  if (!readString(record.name)) return false;
  record.layerHash = mLoader.read<uint64_t>();
  uint32_t count = 0;
  if (!readCount(count, kCacheEntryBytes)) return false;
  for (uint32_t i = 0; i < count; ++i) {
    CacheDesignationEntry entry;
    if (!readDesignations(entry.designations)) return false;
    mLoader.skip(4);  // a word the format carries and nothing uses
    entry.value = static_cast<int32_t>(mLoader.read<uint32_t>());
    record.entries.push_back(std::move(entry));
  }
  return expectMarkerReporting("Cache Designation");
}

// Reads three counted lists in turn, blocks, addresses and a plain address list, reusing count for
// each, and then one codes word. Blocks and addresses have their own markers, but the entry as a
// whole has none, so a file cut off in the tail is caught by the shortRead test in loadFamily.
bool FamilyReader::readReloc(RelocEntry& record) {
  uint32_t count = 0;
  if (!readCount(count, kBlockBytes)) return false;
  for (uint32_t i = 0; i < count; ++i) {
    RelocBlock block;
    block.start = mLoader.read<uint64_t>();
    block.size = mLoader.read<uint64_t>();
    block.blockType = static_cast<uint8_t>(bits(mLoader.read<uint32_t>(), 0, 5));
    if (!expectMarker("Block")) return false;
    record.blocks.emplace(block.start, block);  // a repeated start keeps its first block
  }
  if (!readCount(count, kRelocAddrBytes)) return false;
  // Gathered in file order first, because the table is built from the complete list in one go.
  std::vector<std::pair<uint64_t, RelocAddr>> addresses;
  addresses.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    const auto address = mLoader.read<uint64_t>();
    RelocAddr sites;
    if (!readValueSet(sites.first) || !readValueSet(sites.second) || !readValueSet(sites.third)) {
      return false;
    }
    if (!expectMarker("Reloc Addrs")) return false;
    addresses.emplace_back(address, std::move(sites));
  }
  record.addresses = RelocAddrTable(std::move(addresses));  // a repeated address keeps its first
  if (!readCount(count, 8)) return false;
  record.addressList.resize(count);
  mLoader.readBlock(record.addressList.data(), uint64_t{count} * 8);
  const auto codes = mLoader.read<uint32_t>();
  // The low four bits are coreMode and the next four are code: 0x31 gives coreMode 1 and code 3.
  record.coreMode = bits(codes, 0, 4);
  record.code = static_cast<uint8_t>(bits(codes, 4, 4));
  return true;
}

// The set sorts the values and drops repeats, so 5, 3, 5 becomes 3, 5 and the stored count can
// exceed the resulting size. No marker follows a set; the enclosing address entry checks one after
// its third.
bool FamilyReader::readValueSet(std::set<uint32_t>& values) {
  uint32_t count = 0;
  if (!readCount(count, 4)) return false;
  for (uint32_t i = 0; i < count; ++i) values.insert(mLoader.read<uint32_t>());
  return true;
}

// On failure zrb may be partly filled, for instance with header entries set before a later bundle
// was rejected, so callers should use it only when this returns true.
bool loadFamily(const std::string& path, ZRB& zrb, bool keepBinaryInFile, const Features& features) {
  LoaderV2 loader(path);
  if (!readVerifiedHeader(loader, zrb, features.checksumOffset, features.headerWord4, features.version,
                          features.version)) {
    return false;
  }
  // A file that ends early fails even where no marker follows the missing bytes.
  return FamilyReader(loader, zrb, keepBinaryInFile, features).read() && !loader.shortRead;
}

}  // namespace

namespace v4 {
// Takes the offset from the same record as load below, so the two cannot disagree about where the
// checksum starts.
bool verify(LoaderV2& loader) { return verifyChecksum(loader, kV4.checksumOffset); }
bool load(const std::string& path, ZRB& zrb, bool keepBinaryInFile) {
  return loadFamily(path, zrb, keepBinaryInFile, kV4);
}
}  // namespace v4

namespace v5 {
bool verify(LoaderV2& loader) { return verifyChecksum(loader, kV5.checksumOffset); }
bool load(const std::string& path, ZRB& zrb, bool keepBinaryInFile) {
  return loadFamily(path, zrb, keepBinaryInFile, kV5);
}
}  // namespace v5

namespace v6 {
// Here the offset is 20, as header word 4 comes before the checksummed part.
bool verify(LoaderV2& loader) { return verifyChecksum(loader, kV6.checksumOffset); }
bool load(const std::string& path, ZRB& zrb, bool keepBinaryInFile) {
  return loadFamily(path, zrb, keepBinaryInFile, kV6);
}
}  // namespace v6

namespace v7 {
bool verify(LoaderV2& loader) { return verifyChecksum(loader, kV7.checksumOffset); }
bool load(const std::string& path, ZRB& zrb, bool keepBinaryInFile) {
  return loadFamily(path, zrb, keepBinaryInFile, kV7);
}
}  // namespace v7

}  // namespace ketrovan::zrb
