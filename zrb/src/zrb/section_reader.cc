// What the readers of format versions 2 to 7 share (see section_reader.h).
#include "zrb/section_reader.h"

#include <fstream>
#include <system_error>

#include "fenwix/fs_utils.h"

namespace ketrovan::zrb {
namespace {

// Decodes the pieces that the version readers have in common and fills records from them. Control
// starts with readVerifiedHeader, which sums the whole file before it parses the header words; the
// SectionReader methods then consume metadata, tensors' scales and layout runs, designations and
// binaries in file order. They share the loader's position, so each step must consume exactly its
// own bytes or the next magic or marker check fails. A false return has been logged and ends the
// read. SequenceLengthDeriver works on tensors already read: inputs first, then outputs, then
// register words.
constexpr uint64_t kMetadatumBytes = 4 + 4 + 4 + 4;
// Core id, config word, flags and reserved word take 16 bytes, the 64-bit address another 8.
constexpr uint64_t kDesignationBytes = 24;
constexpr uint64_t kLayoutRunBytes = 4 + 8;

// Either byte order of the marker passes. Zero does not, so a marker read past the end of the
// file, which yields 0, fails the check.
bool isMarker(uint32_t word) { return word == kBoundaryMarker || word == kBoundaryMarkerSwapped; }

}  // namespace

// Appends in ascending bit order and does not clear the lists first. Core mask 0b0101 adds cores 1
// and 3; cluster mask 0b10 adds 0x20000, the same encoding unpackCoreId keeps in the upper half of
// a core id.
void expandMasks(uint32_t coreMask, uint32_t clusterMask, CoreConfig& config) {
  for (uint32_t i = 0; i < 4; ++i) {
    if (coreMask & (1u << i)) config.cores.push_back(static_cast<Core>(i + 1));
  }
  for (uint32_t i = 0; i < 2; ++i) {
    if (clusterMask & (1u << i)) config.clusters.push_back(static_cast<Cluster>(0x10000 * (i + 1)));
  }
}

CoreConfig maskedCoreConfig(uint32_t coreId, uint32_t coreMode, uint32_t coreMask, uint32_t clusterMask) {
  CoreConfig result;
  result.core = unpackCoreId(coreId);
  result.coreMode = coreMode;
  expandMasks(coreMask, clusterMask, result);
  return result;
}

// Mode is bits 0 to 3, the core mask starts at bit 5 and the cluster mask is bits 11 and 12. For
// 0x862 that gives mode 2, core mask 3 (cores 1 and 2) and cluster mask 1 (cluster 0x10000).
CoreConfig makeCoreConfig(uint32_t coreId, uint32_t config) {
  return maskedCoreConfig(coreId, bits(config, 0, 4), bits(config, 5, 6), bits(config, 11, 2));
}

// For 0x4c7 the low two bits are 3, so the mode becomes 15; bits 2 to 5 hold 1, giving 2; bits 6
// to 9 hold 3, giving 8; and the flag is 1. The cores and clusters lists are not filled here.
CoreConfig legacyCoreConfig(uint32_t coreId, uint32_t config) {
  CoreConfig result;
  result.core = unpackCoreId(coreId);
  result.coreMode = bits(config, 0, 2) == 3 ? 15 : bits(config, 0, 2);
  result.legacyWord0 = 1u << bits(config, 2, 4);
  result.legacyWord1 = 1u << bits(config, 6, 4);
  result.legacyFlag = bits(config, 10, 1);
  return result;
}

void setBinaryFlags(SectionBinary& record, uint32_t flags, bool withKind) {
  record.noPayload = bits(flags, 0, 1);
  record.flag1 = bits(flags, 1, 1);
  record.sectionType = bits(flags, 2, 5);
  // Without withKind the record's kind keeps the value it had, so a layout lacking these bits
  // cannot overwrite it.
  if (withKind) record.kind = static_cast<uint8_t>(bits(flags, 8, 8));
}

// Appends the codes in ascending order: mask 0b101 adds 0 and 2. Bits from 15 up are ignored.
void typeListFromMask(uint32_t mask, std::vector<uint8_t>& list) {
  for (uint8_t i = 0; i < 15; ++i) {
    if (mask & (1u << i)) list.push_back(i);
  }
}

// The stored word cannot be part of its own sum, so getChecksumVerified takes its four bytes out
// again before the comparison. On return the loader stands just after the checksum word, not at
// the start.
bool verifyChecksum(LoaderV2& loader, uint64_t checksumOffset) {
  // skip is relative, so checksumOffset is a file offset only while the loader is still at
  // position 0.
  loader.skip(checksumOffset);
  const auto stored = loader.read<uint32_t>();
  const auto sum = loader.getChecksumVerified(stored);
  // An empty sum means the file could not be read in full; the loader has already logged that.
  if (!sum) return false;
  if (*sum != stored) {
    VY_LOG_ERROR("Validation Failed, Total Checksum Error!");
    return false;
  }
  return true;
}

// The words lie in the order magic, version, target, word 3, optional word 4, checksum. That puts
// the checksum at offset 16 without word 4 and at 20 with it, and checksumOffset has to agree with
// withWord4. Nothing is stored in zrb until both the checksum and the version range have passed.
bool readVerifiedHeader(LoaderV2& loader, ZRB& zrb, uint64_t checksumOffset, bool withWord4, uint32_t first,
                        uint32_t last) {
  if (!loader.isOpen() || !verifyChecksum(loader, checksumOffset)) return false;
  // Assigning position does not move the stream; the skip that follows seeks it to the new place.
  loader.position = 0;
  loader.skip(4);  // the magic was checked by the caller
  const auto version = loader.read<uint32_t>();
  const auto target = loader.read<uint32_t>();
  const auto word3 = loader.read<uint32_t>();
  const auto word4 = withWord4 ? loader.read<uint32_t>() : 0u;
  if (version < first || version > last) {
    VY_LOG_ERROR("Unexpected format version, {}", version);
    return false;
  }
  // setHeader takes word3 before target, the reverse of their order in the file.
  zrb.setHeader(version, word3, target);
  if (withWord4) zrb.setHeaderWord4(word4);
  loader.skip(4);  // the checksum word
  return true;
}

// The absolute path is needed only when binaries stay in the model file, since their records then
// name that file. If it cannot be resolved, the path as given is used.
SectionReader::SectionReader(LoaderV2& loader, ZRB& zrb, bool keepBinaryInFile)
    : mLoader(loader), mZrb(zrb), mKeepBinaryInFile(keepBinaryInFile) {
  if (mKeepBinaryInFile) {
    std::error_code error;
    mAbsolutePath = std::filesystem::absolute(mLoader.path, error).string();
    if (error) mAbsolutePath = mLoader.path;
  }
}

bool SectionReader::expectMarker(const char* group) {
  if (isMarker(mLoader.read<uint32_t>())) return true;
  VY_LOG_ERROR("Boundary has been compromised ({}).", group);
  return false;
}

bool SectionReader::expectMarkerReporting(const char* group) {
  const auto word = mLoader.read<uint32_t>();
  if (isMarker(word)) return true;
  VY_LOG_ERROR("Boundary has been compromised ({}, 0x{:x}).", group, word);
  return false;
}

// The text is a 32-bit length followed by that many bytes. The length is checked against the rest
// of the file before resize, so a huge value allocates nothing.
bool SectionReader::readString(std::string& text) {
  const auto length = mLoader.read<uint32_t>();
  if (!mLoader.fits(length, 1)) return false;
  text.resize(length);
  mLoader.readBlock(text.data(), length);
  return true;
}

// The caller has already consumed the magic. The closing marker is read only if all entries
// succeeded, and payloads go to model_meta0.bin, model_meta1.bin and so on in the temp directory.
bool SectionReader::readModelMetadata(std::vector<Metadatum>& list) {
  return readEntries(mLoader.read<uint32_t>(), kMetadatumBytes, list,
                     [&](Metadatum& record, uint32_t m) {
                       return readMetadatum(record, tempFile(fmt::format("model_meta{}.bin", m)));
                     }) &&
         expectMarker("Metadata");
}

bool SectionReader::readBundleMetadata(Bundle& bundle, uint32_t b) {
  if (!expectMagic(magicWord("@MTA"), "Wrong Body Metadata Magic (0x{:x}).")) return false;
  // The bundle index sits between the count and the entries.
  const auto count = mLoader.read<uint32_t>();
  // The word is reinterpreted as signed, so 0xffffffff becomes -1.
  const auto index = static_cast<int32_t>(mLoader.read<uint32_t>());
  std::vector<Metadatum> list;
  const bool read = readEntries(count, kMetadatumBytes, list, [&](Metadatum& record, uint32_t m) {
    return readMetadatum(record, tempFile(fmt::format("model{}_meta{}.bin", b, m)));
  });
  // The bundle is changed only after the closing marker has matched, so a failed section leaves
  // its metadata and index as they were.
  if (!read || !expectMarker("Metadata")) return false;
  bundle.setMetadata(std::move(list));
  bundle.setIndex(index);
  return true;
}

// An entry is flags, size, payload, reserved word and marker, so 16 bytes is the least it can
// take. With noPayload set, size is still recorded but no payload bytes are consumed and no file
// is written.
bool SectionReader::readMetadatum(Metadatum& record, const std::filesystem::path& file) {
  const auto flags = mLoader.read<uint32_t>();
  record.flag0 = bits(flags, 0, 1);
  record.flag1 = bits(flags, 1, 1);
  record.flag2 = bits(flags, 2, 1);
  record.flag3 = bits(flags, 3, 1);
  record.noPayload = bits(flags, 4, 1);
  record.kind = static_cast<uint8_t>(bits(flags, 5, 8));
  record.flag13 = bits(flags, 13, 1);
  record.size = mLoader.read<uint32_t>();
  if (!record.noPayload && !writeMetadataPayload(record, file)) return false;
  skipReserved();
  return expectMarker("Metadatum");
}

bool SectionReader::writeMetadataPayload(Metadatum& record, const std::filesystem::path& file) {
  if (!mLoader.fits(record.size, 1)) return false;
  std::vector<uint8_t> payload(record.size);
  mLoader.readBlock(payload.data(), payload.size());
  // Set before the write so that the error message can name the file.
  record.path = file.string();
  if (!fenwix::writeBinaryFile(record.path, payload.data(), payload.size())) {
    VY_LOG_ERROR("Failed to write a metadata file ({}).", record.path);
    return false;
  }
  return true;
}

// The entry layout is fixed; only the meaning of the config word differs between versions, which
// is why its decoder is passed in. The list has no closing marker of its own.
bool SectionReader::readDesignations(std::vector<Designation>& list,
                                     CoreConfig (*config)(uint32_t coreId, uint32_t word)) {
  uint32_t count = 0;
  if (!readCount(count, kDesignationBytes)) return false;
  // Reserving is bounded because readCount has checked that count entries of 24 bytes fit in the
  // file.
  list.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    const auto coreId = mLoader.read<uint32_t>();
    const auto configWord = mLoader.read<uint32_t>();
    const auto flags = mLoader.read<uint32_t>();
    skipReserved();
    Designation designation;
    designation.config = config(coreId, configWord);
    designation.flag = bits(flags, 0, 1);
    designation.memoryKind = bits(flags, 1, 6);
    designation.address = mLoader.read<uint64_t>();
    list.push_back(std::move(designation));
  }
  return true;
}

