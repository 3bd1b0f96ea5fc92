// Reader of format version 1 (minor versions 0 to 2): a 16-byte header, four
// counted lists (cores, inputs, outputs, section binaries) at offsets that follow
// from the counts, and a total byte sum in the last 4 bytes. The file is read
// into memory once, validated (the total sum, each tensor's scale sum and each
// binary's byte sum) and then parsed from the same bytes. One bundle; inputs and
// outputs are placed on every core of the chip; binaries are always extracted.
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <memory>
#include <new>
#include <optional>

#include <fmt/format.h>

#include "chipdesc/platform.h"
#include "fenwix/fs_utils.h"
#include "zrb/readers.h"
#include "zrb/saveload.h"
#include "zrb/zrb.h"

namespace ketrovan::zrb::v1 {
namespace {

constexpr uint64_t kCoreListOffset = 16;
constexpr uint64_t kCoreBytes = 36;
constexpr uint64_t kTensorBytes = 44;         // and 4 per scale
constexpr uint64_t kSectionBinaryBytes = 16;  // and 12 per candidate and the bytes
constexpr uint64_t kCandidateBytes = 12;

// Bounded reads from the file's bytes up to the total sum: every offset the
// lists lead to is checked against that end before it is read.
class Cursor {
 public:
  Cursor(const uint8_t* file, uint64_t end) : mFile(file), mEnd(end) {}

  // Whether n bytes from offset lie before the total sum; logs when not.
  bool within(uint64_t offset, uint64_t n) const {
    if (offset <= mEnd && n <= mEnd - offset) return true;
    VY_LOG_ERROR("Failed to read zrb, {} bytes at offset {} exceed the {} bytes before the checksum", n,
                 offset, mEnd);
    return false;
  }
  uint32_t u32(uint64_t offset) const { return load<uint32_t>(offset); }
  uint64_t u64(uint64_t offset) const { return load<uint64_t>(offset); }
  const uint8_t* at(uint64_t offset) const { return mFile + offset; }

 private:
  template <typename T>
  T load(uint64_t offset) const {
    T value;
    std::memcpy(&value, mFile + offset, sizeof(T));
    return value;
  }

