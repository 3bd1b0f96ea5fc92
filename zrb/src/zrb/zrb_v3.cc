// Reader of format version 3: model metadata, then bundles of five sections
// (metadata, cores, inputs, outputs, section binaries). Core and designation
// words pack their masks higher up than later versions, tensors carry their
// largest sequence length per axis instead of indices, and the sequence-length
// table is derived from them.
#include <string>
#include <vector>

#include "zrb/readers.h"
#include "zrb/section_reader.h"

namespace ketrovan::zrb::v3 {
namespace {

constexpr uint64_t kChecksumOffset = 16;
// @MTA 16, four sections of magic, count and marker, the closing marker.
constexpr uint64_t kBundleBytes = 16 + 4 * 12 + 4;
constexpr uint64_t kCoreBytes = 4 + 4 + 24 + 4;
constexpr uint64_t kTensorBytes = 4 + 4 + 8 + 4 + 12 * 4 + 4 + 4;
constexpr uint64_t kSectionBinaryBytes = 4 + 4 + 4 + 4 + 4;

// A designation's config word packs as a core's, except that mode 3 stays.
CoreConfig designationConfigV3(uint32_t coreId, uint32_t config) {
  return maskedCoreConfig(coreId, bits(config, 0, 2), bits(config, 12, 6), bits(config, 18, 2));
}

// A core's: as in version 2, with the masks.
CoreConfig coreConfigV3(uint32_t coreId, uint32_t config) {
  CoreConfig result = legacyCoreConfig(coreId, config);
  expandMasks(bits(config, 12, 6), bits(config, 18, 2), result);
  return result;
}

class ReaderV3 : SectionReader {
 public:
  using SectionReader::SectionReader;

  bool read();

 private:
  bool readBundle(Bundle& bundle, uint32_t b);
  bool readCore(CoreConfig& core);
  template <typename Tensor>
  bool readTensor(Tensor& tensor, const char* group);
  bool readSectionBinary(SectionBinary& record, uint32_t b, uint32_t n);
};

bool ReaderV3::read() {
  return readMetadataAndBundles(kBundleBytes, [&](Bundle& bundle, uint32_t b) { return readBundle(bundle, b); });
}

bool ReaderV3::readBundle(Bundle& bundle, uint32_t b) {
  SequenceLengthDeriver derived(false);
  if (!readBundleHead(
          bundle, b, kCoreBytes, [](bool) { return kTensorBytes; }, &derived,
          [&](CoreConfig& core) { return readCore(core); },
          [&](auto& tensor, const char* group) { return readTensor(tensor, group); })) {
    return false;
  }

  if (!readSectionBinaries(bundle, kSectionBinaryBytes,
                           [&](SectionBinary& binary, uint32_t n) { return readSectionBinary(binary, b, n); })) {
    return false;
  }

  if (!expectMarker("ZRB Bundle")) return false;
  bundle.setSequenceLengths(derived.take());
  return true;
}

bool ReaderV3::readCore(CoreConfig& core) {
  const auto coreId = mLoader.read<uint32_t>();
  const auto config = mLoader.read<uint32_t>();
  core = coreConfigV3(coreId, config);
  core.legacyValue0 = mLoader.read<uint64_t>();
  core.legacyValue1 = mLoader.read<uint64_t>();
  core.legacyValue2 = mLoader.read<uint64_t>();
  return expectMarker("Core");
}

template <typename Tensor>
bool ReaderV3::readTensor(Tensor& tensor, const char* group) {
  if (!readString(tensor.name) || !readDesignations(tensor.designations, designationConfigV3)) return false;
  tensor.word64 = mLoader.read<uint64_t>();
  const auto attributes = mLoader.read<uint32_t>();
  tensor.perChannel = bits(attributes, 0, 1);
  tensor.memoryFormat = static_cast<uint8_t>(bits(attributes, 1, 3));
  tensor.ioType = static_cast<uint8_t>(bits(attributes, 4, 8));
  tensor.heightSequenceLength = mLoader.read<uint32_t>();
  tensor.widthSequenceLength = mLoader.read<uint32_t>();
  tensor.channelSequenceLength = mLoader.read<uint32_t>();
  readDimensionWords(tensor);
  if (!readScales(tensor)) return false;
  skipReserved();
  if (tensor.memoryFormat >= 1 && tensor.memoryFormat <= 3 && !readLayoutRuns(tensor, 2)) return false;
  if (!expectMarker(group)) return false;
  if (tensor.memoryFormat == 7) tensor.memoryFormat = 15;
  setFixedDataTypes(tensor);
  return true;
}

bool ReaderV3::readSectionBinary(SectionBinary& record, uint32_t b, uint32_t n) {
  setBinaryFlags(record, mLoader.read<uint32_t>(), true);
  if (!readDesignations(record.designations, designationConfigV3)) return false;
  record.size = mLoader.read<uint32_t>();
  if (!readSectionBinaryBytes(record, b, n)) return false;
  skipReserved();
  return expectMarker("Section Binary");
}

}  // namespace

bool verify(LoaderV2& loader) { return verifyChecksum(loader, kChecksumOffset); }

bool load(const std::string& path, ZRB& zrb, bool keepBinaryInFile) {
  LoaderV2 loader(path);
  if (!readVerifiedHeader(loader, zrb, kChecksumOffset, false, kFormatVersion, kFormatVersion)) return false;
  return ReaderV3(loader, zrb, keepBinaryInFile).read() && !loader.shortRead;
}

}  // namespace ketrovan::zrb::v3
