// Reader of format version 2 (minor versions 0 to 2): bundles only, each of
// cores, inputs, outputs, section binaries and metadata, and an end word. Only
// the "@BDY" and "@CRE" magics are compared, sections have no closing marker,
// entry markers must be exactly 0x12345678, and the minor version decides which
// tensor fields the file carries.
#include <string>
#include <vector>

#include "zrb/readers.h"
#include "zrb/section_reader.h"

namespace ketrovan::zrb::v2 {
namespace {

// Checks the header, then decodes the rest of the file in one forward pass into the model object.
// The loader's position is the state the methods share: each call picks up where the last one
// stopped, so the order of reads is the file layout and moving one misreads what follows. Control
// goes from load to read, then to one readBundle per bundle, which fills its lists entry by entry.
// A false from any step passes straight up and ends the load. The finished bundles reach the model
// object only after the last one has been read.
constexpr uint64_t kChecksumOffset = 16;
// Closes each bundle, after its metadata list; it differs from the marker that closes a single
// entry.
constexpr uint32_t kBundleEnd = 0xdeadbeef;
// "@CRE" and five counts, four skipped magics, the end word.
constexpr uint64_t kBundleBytes = 8 + 4 * 8 + 4;
constexpr uint64_t kCoreBytes = 4 + 24 + 4 + 4;
constexpr uint64_t kDesignationBytes = 16;
// The smallest tensor entry, 40 bytes with empty lists. The 12 bytes of reshaped dimensions are
// left out because inputs of 2.0 and 2.1 lack them.
constexpr uint64_t kTensorBytes = 4 + 6 * 4 + 4 + 4 + 4;
constexpr uint64_t kSectionBinaryBytes = 4 + 4 + 4 + 4 + 4;
constexpr uint64_t kMetadatumBytes = 4 + 4 + 4 + 4;

class ReaderV2 : SectionReader {
 public:
  ReaderV2(LoaderV2& loader, ZRB& zrb, bool keepBinaryInFile, uint32_t minor)
      : SectionReader(loader, zrb, keepBinaryInFile), mMinor(minor) {}

  bool read();

 private:
  // Consumes the word even when it differs, so a failure must end the read rather than be retried.
  bool expectExactMarker(const char* what) {
    if (mLoader.read<uint32_t>() == kBoundaryMarker) return true;
    VY_LOG_ERROR("Organizing {} : Boundary has been compromised.", what);
    return false;
  }
  // A skipped magic, a count and that many entries.
  template <typename Record, typename ReadOne>
  bool readList(uint64_t itemBytes, std::vector<Record>& list, ReadOne readOne) {
    mLoader.skip(4);
    return readEntries(mLoader.read<uint32_t>(), itemBytes, list, readOne);
  }

  bool readBundle(Bundle& bundle, uint32_t b);
  bool readCore(CoreConfig& core);
  bool readDesignationsV2(std::vector<Designation>& list, bool flagsFirst);
  template <typename Tensor>
  bool readTensor(Tensor& tensor, const char* what);
  bool readSectionBinary(SectionBinary& record, uint32_t b, uint32_t n);
  bool readMetadatum(Metadatum& record, uint32_t b, uint32_t m);

