// ModelConfig: the caller's choice of how a model runs: core mode, the clusters
// and cores it may use, how many cores, a forced NPU bundle, the asynchronous
// pipeline, activation slots and per-bundle latency budgets. Every setter
// validates against the chip's hardware description and refuses an invalid
// choice with an error log line, leaving the configuration as it was.
#pragma once

#include <cstdint>
#include <vector>

#include <vyruntime/export.h>
#include <vyruntime/types.h>

namespace ketrovan {

class VY_API ModelConfig {
 public:
  // Per-bundle latencies in nanoseconds; model creation sizes both lists to the
  // model's bundle count, and the execution engine derives time-outs from them.
  std::vector<uint64_t> early_latencies;
  std::vector<uint64_t> finish_latencies;

  // Core mode Auto, policy Manual, no clusters or cores, forced index -1, the
  // pipeline off, one activation slot.
  ModelConfig();
  // Deprecated: the defaults, then setSingleCoreMode(num_cores), whose refusal
  // leaves the defaults.
  explicit ModelConfig(int32_t num_cores);

  ModelConfig(const ModelConfig&) = default;
  ModelConfig(ModelConfig&&) noexcept = default;
  ModelConfig& operator=(const ModelConfig&) = default;
  ModelConfig& operator=(ModelConfig&&) noexcept = default;
  ~ModelConfig() = default;

  CoreMode getCoreMode() const { return mCoreMode; }
  CoreAllocationPolicy getCoreAllocationPolicy() const { return mCoreAllocationPolicy; }
  const std::vector<Cluster>& getClusters() const { return mClusters; }
  const std::vector<CoreId>& getCoreIds() const { return mCoreIds; }
  int32_t getNumCores() const { return mNumCores; }
  int32_t getForcedNPUBundleIndex() const { return mForcedNPUBundleIndex; }
  bool getAsyncPipelineEnabled() const { return mAsyncPipelineEnabled; }
  int32_t getActivationSlots() const { return mActivationSlots; }
  // Whether setActivationSlots chose the count, rather than the core mode's
  // default (each mode setter sets that again).
  bool hasActivationSlotsSet() const { return mActivationSlotsSet; }

  // Mode setters: true on success; on refusal false with nothing changed.
  bool setAutoCoreMode();
  bool setSingleCoreMode(std::vector<CoreId> core_ids);
  // Deprecated: every local core, num_cores of them used.
  bool setSingleCoreMode(int32_t num_cores);
  bool setMultiCoreMode(std::vector<Cluster> clusters);
  bool setGlobal4CoreMode(std::vector<Cluster> clusters);
  // Deprecated: use setGlobal8CoreMode or setGlobal4CoreMode.
  bool setGlobalCoreMode(std::vector<Cluster> clusters);
  bool setGlobal8CoreMode();

  // -1 (no bundle forced) or a bundle index; smaller values are refused.
  bool forceSingleNPUBundle(int32_t npu_bundle_index);
  // A count below 1 is refused with a log line and changes nothing.
  void setActivationSlots(int32_t count);
  void setAsyncPipelineEnabled(bool enabled);

 private:
  bool setClusterMode(CoreMode mode, std::vector<Cluster> clusters);

  CoreMode mCoreMode = CoreMode::Auto;
  CoreAllocationPolicy mCoreAllocationPolicy = CoreAllocationPolicy::Manual;
  std::vector<Cluster> mClusters;
  std::vector<CoreId> mCoreIds;
  int32_t mNumCores = 0;
  int32_t mForcedNPUBundleIndex = -1;
  bool mAsyncPipelineEnabled = false;
  int32_t mActivationSlots = 1;
  bool mActivationSlotsSet = false;
};

}  // namespace ketrovan
