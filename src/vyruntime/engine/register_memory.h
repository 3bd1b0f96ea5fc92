// Register memory of a watchdog's cores: per bundle a host image of the register
// range its entries span, filled from each task and copied into the register
// memory of the cores before a run; single register writes for supplementary
// programs. Also the card-memory dump setting and the dump itself.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <vyruntime/status.h>
#include <vyruntime/types.h>

namespace ketrovan {

class ActivationManager;
class Driver;
struct NPUTask;

namespace zrb {
class ZRB;
}

// One register-memory word of the bundle on one core.
struct RmemAddress {
  uint8_t type = 0;
  uint32_t index = 0;
  uint64_t address = 0;
};

// Register and buffer addresses for a watchdog's cores.
struct CoreDesignations {
  std::vector<uint64_t> control_registers;
  std::vector<uint64_t> status_registers;
  std::vector<std::vector<uint64_t>> input_addresses;
  std::vector<std::vector<uint64_t>> output_addresses;
};

// The register entries of one bundle, per core.
using CoreRmemMap = std::map<CoreId, std::vector<RmemAddress>>;

// Host image of one bundle's register range: 32-bit values, size in bytes and
// the register index of its first word. Empty for a bundle without entries.
struct RmemImage {
  void* buffer = nullptr;
  uint64_t size = 0;
  int64_t base = 0;
};

class RegisterMemory {
 public:
  RegisterMemory(Driver& device, bool interleave) : mDevice(&device), mInterleave(interleave) {}
  // Gives the images and the scratch word back to the device.
  ~RegisterMemory();
  RegisterMemory(const RegisterMemory&) = delete;
  RegisterMemory& operator=(const RegisterMemory&) = delete;

  // Builds the state for a watchdog of cores (its own core first) over the
  // bundles' register entries, and marks in activationPost the bundles whose
  // entries for the own core start with the activation offset. A bundle without
  // entries for the own core throws std::out_of_range. An entry outside its
  // image gives Model_BrokenZRB; a buffer the device cannot provide gives its
  // status. Either way nothing of this state may be used.
  StatusCode setUp(const std::vector<const CoreRmemMap*>& bundles, const std::vector<CoreId>& cores,
                   const std::vector<CoreId>& targetCores, std::vector<bool>& activationPost);

  // Fills the task's bundle image and writes it to every core, unless nothing
  // changed: no entry type outside 0, 13, 16, 17, no reload, the same slot as
  // lastSlot and the same bundle as the image the cores hold.
  StatusCode init(const NPUTask& task, int32_t slot, bool reload, int32_t lastSlot,
                  const ActivationManager& activations);
  // Writes a supplementary task's arguments into the registers its program
  // lists, on every core of the watchdog. programTypes: the program's register
  // types, one per argument.
  StatusCode initSupplementary(const NPUTask& task, const std::vector<uint8_t>& programTypes,
                               const std::vector<const CoreRmemMap*>& bundles);

  // The cores whose register memory a watchdog of these cores writes: each
  // core, a global core standing for the target cores of its cluster.
  static std::vector<CoreId> registerCores(const std::vector<CoreId>& cores, const std::vector<CoreId>& targetCores);
  // Their register memory's card address, from the hardware description; a
  // core without one is left out (and not written).
  static std::map<CoreId, uint64_t> registerBases(const std::vector<CoreId>& registerCores);

  const std::vector<RmemImage>& images() const { return mImages; }
  const std::vector<CoreId>& rmemCores() const { return mRmemCores; }
  const std::map<CoreId, uint64_t>& bases() const { return mBases; }
  bool always() const { return mAlways; }

 private:
  Driver* mDevice;
  bool mInterleave;
  std::vector<CoreId> mCores;
  std::vector<RmemImage> mImages;
  std::vector<std::vector<RmemAddress>> mEntries;  // per bundle, for the own core
  std::map<CoreId, uint64_t> mBases;
  std::vector<CoreId> mRmemCores;
  bool mAlways = false;
  int32_t mWrittenBundle = -1;  // whose image the cores hold; -1 none, or a supplementary task's arguments
  void* mScratch = nullptr;
};

// Card-memory dumps after every run: VYRUNTIME_DEV_DUMP_DDR_BIN holds a letter
// ('O' reads interleaved), any separator, a delay in milliseconds, ';' and the
// directory.
struct DumpSetting {
  bool on = false;
  bool interleaved = false;
  int32_t delayMs = 0;
  std::string dir;  // ends in '/'
};

// The setting from a value of the variable; off for a value that does not have
// the form above.
DumpSetting parseDumpSetting(const std::string& value);
// The setting from the environment.
DumpSetting dumpSettingFromEnv();

// Writes the card memory that the model file's bundles use on core (its whole
// cluster in Multi mode) to path, after a pause of delayMs. Failures are logged
// and end only the dump.
void dumpDDRBin(Driver& device, const zrb::ZRB& file, CoreId core, CoreMode mode, bool interleaved,
                int32_t delayMs, const std::string& path);

}  // namespace ketrovan
