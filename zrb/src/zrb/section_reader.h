// What the readers of format versions 2 to 7 share: the bit fields and
// core words every layout packs the same way, the section framing (magic, count,
// entries, closing marker), metadata payloads, section-binary bytes kept in place
// or extracted, scales and layout runs, and the sequence-length table that
// versions 3 and 4 derive from their tensors.
//
// Every count and length taken from the file goes through LoaderV2::fits before
// it drives a loop or an allocation.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "zrb/records.h"
#include "zrb/saveload.h"
#include "zrb/zrb.h"

namespace ketrovan::zrb {

constexpr uint32_t bits(uint32_t word, int low, int count) {
  return (word >> low) & ((1u << count) - 1);
}

inline CoreId unpackCoreId(uint32_t word) {
  return CoreId{static_cast<Cluster>(word & 0x7fff0000), static_cast<Core>(word & 0xffff)};
}

// Core mask bit i (0 to 3) gives Core i + 1, cluster mask bit i (0, 1) Cluster i + 1.
void expandMasks(uint32_t coreMask, uint32_t clusterMask, CoreConfig& config);

// A core id with the mode and the masks taken from its config word.
CoreConfig maskedCoreConfig(uint32_t coreId, uint32_t coreMode, uint32_t coreMask, uint32_t clusterMask);

// A core id and config word of versions 4 to 7.
CoreConfig makeCoreConfig(uint32_t coreId, uint32_t config);

// A core id and config word of versions 2 and 3 without the masks: mode in bits
// 0 and 1 (3 reads as 15, none), channel groups as powers of two in bits 2 to 5
// and 6 to 9, the flag in bit 10.
CoreConfig legacyCoreConfig(uint32_t coreId, uint32_t config);

// A section binary's flags word: bit 0 no payload, bit 1 flag1, bits 2 to 6
// the section type and, withKind, bits 8 to 15 the kind.
void setBinaryFlags(SectionBinary& record, uint32_t flags, bool withKind);

// Bits 0 to 14 of the mask, each set bit i giving the type code i.
void typeListFromMask(uint32_t mask, std::vector<uint8_t>& list);

// Compares the checksum word at checksumOffset with the file's byte sum.
bool verifyChecksum(LoaderV2& loader, uint64_t checksumOffset);

// Verifies the checksum at checksumOffset, reads the header words (header word 4
// when withWord4) and refuses a version word outside [first, last]; then stores
// them and leaves the loader after the checksum word.
bool readVerifiedHeader(LoaderV2& loader, ZRB& zrb, uint64_t checksumOffset, bool withWord4, uint32_t first,
                        uint32_t last);

// Host-side defaults of an input or output whose file carries no data types
// (versions 1 to 3): float32 or int8 on the host, int8 on the card, zero points 0.
template <typename Tensor>
void setFixedDataTypes(Tensor& tensor) {
  tensor.dataTypes = {0, 2};
  tensor.npuDataType = 2;
  tensor.hasZeroPoints = false;
  tensor.zeroPoints.assign(tensor.scales.size(), 0);
}

// The sequence-length table of versions 3 and 4, which store only each tensor's
// largest length per axis: one record per input with a length, outputs linked
// to the first record whose input has a length on the same axis, and (version 4)
// register-memory words of types 1 and 2 linked to every record.
class SequenceLengthDeriver {
 public:
  explicit SequenceLengthDeriver(bool withCache) : mWithCache(withCache) {}

  void addInputs(std::vector<Input>& inputs);
  void addOutputs(std::vector<Output>& outputs);
  // Every record gets every register word of type 1 and of type 2: as many
  // links as records times words, each word once per record. A table whose
  // links would outnumber the file's bytes is refused (false, logged) before
  // any is made, so that what the links take grows with the file, not with
  // the product of two of its lists.
  bool linkRmemIds(const std::vector<RmemId>& rmemIds, uint32_t bundle, uint64_t fileBytes);
  std::vector<SequenceLength> take() { return std::move(mList); }

 private:
  bool mWithCache;
  // Per axis (height, width, channel), the first record whose input has a
  // length there: where an output with a length on that axis is linked.
  std::array<int32_t, 3> mFirstRecordOnAxis = {-1, -1, -1};
  std::vector<SequenceLength> mList;
};

class SectionReader {
 public:
  SectionReader(LoaderV2& loader, ZRB& zrb, bool keepBinaryInFile);

 protected:
  bool expectMagic(uint32_t expected, fmt::format_string<uint32_t> message) {
    const auto word = mLoader.read<uint32_t>();
    if (word == expected) return true;
    VY_LOG_ERROR(message, uint32_t{word});
    return false;
  }
  bool expectMarker(const char* group);
  // The groups whose message also reports the word found.
  bool expectMarkerReporting(const char* group);
  bool readCount(uint32_t& count, uint64_t itemBytes) {
    count = mLoader.read<uint32_t>();
    return mLoader.fits(count, itemBytes);
  }
  bool readString(std::string& text);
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

  std::filesystem::path tempFile(const std::string& name) const { return mZrb.getTempDirectory() / name; }

