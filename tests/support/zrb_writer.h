// Test-side writer of ZRB model files. A ModelFile describes a file field by
// field, in file order and in the file's own terms (flag bits as named fields,
// lists as they are to be stored); writeZrb encodes it with its own byte
// emitters, independently of the runtime's reader, and returns the bytes with a
// map of landmarks (magics, markers, counts, sizes) through which tests break
// the file in chosen places.
//
// The writer is deliberately literal: it writes the lists it is given (scales,
// zero points, layout runs, payloads) without making them agree with the flags,
// so that inconsistent files can be written too. Keeping a description
// consistent is the test's job.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ketrovan::testing::zrbfile {

// Packed core id word: cluster in the upper half, core in the lower.
inline constexpr uint32_t coreIdWord(uint32_t cluster, uint32_t core) { return cluster | core; }
// Core config word: core mode in bits 0-3, core mask in 5-10, cluster mask in 11-12.
inline constexpr uint32_t coreConfigWord(uint32_t coreMode, uint32_t coreMask, uint32_t clusterMask) {
  return (coreMode & 0xf) | (coreMask & 0x3f) << 5 | (clusterMask & 0x3) << 11;
}

struct Designation {
  uint32_t coreId = 0x10001;
  uint32_t config = 0;
  bool flag = false;
  uint32_t memoryKind = 0;
  uint64_t address = 0;
  // Layout 2: the whole flags word (mode in bits 0-1, sharing cores in 4-9,
  // the flag in bit 10); by default just flag in bit 10.
  std::optional<uint32_t> flagsWord = std::nullopt;
};

struct Metadatum {
  bool flags[4] = {};  // bits 0-3
  bool noPayload = false;
  uint32_t kind = 0;
  bool flag13 = false;
  std::string payload;                // written unless noPayload
  std::optional<uint32_t> sizeWord;   // the stored size; the payload's length by default
};

struct Core {
  uint32_t coreId = 0x10001;
  uint32_t config = 0;
  uint64_t values[3] = {};  // layouts 1 to 3: the three 64-bit words; layout 1 writes config as its flags word
};

struct LayoutRun {
  std::vector<uint32_t> first, second, third;  // written with the first list's length
};

// An input or output entry.
struct Tensor {
  std::string name;
  std::vector<Designation> designations;
  uint64_t word64 = 0;
  bool perChannel = false;
  uint32_t memoryFormat = 0;
  uint32_t ioType = 0;
  bool hasZeroPoints = false;
  uint32_t dataTypeMask = 0;  // bit i: data type code i
  uint32_t npuDataType = 0;
  uint32_t reshapedHeight = 0, reshapedWidth = 0, reshapedChannel = 0;
  uint32_t originalHeight = 0, originalWidth = 0, originalChannel = 0;
  uint32_t height = 0, width = 0, channel = 0;
  int32_t heightSequenceIndex = -1, widthSequenceIndex = -1, channelSequenceIndex = -1;
  int32_t maxSequenceLength = 0;
  std::vector<float> scales;
  std::vector<uint8_t> zeroPoints;    // written only when hasZeroPoints
  std::vector<LayoutRun> layoutRuns;  // written only for memory formats 1 to 3
  // Layouts 3 and 4: the largest sequence length per axis; layout 4 inputs: the cache size.
  uint32_t heightSequenceLength = 0, widthSequenceLength = 0, channelSequenceLength = 0;
  uint32_t sequenceCacheSize = 0;
  uint64_t address = 0;  // layout 1: the tensor's one address
};

struct Axis {
  uint32_t type = 0;
  uint32_t axis = 0;
  float scale = 1.0f;
  float offset = 0.0f;
};

struct AxisGroup {
  uint32_t index = 0;
  std::vector<Axis> axes;
};

struct SequenceLength {
  std::string name;
  uint32_t type = 0;
  bool flag = false;
  uint32_t maxSize = 0, maxCacheSize = 0, word3 = 0, word4 = 0;
  std::vector<AxisGroup> inputAxes, outputAxes;
  std::vector<uint32_t> rmemIds, cacheRmemIds;
};

struct SectionBinary {
  bool noPayload = false;
  bool flag1 = false;
  uint32_t sectionType = 0;
  uint32_t kind = 0;
  std::vector<Designation> designations;
  std::string bytes;                 // written unless noPayload
  std::optional<uint64_t> sizeWord;  // the stored size; the bytes' length by default
};

