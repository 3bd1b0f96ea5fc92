// ModelConfig and its validation rules, which read the load-time hardware
// description of the configuration rules (runtime statics, slot 4) and never
// change it.
#include <vyruntime/model_config.h>

#include <algorithm>

#include "chipdesc/platform.h"
#include "vyruntime/base/log.h"
#include "vyruntime/base/runtime_statics.h"

namespace ketrovan {
namespace {

// Turns a caller's choice of cores or clusters into a core mode, a sorted core list, a core count
// and a number of activation slots. The setters that take cores or clusters check their input
// against the platform description first and assign fields only afterwards, so a refused call
// returns false with the configuration unchanged. A successful mode setter also puts the
// activation slots back to that mode's default, so setActivationSlots has to come after the mode
// is chosen. The forced bundle index and the async flag are independent of the mode.
const Platform& platform() { return internal::configurationPlatform(); }

// Gives the plain number of the enum; the hexadecimal form comes from the {:x} in the messages.
uint32_t hex(Cluster cluster) { return static_cast<uint32_t>(cluster); }
uint32_t hex(Core core) { return static_cast<uint32_t>(core); }

std::vector<Cluster> getAvailableClusters() {
  std::vector<Cluster> clusters = platform().getClusters();
  std::sort(clusters.begin(), clusters.end());
  return clusters;
}

// Every core of the given clusters (global cores included), sorted, without repeats.
std::vector<CoreId> getCoreIdsOfClusters(const std::vector<Cluster>& clusters) {
  std::vector<CoreId> ids;
  for (Cluster cluster : clusters) {
    for (Core core : platform().getCluster(cluster).getCores()) ids.push_back({cluster, core});
  }
  // unique removes only neighbouring repeats, so the sort must come first. A cluster named twice
  // therefore adds its cores once.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

bool checkCluster(Cluster cluster) {
  if (cluster == Cluster::Error) {
    VY_LOG_ERROR("Invalid cluster: `Cluster::Error` is not a valid cluster.");
    return false;
  }
  const std::vector<Cluster> available = getAvailableClusters();
  if (std::find(available.begin(), available.end(), cluster) == available.end()) {
    VY_LOG_ERROR("Invalid cluster: Cluster {:x} is not available.", hex(cluster));
    return false;
  }
  return true;
}

// Accepts an ID only if it names one concrete, available, non-global core. The special values are
// tested first so that each gets its own message.
bool checkSingleCoreModeCoreId(const CoreId& id) {
  if (id.cluster == Cluster::Error) {
    VY_LOG_ERROR("Invalid core ID: `Cluster::Error` is not a valid cluster.");
    return false;
  }
  if (id.core == Core::Error) {
    VY_LOG_ERROR("Invalid core ID: `Core::Error` is not a valid core.");
    return false;
  }
  if (id.core == Core::All) {
    VY_LOG_ERROR("Invalid core ID: `Core::All` is not a valid core.");
    return false;
  }
  // This test can't be left to the lookup below: the available list includes global cores, so the
  // lookup would accept them.
  if (id.core == Core::GlobalCore) {
    VY_LOG_ERROR("Invalid core ID: `Core::GlobalCore` cannot be used in single-core mode.");
    return false;
  }
  const std::vector<CoreId> available = getCoreIdsOfClusters(getAvailableClusters());
  if (std::find(available.begin(), available.end(), id) == available.end()) {
    VY_LOG_ERROR("Invalid core ID: {{Cluster {:x}, Core {:x}}} is not available.", hex(id.cluster),
                 hex(id.core));
    return false;
  }
  return true;
}

int32_t size32(size_t n) { return static_cast<int32_t>(n); }

}  // namespace

ModelConfig::ModelConfig() = default;

ModelConfig::ModelConfig(int32_t num_cores) {
  VY_LOG_WARN(
      "`ModelConfig(int num_cores)` is deprecated and will be removed in a future release. "
      "Please use `ModelConfig()` and `ModelConfig::setSingleCoreMode(int num_cores)` instead.");
  // The result is not passed on: after a refused num_cores the object keeps its default settings,
  // and only the error line tells.
  setSingleCoreMode(num_cores);
}

// Drops the explicit core and cluster choice made by an earlier mode and goes back to one
// activation slot.
bool ModelConfig::setAutoCoreMode() {
  mCoreMode = CoreMode::Auto;
  mCoreAllocationPolicy = CoreAllocationPolicy::Manual;
  mClusters.clear();
  mCoreIds.clear();
  mNumCores = 0;
  mActivationSlots = 1;
  mActivationSlotsSet = false;
  return true;
}

bool ModelConfig::setSingleCoreMode(std::vector<CoreId> core_ids) {
  if (core_ids.empty()) {
    VY_LOG_ERROR("Invalid core IDs: `core_ids` must not be empty.");
    return false;
  }
  for (const CoreId& id : core_ids) {
    if (!checkSingleCoreModeCoreId(id)) return false;
  }
  std::sort(core_ids.begin(), core_ids.end());
  // Repeated IDs count once: three entries with one repeat give mNumCores 2 and 4 activation
  // slots.
  core_ids.erase(std::unique(core_ids.begin(), core_ids.end()), core_ids.end());
  mCoreMode = CoreMode::Single;
  mCoreAllocationPolicy = CoreAllocationPolicy::Manual;
  mCoreIds = std::move(core_ids);
  // Counted from the member, since core_ids has been moved from by now.
  mNumCores = size32(mCoreIds.size());
  mActivationSlots = 2 * mNumCores;
  mActivationSlotsSet = false;
  return true;
}

// Takes a count instead of named cores. The count is only range-checked and stored; the core list
// receives every local core, and the Auto policy marks that the caller did not pick them. With 8
// local cores and num_cores 3, mCoreIds has 8 entries, mNumCores is 3 and mActivationSlots is 16.
bool ModelConfig::setSingleCoreMode(int32_t num_cores) {
  VY_LOG_WARN(
      "`setSingleCoreMode(int num_cores)` is deprecated and will be removed in a future release. "
      "Please use `ModelConfig::setSingleCoreMode(std::vector<CoreId> core_ids)` instead. Note "
      "that when using ZRB v7 or later, this method configures all available cores regardless of "
      "the `num_cores` value.");
  int32_t localCores = 0;
  for (Cluster cluster : platform().getClusters()) {
    for (Core core : platform().getCluster(cluster).getCores()) {
      // Global cores are left out here and in the list built below, so the upper limit equals the
      // length of that list.
      if (core != Core::GlobalCore) ++localCores;
    }
  }
  if (num_cores < 1 || num_cores > localCores) {
    VY_LOG_ERROR(
        "Invalid `num_cores` value: {}. The value must be between 1 and {} (inclusive) to enable "
        "single-core mode. Please specify a valid number within this range. Note that there are "
        "{} available local cores.",
        num_cores, localCores, localCores);
    return false;
  }
  std::vector<CoreId> ids = getCoreIdsOfClusters(getAvailableClusters());
  ids.erase(std::remove_if(ids.begin(), ids.end(),
                           [](const CoreId& id) { return id.core == Core::GlobalCore; }),
            ids.end());
  mCoreIds = std::move(ids);
  mCoreMode = CoreMode::Single;
  mCoreAllocationPolicy = CoreAllocationPolicy::Auto;
  mNumCores = num_cores;
  mActivationSlots = 2 * localCores;
  mActivationSlotsSet = false;
  return true;
}

// Shared body of the multi-core, Global4 and Global setters, which differ only in the mode they
// pass. One bad cluster refuses the whole list.
bool ModelConfig::setClusterMode(CoreMode mode, std::vector<Cluster> clusters) {
  if (clusters.empty()) {
    VY_LOG_ERROR("Invalid clusters: `clusters` must not be empty.");
    return false;
  }
  for (Cluster cluster : clusters) {
    if (!checkCluster(cluster)) return false;
  }
  mCoreMode = mode;
  mCoreAllocationPolicy = CoreAllocationPolicy::Manual;
  mCoreIds = getCoreIdsOfClusters(clusters);
  // Two slots per listed cluster, not per core. The size has to be read before clusters is moved
  // into mClusters.
  mActivationSlots = 2 * size32(clusters.size());
  mActivationSlotsSet = false;
  mClusters = std::move(clusters);
  // Counts every entry of the core list, including any global cores the platform reports for these
  // clusters.
  mNumCores = size32(mCoreIds.size());
  return true;
}

bool ModelConfig::setMultiCoreMode(std::vector<Cluster> clusters) {
  return setClusterMode(CoreMode::Multi, std::move(clusters));
}

bool ModelConfig::setGlobal4CoreMode(std::vector<Cluster> clusters) {
  return setClusterMode(CoreMode::Global4, std::move(clusters));
}

bool ModelConfig::setGlobalCoreMode(std::vector<Cluster> clusters) {
  VY_LOG_WARN(
      "`setGlobalCoreMode` is deprecated. Please consider using `setGlobal8CoreMode` or "
      "`setGlobal4CoreMode` instead.");
  return setClusterMode(CoreMode::Global, std::move(clusters));
}

// Takes no selection, so there is nothing to refuse: the core list covers all available clusters,
// and the slot count is a fixed 2.
bool ModelConfig::setGlobal8CoreMode() {
  mCoreMode = CoreMode::Global8;
  mCoreAllocationPolicy = CoreAllocationPolicy::Manual;
  mCoreIds = getCoreIdsOfClusters(getAvailableClusters());
  mClusters = {Cluster::Cluster0, Cluster::Cluster1};
  mNumCores = size32(mCoreIds.size());
  mActivationSlots = 2;
  mActivationSlotsSet = false;
  return true;
}

bool ModelConfig::forceSingleNPUBundle(int32_t npu_bundle_index) {
  if (npu_bundle_index < -1) {
    VY_LOG_ERROR(
        "Invalid `npu_bundle_index` value: {}. It must be a non-negative integer to specify an NPU "
        "bundle or -1 to indicate that no single NPU bundle is enforced.",
        npu_bundle_index);
    return false;
  }
  // -1 passes the check and lifts a bundle forced earlier.
  mForcedNPUBundleIndex = npu_bundle_index;
  return true;
}

void ModelConfig::setActivationSlots(int32_t count) {
  if (count < 1) {
    VY_LOG_ERROR("Invalid activation slot num: {}. Must be >= 1.", count);
    return;
  }
  mActivationSlots = count;
  // Marks the count as the caller's own; the mode setters clear this mark when they restore their
  // default.
  mActivationSlotsSet = true;
}

void ModelConfig::setAsyncPipelineEnabled(bool enabled) { mAsyncPipelineEnabled = enabled; }

}  // namespace ketrovan
