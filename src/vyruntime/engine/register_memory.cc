// Register memory of a watchdog's cores: the per-bundle host images filled from
// each task and written to the cores before a run, the single writes of
// supplementary programs, and the card-memory dump setting and dump.
#include "vyruntime/engine/register_memory.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <chipdesc/platform.h>
#include <fenwix/fs_utils.h>

#include "os/os_clock.h"
#include "vyruntime/engine/activation_manager.h"
#include "vyruntime/card/card_memory.h"
#include "vyruntime/card/driver.h"
#include "vyruntime/base/env_var.h"
#include "vyruntime/base/log.h"
#include "vyruntime/base/map_at.h"
#include "vyruntime/engine/npu_task.h"
#include "vyruntime/base/trace.h"
#include "vyruntime/base/runtime_statics.h"
#include "zrb/zrb.h"

namespace ketrovan {

namespace {

// An entry of this type in the own core's list makes setUp mark the bundle in activationPost. The
// type is also a kept one, so init stores no value for it.
constexpr uint8_t kRmemActivationPost = 14;
// Exclusive bound in bytes: a dump of exactly this size is already refused.
constexpr uint64_t kDumpLimit = 1048576000;

// Types whose value does not depend on the task alone: 0 and the activation offsets.
bool isSlotType(uint8_t type) { return type == 0 || type == 13 || type == 16 || type == 17; }

// Types whose word init takes from the task's rmem_values, at the entry's position in the list.
bool isValueType(uint8_t type) {
  return type == 1 || type == 2 || type == 11 || type == 15 || (type >= 18 && type <= 21);
}

// Types init leaves alone: their image words stay at the zero from setUp. Such a word is still
// copied to the cores when it lies below the highest word init stores.
bool isKeptType(uint8_t type) { return (type >= 3 && type <= 10) || type == 14; }

}  // namespace

// Also works after a setUp that stopped half-way: buffers never obtained are null and skipped. The
// device must still exist at this point.
RegisterMemory::~RegisterMemory() {
  for (const RmemImage& image : mImages)
    if (image.buffer != nullptr) mDevice->freeHostMemory(image.buffer);
  if (mScratch != nullptr) mDevice->freeHostMemory(mScratch);
}

// Keeps the order of cores and drops no duplicates: a core listed both by itself and through its
// cluster's global core appears twice. A global core whose cluster has no target core adds
// nothing.
std::vector<CoreId> RegisterMemory::registerCores(const std::vector<CoreId>& cores,
                                                  const std::vector<CoreId>& targetCores) {
  std::vector<CoreId> found;
  for (const CoreId& core : cores) {
    if (core.core != Core::GlobalCore) {
      found.push_back(core);
      continue;
    }
    for (const CoreId& target : targetCores)
      if (target.cluster == core.cluster) found.push_back(target);
  }
  return found;
}

std::map<CoreId, uint64_t> RegisterMemory::registerBases(const std::vector<CoreId>& registerCores) {
  std::map<CoreId, uint64_t> bases;
  const Platform platform;
  for (const CoreId& core : registerCores) {
    const CoreDesc& desc = platform.getCluster(core.cluster).getCore(core.core);
    // A core without register memory in the hardware description is not written.
    if (desc.hasAddress(MemoryType::RMEM)) bases[core] = desc.getMemoryAddress(MemoryType::RMEM);
  }
  return bases;
}

StatusCode RegisterMemory::setUp(const std::vector<const CoreRmemMap*>& bundles, const std::vector<CoreId>& cores,
                                 const std::vector<CoreId>& targetCores, std::vector<bool>& activationPost) {
  // The own core is read from the front of the list, so an empty list must stop here.
  if (cores.empty()) return StatusCode::InternalError;
  mCores = cores;
  const CoreId own = cores.front();
  mRmemCores = registerCores(cores, targetCores);
  mBases = registerBases(mRmemCores);
  const uint64_t ownBase = mBases[own];

  activationPost.assign(bundles.size(), false);
  for (size_t b = 0; b < bundles.size(); ++b) {
    const std::vector<RmemAddress>& entries = mapAt(*bundles[b], own);
    // mEntries and mImages grow together, even for a bundle without entries, so that one bundle
    // index addresses both.
    mEntries.push_back(entries);
    mImages.emplace_back();
    if (entries.empty()) continue;
    uint64_t lo = std::numeric_limits<uint64_t>::max(), hi = 0;
    for (const RmemAddress& entry : entries) {
      if (entry.type == kRmemActivationPost) activationPost[b] = true;
      // One such entry in any bundle turns off init's shortcut for all bundles of this watchdog.
      if (!isSlotType(entry.type)) mAlways = true;
      lo = std::min(lo, entry.address);
      hi = std::max(hi, entry.address);
    }
    RmemImage& image = mImages.back();
    // hi is the address where the last word starts, hence the 4 extra bytes. With an own base of
    // 0x1000 and entries at 0x1010 and 0x101C, size is 16 and base is index 4.
    image.size = hi - lo + 4;
    image.base = static_cast<int64_t>((lo - ownBase) / 4);
    // Every entry's word must lie inside the image.
    for (const RmemAddress& entry : entries) {
      const int64_t d = static_cast<int64_t>(entry.index) - image.base;
      // init stores through these indices without a further check, so a bad one must be refused
      // here. With size 16 and base 4, index 7 gives d = 3 and ends at byte 16, which fits; index
      // 8 would end at byte 20 and fails. The test of lo catches the case where the unsigned
      // subtraction above has wrapped.
      if (lo < ownBase || hi - lo > (1u << 20) || d < 0 || static_cast<uint64_t>(d) * 4 + 4 > image.size) {
        VY_LOG_ERROR("Register entry {} of bundle {} lies outside its register image.", entry.index, b);
        return StatusCode::Model_BrokenZRB;
      }
    }
    const StatusCode status = mDevice->allocateHostMemory(&image.buffer, image.size);
    if (status != StatusCode::OK || image.buffer == nullptr) {
      // The destructor frees every non-null buffer, so nothing from a failed allocation may stay
      // here.
      image.buffer = nullptr;
      return status == StatusCode::OK ? StatusCode::Driver_FailedToAllocateHostMemory : status;
    }
    // Gaps between entries and words of kept types are never filled by init, so this zero is what
    // the cores receive for them.
    std::memset(image.buffer, 0, image.size);
  }
  const StatusCode status = mDevice->allocateHostMemory(&mScratch, 4);
  if (status != StatusCode::OK || mScratch == nullptr) {
    mScratch = nullptr;
    return status == StatusCode::OK ? StatusCode::Driver_FailedToAllocateHostMemory : status;
  }
  return StatusCode::OK;
}

// Fills the image from the own core's entries, then copies the same bytes to each core in one
// block, at that core's own register base.
StatusCode RegisterMemory::init(const NPUTask& task, int32_t slot, bool reload, int32_t lastSlot,
                                const ActivationManager& activations) {
  TraceScope trace(&internal::traceRecorder(), TraceCategory{}, "init rmem");
  const int32_t bundle = task.npu_op_idx;
  // mWrittenBundle is -1 after a failed write or a supplementary task, so no valid bundle index
  // matches it then and the image is written again.
  if (!mAlways && !reload && slot == lastSlot && bundle == mWrittenBundle) return StatusCode::OK;
  if (bundle < 0 || static_cast<size_t>(bundle) >= mImages.size()) {
    VY_LOG_ERROR("Failed to write RMEM: invalid bundle index {}", bundle);
    return StatusCode::Model_BrokenZRB;
  }
  const RmemImage& image = mImages[static_cast<size_t>(bundle)];
  const std::vector<RmemAddress>& entries = mEntries[static_cast<size_t>(bundle)];
  auto* words = static_cast<uint32_t*>(image.buffer);
  // Highest image word stored in this pass; it decides how many bytes are copied.
  int64_t m = -1;
  for (size_t j = 0; j < entries.size(); ++j) {
    const uint8_t type = entries[j].type;
    // Inside the image: checked at set-up.
    const int64_t d = static_cast<int64_t>(entries[j].index) - image.base;
    uint32_t value = 0;
    if (type == 0) {
      value = 0;
    } else if (isValueType(type)) {
      // Values are found by the entry's position, not its register index, and other types use up a
      // position too. For entry types 0, 1, 13, 2 the values read are rmem_values[1] and
      // rmem_values[3].
      if (j >= task.rmem_values.size()) {
        VY_LOG_ERROR("Failed to write RMEM: no value for register entry {}", j);
        return StatusCode::Model_InvalidRmemType;
      }
      value = static_cast<uint32_t>(task.rmem_values[j]);
    } else if (isKeptType(type)) {
      continue;
    } else if (type == 13 || type == 16 || type == 17) {
      // Of these three types only 17 passes false to getOffset. The offset is cut to 32 bits.
      value = static_cast<uint32_t>(activations.getOffset(bundle, slot, type != 17));
    } else {
      VY_LOG_ERROR("Failed to write RMEM: Invalid RmemType, 0x{:x}", type);
      return StatusCode::Model_InvalidRmemType;
    }
    words[d] = value;
    m = std::max(m, d);
  }
  // Copies only up to the last stored word. If words 0 and 2 are stored and word 5 is of a kept
  // type, m is 2 and 12 bytes go out, not 24. With nothing stored, m stays -1 and n is 0.
  const uint64_t n = std::min(static_cast<uint64_t>(m + 1) * 4, image.size);
  // Cleared before the first write: a failure part-way leaves some cores with new values and
  // others with old ones, and the next init must not take them for a complete image.
  mWrittenBundle = -1;
  for (const CoreId& core : mRmemCores) {
    if (n == 0) break;
    const auto base = mBases.find(core);
    if (base == mBases.end()) continue;
    // image.base counts words, so it is multiplied by 4: base 4 starts 16 bytes into the core's
    // register memory.
    const uint64_t written = writeCardMemory(*mDevice, base->second + 4 * static_cast<uint64_t>(image.base), 0, n,
                                             image.buffer, mInterleave);
    if (written != n) {
      VY_LOG_ERROR("Failed to write RMEM: {} of {} bytes written", written, n);
      return StatusCode::Driver_FailedToWriteMemoryBuffer;
    }
  }
  mWrittenBundle = bundle;
  return StatusCode::OK;
}

// Unlike init, this walks the watchdog's cores as given, without replacing a global core, and uses
// each core's own entries and their card addresses, one word per write.
StatusCode RegisterMemory::initSupplementary(const NPUTask& task, const std::vector<uint8_t>& programTypes,
                                             const std::vector<const CoreRmemMap*>& bundles) {
  TraceScope trace(&internal::traceRecorder(), TraceCategory{}, "init rmem");
  const int32_t bundle = task.npu_op_idx;
  if (bundle < 0 || static_cast<size_t>(bundle) >= bundles.size()) {
    VY_LOG_ERROR("Failed to write RMEM: invalid bundle index {}", bundle);
    return StatusCode::Model_BrokenZRB;
  }
  const CoreRmemMap& map = *bundles[static_cast<size_t>(bundle)];
  // The writes below change registers that a bundle image may have set, so the next init has to
  // write its image in full.
  mWrittenBundle = -1;
  for (const CoreId& core : mCores) {
    const auto found = map.find(core);
    if (found == map.end()) {
      VY_LOG_ERROR("Failed to write RMEM: bundle {} has no registers for core {:x}", bundle,
                   static_cast<uint32_t>(core.cluster) | static_cast<uint32_t>(core.core));
      return StatusCode::Model_BrokenZRB;
    }
    for (const RmemAddress& entry : found->second) {
      // The position of the type in programTypes selects the argument. With types {5, 9}, each
      // entry of type 9 gets rmem_args[1] and an entry of type 3 is skipped. If a type is listed
      // twice, the first position counts.
      const auto listed = std::find(programTypes.begin(), programTypes.end(), entry.type);
      if (listed == programTypes.end()) continue;
      const auto k = static_cast<size_t>(listed - programTypes.begin());
      if (k >= task.rmem_args.size()) {
        VY_LOG_ERROR("Failed to write RMEM: no argument {} for the supplementary program", k);
        return StatusCode::Model_BrokenZRB;
      }
      const auto value = static_cast<uint32_t>(task.rmem_args[k]);
      std::memcpy(mScratch, &value, 4);
      const uint64_t written = writeCardMemory(*mDevice, entry.address, 0, 4, mScratch, mInterleave);
      if (written != 4) {
        VY_LOG_ERROR("Failed to write RMEM: {} of {} bytes written", written, 4);
        return StatusCode::Driver_FailedToWriteMemoryBuffer;
      }
    }
  }
  return StatusCode::OK;
}

// For example, "O,250;/tmp/d" gives interleaved reads, a delay of 250 ms and the directory
// "/tmp/d/".
DumpSetting parseDumpSetting(const std::string& value) {
  DumpSetting setting;
  const size_t semicolon = value.find(';');
  // The semicolon must be among the first 32 characters, otherwise the setting stays off.
  if (value.size() < 2 || semicolon == std::string::npos || semicolon >= 32) return setting;
  setting.on = true;
  setting.interleaved = value[0] == 'O';
  // The delay: blanks, an optional sign, then digits up to the first other character.
  size_t i = std::min<size_t>(2, semicolon);
  while (i < semicolon && std::isspace(static_cast<unsigned char>(value[i]))) ++i;
  bool negative = false;
  if (i < semicolon && (value[i] == '+' || value[i] == '-')) negative = value[i++] == '-';
  int64_t delay = 0;
  // Capping at 2^32 after each digit keeps a long number from overflowing. The clamp below then
  // brings it into 32 bits: 99999999999 ends as 2147483647.
  for (; i < semicolon && std::isdigit(static_cast<unsigned char>(value[i])); ++i)
    delay = std::min<int64_t>(delay * 10 + (value[i] - '0'), int64_t{1} << 32);
  if (negative) delay = -delay;
  setting.delayMs = static_cast<int32_t>(
      std::clamp<int64_t>(delay, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
  setting.dir = value.substr(semicolon + 1);
  // Callers can append a file name directly; an empty directory becomes "/".
  if (setting.dir.empty() || setting.dir.back() != '/') setting.dir += '/';
  return setting;
}

DumpSetting dumpSettingFromEnv() {
  constexpr const char* kName = "VYRUNTIME_DEV_DUMP_DDR_BIN";
  // A std::string cannot be built from a null pointer, so the variable is read only after this
  // check.
  if (!isEnvFlagOn(kName)) return {};
  return parseDumpSetting(std::getenv(kName));
}

// Dumps one contiguous range, from the lowest input address to the highest section end, with
// whatever lies between them. Output addresses do not count.
void dumpDDRBin(Driver& device, const zrb::ZRB& file, CoreId core, CoreMode mode, bool interleaved,
                int32_t delayMs, const std::string& path) {
  // The delay goes to nanoseconds and back in 32 bits: above 4294 ms it wraps.
  const uint32_t ns = static_cast<uint32_t>(delayMs) * 1000000u;
  // A delay of 0 still pauses for 1 ms.
  os::sleepFor(std::max<uint32_t>(ns / 1000000u, 1));

  auto belongs = [&](const zrb::Designation& d) {
    return d.config.core.cluster == core.cluster && (mode == CoreMode::Multi || d.config.core.core == core.core);
  };
  // Start values that mean nothing was found; the test after the loops relies on them.
  uint64_t base = std::numeric_limits<uint64_t>::max(), end = 0;
  for (const zrb::Bundle& bundle : file.getBundles()) {
    for (const zrb::Input& input : bundle.getInputs())
      for (const zrb::Designation& d : input.designations)
        if (belongs(d)) base = std::min(base, d.address);
    for (const zrb::SectionBinary& section : bundle.getSectionBinaries())
      for (const zrb::Designation& d : section.designations)
        if (belongs(d)) {
          // A section end that wraps past 64 bits is replaced by the maximum, so it cannot pass
          // for a low address.
          const uint64_t last = d.address + section.size;
          end = std::max(end, last < d.address ? std::numeric_limits<uint64_t>::max() : last);
        }
  }
  if (base == std::numeric_limits<uint64_t>::max() || end == 0) {
    VY_LOG_ERROR("dumpDDRBin: Failed to get base_addr or end_addr, (0x{:x}, 0x{:x})", base, end);
    return;
  }
  const uint64_t size = end - base;  // an end below the base wraps to a size refused below
  // Tested before allocating, so the host buffer stays below the limit.
  if (size >= kDumpLimit) {
    VY_LOG_ERROR("dumpDDRBin: dump size is too big, {}", size);
    return;
  }
  void* buffer = nullptr;
  if (device.allocateHostMemory(&buffer, size) != StatusCode::OK || buffer == nullptr) {
    VY_LOG_ERROR("Failed to allocate host memory of size, {}", size);
    return;
  }
  readCardMemory(device, base, 0, size, buffer, interleaved);
  fenwix::writeBinaryFile(path, buffer, size);
  device.freeHostMemory(buffer);
}

}  // namespace ketrovan
