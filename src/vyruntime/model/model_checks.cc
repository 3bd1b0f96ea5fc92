// Model-file checks run by model creation, in the order creation calls them.
#include "vyruntime/model/model_checks.h"

#include <algorithm>
#include <map>
#include <set>
#include <sstream>

#include "chipdesc/platform.h"
#include "vyruntime/base/log.h"
#include "vyruntime/model/relocation_helper.h"
#include "vyruntime/model/summary.h"

namespace ketrovan::model_checks {
namespace {

// The enumerators as plain integers, because the file's records hold the core mode as a raw
// uint32_t; being constexpr, they can also serve as case labels below.
constexpr uint32_t kSingle = static_cast<uint32_t>(CoreMode::Single);
constexpr uint32_t kMulti = static_cast<uint32_t>(CoreMode::Multi);
constexpr uint32_t kGlobal = static_cast<uint32_t>(CoreMode::Global);
constexpr uint32_t kGlobal4 = static_cast<uint32_t>(CoreMode::Global4);
constexpr uint32_t kGlobal8 = static_cast<uint32_t>(CoreMode::Global8);
// Packed the same way as packedCoreKey, so it compares directly with the keys built there; a
// change to that packing has to be made here too.
constexpr uint32_t kCluster0GlobalCore =
    static_cast<uint32_t>(Cluster::Cluster0) | static_cast<uint32_t>(Core::GlobalCore);

// Both halves have to be Error. An id with only one such half counts as a real id here, whereas
// checkZRBCoresAtEachMode refuses a core record with either half set to Error.
bool isErrorId(const CoreId& id) { return id.cluster == Cluster::Error && id.core == Core::Error; }

// The keys of the cores on which one input's or output's designations of the mode lie.
template <typename Record>
std::set<uint32_t> designatedCores(const Record& record, uint32_t mode) {
  std::set<uint32_t> keys;
  for (const zrb::Designation& designation : record.designations) {
    // This reads the core of the attached core record and ignores legacyCore, unlike the section
    // check, which goes through effectiveCoreKey. Repeated designations on one core collapse in
    // the set.
    if (designation.config.coreMode == mode) keys.insert(packedCoreKey(designation.config.core));
  }
  return keys;
}

// Each record by itself has to lie on exactly the target cores. With targets {A, B}, an input
// designated on A only fails, and so does one on A, B and C. A record without a designation of the
// mode yields the empty set, which matches only when there are no targets. An empty record list
// passes.
template <typename Record>
bool ioCoresMatch(const std::vector<Record>& records, uint32_t mode, const std::set<uint32_t>& targets,
                  const char* kind) {
  for (const Record& record : records) {
    if (designatedCores(record, mode) != targets) {
      VY_LOG_ERROR(
          "The ZRB file is invalid. A core mismatch was detected in {} designations (core mode 0x{:x}). "
          "Please check if it was compiled properly.",
          kind, mode);
      return false;
    }
  }
  return true;
}

// Keeps the records with a designation of the mode, and in them only those designations.
template <typename Record>
std::vector<Record> keepDesignated(const std::vector<Record>& records, uint32_t mode) {
  std::vector<Record> kept;
  for (const Record& record : records) {
    // Copying the whole record first carries its other fields over; only the designation list is
    // rebuilt.
    Record copy = record;
    copy.designations.clear();
    for (const zrb::Designation& designation : record.designations) {
      if (designation.config.coreMode == mode) copy.designations.push_back(designation);
    }
    // Records left without a designation are dropped, so a record's position in the result can
    // differ from its position in the input.
    if (!copy.designations.empty()) kept.push_back(std::move(copy));
  }
  return kept;
}

constexpr uint32_t kImemSectionType = 0;
constexpr uint32_t kImemInitSectionType = 4;
constexpr uint32_t kImemInitStartSectionType = 5;

}  // namespace

CoreId effectiveCore(const zrb::Designation& designation) {
  return isErrorId(designation.legacyCore) ? designation.config.core : designation.legacyCore;
}

uint32_t effectiveCoreKey(const zrb::Designation& designation) { return packedCoreKey(effectiveCore(designation)); }

bool checkZRB(const zrb::ZRB& file) {
  // Failures are collected instead of returned at once, so a bundle lacking both inputs and
  // outputs gets both messages before the closing one.
  bool valid = true;
  const auto& bundles = file.getBundles();
  if (bundles.empty()) {
    VY_LOG_ERROR("No bundle in the ZRB.");
    valid = false;
  } else {
    const zrb::Bundle& first = bundles.front();
    if (first.getInputs().empty()) {
      VY_LOG_ERROR("No input data in the ZRB.");
      valid = false;
    }
    if (first.getOutputs().empty()) {
      VY_LOG_ERROR("No output data in the ZRB.");
      valid = false;
    }
    if (first.getSectionBinaries().empty()) {
      VY_LOG_ERROR("No section binaries data in the ZRB.");
      valid = false;
    }
  }
  if (!valid) VY_LOG_ERROR("The ZRB file is invalid. Please check if it was compiled properly.");
  return valid;
}

// The modes are gathered from all bundles first, then each mode is checked against every bundle. A
// mode listed by one bundle only is therefore also checked in the others, where it has no target
// cores and inputs or outputs designated for it are a mismatch. A file without core records has no
// modes and passes.
bool checkZRBCores(const zrb::ZRB& file) {
  const std::string product = Platform().getProduct();
  std::set<uint32_t> modes;
  for (const zrb::Bundle& bundle : file.getBundles()) {
    for (const zrb::CoreConfig& record : bundle.getCores()) {
      if (product == "kestrin-v4" && record.coreMode != kSingle) {
        VY_LOG_ERROR("Kestrin-v4 only supports Single core mode, but your ZRB contains 0x{:x} core mode.",
                     record.coreMode);
        return false;
      }
      modes.insert(record.coreMode);
    }
  }
  for (uint32_t mode : modes) {
    if (!checkZRBCoresAtEachMode(file, mode)) return false;
  }
  return true;
}

// Builds two sets from the bundle's core records: targets, the cores on which every input and
// output must lie, and binaries, the cores on which the program sections must lie. The core mode
// decides which record goes into which set, and the designations are then compared with them for
// equality, so extra cores fail as well as missing ones.
bool checkZRBCoresAtEachMode(const zrb::ZRB& file, uint32_t mode) {
  for (const zrb::Bundle& bundle : file.getBundles()) {
    // Counted in a pass of its own, over the records of every mode, because the Global case below
    // needs the total before it handles its first record.
    size_t globalRecords = 0;
    for (const zrb::CoreConfig& record : bundle.getCores()) {
      if (record.core.core == Core::GlobalCore) ++globalRecords;
    }

    std::set<uint32_t> targets, binaries;
    for (const zrb::CoreConfig& record : bundle.getCores()) {
      // Records of other modes are skipped before the validity test, so an error id is reported
      // only in the pass for its own mode.
      if (record.coreMode != mode) continue;
      const uint32_t key = packedCoreKey(record.core);
      if (record.core.core == Core::Error || record.core.cluster == Cluster::Error) {
        VY_LOG_ERROR("Invalid target core (Core id 0x{:x}) detected.", key);
        return false;
      }
      const bool global = record.core.core == Core::GlobalCore;
      switch (mode) {
        case kSingle:
          targets.insert(key);
          binaries.insert(key);
          break;
        // Multi splits the roles: inputs and outputs belong on the ordinary cores, the program on
        // the global core.
        case kMulti:
          (global ? binaries : targets).insert(key);
          break;
        case kGlobal:
          // When the bundle has exactly two global-core records, the one on Cluster1 is left out,
          // so Cluster0 and Cluster1 together expect only Cluster0's global core. A lone record on
          // Cluster1 gives a count of 1 and is kept. Ordinary cores add nothing in this mode.
          if (global && !(record.core.cluster == Cluster::Cluster1 && globalRecords == 2)) {
            targets.insert(key);
            binaries.insert(key);
          }
          break;
        case kGlobal4:
          if (global) {
            targets.insert(key);
            binaries.insert(key);
          }
          break;
        case kGlobal8:
          // Only the global core of Cluster0 is expected to hold data and program; other valid
          // records of this mode are accepted but add nothing.
          if (key == kCluster0GlobalCore) {
            targets.insert(key);
            binaries.insert(key);
          }
          break;
        default:
          VY_LOG_ERROR("Unexpected core mode, 0x{:x}", mode);
          return false;
      }
    }

    if (!ioCoresMatch(bundle.getInputs(), mode, targets, "INPUT")) return false;
    if (!ioCoresMatch(bundle.getOutputs(), mode, targets, "OUTPUT")) return false;

    // Cores are merged per section type before comparing, so two sections of one type, one on core
    // A and one on core B, together satisfy binaries {A, B}. A type without a designation of this
    // mode gets no entry and is not checked.
    std::map<uint32_t, std::set<uint32_t>> sectionCores;
    for (const zrb::SectionBinary& section : bundle.getSectionBinaries()) {
      for (const zrb::Designation& designation : section.designations) {
        if (designation.config.coreMode == mode) {
          sectionCores[section.sectionType].insert(effectiveCoreKey(designation));
        }
      }
    }
    for (const auto& [type, cores] : sectionCores) {
      if (cores != binaries) {
        VY_LOG_ERROR(
            "The ZRB file is invalid. A core mismatch was detected in binary section 0x{:x} (core mode "
            "0x{:x}). Please check if it was compiled properly.",
            type, mode);
        return false;
      }
    }
  }
  return true;
}

// On failure the configuration comes back as it was passed in, with the cause in status, so
// callers have to look at status before using the result.
ModelConfig detectSupportedCoreMode(const zrb::ZRB& file, const ModelConfig& config, StatusCode& status) {
  ModelConfig result = config;
  // Taken from the caller's configuration up front and put back after the mode setter has run, but
  // only when above 1.
  const int32_t slots = config.getActivationSlots();

  static const std::vector<zrb::CoreConfig> kNoRecords;
  const auto& bundles = file.getBundles();
  const auto& records = bundles.empty() ? kNoRecords : bundles.front().getCores();
  // An empty record list counts as failure too, which is what allows the front() calls after this
  // check: past it there is at least one bundle and one record.
  bool oneMode = !records.empty();
  for (const zrb::CoreConfig& record : records) {
    if (record.coreMode != records.front().coreMode) oneMode = false;
  }
  if (!oneMode) {
    VY_LOG_ERROR("`CoreMode::Auto` can be used only when ZRB has exactly one core mode.");
    status = StatusCode::Model_ZRBAndModelConfigNotMatch;
    return result;
  }
  const uint32_t mode = records.front().coreMode;

  std::vector<Cluster> clusters;
  std::vector<CoreId> cores;
  if (bundles.front().getRelocAddrs().empty()) {
    for (const zrb::CoreConfig& record : records) {
      // Both lists are filled whatever the mode is, and the switch below picks one: Single uses
      // the ordinary cores, Multi, Global and Global4 the clusters, Global8 neither.
      if (record.core.core == Core::GlobalCore) {
        clusters.push_back(record.core.cluster);
      } else {
        cores.push_back(record.core);
      }
    }
  } else {
    const Platform platform;
    for (Cluster cluster : platform.getClusters()) {
      clusters.push_back(cluster);
      for (Core core : platform.getCluster(cluster).getCores()) {
        if (core != Core::GlobalCore) cores.push_back({cluster, core});
      }
    }
  }

  // The setter's answer is not needed: a refusal leaves the mode Auto, which the
  // configuration check refuses.
  switch (mode) {
    case kSingle: result.setSingleCoreMode(cores); break;
    case kMulti: result.setMultiCoreMode(clusters); break;
    case kGlobal: result.setGlobalCoreMode(clusters); break;
    case kGlobal4: result.setGlobal4CoreMode(clusters); break;
    case kGlobal8: result.setGlobal8CoreMode(); break;
    default:
      VY_LOG_ERROR("The ZRB contains an invalid CoreMode");
      status = StatusCode::Model_ZRBAndModelConfigNotMatch;
      return result;
  }
  if (slots > 1) result.setActivationSlots(slots);
  status = StatusCode::OK;
  return result;
}

// Every bundle needs exactly the required number of code 0 relocation records for the mode: a
// Global4 bundle with 4 or 6 of them is refused just as one with none. Global and Auto are never
// relocatable here, while an empty bundle list passes for the four modes with a required count.
bool isRelocatableForCoreMode(const zrb::ZRB& file, CoreMode mode) {
  size_t required = 0;
  switch (mode) {
    case CoreMode::Single: required = 1; break;
    case CoreMode::Multi:
    case CoreMode::Global4: required = 5; break;
    case CoreMode::Global8: required = 10; break;
    default: return false;
  }
  for (const zrb::Bundle& bundle : file.getBundles()) {
    size_t count = 0;
    for (const zrb::RelocEntry& reloc : bundle.getRelocAddrs()) {
      if (reloc.coreMode == static_cast<uint32_t>(mode) && reloc.code == 0) ++count;
    }
    if (count != required) return false;
  }
  return true;
}

bool hasCacheRmemId(const zrb::ZRB& file) {
  for (const zrb::Bundle& bundle : file.getBundles()) {
    for (const zrb::RmemId& id : bundle.getRmemIds()) {
      if (id.type == 2) return true;
    }
  }
  return false;
}

// Cores are compared with the first bundle's records only, but the cache test looks through all
// bundles.
bool doesZRBAndModelConfigMatch(const zrb::ZRB& file, const ModelConfig& config) {
  static const std::vector<zrb::CoreConfig> kNoRecords;
  const auto& bundles = file.getBundles();
  const auto& records = bundles.empty() ? kNoRecords : bundles.front().getCores();
  const int32_t count = config.getNumCores();

  switch (config.getCoreAllocationPolicy()) {
    case CoreAllocationPolicy::Auto: {
      int64_t single = 0;
      for (const zrb::CoreConfig& record : records) {
        if (record.coreMode == kSingle) ++single;
      }
      // Auto needs at least as many Single records as requested cores. With 2 requested, 1 record
      // ends in the message with both numbers, and 0 records in the one with the table of
      // supported cores.
      if (single >= count) {
        if (hasCacheRmemId(file) && count >= 2) {
          VY_LOG_ERROR("Model using cache is allowed to use only one NPU core.");
          return false;
        }
        return true;
      }
      if (single > 0) {
        VY_LOG_ERROR(
            "Core allocation policy is set to `Auto`, but the number of supported single-core mode cores ({}) "
            "in the ZRB file is less than the requested number of cores ({}) for automatic allocation. Adjust "
            "the configuration accordingly.",
            single, count);
        return false;
      }
      VY_LOG_ERROR(
          "Core allocation policy is set to `Auto`, but no supported single-core mode cores are detected in "
          "the ZRB file. The ZRB file supports the following core mode and cores.\n{}",
          supportedCoresToString(records));
      return false;
    }
    case CoreAllocationPolicy::Manual: {
      const CoreMode mode = config.getCoreMode();
      if (!doesSupportedCoresMatchGivenCoreModeAndCores(records, mode, config.getCoreIds())) return false;
      // Runs after the core match, so a configuration that fails both gets only the core message.
      // The limit is 1 for Single and 5 for Global4; other modes have no cache limit here.
      if (hasCacheRmemId(file) &&
          ((mode == CoreMode::Single && count > 1) || (mode == CoreMode::Global4 && count > 5))) {
        VY_LOG_ERROR("Model using cache is allowed to use only one NPU core.");
        return false;
      }
      return true;
    }
  }
  // Both cases return on every path, so this is reached only by a policy value outside the two
  // enumerators.
  VY_LOG_ERROR("Unexpected core allocation policy: {}", static_cast<uint32_t>(config.getCoreAllocationPolicy()));
  return false;
}

// Global ignores coreIds: one global-core record of that mode is enough. The other modes require
// each requested core to appear in a record of the same mode.
bool doesSupportedCoresMatchGivenCoreModeAndCores(const std::vector<zrb::CoreConfig>& cores, CoreMode mode,
                                                  const std::vector<CoreId>& coreIds) {
  const uint32_t code = static_cast<uint32_t>(mode);
  switch (mode) {
    case CoreMode::Global:
      for (const zrb::CoreConfig& record : cores) {
        if (record.coreMode == kGlobal && record.core.core == Core::GlobalCore) return true;
      }
      VY_LOG_ERROR(
          "The ModelConfig object specifies global core mode, but no global cores are included in the ZRB "
          "file. The ZRB file supports the following core mode and cores.\n{}",
          supportedCoresToString(cores));
      return false;
    case CoreMode::Single:
    case CoreMode::Multi:
    case CoreMode::Global4:
    case CoreMode::Global8: {
      // A working copy from which covered cores are struck; what remains is uncovered. Requesting
      // A, B and C against records for A and B leaves C and fails. std::erase removes all equal
      // entries, so a core requested twice is no problem, and an empty request passes.
      std::vector<CoreId> uncovered = coreIds;
      for (const zrb::CoreConfig& record : cores) {
        if (record.coreMode != code) continue;
        std::erase(uncovered, record.core);
      }
      if (!uncovered.empty()) {
        VY_LOG_ERROR(
            "The cores specified in the ModelConfig object include cores that are not covered by the ZRB file. "
            "Please ensure all specified cores are included in the ZRB file. The ZRB file supports the "
            "following core mode and cores.\n{}",
            supportedCoresToString(cores));
        return false;
      }
      return true;
    }
    default:
      VY_LOG_ERROR("Unexpected core mode, 0x{:x}", code);
      return false;
  }
}

// No bundle is dropped, even if nothing of the mode is left in it, so bundle indices mean the same
// before and after.
std::vector<zrb::Bundle> filterBundlesByCoreMode(const std::vector<zrb::Bundle>& bundles, CoreMode mode) {
  const uint32_t code = static_cast<uint32_t>(mode);
  std::vector<zrb::Bundle> result;
  result.reserve(bundles.size());
  for (const zrb::Bundle& bundle : bundles) {
    // Starting from a full copy keeps what is not replaced below, such as the register-memory ids
    // that hasCacheRmemId reads.
    zrb::Bundle reduced = bundle;

    std::vector<zrb::CoreConfig> cores;
    for (const zrb::CoreConfig& record : bundle.getCores()) {
      if (record.coreMode == code) cores.push_back(record);
    }
    reduced.setCores(std::move(cores));
    reduced.setInputs(keepDesignated(bundle.getInputs(), code));
    reduced.setOutputs(keepDesignated(bundle.getOutputs(), code));
    reduced.setSectionBinaries(keepDesignated(bundle.getSectionBinaries(), code));

    std::vector<zrb::CacheDesignation> caches = bundle.getCacheDesignations();
    // Only the entries are reduced; a cache designation stays in the list even when its entries
    // become empty, unlike inputs, outputs and sections.
    for (zrb::CacheDesignation& cache : caches) cache.entries = keepDesignated(cache.entries, code);
    reduced.setCacheDesignations(std::move(caches));

    std::vector<zrb::RelocEntry> relocs;
    for (const zrb::RelocEntry& reloc : bundle.getRelocAddrs()) {
      if (reloc.coreMode == code) relocs.push_back(reloc);
    }
    reduced.setRelocAddrs(std::move(relocs));
    result.push_back(std::move(reduced));
  }
  return result;
}

std::string supportedCoresToString(const std::vector<zrb::CoreConfig>& cores) {
  std::ostringstream text;
  writeSupportedCoreModesTable(cores, text);
  return text.str();
}

bool programsRelocatable(const std::vector<zrb::Bundle>& bundles) {
  BinaryRelocationMaps imem, initStart;
  // Built once for all bundles and looked up by bundle index, so the loop has to walk the same
  // list in the same order.
  buildBinaryRelocationMaps(bundles, imem, initStart);
  for (size_t i = 0; i < bundles.size(); ++i) {
    const auto& sections = bundles[i].getSectionBinaries();
    const auto has = [&](uint32_t type) {
      return std::any_of(sections.begin(), sections.end(),
                         [type](const zrb::SectionBinary& section) { return section.sectionType == type; });
    };
    // With init sections only, nothing is patched; init start wins over init.
    const bool initStartProgram = has(kImemInitStartSectionType);
    if (!initStartProgram && has(kImemInitSectionType)) continue;
    // Traced by the types a bundle holds: 0 alone checks type 0; 0 and 4 never gets here; 0, 4 and
    // 5 checks type 5 only. A bundle with none of the three passes, as no section matches.
    const uint32_t patched = initStartProgram ? kImemInitStartSectionType : kImemSectionType;
    for (const zrb::SectionBinary& section : sections) {
      if (section.sectionType != patched) continue;
      for (const zrb::Designation& designation : section.designations) {
        // The lookup is per designation address, so a section placed on several cores needs each
        // of its addresses listed; the first miss fails the whole model.
        if (listedRelocations(initStartProgram ? initStart : imem, i, designation.address) == nullptr) {
          VY_LOG_ERROR("[RELOCATION] The {} section of bundle {} cannot be relocated.",
                       initStartProgram ? "IMEM init start" : "IMEM", i);
          return false;
        }
      }
    }
  }
  return true;
}

}  // namespace ketrovan::model_checks
