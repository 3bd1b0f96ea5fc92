// The chip's hardware description: vendor, product and chip names, the hardware
// that model files must target, the clusters with their cores and every core's
// card address per memory type, the module table, and the numeric parameters and
// switches. A Platform is a plain value: every construction parses the
// description blob built into the library again (parsers of formats 1 to 4 in
// parser_v*.h); nothing caches a parsed description. Lookups never change the
// object, so a Platform that is no longer filled may be read by many threads.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <vyruntime/types.h>

#include "chipdesc/memory_type.h"

namespace ketrovan {

// One core of a cluster: its id, the cluster that holds it and its card address
// per memory type.
class CoreDesc {
 public:
  CoreDesc() = default;
  CoreDesc(Core id, Cluster cluster) : mId(id), mCluster(cluster) {}

  // Core0 to Core3, GlobalCore, the unnamed 0xfffd of a kind-1 core, or Core::Error.
  Core getId() const { return mId; }
  // The cluster that holds the core, Cluster::Error when the record is not linked.
  // The link is the cluster's value rather than an address, so it stays valid in
  // every copy of the record; Platform::getCluster turns it into the ClusterDesc.
  Cluster getCluster() const { return mCluster; }

  bool hasAddress(MemoryType type) const;
  // Throws std::out_of_range("invalid map<K, T> key") for a type the core lacks.
  uint64_t getMemoryAddress(MemoryType type) const;
  // The memory types the core has an address for, ascending.
  std::vector<MemoryType> getMemoryTypes() const;

  // Adds or replaces the address of a type; false only for a type outside 0 to 30.
  bool setAddress(MemoryType type, uint64_t address);

 private:
  Core mId = Core::Error;
  Cluster mCluster = Cluster::Error;
  uint32_t mPresent = 0;  // bit t set: mAddresses[t] holds the address of type t
  std::array<uint64_t, kMemoryTypeCount> mAddresses{};
};

// The address of a memory area of a core; throws like CoreDesc::getMemoryAddress.
inline uint64_t getMemoryAddress(const CoreDesc& core, MemoryType type) {
  return core.getMemoryAddress(type);
}

// One cluster: its id and its cores, owned.
class ClusterDesc {
 public:
  ClusterDesc() = default;
  explicit ClusterDesc(Cluster id) : mId(id) {}

  // 0x10000 * (k + 1) for the k-th cluster of the description; Cluster::Error when empty.
  Cluster getId() const { return mId; }
  // The core values, ascending (the global core included).
  std::vector<Core> getCores() const;
  // The core stored under that value; 0xfffd is served by the GlobalCore entry. An
  // absent core yields a shared empty record (Core::Error, unlinked, no addresses).
  const CoreDesc& getCore(Core core) const;

  // Stores the record as the entry of that core, replacing any earlier one whole.
  bool setCore(Core core, CoreDesc desc);
  // The entry stored under exactly that value (no 0xfffd mapping), null when absent.
  CoreDesc* editCore(Core core);

 private:
  Cluster mId = Cluster::Error;
  std::map<Core, CoreDesc> mCores;
};

// One record of the description's module table: its place and fifteen flags.
class ModuleDesc {
 public:
  static constexpr int kFlagCount = 15;

  ModuleDesc() = default;
  explicit ModuleDesc(uint32_t index) : mIndex(index) {}

  uint32_t getIndex() const { return mIndex; }
  // Flag i (0 to 14) in the order the description stores them.
  bool getFlag(int i) const { return mFlags.at(static_cast<size_t>(i)); }
  void setFlag(int i, bool value) { mFlags.at(static_cast<size_t>(i)) = value; }

 private:
  uint32_t mIndex = 0;
  std::array<bool, kFlagCount> mFlags{};
};

class Platform {
 public:
  static constexpr uint32_t kUnsetWord = 0xdeadc0deu;
  static constexpr uint64_t kUnsetValue = 0xdeadc0dedeadc0deull;
  static constexpr int32_t kUnsetCode = 0x7fffffff;

  static constexpr size_t kAddressRowCount = 3;
  static constexpr size_t kSwitchCount = 11;
  static constexpr size_t kGeneralParamCount = 40;
  static constexpr size_t kVolValueCount = 8;
  static constexpr size_t kCswValueCount = 5;
  static constexpr size_t kSysTrailerCount = 2;
  static constexpr size_t kGblWordCount = 2;
  static constexpr size_t kLegacyWordCount = 16;
  static constexpr size_t kLegacyIntCount = 2;
  static constexpr size_t kLegacyFlagCount = 11;

  // The description built into the library.
  Platform();
  // Any description blob (its first word is the format version). Never throws on
  // a bad description: it logs "Hardware information could not be retrieved." and
  // keeps what the reader stored and the defaults elsewhere.
  Platform(const char* description, uint32_t size);

  // --- Queries -------------------------------------------------------------
  std::string getVendor() const { return mVendor; }
  std::string getProduct() const { return mProduct; }
  std::string getName() const { return mName; }

  uint32_t getOvlWord0() const { return mOvlWord0; }
  // The hardware that model files must name as their target (3 built in).
  uint32_t getHardwareId() const { return mHardwareId; }
  bool getOvlFlag9() const { return mOvlFlag9; }
  bool getOvlFlag18() const { return mOvlFlag18; }
  bool getOvlFlag19() const { return mOvlFlag19; }
  uint32_t getOvlWord10() const { return mOvlWord10; }
  // A zrb::HardwareVersion code 0 to 4, else 0x7fffffff.
  int32_t getHardwareVersion() const { return mHardwareVersion; }
  int32_t getOvlCode14() const { return mOvlCode14; }