  const uint8_t* mFile;
  uint64_t mEnd;
};

// The four lists' places, found by walking the counts and sizes.
struct Layout {
  uint64_t lists[4] = {};  // cores, inputs, outputs, section binaries: offset of the unread word
};

// Scales of a tensor entry: originalChannel of them when per channel, else one.
uint64_t scaleCount(const Cursor& in, uint64_t entry) {
  return (in.u32(entry + 32) & 1) ? in.u32(entry + 16) : 1;
}

// Walks one list from offset: checks its count and each entry's extent, and
// calls each(entryOffset) in order; returns the offset after the last entry.
template <typename EntrySize, typename Each>
std::optional<uint64_t> walkList(const Cursor& in, uint64_t offset, uint64_t minBytes, EntrySize entrySize,
                                 Each each) {
  if (!in.within(offset, 8)) return std::nullopt;
  const uint32_t count = in.u32(offset + 4);
  uint64_t entry = offset + 8;
  for (uint32_t i = 0; i < count; ++i) {
    if (!in.within(entry, minBytes)) return std::nullopt;
    const auto size = entrySize(entry);
    if (!size || !in.within(entry, *size)) return std::nullopt;
    if (!each(entry, i)) return std::nullopt;
    entry += *size;
  }
  return entry;
}

std::optional<uint64_t> tensorSize(const Cursor& in, uint64_t entry) {
  return kTensorBytes + 4 * scaleCount(in, entry);
}

std::optional<uint64_t> binarySize(const Cursor& in, uint64_t entry) {
  const uint64_t candidates = in.u32(entry);
  if (!in.within(entry + 4, candidates * kCandidateBytes + 4)) return std::nullopt;
  return kSectionBinaryBytes + candidates * kCandidateBytes + in.u32(entry + 4 + candidates * kCandidateBytes);
}

// Walks the four lists; tensorCheck and binaryCheck see each input, output and
// binary entry (list number 1, 2 or 3 for tensors).
template <typename TensorCheck, typename BinaryCheck>
std::optional<Layout> walkFile(const Cursor& in, TensorCheck tensorCheck, BinaryCheck binaryCheck) {
  Layout layout;
  layout.lists[0] = kCoreListOffset;
  auto next = walkList(
      in, layout.lists[0], kCoreBytes, [](uint64_t) { return std::optional<uint64_t>(kCoreBytes); },
      [](uint64_t, uint32_t) { return true; });
  for (int list = 1; list <= 2 && next; ++list) {
    layout.lists[list] = *next;
    next = walkList(
        in, *next, kTensorBytes, [&](uint64_t entry) { return tensorSize(in, entry); },
        [&](uint64_t entry, uint32_t) { return tensorCheck(list, entry); });
  }
  if (!next) return std::nullopt;
  layout.lists[3] = *next;
  next = walkList(
      in, *next, kSectionBinaryBytes, [&](uint64_t entry) { return binarySize(in, entry); },
      [&](uint64_t entry, uint32_t) { return binaryCheck(entry); });
  if (!next) return std::nullopt;
  return layout;
}

bool failValidation(const char* what) {
  std::fprintf(stderr, "Validation Failed, %s Checksum Error!\n", what);
  return false;
}

// The cluster of a packed core id: always Cluster0 in version 1.0, the upper
// half (top bit included) in 1.1 and 1.2.
CoreId unpackCoreIdV1(uint32_t word, uint32_t minor) {
  const uint32_t cluster = minor == 0 ? static_cast<uint32_t>(Cluster::Cluster0) : (word & 0xffff0000);
  return CoreId{static_cast<Cluster>(cluster), static_cast<Core>(word & 0xffff)};
}

template <typename Tensor>
Tensor readTensor(const Cursor& in, uint64_t entry) {
  Tensor tensor;
  tensor.designations = v1::designationsForAllCores(in.u64(entry), false);
  tensor.originalHeight = tensor.reshapedHeight = in.u32(entry + 8);
  tensor.originalWidth = tensor.reshapedWidth = in.u32(entry + 12);
  tensor.originalChannel = tensor.reshapedChannel = in.u32(entry + 16);
  tensor.height = in.u32(entry + 20);
  tensor.width = in.u32(entry + 24);
  tensor.channel = in.u32(entry + 28);
  tensor.perChannel = in.u32(entry + 32) & 1;
  tensor.scales.resize(scaleCount(in, entry));
  if (!tensor.scales.empty()) std::memcpy(tensor.scales.data(), in.at(entry + 36), tensor.scales.size() * 4);
  tensor.memoryFormat = 0;
  tensor.ioType = 0;
  tensor.dataTypes = {0, 2};
  tensor.npuDataType = 2;
  tensor.hasZeroPoints = false;
  tensor.zeroPoints.assign(tensor.scales.size(), 0);
  return tensor;
}

SectionBinary plainBinary() {
  SectionBinary binary;
  binary.noPayload = false;
  binary.flag1 = false;
  binary.sectionType = 31;
  binary.kind = 255;
  binary.inModelFile = false;
  binary.offset = 0;
  return binary;
}

// The whole file in one block, left uninitialised until read; false when it
// cannot be opened or read in full.
bool readFile(const std::string& path, std::unique_ptr<uint8_t[]>& bytes, uint64_t& size) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in.is_open()) return false;
  const std::streamoff length = in.tellg();
  if (length < 0) return false;
  size = static_cast<uint64_t>(length);
  bytes.reset(new (std::nothrow) uint8_t[std::max<uint64_t>(size, 1)]);
  if (!bytes) return false;
  in.seekg(0, std::ios::beg);
  in.read(reinterpret_cast<char*>(bytes.get()), length);
  return in.gcount() == length;
}

}  // namespace

bool validateV1(const uint8_t* file, uint64_t size) {
  if (size < 4) return failValidation("Total");
  const uint64_t end = size - 4;
  uint32_t stored;
  std::memcpy(&stored, file + end, 4);
  if (byteSum(file, end) != stored) return failValidation("Total");

  const Cursor in(file, end);
  const char* failure = nullptr;
  const auto layout = walkFile(
      in,
      [&](int list, uint64_t entry) {
        const uint64_t n = 4 * scaleCount(in, entry);
        if (byteSum(in.at(entry + 36), n) == in.u32(entry + 36 + n)) return true;
        failure = list == 1 ? "Input Scale" : "Output Scale";
        return false;
      },
      [&](uint64_t entry) {
        const uint64_t at = entry + 4 + uint64_t{in.u32(entry)} * kCandidateBytes;
        const uint32_t size = in.u32(at);
        if (byteSum(in.at(at + 4), size) == in.u32(at + 4 + size)) return true;
        failure = "Binary Candidates";
        return false;
      });
  if (failure != nullptr) return failValidation(failure);
  return layout.has_value();
}

