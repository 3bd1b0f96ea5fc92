// Platform, ClusterDesc and CoreDesc, and the version dispatch over the readers.
#include "chipdesc/platform.h"

#include <memory>
#include <vector>

#include "chipdesc/builtin_description.h"
#include "chipdesc/parser_v1.h"
#include "chipdesc/parser_v2.h"
#include "chipdesc/parser_v3.h"
#include "chipdesc/parser_v4.h"
#include "vyruntime/base/log.h"
#include "vyruntime/base/map_at.h"

namespace ketrovan {
namespace {

// Stores a parsed hardware description and answers lookups on it. The constructor first puts unset
// marks into arrays, then parseDescription reads the version word and hands the Platform to the
// matching reader, which fills it through the setters. When storing, a bad index or memory type
// gives false; when reading, an absent address throws, while an absent core or cluster yields a
// shared empty record. A memory type has to pass the range test before it serves as shift count or
// array index.
constexpr bool validMemoryType(MemoryType type) {
  return static_cast<uint32_t>(type) < static_cast<uint32_t>(kMemoryTypeCount);
}

// The keys of a map, in its order.
template <typename Map>
std::vector<typename Map::key_type> keysOf(const Map& map) {
  std::vector<typename Map::key_type> keys;
  keys.reserve(map.size());
  for (const auto& entry : map) keys.push_back(entry.first);
  return keys;
}

// One bit per accepted type: bits 0 to 26 without 8 to 11 and 19 leave 27 - 5 = 22 bits, or
// 0x7f7f0ff.
constexpr uint32_t kAddressRowTypes = [] {
  uint32_t mask = 0;
  for (int t = 0; t <= 26; ++t) {
    if ((t >= 8 && t <= 11) || t == 19) continue;
    mask |= 1u << t;
  }
  return mask;
}();

// Array and value both deduce T, so a setter's parameter must have exactly the array's element
// type. A bad index changes nothing.
template <typename T, size_t N>
bool setAt(std::array<T, N>& values, size_t i, T value) {
  if (i >= N) return false;
  values[i] = value;
  return true;
}

}  // namespace

// --- CoreDesc ----------------------------------------------------------------

bool CoreDesc::hasAddress(MemoryType type) const {
  // The range test must run first, since shifting a 32-bit word by 32 or more is undefined.
  return validMemoryType(type) && (mPresent >> static_cast<uint32_t>(type) & 1u) != 0;
}

uint64_t CoreDesc::getMemoryAddress(MemoryType type) const {
  // An unset slot holds 0, which could pass for an address, so the mask decides and not the value.
  if (!hasAddress(type)) throwInvalidMapKey();
  return mAddresses[static_cast<size_t>(type)];
}

std::vector<MemoryType> CoreDesc::getMemoryTypes() const {
  std::vector<MemoryType> types;
  for (int32_t t = 0; t < kMemoryTypeCount; ++t) {
    if (mPresent >> t & 1u) types.push_back(static_cast<MemoryType>(t));
  }
  return types;
}

bool CoreDesc::setAddress(MemoryType type, uint64_t address) {
  if (!validMemoryType(type)) return false;
  mAddresses[static_cast<size_t>(type)] = address;
  // Marks the type as present even when the address is 0.
  mPresent |= 1u << static_cast<uint32_t>(type);
  return true;
}

// --- ClusterDesc -------------------------------------------------------------

std::vector<Core> ClusterDesc::getCores() const { return keysOf(mCores); }

const CoreDesc& ClusterDesc::getCore(Core core) const {
  // Static so that the returned reference outlives the call.
  static const CoreDesc kEmpty;
  // A kind-1 core (0xfffd) is driven through the cluster's global core.
  if (static_cast<uint32_t>(core) == 0xfffd) core = Core::GlobalCore;
  // A record stored under 0xfffd is not returned here, even when the cluster has no global core;
  // editCore reaches it.
  const auto found = mCores.find(core);
  return found == mCores.end() ? kEmpty : found->second;
}

CoreDesc* ClusterDesc::editCore(Core core) {
  const auto found = mCores.find(core);
  // The pointer stays valid while other cores are added, because std::map does not move its
  // entries.
  return found == mCores.end() ? nullptr : &found->second;
}

bool ClusterDesc::setCore(Core core, CoreDesc desc) {
  mCores.insert_or_assign(core, std::move(desc));
  return true;
}

// --- Platform ----------------------------------------------------------------

Platform::Platform()
    : Platform(chipdesc::builtinDescription(), chipdesc::builtinDescriptionSize()) {}

Platform::Platform(const char* description, uint32_t size) {
  // These arrays have no initializer in the class and must be filled before the parse. A value the
  // format lacks then keeps its mark, as mVolValues[6] does in format 3.
  for (auto& row : mAddressRows) row.fill(kUnsetValue);
  mSysTrailer.fill(kUnsetValue);
  mGblWords.fill(kUnsetWord);
  mGeneralParams.fill(static_cast<int64_t>(kUnsetValue));
  mVolValues.fill(kUnsetValue);
  mLegacyWords.fill(kUnsetValue);
  if (!parseDescription(description, size)) {
    VY_LOG_ERROR("Hardware information could not be retrieved.");
  }
}

bool Platform::parseDescription(const char* description, uint32_t size) {
  if (description == nullptr || size < 4) return false;
  // Little-endian whatever the host: bytes 04 00 00 00 give 4. The uint8_t casts keep a byte of
  // 0x80 or more from being sign-extended into the higher bits.
  const uint32_t version = static_cast<uint32_t>(static_cast<uint8_t>(description[0])) |
                           static_cast<uint32_t>(static_cast<uint8_t>(description[1])) << 8 |
                           static_cast<uint32_t>(static_cast<uint8_t>(description[2])) << 16 |
                           static_cast<uint32_t>(static_cast<uint8_t>(description[3])) << 24;
  std::unique_ptr<chipdesc::Parser> parser;
  switch (version) {
    case 1: parser = std::make_unique<chipdesc::ParserV1>(); break;
    case 2: parser = std::make_unique<chipdesc::ParserV2>(); break;
    case 3: parser = std::make_unique<chipdesc::ParserV3>(); break;
    case 4: parser = std::make_unique<chipdesc::ParserV4>(); break;
    default: return false;
  }
  return parser->populate(*this, description, size);
}

std::vector<Cluster> Platform::getClusters() const { return keysOf(mClusters); }

const ClusterDesc& Platform::getCluster(Cluster cluster) const {
  static const ClusterDesc kEmpty;
  const auto found = mClusters.find(cluster);
  return found == mClusters.end() ? kEmpty : found->second;
}

bool Platform::isAddressRowType(MemoryType type) {
  return validMemoryType(type) && (kAddressRowTypes >> static_cast<uint32_t>(type) & 1u) != 0;
}

uint64_t Platform::getAddressRow(uint32_t row, MemoryType type) const {
  // Type 19 would fit the array but is no row type, so it throws instead of returning the unset
  // mark.
  if (row >= kAddressRowCount || !isAddressRowType(type)) throwInvalidMapKey();
  return mAddressRows[row][static_cast<size_t>(type)];
}

bool Platform::setVendor(std::string vendor) { mVendor = std::move(vendor); return true; }
bool Platform::setProduct(std::string product) { mProduct = std::move(product); return true; }
bool Platform::setName(std::string name) { mName = std::move(name); return true; }

bool Platform::setOvlWord0(uint32_t value) { mOvlWord0 = value; return true; }
bool Platform::setHardwareId(uint32_t value) { mHardwareId = value; return true; }
bool Platform::setOvlFlag9(bool value) { mOvlFlag9 = value; return true; }
bool Platform::setOvlFlag18(bool value) { mOvlFlag18 = value; return true; }
bool Platform::setOvlFlag19(bool value) { mOvlFlag19 = value; return true; }
bool Platform::setOvlWord10(uint32_t value) { mOvlWord10 = value; return true; }
bool Platform::setHardwareVersion(int32_t value) { mHardwareVersion = value; return true; }
bool Platform::setOvlCode14(int32_t value) { mOvlCode14 = value; return true; }

bool Platform::setAddressRow(uint32_t row, MemoryType type, uint64_t value) {
  if (row >= kAddressRowCount || !isAddressRowType(type)) return false;
  mAddressRows[row][static_cast<size_t>(type)] = value;
  return true;
}

bool Platform::setSwitch(size_t i, bool value) { return setAt(mSwitches, i, value); }
bool Platform::setGeneralParam(size_t i, int64_t value) { return setAt(mGeneralParams, i, value); }
bool Platform::setVolValue(size_t i, uint64_t value) { return setAt(mVolValues, i, value); }
bool Platform::setCswValue(size_t i, uint32_t value) { return setAt(mCswValues, i, value); }
bool Platform::setSysTrailer(size_t i, uint64_t value) { return setAt(mSysTrailer, i, value); }
bool Platform::setGblWord(size_t i, uint32_t value) { return setAt(mGblWords, i, value); }
bool Platform::setLegacyWord(size_t i, uint64_t value) { return setAt(mLegacyWords, i, value); }
bool Platform::setLegacyInt(size_t i, uint32_t value) { return setAt(mLegacyInts, i, value); }
bool Platform::setLegacyFlag(size_t i, bool value) { return setAt(mLegacyFlags, i, value); }

bool Platform::setCluster(Cluster cluster, ClusterDesc desc) {
  // Cores of an earlier record under this value are dropped, not merged; editCluster gives access
  // to add to them.
  mClusters.insert_or_assign(cluster, std::move(desc));
  return true;
}

ClusterDesc& Platform::editCluster(Cluster cluster) {
  // The second argument goes to the ClusterDesc constructor, and only when the key is absent, so
  // an existing entry keeps its cores.
  return mClusters.try_emplace(cluster, cluster).first->second;
}

}  // namespace ketrovan