struct RmemId {
  uint32_t type = 0;
  int32_t index = 0;
  float param0 = 1.0f, param1 = 0.0f;
};

struct CacheEntry {
  std::vector<Designation> designations;
  uint32_t unused = 0;  // the word the format carries between designations and value
  int32_t value = 0;
};

struct Cache {
  uint32_t cacheType = 0;
  std::string name;
  uint64_t hash = 0;
  std::vector<CacheEntry> entries;
};

struct Block {
  uint64_t start = 0, size = 0;
  uint32_t blockType = 0;
};

struct RelocAddr {
  uint64_t address = 0;
  std::vector<uint32_t> first, second, third;
};

struct Reloc {
  std::vector<Block> blocks;
  std::vector<RelocAddr> addresses;
  std::vector<uint64_t> addressList;
  uint32_t coreMode = 0, code = 0;
};

struct Bundle {
  int32_t index = 0;
  std::vector<Metadatum> metadata;
  std::vector<Core> cores;
  std::vector<Tensor> inputs, outputs;
  std::vector<SequenceLength> sequenceLengths;
  std::vector<SectionBinary> binaries;
  std::vector<RmemId> rmemIds;
  std::vector<Cache> caches;
  std::vector<Reloc> relocs;
};

// A file of the layout of format version `layout` (1 to 7). Any version word
// may be written with any layout, so the loader's dispatch can be exercised
// too. What a layout has no place for is not written.
struct ModelFile {
  uint32_t layout = 7;
  std::string magic = ".ZRB";
  uint32_t version = 0x70000;
  uint32_t target = 3;
  uint32_t word3 = 0;
  uint32_t word4 = 0;
  std::vector<std::pair<std::string, std::string>> headerEntries;  // values padded or cut to 8 bytes
  std::vector<Metadatum> metadata;
  std::vector<Bundle> bundles;
};

enum class Mark { Magic, Marker, Count, Size };

// A place in the written bytes: a magic by its text ("@CRE"), a marker by its
// group ("Core", "Section Binary", "ZRB Bundle"), a count by its list ("@CRE",
// "designations", "scales") or a size ("string", "metadatum", "binary").
struct Landmark {
  Mark mark;
  std::string name;
  uint64_t offset;
};

class Image {
 public:
  std::vector<uint8_t> bytes;
  std::vector<Landmark> landmarks;

  static constexpr uint64_t kChecksumOffset = 20;
  // Layouts 2 to 5 keep the checksum at 16; layout 1 in the last 4 bytes.
  uint32_t layout = 7;
  uint64_t checksumOffset() const {
    if (layout == 1) return bytes.size() < 4 ? 0 : bytes.size() - 4;
    return layout >= 2 && layout <= 5 ? 16 : kChecksumOffset;
  }

  // The occurrence-th landmark (from 0), or null when there is none.
  const Landmark* landmark(Mark mark, std::string_view name, int occurrence = 0) const;
  // Offset of the occurrence-th landmark (from 0); fails the test when missing.
  uint64_t find(Mark mark, std::string_view name, int occurrence = 0) const;
  void putU32(uint64_t offset, uint32_t value);
  uint32_t getU32(uint64_t offset) const;

  // Stores the byte sum of every other byte as the checksum word.
  void seal();
  void setChecksum(uint32_t value) { putU32(checksumOffset(), value); }
  // Overwrites a landmark's word and seals the file again, so the damage reaches
  // the section checks instead of the checksum.
  void corrupt(Mark mark, std::string_view name, uint32_t value, int occurrence = 0);
  void truncate(uint64_t size) { bytes.resize(size); }

  bool save(const std::string& path) const;
};

// What the fuzz targets' replay tests give them of a seed: the seed as it is,
// then cut every step bytes, then with each landmark's word set to 0, 1,
// 0x7fffffff and 0xffffffff, each of those sealed.
void forCutAndDamaged(const Image& seed, uint64_t step, const std::function<void(const Image&)>& feed);

// Encodes the description and seals its checksum.
Image writeZrb(const ModelFile& file);

// A model of every section kind with small, distinct values; tests compare the
// loaded records with it.
ModelFile sampleModelFile();

// The sample model in the layout of another format version (its version word
// included): what the layout has no place for is dropped, and what it stores in
// place of indices (largest sequence lengths) is filled in.
ModelFile sampleModelFile(uint32_t layout, uint32_t version);

// Small files that together reach every entry kind: seeds for fuzzing.
std::vector<Image> seedImages();

}  // namespace ketrovan::testing::zrbfile