  // Between 0 and 2, from the low half of the version word; only readTensor depends on it.
  uint32_t mMinor;
};

bool ReaderV2::read() {
  const auto magic = mLoader.read<uint32_t>();
  if (magic != magicWord("@BDY")) {
    VY_LOG_ERROR("Wrong ZRB Body Magic, {}", magic);
    return false;
  }
  std::vector<Bundle> bundles;
  if (!readEntries(mLoader.read<uint32_t>(), kBundleBytes, bundles,
                   [&](Bundle& bundle, uint32_t b) { return readBundle(bundle, b); })) {
    return false;
  }
  // This version has no model-level metadata section, so the list is set empty; the metadata read
  // here belongs to the bundles.
  mZrb.setMetadata({});
  mZrb.setBundles(std::move(bundles));
  return true;
}

bool ReaderV2::readBundle(Bundle& bundle, uint32_t b) {
  const auto magic = mLoader.read<uint32_t>();
  if (magic != magicWord("@CRE")) {
    VY_LOG_ERROR("Wrong Core Config Magic!, {}", magic);
    return false;
  }
  std::vector<CoreConfig> cores;
  if (!readEntries(mLoader.read<uint32_t>(), kCoreBytes, cores,
                   [&](CoreConfig& core, uint32_t) { return readCore(core); })) {
    return false;
  }
  bundle.setCores(std::move(cores));

  std::vector<Input> inputs;
  if (!readList(kTensorBytes, inputs, [&](Input& input, uint32_t) { return readTensor(input, "input"); })) {
    return false;
  }
  bundle.setInputs(std::move(inputs));

  std::vector<Output> outputs;
  if (!readList(kTensorBytes, outputs,
                [&](Output& output, uint32_t) { return readTensor(output, "output"); })) {
    return false;
  }
  bundle.setOutputs(std::move(outputs));

  std::vector<SectionBinary> binaries;
  if (!readList(kSectionBinaryBytes, binaries,
                [&](SectionBinary& binary, uint32_t n) { return readSectionBinary(binary, b, n); })) {
    return false;
  }
  bundle.setSectionBinaries(std::move(binaries));

  std::vector<Metadatum> metadata;
  if (!readList(kMetadatumBytes, metadata,
                [&](Metadatum& record, uint32_t m) { return readMetadatum(record, b, m); })) {
    return false;
  }
  bundle.setMetadata(std::move(metadata));

  if (mLoader.read<uint32_t>() != kBundleEnd) {
    VY_LOG_ERROR("Organizing ZRB bundle : Boundary has been compromised.");
    return false;
  }
  // Every bundle gets index 0, so batchKind() gives 0 for all of them. The position b serves only
  // in the payload calls.
  bundle.setIndex(0);
  return true;
}

// The values are read into locals first because the word after them is needed to build the record,
// and that assignment replaces the whole record. Keeping the reads in separate statements also
// fixes their order, which C++ does not do for the arguments of one call.
bool ReaderV2::readCore(CoreConfig& core) {
  const auto coreId = mLoader.read<uint32_t>();
  const auto value0 = mLoader.read<uint64_t>();
  const auto value1 = mLoader.read<uint64_t>();
  const auto value2 = mLoader.read<uint64_t>();
  core = legacyCoreConfig(coreId, mLoader.read<uint32_t>());
  core.legacyValue0 = value0;
  core.legacyValue1 = value1;
  core.legacyValue2 = value2;
  return expectExactMarker("core");
}

// Core id, then address and flags (in tensors) or flags and address (in section
// binaries). Flag bits 4 to 9 name the other cores that share the designation.
bool ReaderV2::readDesignationsV2(std::vector<Designation>& list, bool flagsFirst) {
  static constexpr Core kSharers[] = {Core::Core0, Core::Core1, Core::Core2,
                                      Core::Core3, static_cast<Core>(0xfffd), Core::GlobalCore};
  uint32_t count = 0;
  if (!readCount(count, kDesignationBytes)) return false;
  list.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    Designation designation;
    designation.legacyCore = unpackCoreId(mLoader.read<uint32_t>());
    // Exactly one of the two flag reads runs, so an entry takes 16 bytes in either order.
    uint32_t flags = flagsFirst ? mLoader.read<uint32_t>() : 0;
    designation.address = mLoader.read<uint64_t>();
    if (!flagsFirst) flags = mLoader.read<uint32_t>();
    // For example, flags 0x431 on a Core0 designation give flag true (bit 10), mode 1 (bits 0 and
    // 1) and sharers Core0 and Core1 (bits 4 and 5), of which only Core1 is listed.
    designation.flag = bits(flags, 10, 1);
    designation.legacyCoreMode = bits(flags, 0, 2);
    for (int k = 0; k < 6; ++k) {
      // The designation's own core is left out, so the list holds other cores only.
      if (bits(flags, 4 + k, 1) && kSharers[k] != designation.legacyCore.core) {
        designation.legacyCoreList.push_back(kSharers[k]);
      }
    }
    // The same core, mode and sharers are repeated in config, so both forms must be kept in step.
    designation.config.core = designation.legacyCore;
    designation.config.coreMode = designation.legacyCoreMode;
    designation.config.cores = designation.legacyCoreList;
    list.push_back(std::move(designation));
  }
  return true;
}

// Inputs store the reshaped dimensions apart (2.2 only), outputs after the six
// others; the memory format and its runs come in 2.2 (inputs) or 2.1 (outputs).
template <typename Tensor>
bool ReaderV2::readTensor(Tensor& tensor, const char* what) {
  constexpr bool isInput = std::is_same_v<Tensor, Input>;
  if (!readDesignationsV2(tensor.designations, false)) return false;
  tensor.originalHeight = mLoader.read<uint32_t>();
  tensor.originalWidth = mLoader.read<uint32_t>();
  tensor.originalChannel = mLoader.read<uint32_t>();
  tensor.height = mLoader.read<uint32_t>();
  tensor.width = mLoader.read<uint32_t>();
  tensor.channel = mLoader.read<uint32_t>();
  if (!isInput || mMinor >= 2) {
    tensor.reshapedHeight = mLoader.read<uint32_t>();
    tensor.reshapedWidth = mLoader.read<uint32_t>();
    tensor.reshapedChannel = mLoader.read<uint32_t>();
  } else {
    tensor.reshapedHeight = tensor.originalHeight;
    tensor.reshapedWidth = tensor.originalWidth;
    tensor.reshapedChannel = tensor.originalChannel;
  }
  const auto attributes = mLoader.read<uint32_t>();
  tensor.perChannel = bits(attributes, 0, 1);
  // In 2.1 an output has a format and an input does not. Where there is none, the bits are ignored
  // and the format is 0, so no runs are read.
  const bool hasFormat = mMinor >= (isInput ? 2u : 1u);
  tensor.memoryFormat = hasFormat ? static_cast<uint8_t>(bits(attributes, 1, 3)) : 0;
  // The runs sit between the attributes and the scales, so they must be consumed here. Attributes
  // 0x5 mean per channel with format 2, which has runs; formats 0 and 4 to 7 have none.
  if (tensor.memoryFormat >= 1 && tensor.memoryFormat <= 3 && !readLayoutRuns(tensor, 1)) return false;
  if (!readScales(tensor)) return false;
  skipReserved();
  if (!expectExactMarker(what)) return false;
  // The stored field is three bits wide, so 15 cannot come from the file itself and always means a
  // stored 7.
  if (tensor.memoryFormat == 7) tensor.memoryFormat = 15;
  setFixedDataTypes(tensor);
  tensor.ioType = 0;
  return true;
}

bool ReaderV2::readSectionBinary(SectionBinary& record, uint32_t b, uint32_t n) {
  if (!readDesignationsV2(record.designations, true)) return false;
  setBinaryFlags(record, mLoader.read<uint32_t>(), false);  // the kind stays 255
  record.size = mLoader.read<uint32_t>();
  if (!readSectionBinaryBytes(record, b, n)) return false;
  skipReserved();
  return expectExactMarker("ZRB");
}

// Always a payload. Each bundle's payloads get files of their own, named as in
// versions 3 and later, so no bundle overwrites another's.
bool ReaderV2::readMetadatum(Metadatum& record, uint32_t b, uint32_t m) {
  const auto flags = mLoader.read<uint32_t>();
  record.flag0 = bits(flags, 0, 1);
  record.flag1 = bits(flags, 1, 1);
  record.flag2 = bits(flags, 2, 1);
  record.size = mLoader.read<uint32_t>();
  // With b = 1 and m = 2 the name is model1_meta2.bin.
  if (!writeMetadataPayload(record, tempFile(fmt::format("model{}_meta{}.bin", b, m)))) return false;
  skipReserved();
  return expectExactMarker("metadata");
}

}  // namespace

bool verify(LoaderV2& loader) { return verifyChecksum(loader, kChecksumOffset); }

bool load(const std::string& path, ZRB& zrb, bool keepBinaryInFile) {
  LoaderV2 loader(path);
  if (!readVerifiedHeader(loader, zrb, kChecksumOffset, false, 0x20000, 0x20002)) return false;
  // The header must be read first, since it supplies the version: 0x20001 gives minor 1.
  const uint32_t minor = zrb.getFormatVersion() & 0xffff;
  // The short-read flag is tested after the pass, so a file that ended early is refused even when
  // every step returned true. On false the model object may already hold header values.
  return ReaderV2(loader, zrb, keepBinaryInFile, minor).read() && !loader.shortRead;
}

}  // namespace ketrovan::zrb::v2