std::vector<Designation> designationsForAllCores(uint64_t address, bool withPseudoCores) {
  std::vector<Designation> list;
  const Platform platform;
  for (const Cluster cluster : platform.getClusters()) {
    for (const Core core : platform.getCluster(cluster).getCores()) {
      const auto id = static_cast<uint32_t>(core);
      if (!withPseudoCores && (id == 0xfffd || core == Core::GlobalCore)) continue;
      Designation designation;
      designation.legacyCore = CoreId{cluster, core};
      designation.address = address;
      designation.flag = false;
      designation.legacyCoreMode = 0;
      list.push_back(std::move(designation));
    }
  }
  return list;
}

bool load(const std::string& path, ZRB& zrb) {
  std::unique_ptr<uint8_t[]> bytes;
  uint64_t size = 0;
  if (!readFile(path, bytes, size)) return false;
  const uint8_t* file = bytes.get();
  if (!validateV1(file, size)) return false;
  const uint64_t end = size - 4;
  const Cursor in(file, end);
  if (!in.within(0, kCoreListOffset)) return false;
  const uint32_t version = in.u32(4);
  if (version < 0x10000 || version > 0x10002) {
    VY_LOG_ERROR("Unexpected format version, {}", version);
    return false;
  }
  const uint32_t minor = version & 0xffff;
  zrb.setHeader(version, in.u32(12), in.u32(8));
  // The validator walked the same bytes, so the lists are known to fit.
  const auto layout = walkFile(
      in, [](int, uint64_t) { return true; }, [](uint64_t) { return true; });
  if (!layout) return false;

  Bundle bundle;
  std::vector<CoreConfig> cores;
  uint64_t reservedSize = 0;  // version 1.2: the last core's first value
  const uint32_t coreCount = in.u32(layout->lists[0] + 4);
  for (uint32_t i = 0; i < coreCount; ++i) {
    const uint64_t entry = layout->lists[0] + 8 + i * kCoreBytes;
    CoreConfig core;
    core.core = unpackCoreIdV1(in.u32(entry), minor);
    if (minor == 2) {
      reservedSize = in.u64(entry + 4);
    } else {
      core.legacyValue0 = in.u64(entry + 4);
    }
    core.legacyValue1 = in.u64(entry + 12);
    core.legacyValue2 = in.u64(entry + 20);
    core.legacyWord0 = core.legacyWord1 = in.u32(entry + 28) >> 1;
    core.coreMode = 0;
    cores.push_back(std::move(core));
  }
  bundle.setCores(std::move(cores));

  std::vector<Input> inputs;
  std::vector<Output> outputs;
  std::vector<SectionBinary> binaries;
  walkFile(
      in,
      [&](int list, uint64_t entry) {
        if (list == 1) {
          inputs.push_back(readTensor<Input>(in, entry));
        } else {
          outputs.push_back(readTensor<Output>(in, entry));
        }
        return true;
      },
      [](uint64_t) { return true; });
  bundle.setInputs(std::move(inputs));
  bundle.setOutputs(std::move(outputs));

  if (minor == 2 && reservedSize != 0) {
    SectionBinary reserved = plainBinary();
    reserved.designations = designationsForAllCores(0, false);
    reserved.size = static_cast<uint32_t>(reservedSize);
    reserved.noPayload = true;
    binaries.push_back(std::move(reserved));
  }
  uint32_t n = 0;
  bool written = true;
  walkFile(
      in, [](int, uint64_t) { return true; },
      [&](uint64_t entry) {
        SectionBinary binary = plainBinary();
        const uint32_t candidates = in.u32(entry);
        for (uint32_t c = 0; c < candidates; ++c) {
          const uint64_t at = entry + 4 + c * kCandidateBytes;
          Designation designation;
          designation.legacyCore = unpackCoreIdV1(in.u32(at), minor);
          designation.address = in.u64(at + 4);
          designation.flag = true;
          designation.legacyCoreMode = 0;
          designation.config.core = designation.legacyCore;
          designation.config.coreMode = 0;
          binary.designations.push_back(std::move(designation));
        }
        const uint64_t sizeAt = entry + 4 + uint64_t{candidates} * kCandidateBytes;
        binary.size = in.u32(sizeAt);
        binary.path = (zrb.getTempDirectory() / fmt::format("binary{}.bin", n++)).string();
        if (!fenwix::writeBinaryFile(binary.path, in.at(sizeAt + 4), binary.size)) {
          VY_LOG_ERROR("Failed to write a section binary file, {}", binary.path);
          written = false;
          return false;
        }
        binaries.push_back(std::move(binary));
        return true;
      });
  if (!written) return false;
  bundle.setSectionBinaries(std::move(binaries));
  bundle.setIndex(0);

  std::vector<Bundle> bundles;
  bundles.push_back(std::move(bundle));
  zrb.setBundles(std::move(bundles));
  return true;
}

}  // namespace ketrovan::zrb::v1