// The caller must have filled size and noPayload from the entry first. On success with a payload
// the loader stands just past its bytes in both modes, so what follows is read the same way.
bool SectionReader::readSectionBinaryBytes(SectionBinary& record, uint32_t b, uint32_t n) {
  record.inModelFile = mKeepBinaryInFile;
  if (record.noPayload) return true;
  if (record.size > mLoader.remaining()) {
    VY_LOG_ERROR("Failed to read section binary ({} vs {})", mLoader.remaining(), record.size);
    return false;
  }
  // Only the path and offset are recorded; the bytes are skipped, not copied.
  if (mKeepBinaryInFile) {
    record.path = mAbsolutePath;
    record.offset = mLoader.position;
    mLoader.skip(record.size);
    return true;
  }
  record.path = tempFile(fmt::format("bundle{}_binary{}.bin", b, n)).string();
  return copySectionBinary(record);
}

// Copies the record's bytes from the position into its file, 2 MiB at a time.
bool SectionReader::copySectionBinary(SectionBinary& record) {
  std::ofstream out(record.path, std::ios::binary | std::ios::out | std::ios::trunc);
  if (!out.is_open()) {
    VY_LOG_ERROR("Could not find {}, Abort.", record.path);
    return false;
  }
  // This is the same buffer the checksum pass uses, so its earlier contents are overwritten. It
  // may be smaller than kChunkSize for a small file, but the caller has checked that the record
  // fits in the file, so n does not exceed it.
  uint8_t* chunk = mLoader.chunkBuffer();
  for (uint64_t done = 0; done < record.size;) {
    // A record of 0x90000 bytes is copied as 0x40000, 0x40000 and 0x10000. One of size 0 skips the
    // loop and leaves an empty file.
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
  // Buffered bytes may reach the disk only on close, so a full disk can show up here first; the
  // destructor would not report it.
  out.close();
  if (out.fail()) {
    VY_LOG_ERROR("Failed to write a section binary file, {}", record.path);
    return false;
  }
  return true;
}

template <typename Tensor>
bool SectionReader::readScales(Tensor& tensor) {
  // originalChannel and perChannel must already be read. With originalChannel 16 the count is 16
  // when perChannel is set and 1 when it is not.
  const uint32_t count = tensor.originalChannel == 0 ? 0 : (tensor.perChannel ? tensor.originalChannel : 1);
  if (!mLoader.fits(count, 4)) return false;
  tensor.scales.resize(count);
  // Widened before multiplying, because a 32-bit count times 4 can wrap.
  mLoader.readBlock(tensor.scales.data(), uint64_t{count} * 4);
  return true;
}

template <typename Tensor>
bool SectionReader::readLayoutRuns(Tensor& tensor, int reservedWords) {
  uint32_t count = 0;
  if (!readCount(count, kLayoutRunBytes)) return false;
  for (uint32_t i = 0; i < count; ++i) {
    const auto k = mLoader.read<uint32_t>();
    // Each of the k positions takes one 4-byte word in three lists, hence 12 bytes. The lists lie
    // one after another, not interleaved: k = 2 with two reserved words takes 4 + 24 + 8 = 36
    // bytes.
    if (!mLoader.fits(k, 12)) return false;
    ListTriple runs;
    for (auto* list : {&runs.first, &runs.second, &runs.third}) {
      list->resize(k);
      mLoader.readBlock(list->data(), uint64_t{k} * 4);
    }
    mLoader.skip(4 * static_cast<uint64_t>(reservedWords));
    tensor.layoutRuns.push_back(std::move(runs));
  }
  return true;
}

// The template bodies are in this source file, so other units can link only to the instantiations
// listed here. A further tensor type needs its own lines.
template bool SectionReader::readScales(Input&);
template bool SectionReader::readScales(Output&);
template bool SectionReader::readLayoutRuns(Input&, int);
template bool SectionReader::readLayoutRuns(Output&, int);

namespace {

// First axis (height, width, channel) with a length: its number and length.
template <typename Tensor>
std::pair<int, uint32_t> firstSequenceAxis(const Tensor& tensor) {
  const uint32_t lengths[] = {tensor.heightSequenceLength, tensor.widthSequenceLength,
                              tensor.channelSequenceLength};
  for (int axis = 0; axis < 3; ++axis) {
    if (lengths[axis] != 0) return {axis, lengths[axis]};
  }
  // Axis -1 marks a tensor without sequence lengths; callers must test for it before using
  // sequenceIndex, which treats values other than 0 and 1 as channel.
  return {-1, 0};
}

template <typename Tensor>
int32_t& sequenceIndex(Tensor& tensor, int axis) {
  return axis == 0 ? tensor.heightSequenceIndex
                   : (axis == 1 ? tensor.widthSequenceIndex : tensor.channelSequenceIndex);
}

// A single entry with scale 1 and offset 0, so the axis length equals the sequence length.
std::vector<SequenceLengthAxis> plainAxis(int axis) {
  SequenceLengthAxis entry;
  entry.type = 0;
  entry.axis = static_cast<uint8_t>(axis);
  entry.scale = 1.0f;
  entry.offset = 0.0f;
  return {entry};
}

}  // namespace

// Must run before addOutputs, which looks up the axes recorded here. Record numbers and input
// numbers can differ: if input 0 has no length and input 1 does, record 0 is keyed by input 1.
void SequenceLengthDeriver::addInputs(std::vector<Input>& inputs) {
  for (size_t i = 0; i < inputs.size(); ++i) {
    Input& input = inputs[i];
    const auto [axis, length] = firstSequenceAxis(input);
    if (axis < 0) continue;
    SequenceLength record;
    record.type = 0;
    record.maxSize = length;
    record.inputAxes[static_cast<uint32_t>(i)] = plainAxis(axis);
    if (mWithCache) {
      record.maxCacheSize = input.sequenceCacheSize;
      record.flag = input.sequenceCacheSize != 0;
    }
    // Taken before push_back, so it is the index the new record will get.
    const auto position = static_cast<int32_t>(mList.size());
    sequenceIndex(input, axis) = position;
    const uint32_t lengths[] = {input.heightSequenceLength, input.widthSequenceLength, input.channelSequenceLength};
    // The record describes only the input's first axis, yet it is registered for all axes with a
    // length. An input with width 128 and channel 64 gets a record of maxSize 128 on width, and an
    // output with only a channel length can still link to it. Earlier registrations are kept.
    for (int a = 0; a < 3; ++a) {
      if (lengths[a] != 0 && mFirstRecordOnAxis[a] < 0) mFirstRecordOnAxis[a] = position;
    }
    mList.push_back(std::move(record));
  }
}

// Creates no records. An output is matched by its first axis alone, and stays unlinked when no
// input has a length there.
void SequenceLengthDeriver::addOutputs(std::vector<Output>& outputs) {
  for (size_t o = 0; o < outputs.size(); ++o) {
    const auto [axis, length] = firstSequenceAxis(outputs[o]);
    if (axis < 0 || mFirstRecordOnAxis[axis] < 0) continue;
    const int32_t r = mFirstRecordOnAxis[axis];
    mList[static_cast<size_t>(r)].outputAxes[static_cast<uint32_t>(o)] = plainAxis(axis);
    sequenceIndex(outputs[o], axis) = r;
  }
}

// Has to run before take, which moves the records out.
bool SequenceLengthDeriver::linkRmemIds(const std::vector<RmemId>& rmemIds, uint32_t bundle, uint64_t fileBytes) {
  std::vector<uint32_t> lengthWords, cacheWords;
  for (size_t r = 0; r < rmemIds.size(); ++r) {
    // What is collected is each word's index in rmemIds, not its contents.
    if (rmemIds[r].type == 1) lengthWords.push_back(static_cast<uint32_t>(r));
    if (rmemIds[r].type == 2) cacheWords.push_back(static_cast<uint32_t>(r));
  }
  if (mList.empty() || (lengthWords.empty() && cacheWords.empty())) return true;
  // Both factors come from lists of the file: the product cannot wrap.
  const uint64_t links = uint64_t{mList.size()} * (lengthWords.size() + cacheWords.size());
  // Three records and four words make 12 links, which a file of 12 bytes or more admits. The test
  // comes before the copies below, so a refusal leaves the records unchanged.
  if (links > fileBytes) {
    VY_LOG_ERROR("Bundle {} links each of its {} register words of types 1 and 2 to each of its {} sequence "
                 "lengths: {} links, more than the {} bytes of the file hold.",
                 bundle, lengthWords.size() + cacheWords.size(), mList.size(), links, fileBytes);
    return false;
  }
  for (SequenceLength& record : mList) {
    record.rmemIds = lengthWords;
    record.cacheRmemIds = cacheWords;
  }
  return true;
}

}  // namespace ketrovan::zrb