  // Cluster values, ascending.
  std::vector<Cluster> getClusters() const;
  // The cluster stored under that value; an absent one yields a shared empty
  // record (Cluster::Error, no cores), so the lookup never changes the object.
  const ClusterDesc& getCluster(Cluster cluster) const;

  const std::map<int32_t, ModuleDesc>& getModules() const { return mModules; }

  // Row 0 holds base addresses, row 1 the step per core index, row 2 the step per
  // cluster index, for the memory types isAddressRowType accepts. Throws
  // std::out_of_range("invalid map<K, T> key") for any other row or type.
  uint64_t getAddressRow(uint32_t row, MemoryType type) const;
  // Memory types 0 to 7, 12 to 18 and 20 to 26: the 22 types of every address row.
  static bool isAddressRowType(MemoryType type);

  int64_t getGeneralParam9() const { return mGeneralParams[9]; }
  int64_t getGeneralParam10() const { return mGeneralParams[10]; }
  bool getSwitch6() const { return mSwitches[6]; }

  // Indexed values; an index past the array throws std::out_of_range.
  bool getSwitch(size_t i) const { return mSwitches.at(i); }
  int64_t getGeneralParam(size_t i) const { return mGeneralParams.at(i); }
  uint64_t getVolValue(size_t i) const { return mVolValues.at(i); }
  uint32_t getCswValue(size_t i) const { return mCswValues.at(i); }
  uint64_t getSysTrailer(size_t i) const { return mSysTrailer.at(i); }
  uint32_t getGblWord(size_t i) const { return mGblWords.at(i); }
  uint64_t getLegacyWord(size_t i) const { return mLegacyWords.at(i); }
  uint32_t getLegacyInt(size_t i) const { return mLegacyInts.at(i); }
  bool getLegacyFlag(size_t i) const { return mLegacyFlags.at(i); }

  // --- Filling, by the description readers only --------------------------
  // Every setter returns true; the indexed ones false for an index out of range.
  bool setVendor(std::string vendor);
  bool setProduct(std::string product);
  bool setName(std::string name);

  bool setOvlWord0(uint32_t value);
  bool setHardwareId(uint32_t value);
  bool setOvlFlag9(bool value);
  bool setOvlFlag18(bool value);
  bool setOvlFlag19(bool value);
  bool setOvlWord10(uint32_t value);
  bool setHardwareVersion(int32_t value);
  bool setOvlCode14(int32_t value);

  // Assigns the value of one of the 22 row types in row 0, 1 or 2; false otherwise.
  bool setAddressRow(uint32_t row, MemoryType type, uint64_t value);

  bool setSwitch(size_t i, bool value);
  bool setGeneralParam(size_t i, int64_t value);
  bool setVolValue(size_t i, uint64_t value);
  bool setCswValue(size_t i, uint32_t value);
  bool setSysTrailer(size_t i, uint64_t value);
  bool setGblWord(size_t i, uint32_t value);
  bool setLegacyWord(size_t i, uint64_t value);
  bool setLegacyInt(size_t i, uint32_t value);
  bool setLegacyFlag(size_t i, bool value);

  // Stores a whole cluster record under its value, replacing any earlier one.
  bool setCluster(Cluster cluster, ClusterDesc desc);
  // The entry stored under that value, added (empty, with that id) when absent.
  ClusterDesc& editCluster(Cluster cluster);
  std::map<int32_t, ModuleDesc>& editModules() { return mModules; }

 private:
  // The version dispatch: picks the reader by the description's first word.
  bool parseDescription(const char* description, uint32_t size);

  std::string mVendor;
  std::string mProduct;
  std::string mName;

  uint32_t mOvlWord0 = kUnsetWord;
  uint32_t mHardwareId = kUnsetWord;
  bool mOvlFlag9 = false;
  bool mOvlFlag18 = false;
  bool mOvlFlag19 = false;
  uint32_t mOvlWord10 = kUnsetWord;
  int32_t mHardwareVersion = kUnsetCode;
  int32_t mOvlCode14 = kUnsetCode;

  // Fixed rows indexed by memory type: only the 22 row types are ever set or read.
  std::array<std::array<uint64_t, kMemoryTypeCount>, kAddressRowCount> mAddressRows;
  std::map<Cluster, ClusterDesc> mClusters;
  std::map<int32_t, ModuleDesc> mModules;

  std::array<uint64_t, kSysTrailerCount> mSysTrailer;
  std::array<uint32_t, kGblWordCount> mGblWords;
  std::array<bool, kSwitchCount> mSwitches{};
  std::array<int64_t, kGeneralParamCount> mGeneralParams;
  std::array<uint64_t, kVolValueCount> mVolValues;
  std::array<uint32_t, kCswValueCount> mCswValues{};

  std::array<uint64_t, kLegacyWordCount> mLegacyWords;
  std::array<uint32_t, kLegacyIntCount> mLegacyInts{kUnsetWord, static_cast<uint32_t>(kUnsetCode)};
  std::array<bool, kLegacyFlagCount> mLegacyFlags{};
};

}  // namespace ketrovan