  // The model metadata ("@MMA") and the bundles ("@BDY"), each bundle read by
  // readBundle(bundle, b); both lists reach the object through its setters.
  template <typename ReadBundle>
  bool readMetadataAndBundles(uint64_t bundleBytes, ReadBundle readBundle) {
    std::vector<Metadatum> metadata;
    if (!expectMagic(magicWord("@MMA"), "Wrong ZRB Metadata Magic (0x{:x}).")) return false;
    if (!readModelMetadata(metadata)) return false;
    mZrb.setMetadata(metadata);
    if (!expectMagic(magicWord("@BDY"), "Wrong ZRB Body Magic (0x{:x}).")) return false;
    std::vector<Bundle> bundles;
    if (!readEntries(mLoader.read<uint32_t>(), bundleBytes, bundles, readBundle)) return false;
    mZrb.setBundles(std::move(bundles));
    return true;
  }
  // The "@MTA" section of bundle b (magic, count, bundle index, entries, marker)
  // into the bundle.
  bool readBundleMetadata(Bundle& bundle, uint32_t b);
  // The sections every bundle of versions 3 to 7 opens with: "@MTA", then
  // "@CRE", "@IPT" and "@OPT" with entries of at least coreBytes and
  // tensorBytes(isInput) bytes, read by readCore(core) and
  // readTensor(tensor, group); derived, when given, takes the tensors.
  template <typename TensorBytes, typename ReadCore, typename ReadTensor>
  bool readBundleHead(Bundle& bundle, uint32_t b, uint64_t coreBytes, TensorBytes tensorBytes,
                      SequenceLengthDeriver* derived, ReadCore readCore, ReadTensor readTensor) {
    if (!readBundleMetadata(bundle, b)) return false;
    std::vector<CoreConfig> cores;
    if (!readSection("@CRE", "Wrong Core Config Magic (0x{:x}).", coreBytes, "Cores", cores,
                     [&](CoreConfig& core, uint32_t) { return readCore(core); })) {
      return false;
    }
    bundle.setCores(std::move(cores));
    std::vector<Input> inputs;
    if (!readSection("@IPT", "Wrong Body Input Magic (0x{:x}).", tensorBytes(true), "Inputs", inputs,
                     [&](Input& input, uint32_t) { return readTensor(input, "Input"); })) {
      return false;
    }
    if (derived != nullptr) derived->addInputs(inputs);
    bundle.setInputs(std::move(inputs));
    std::vector<Output> outputs;
    if (!readSection("@OPT", "Wrong Body Output Magic (0x{:x}).", tensorBytes(false), "Outputs", outputs,
                     [&](Output& output, uint32_t) { return readTensor(output, "Output"); })) {
      return false;
    }
    if (derived != nullptr) derived->addOutputs(outputs);
    bundle.setOutputs(std::move(outputs));
    return true;
  }
  // The "@BIN" section into the bundle: entries of at least itemBytes, each
  // read by readOne(binary, n).
  template <typename ReadOne>
  bool readSectionBinaries(Bundle& bundle, uint64_t itemBytes, ReadOne readOne) {
    std::vector<SectionBinary> binaries;
    if (!readSection("@BIN", "Wrong Binary Magic (0x{:x}).", itemBytes, "Section Binaries", binaries,
                     readOne)) {
      return false;
    }
    bundle.setSectionBinaries(std::move(binaries));
    return true;
  }
  // The nine dimension words of versions 3 to 7: reshaped, original, then the
  // tensor's own height, width and channel.
  void readDimensionWords(TensorRecord& tensor) {
    uint32_t* const dims[] = {&tensor.reshapedHeight, &tensor.reshapedWidth, &tensor.reshapedChannel,
                              &tensor.originalHeight, &tensor.originalWidth, &tensor.originalChannel,
                              &tensor.height,         &tensor.width,         &tensor.channel};
    for (uint32_t* dim : dims) *dim = mLoader.read<uint32_t>();
  }
  bool readMetadatum(Metadatum& record, const std::filesystem::path& file);
  // Reads size payload bytes into file; record.path names it.
  bool writeMetadataPayload(Metadatum& record, const std::filesystem::path& file);

  // The designation list of versions 3 to 7: count, then 24-byte entries whose
  // core id and config word config() turns into the designation's config.
  bool readDesignations(std::vector<Designation>& list,
                        CoreConfig (*config)(uint32_t coreId, uint32_t word) = makeCoreConfig);
  // The bytes of a section binary at the position, kept in the model file or
  // copied to "bundle" + b + "_binary" + n + ".bin"; nothing when noPayload.
  bool readSectionBinaryBytes(SectionBinary& record, uint32_t b, uint32_t n);
  // None when originalChannel is 0, else originalChannel or one by perChannel.
  template <typename Tensor>
  bool readScales(Tensor& tensor);
  // Count, then per run k, three lists of k words and reservedWords reserved words.
  template <typename Tensor>
  bool readLayoutRuns(Tensor& tensor, int reservedWords);

  LoaderV2& mLoader;
  ZRB& mZrb;
  bool mKeepBinaryInFile;

 private:
  bool readModelMetadata(std::vector<Metadatum>& list);
  bool copySectionBinary(SectionBinary& record);

  std::string mAbsolutePath;
};

}  // namespace ketrovan::zrb
