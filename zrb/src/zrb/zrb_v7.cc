// Reader of format version 7: header entries, model metadata, and the bundles
// with their nine sections each. Every entry is built on its own, kept only when
// its closing marker checks out, and every list reaches the object through its
// setter once its section has been read.
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "fenwix/fs_utils.h"
#include "zrb/readers.h"
#include "zrb/saveload.h"
#include "zrb/zrb.h"

namespace ketrovan::zrb {
namespace {

// Smallest encodings, used to bound counts before looping over them.
constexpr uint64_t kHeaderEntryBytes = 4 + 8;
constexpr uint64_t kMetadatumBytes = 4 + 4 + 4 + 4;
// @MTA 16, eight more sections of magic, count and marker, the closing marker.
constexpr uint64_t kBundleBytes = 16 + 8 * 12 + 4;
constexpr uint64_t kCoreBytes = 12;
constexpr uint64_t kDesignationBytes = 24;
constexpr uint64_t kTensorBytes = 4 + 4 + 8 + 4 + 4 + 13 * 4 + 4 + 4 + 4;
constexpr uint64_t kLayoutRunBytes = 4 + 8;
constexpr uint64_t kSequenceLengthBytes = 4 + 4 + 16 + 4 + 4 + 8 + 8 + 4;
constexpr uint64_t kAxisGroupBytes = 12;
constexpr uint64_t kAxisBytes = 16;
constexpr uint64_t kSectionBinaryBytes = 4 + 4 + 8 + 4 + 4;
constexpr uint64_t kRmemIdBytes = 20;
constexpr uint64_t kCacheBytes = 4 + 4 + 8 + 4 + 4;
constexpr uint64_t kCacheEntryBytes = 12;
constexpr uint64_t kRelocBytes = 16;
constexpr uint64_t kBlockBytes = 24;
constexpr uint64_t kRelocAddrBytes = 8 + 12 + 4;

constexpr uint32_t bits(uint32_t word, int low, int count) {
  return (word >> low) & ((1u << count) - 1);
}

CoreId unpackCoreId(uint32_t word) {
  return CoreId{static_cast<Cluster>(word & 0x7fff0000), static_cast<Core>(word & 0xffff)};
}

CoreConfig makeCoreConfig(uint32_t coreId, uint32_t config) {
  CoreConfig result;
  result.core = unpackCoreId(coreId);
  result.coreMode = bits(config, 0, 4);
  const uint32_t coreMask = bits(config, 5, 6);
  for (uint32_t i = 0; i < 4; ++i) {
    if (coreMask & (1u << i)) result.cores.push_back(static_cast<Core>(i + 1));
  }
  const uint32_t clusterMask = bits(config, 11, 2);
  for (uint32_t i = 0; i < 2; ++i) {
    if (clusterMask & (1u << i)) result.clusters.push_back(static_cast<Cluster>(0x10000 * (i + 1)));
  }
  return result;
}

// Bits 0 to 14 of the mask, each set bit i giving the type code i.
void typeListFromMask(uint32_t mask, std::vector<uint8_t>& list) {
  for (uint8_t i = 0; i < 15; ++i) {
    if (mask & (1u << i)) list.push_back(i);
  }
}

bool isMarker(uint32_t word) { return word == kBoundaryMarker || word == kBoundaryMarkerSwapped; }

class ReaderV7 {
 public:
  ReaderV7(LoaderV2& loader, ZRB& zrb, bool keepBinaryInFile)
      : mLoader(loader), mZrb(zrb), mKeepBinaryInFile(keepBinaryInFile) {}

  bool read();

