// Checks of a loaded model file before model creation builds its descriptions:
// the records a bundle needs, the cores each core mode places inputs, outputs
// and program sections on, the core mode that an Auto configuration receives,
// relocatability, the file against the configuration, and the reduction of every
// bundle to one core mode. Each check logs its own failure at error level and
// answers false (or sets a status); model creation turns that into its status.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <vyruntime/model_config.h>
#include <vyruntime/status.h>

#include "zrb/zrb.h"

namespace ketrovan::model_checks {

// A core id as one word, cluster | core.
inline uint32_t packedCoreKey(const CoreId& id) {
  return static_cast<uint32_t>(id.cluster) | static_cast<uint32_t>(id.core);
}

// The designation's own core, or its core record's when the own one is the error id.
uint32_t effectiveCoreKey(const zrb::Designation& designation);
CoreId effectiveCore(const zrb::Designation& designation);

// The first bundle has inputs, outputs and section binaries.
bool checkZRB(const zrb::ZRB& file);
// Every core mode the file lists is allowed on the chip and passes checkZRBCoresAtEachMode.
bool checkZRBCores(const zrb::ZRB& file);
// Core validity and placement of inputs, outputs and sections for one core mode.
bool checkZRBCoresAtEachMode(const zrb::ZRB& file, uint32_t mode);
// The configuration for core mode Auto: the one core mode and the cores of the
// first bundle (every core of the chip for a relocatable file).
ModelConfig detectSupportedCoreMode(const zrb::ZRB& file, const ModelConfig& config, StatusCode& status);
bool isRelocatableForCoreMode(const zrb::ZRB& file, CoreMode mode);
// Some bundle has a register-memory id of type 2 (a cache register).
bool hasCacheRmemId(const zrb::ZRB& file);
bool doesZRBAndModelConfigMatch(const zrb::ZRB& file, const ModelConfig& config);
bool doesSupportedCoresMatchGivenCoreModeAndCores(const std::vector<zrb::CoreConfig>& cores, CoreMode mode,
                                                  const std::vector<CoreId>& coreIds);
// Every bundle, in order, reduced to its records of core mode m.
std::vector<zrb::Bundle> filterBundlesByCoreMode(const std::vector<zrb::Bundle>& bundles, CoreMode mode);
// Every program section that launch patches in a relocatable model is listed by
// a relocation record: the IMEM section (type 0) of a bundle without init
// sections by a record of code 0, the IMEM init start section (type 5) by one
// of code 1. A section no record lists could never be patched.
bool programsRelocatable(const std::vector<zrb::Bundle>& bundles);
// The supported-cores box, as the model summary writes it.
std::string supportedCoresToString(const std::vector<zrb::CoreConfig>& cores);

}  // namespace ketrovan::model_checks
