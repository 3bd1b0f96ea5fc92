// The loaded model file: header words and entries, model-level metadata, the
// bundle list, and the temporary directory that holds the payloads extracted
// while loading. The format readers fill it through the setters; model creation
// later rewrites the bundle list through the same setters.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "zrb/records.h"

namespace ketrovan::zrb {

// One compiled NPU program of the file with everything placed around it.
class Bundle {
 public:
  int32_t getIndex() const { return mIndex; }
  // The stored index is what submission reads as the batch kind (0, 1, 2, 4, 5
  // or 6); 0x7fffffff when no reader set it.
  int32_t batchKind() const { return mIndex; }
  const std::vector<CoreConfig>& getCores() const { return mCores; }
  const std::vector<Input>& getInputs() const { return mInputs; }
  const std::vector<Output>& getOutputs() const { return mOutputs; }
  const std::vector<SequenceLength>& getSequenceLengths() const { return mSequenceLengths; }
  const std::vector<SectionBinary>& getSectionBinaries() const { return mSectionBinaries; }
  const std::vector<Metadatum>& getMetadata() const { return mMetadata; }
  const std::vector<RmemId>& getRmemIds() const { return mRmemIds; }
  const std::vector<CacheDesignation>& getCacheDesignations() const { return mCacheDesignations; }
  const std::vector<RelocEntry>& getRelocAddrs() const { return mRelocAddrs; }

  void setIndex(int32_t index) { mIndex = index; }
  void setCores(std::vector<CoreConfig>&& cores) { mCores = std::move(cores); }
  void setInputs(std::vector<Input>&& inputs) { mInputs = std::move(inputs); }
  void setOutputs(std::vector<Output>&& outputs) { mOutputs = std::move(outputs); }
  void setSequenceLengths(std::vector<SequenceLength>&& lengths) { mSequenceLengths = std::move(lengths); }
  void setSectionBinaries(std::vector<SectionBinary>&& binaries) { mSectionBinaries = std::move(binaries); }
  void setMetadata(std::vector<Metadatum>&& metadata) { mMetadata = std::move(metadata); }
  void setRmemIds(std::vector<RmemId>&& ids) { mRmemIds = std::move(ids); }
  void setCacheDesignations(std::vector<CacheDesignation>&& caches) { mCacheDesignations = std::move(caches); }
  void setRelocAddrs(std::vector<RelocEntry>&& relocs) { mRelocAddrs = std::move(relocs); }

 private:
  int32_t mIndex = 0x7fffffff;
  std::vector<CoreConfig> mCores;
  std::vector<Input> mInputs;
  std::vector<Output> mOutputs;
  std::vector<SequenceLength> mSequenceLengths;
  std::vector<SectionBinary> mSectionBinaries;
  std::vector<Metadatum> mMetadata;
  std::vector<RmemId> mRmemIds;
  std::vector<CacheDesignation> mCacheDesignations;
  std::vector<RelocEntry> mRelocAddrs;
};

class ZRB {
 public:
  // Creates the object's own temporary directory ("zrb_" and 8 random characters).
  ZRB();
  // Removes the temporary directory with everything in it when mRemoveOnDestroy.
  ~ZRB();
  ZRB(const ZRB&) = delete;
  ZRB& operator=(const ZRB&) = delete;

  // Reads the file at path. keepBinaryInFile leaves section binaries in the model
  // file (records keep its absolute path and the offset) instead of extracting
  // them. False after a refusal, which has been reported; the object may then be
  // partly filled and is meant to be discarded.
  bool load(const std::string& path, bool keepBinaryInFile);

  // Whether the file targets the chip of the built-in hardware description.
  bool isSupportedHardware() const;

  uint32_t getFormatVersion() const { return mFormatVersion; }
  uint32_t getHeaderWord3() const { return mHeaderWord3; }
  uint32_t getTargetHardware() const { return mTargetHardware; }
  uint32_t getHeaderWord4() const { return mHeaderWord4; }
  const std::map<std::string, std::string>& getHeaderEntries() const { return mHeaderEntries; }
  const std::vector<Metadatum>& getMetadata() const { return mMetadata; }
  const std::vector<Bundle>& getBundles() const { return mBundles; }
  const std::filesystem::path& getTempDirectory() const { return mTempDirectory; }
  bool getRemoveOnDestroy() const { return mRemoveOnDestroy; }

  void setHeader(uint32_t version, uint32_t word3, uint32_t target) {
    mFormatVersion = version;
    mHeaderWord3 = word3;
    mTargetHardware = target;
  }
  void setHeaderWord4(uint32_t word) { mHeaderWord4 = word; }
  void setHeaderEntries(const std::map<std::string, std::string>& entries) { mHeaderEntries = entries; }
  void setMetadata(const std::vector<Metadatum>& metadata) { mMetadata = metadata; }
  // Moves the list in; the caller's list is left empty.
  void setBundles(std::vector<Bundle>&& bundles) {
    mBundles = std::move(bundles);
    bundles.clear();
  }

 private:
  friend struct ZRBTestAccess;

  uint32_t mFormatVersion = 0x7fffffff;
  uint32_t mHeaderWord3 = 0x7fffffff;
  uint32_t mTargetHardware = 0x7fffffff;
  uint32_t mHeaderWord4 = 0;
  std::map<std::string, std::string> mHeaderEntries;
  std::vector<Metadatum> mMetadata;
  std::vector<Bundle> mBundles;
  std::filesystem::path mTempDirectory;
  bool mRemoveOnDestroy = true;
};

}  // namespace ketrovan::zrb