 private:
  bool expectMagic(uint32_t expected, fmt::format_string<uint32_t> message) {
    const auto word = mLoader.read<uint32_t>();
    if (word == expected) return true;
    VY_LOG_ERROR(message, uint32_t{word});
    return false;
  }
  bool expectMarker(const char* group) {
    if (isMarker(mLoader.read<uint32_t>())) return true;
    VY_LOG_ERROR("Boundary has been compromised ({}).", group);
    return false;
  }
  // The groups whose message also reports the word found.
  bool expectMarkerReporting(const char* group) {
    const auto word = mLoader.read<uint32_t>();
    if (isMarker(word)) return true;
    VY_LOG_ERROR("Boundary has been compromised ({}, 0x{:x}).", group, word);
    return false;
  }
  bool readCount(uint32_t& count, uint64_t itemBytes) {
    count = mLoader.read<uint32_t>();
    return mLoader.fits(count, itemBytes);
  }
  bool readString(std::string& text) {
    const auto length = mLoader.read<uint32_t>();
    if (!mLoader.fits(length, 1)) return false;
    text.resize(length);
    mLoader.readBlock(text.data(), length);
    return true;
  }
  void skipReserved() { mLoader.skip(4); }

  // count entries of at least itemBytes each, read by readOne(record, i) and
  // kept in file order.
  template <typename Record, typename ReadOne>
  bool readEntries(uint32_t count, uint64_t itemBytes, std::vector<Record>& list, ReadOne readOne) {
    if (!mLoader.fits(count, itemBytes)) return false;
    for (uint32_t i = 0; i < count; ++i) {
      Record record;
      if (!readOne(record, i)) return false;
      list.push_back(std::move(record));
    }
    return true;
  }
  // A bundle section: magic, count, entries, closing marker.
  template <typename Record, typename ReadOne>
  bool readSection(const char (&magic)[5], fmt::format_string<uint32_t> wrongMagic, uint64_t itemBytes,
                   const char* group, std::vector<Record>& list, ReadOne readOne) {
    if (!expectMagic(magicWord(magic), wrongMagic)) return false;
    const auto count = mLoader.read<uint32_t>();
    return readEntries(count, itemBytes, list, readOne) && expectMarker(group);
  }

  bool readHeaderEntries();
  bool readMetadata(std::vector<Metadatum>& list, const std::string& namePrefix);
  bool readMetadatum(Metadatum& record, const std::filesystem::path& file);
  bool readBundle(Bundle& bundle, uint32_t b);
  bool readCore(CoreConfig& core);
  bool readDesignations(std::vector<Designation>& list);
  template <typename Tensor>
  bool readTensor(Tensor& tensor, const char* group);
  bool readRmemId(RmemId& record);
  bool readSequenceLength(SequenceLength& record);
  bool readAxes(std::map<uint32_t, std::vector<SequenceLengthAxis>>& axes);
  bool readIndexList(std::vector<uint32_t>& list);
  bool readSectionBinary(SectionBinary& record, uint32_t b, uint32_t n);
  bool copySectionBinary(SectionBinary& record);
  bool readCache(CacheDesignation& record);
  bool readReloc(RelocEntry& record);
  bool readValueSet(std::set<uint32_t>& values);

  LoaderV2& mLoader;
  ZRB& mZrb;
  bool mKeepBinaryInFile;
  std::string mAbsolutePath;
};

bool ReaderV7::read() {
  if (mKeepBinaryInFile) {
    std::error_code error;
    mAbsolutePath = std::filesystem::absolute(mLoader.path, error).string();
    if (error) mAbsolutePath = mLoader.path;
  }
  if (!readHeaderEntries()) return false;

  std::vector<Metadatum> metadata;
  if (!expectMagic(magicWord("@MMA"), "Wrong ZRB Metadata Magic (0x{:x}).")) return false;
  if (!readMetadata(metadata, "model_meta")) return false;
  mZrb.setMetadata(metadata);

  if (!expectMagic(magicWord("@BDY"), "Wrong ZRB Body Magic (0x{:x}).")) return false;
  std::vector<Bundle> bundles;
  if (!readEntries(mLoader.read<uint32_t>(), kBundleBytes, bundles,
                   [&](Bundle& bundle, uint32_t b) { return readBundle(bundle, b); })) {
    return false;
  }
  mZrb.setBundles(std::move(bundles));
  return true;
}

bool ReaderV7::readHeaderEntries() {
  uint32_t count = 0;
  if (!readCount(count, kHeaderEntryBytes)) return false;
  std::map<std::string, std::string> entries;
  for (uint32_t i = 0; i < count; ++i) {
    std::string key;
    if (!readString(key)) return false;
    std::string value(8, '\0');
    mLoader.readBlock(value.data(), value.size());
    entries.emplace(std::move(key), std::move(value));  // a repeated key keeps its first value
  }
  mZrb.setHeaderEntries(entries);
  return true;
}

// Count, entries and the closing marker of a metadata list; the payload of the
// m-th entry goes to namePrefix + m + ".bin".
bool ReaderV7::readMetadata(std::vector<Metadatum>& list, const std::string& namePrefix) {
  return readEntries(mLoader.read<uint32_t>(), kMetadatumBytes, list,
                     [&](Metadatum& record, uint32_t m) {
                       return readMetadatum(record, mZrb.getTempDirectory() /
                                                        fmt::format("{}{}.bin", namePrefix, m));
                     }) &&
         expectMarker("Metadata");
}

bool ReaderV7::readMetadatum(Metadatum& record, const std::filesystem::path& file) {
  const auto flags = mLoader.read<uint32_t>();
  record.flag0 = bits(flags, 0, 1);
  record.flag1 = bits(flags, 1, 1);
  record.flag2 = bits(flags, 2, 1);
  record.flag3 = bits(flags, 3, 1);
  record.noPayload = bits(flags, 4, 1);
  record.kind = static_cast<uint8_t>(bits(flags, 5, 8));
  record.flag13 = bits(flags, 13, 1);
  record.size = mLoader.read<uint32_t>();
  if (!record.noPayload) {
    if (!mLoader.fits(record.size, 1)) return false;
    std::vector<uint8_t> payload(record.size);
    mLoader.readBlock(payload.data(), payload.size());
    record.path = file.string();
    if (!fenwix::writeBinaryFile(record.path, payload.data(), payload.size())) {
      VY_LOG_ERROR("Failed to write a metadata file ({}).", record.path);
      return false;
    }
  }
  skipReserved();
  return expectMarker("Metadatum");
}

bool ReaderV7::readBundle(Bundle& bundle, uint32_t b) {
  if (!expectMagic(magicWord("@MTA"), "Wrong Body Metadata Magic (0x{:x}).")) return false;
  // The bundle index sits between the count and the entries.
  const auto count = mLoader.read<uint32_t>();
  const auto index = static_cast<int32_t>(mLoader.read<uint32_t>());
  std::vector<Metadatum> metadata;
  const bool metadataRead =
      readEntries(count, kMetadatumBytes, metadata, [&](Metadatum& record, uint32_t m) {
        return readMetadatum(record, mZrb.getTempDirectory() / fmt::format("model{}_meta{}.bin", b, m));
      });
  if (!metadataRead || !expectMarker("Metadata")) return false;
  bundle.setMetadata(std::move(metadata));
  bundle.setIndex(index);

  std::vector<CoreConfig> cores;
  if (!readSection("@CRE", "Wrong Core Config Magic (0x{:x}).", kCoreBytes, "Cores", cores,
                   [&](CoreConfig& core, uint32_t) { return readCore(core); })) {
    return false;
  }
  bundle.setCores(std::move(cores));

  std::vector<Input> inputs;
  if (!readSection("@IPT", "Wrong Body Input Magic (0x{:x}).", kTensorBytes, "Inputs", inputs,
                   [&](Input& input, uint32_t) { return readTensor(input, "Input"); })) {
    return false;
  }
  bundle.setInputs(std::move(inputs));

  std::vector<Output> outputs;
  if (!readSection("@OPT", "Wrong Body Output Magic (0x{:x}).", kTensorBytes, "Outputs", outputs,
                   [&](Output& output, uint32_t) { return readTensor(output, "Output"); })) {
    return false;
  }
  bundle.setOutputs(std::move(outputs));

  std::vector<SequenceLength> lengths;
  if (!readSection("@SQL", "Wrong SequenceLength Magic (0x{:x}).", kSequenceLengthBytes,
                   "SequenceLengths", lengths,
                   [&](SequenceLength& length, uint32_t) { return readSequenceLength(length); })) {
    return false;
  }
  bundle.setSequenceLengths(std::move(lengths));

  std::vector<SectionBinary> binaries;
  if (!readSection("@BIN", "Wrong Binary Magic (0x{:x}).", kSectionBinaryBytes, "Section Binaries",
                   binaries,
                   [&](SectionBinary& binary, uint32_t n) { return readSectionBinary(binary, b, n); })) {
    return false;
  }
  bundle.setSectionBinaries(std::move(binaries));

  std::vector<RmemId> rmemIds;
  if (!readSection("@RMI", "Wrong RmemId Config Magic (0x{:x}).", kRmemIdBytes, "RmemIds", rmemIds,
                   [&](RmemId& rmem, uint32_t) { return readRmemId(rmem); })) {
    return false;
  }
  bundle.setRmemIds(std::move(rmemIds));

  std::vector<CacheDesignation> caches;
  if (!readSection("@CAD", "Wrong Cache Designation Magic (0x{:x}).", kCacheBytes,
                   "Cache Designations", caches,
                   [&](CacheDesignation& cache, uint32_t) { return readCache(cache); })) {
    return false;
  }
  bundle.setCacheDesignations(std::move(caches));

  std::vector<RelocEntry> relocs;
  if (!readSection("@RLC", "Wrong Reloc Magic (0x{:x}).", kRelocBytes, "Reloc Addrs", relocs,
                   [&](RelocEntry& reloc, uint32_t) { return readReloc(reloc); })) {
    return false;
  }
  bundle.setRelocAddrs(std::move(relocs));

  return expectMarker("ZRB Bundle");
}

bool ReaderV7::readCore(CoreConfig& core) {
  const auto coreId = mLoader.read<uint32_t>();
  const auto config = mLoader.read<uint32_t>();
  core = makeCoreConfig(coreId, config);
  return expectMarker("Core");
}

bool ReaderV7::readRmemId(RmemId& record) {
  record.type = static_cast<uint8_t>(bits(mLoader.read<uint32_t>(), 0, 8));
  record.index = static_cast<int32_t>(mLoader.read<uint32_t>());
  record.param0 = mLoader.read<float>();
  record.param1 = mLoader.read<float>();
  return expectMarker("RmemId");
}

bool ReaderV7::readDesignations(std::vector<Designation>& list) {
  uint32_t count = 0;
  if (!readCount(count, kDesignationBytes)) return false;
  list.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    const auto coreId = mLoader.read<uint32_t>();
    const auto config = mLoader.read<uint32_t>();
    const auto flags = mLoader.read<uint32_t>();
    skipReserved();
    Designation designation;
    designation.config = makeCoreConfig(coreId, config);
    designation.flag = bits(flags, 0, 1);
    designation.memoryKind = bits(flags, 1, 6);
    designation.address = mLoader.read<uint64_t>();
    list.push_back(std::move(designation));
  }
  return true;
}

template <typename Tensor>
bool ReaderV7::readTensor(Tensor& tensor, const char* group) {
  if (!readString(tensor.name) || !readDesignations(tensor.designations)) return false;
  tensor.word64 = mLoader.read<uint64_t>();
  const auto attributesA = mLoader.read<uint32_t>();
  tensor.perChannel = bits(attributesA, 0, 1);
  tensor.memoryFormat = static_cast<uint8_t>(bits(attributesA, 1, 4));
  tensor.ioType = static_cast<uint8_t>(bits(attributesA, 5, 8));
  tensor.hasZeroPoints = bits(attributesA, 13, 1);
  const auto attributesB = mLoader.read<uint32_t>();
  typeListFromMask(bits(attributesB, 0, 15), tensor.dataTypes);
  tensor.npuDataType = static_cast<uint8_t>(bits(attributesB, 15, 4));

  uint32_t* const dims[] = {&tensor.reshapedHeight, &tensor.reshapedWidth, &tensor.reshapedChannel,
                            &tensor.originalHeight, &tensor.originalWidth, &tensor.originalChannel,
                            &tensor.height,         &tensor.width,         &tensor.channel};
  for (uint32_t* dim : dims) *dim = mLoader.read<uint32_t>();
  tensor.heightSequenceIndex = static_cast<int32_t>(mLoader.read<uint32_t>());
  tensor.widthSequenceIndex = static_cast<int32_t>(mLoader.read<uint32_t>());
  tensor.channelSequenceIndex = static_cast<int32_t>(mLoader.read<uint32_t>());
  tensor.maxSequenceLength = static_cast<int32_t>(mLoader.read<uint32_t>());

  const uint32_t scaleCount =
      tensor.originalChannel == 0 ? 0 : (tensor.perChannel ? tensor.originalChannel : 1);
  if (!mLoader.fits(scaleCount, 4)) return false;
  tensor.scales.resize(scaleCount);
  mLoader.readBlock(tensor.scales.data(), uint64_t{scaleCount} * 4);
  skipReserved();
  tensor.zeroPoints.assign(scaleCount, 0);
  if (tensor.hasZeroPoints) {
    if (!mLoader.fits(scaleCount, 1)) return false;
    mLoader.readBlock(tensor.zeroPoints.data(), scaleCount);
  }
  skipReserved();

  if (tensor.memoryFormat >= 1 && tensor.memoryFormat <= 3) {
    uint32_t count = 0;
    if (!readCount(count, kLayoutRunBytes)) return false;
    for (uint32_t i = 0; i < count; ++i) {
      const auto k = mLoader.read<uint32_t>();
      if (!mLoader.fits(k, 12)) return false;
      ListTriple runs;
      for (auto* list : {&runs.first, &runs.second, &runs.third}) {
        list->resize(k);
        mLoader.readBlock(list->data(), uint64_t{k} * 4);
      }
      mLoader.skip(8);
      tensor.layoutRuns.push_back(std::move(runs));
    }
  }
  return expectMarker(group);
}

bool ReaderV7::readSequenceLength(SequenceLength& record) {
  if (!readString(record.name)) return false;
  const auto typeWord = mLoader.read<uint32_t>();
  record.type = static_cast<uint8_t>(bits(typeWord, 0, 8));
  record.flag = bits(typeWord, 8, 1);
  record.maxSize = mLoader.read<uint32_t>();
  record.maxCacheSize = mLoader.read<uint32_t>();
  record.word3 = mLoader.read<uint32_t>();
  record.word4 = mLoader.read<uint32_t>();
  if (!readAxes(record.inputAxes) || !readAxes(record.outputAxes)) return false;
  if (!readIndexList(record.rmemIds) || !readIndexList(record.cacheRmemIds)) return false;
  return expectMarker("SequenceLength");
}

bool ReaderV7::readAxes(std::map<uint32_t, std::vector<SequenceLengthAxis>>& axes) {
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
bool ReaderV7::readIndexList(std::vector<uint32_t>& list) {
  uint32_t count = 0;
  if (!readCount(count, 4)) return false;
  list.resize(count);
  mLoader.readBlock(list.data(), uint64_t{count} * 4);
  skipReserved();
  return true;
}

bool ReaderV7::readSectionBinary(SectionBinary& record, uint32_t b, uint32_t n) {
  const auto flags = mLoader.read<uint32_t>();
  record.noPayload = bits(flags, 0, 1);
  record.flag1 = bits(flags, 1, 1);
  record.sectionType = bits(flags, 2, 5);
  record.kind = static_cast<uint8_t>(bits(flags, 8, 8));
  record.inModelFile = mKeepBinaryInFile;
  if (!readDesignations(record.designations)) return false;
  record.size = mLoader.read<uint64_t>();
  if (!record.noPayload) {
    if (record.size > mLoader.remaining()) {
      VY_LOG_ERROR("Failed to read section binary ({} vs {})", mLoader.remaining(), record.size);
      return false;
    }
    if (mKeepBinaryInFile) {
      record.path = mAbsolutePath;
      record.offset = mLoader.position;
      mLoader.skip(record.size);
    } else {
      record.path = (mZrb.getTempDirectory() / fmt::format("bundle{}_binary{}.bin", b, n)).string();
      if (!copySectionBinary(record)) return false;
    }
  }
  skipReserved();
  return expectMarkerReporting("Section Binary");
}

// Copies the record's bytes from the position into its file, 2 MiB at a time.
bool ReaderV7::copySectionBinary(SectionBinary& record) {
  std::ofstream out(record.path, std::ios::binary | std::ios::out | std::ios::trunc);
  if (!out.is_open()) {
    VY_LOG_ERROR("Could not find {}, Abort.", record.path);
    return false;
  }
  uint8_t* chunk = mLoader.chunkBuffer();
  for (uint64_t done = 0; done < record.size;) {
    const uint64_t n = std::min(kChunkSize, record.size - done);
    const uint64_t got = mLoader.readBlock(chunk, n);
    if (got != n) {
      VY_LOG_ERROR("Failed to read section binary ({} vs {})", got, n);
      return false;
    }
    if (!out.write(reinterpret_cast<const char*>(chunk), static_cast<std::streamsize>(n))) {
      VY_LOG_ERROR("Failed to write a section binary file, {}", record.path);
      return false;
    }
    done += n;
  }
  out.close();
  if (out.fail()) {
    VY_LOG_ERROR("Failed to write a section binary file, {}", record.path);
    return false;
  }
  return true;
}

bool ReaderV7::readCache(CacheDesignation& record) {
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

bool ReaderV7::readReloc(RelocEntry& record) {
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
  for (uint32_t i = 0; i < count; ++i) {
    const auto address = mLoader.read<uint64_t>();
    RelocAddr sites;
    if (!readValueSet(sites.first) || !readValueSet(sites.second) || !readValueSet(sites.third)) {
      return false;
    }
    if (!expectMarker("Reloc Addrs")) return false;
    record.addresses.emplace(address, std::move(sites));  // a repeated address keeps its first
  }
  if (!readCount(count, 8)) return false;
  record.addressList.resize(count);
  mLoader.readBlock(record.addressList.data(), uint64_t{count} * 8);
  const auto codes = mLoader.read<uint32_t>();
  record.coreMode = bits(codes, 0, 4);
  record.code = static_cast<uint8_t>(bits(codes, 4, 4));
  return true;
}

bool ReaderV7::readValueSet(std::set<uint32_t>& values) {
  uint32_t count = 0;
  if (!readCount(count, 4)) return false;
  for (uint32_t i = 0; i < count; ++i) values.insert(mLoader.read<uint32_t>());
  return true;
}

}  // namespace

namespace v7 {

bool verify(LoaderV2& loader) {
  loader.skip(20);
  const auto stored = loader.read<uint32_t>();
  const auto sum = loader.getChecksumVerified(stored);
  if (!sum) return false;
  if (*sum != stored) {
    VY_LOG_ERROR("Validation Failed, Total Checksum Error!");
    return false;
  }
  return true;
}

bool load(const std::string& path, ZRB& zrb, bool keepBinaryInFile) {
  LoaderV2 loader(path);
  if (!loader.isOpen()) return false;
  if (!verify(loader)) return false;

  loader.position = 0;
  loader.skip(4);  // the magic was checked by the caller
  const auto version = loader.read<uint32_t>();
  const auto target = loader.read<uint32_t>();
  const auto word3 = loader.read<uint32_t>();
  const auto word4 = loader.read<uint32_t>();
  if (version != kFormatVersion) {
    VY_LOG_ERROR("Unexpected format version, {}", version);
    return false;
  }
  zrb.setHeader(version, word3, target);
  zrb.setHeaderWord4(word4);
  loader.skip(4);  // the checksum word
  // A file that ends early fails even where no marker follows the missing bytes.
  return ReaderV7(loader, zrb, keepBinaryInFile).read() && !loader.shortRead;
}

}  // namespace v7
}  // namespace ketrovan::zrb
