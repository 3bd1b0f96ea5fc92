// In-memory model-file records for tests of model loading: core records per
// core mode, designated inputs, outputs and sections, and whole bundles and
// files, built small at test time. Tests edit the returned records freely;
// everything not set here has the records' defaults.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <vyruntime/types.h>

#include "support/zrb_writer.h"
#include "zrb/zrb.h"

namespace ketrovan::testing::fixtures {

inline constexpr CoreId kC0Core0{Cluster::Cluster0, Core::Core0};
inline constexpr CoreId kC0Core1{Cluster::Cluster0, Core::Core1};
inline constexpr CoreId kC0Core2{Cluster::Cluster0, Core::Core2};
inline constexpr CoreId kC0Core3{Cluster::Cluster0, Core::Core3};
inline constexpr CoreId kC0Global{Cluster::Cluster0, Core::GlobalCore};
inline constexpr CoreId kC1Core0{Cluster::Cluster1, Core::Core0};
inline constexpr CoreId kC1Core1{Cluster::Cluster1, Core::Core1};
inline constexpr CoreId kC1Global{Cluster::Cluster1, Core::GlobalCore};

// The four compute cores of a cluster.
std::vector<CoreId> coresOf(Cluster cluster);

zrb::CoreConfig coreRecord(CoreMode mode, CoreId core);
std::vector<zrb::CoreConfig> coreRecords(CoreMode mode, const std::vector<CoreId>& cores);

// A designation on core, at address, as a version-7 file gives it: the core is
// its core record's (its own id is the error id).
zrb::Designation designation(CoreMode mode, CoreId core, uint64_t address = 0, bool absolute = true);

// Designates the record on each core at address.
template <typename Record>
void designate(Record& record, CoreMode mode, const std::vector<CoreId>& cores, uint64_t address = 0) {
  for (const CoreId& core : cores) record.designations.push_back(designation(mode, core, address));
}

// An input or output of h x w x c elements, reshaped and on the card alike, with
// one uniform scale 1, memory format 0 and int8 elements on the card.
zrb::Input input(uint32_t height, uint32_t width, uint32_t channel);
zrb::Output output(uint32_t height, uint32_t width, uint32_t channel);

zrb::SectionBinary section(uint32_t type, CoreMode mode, const std::vector<CoreId>& cores);

// A bundle whose input, output and IMEM section lie on every core of the list in
// one core mode: the core records that mode needs (compute cores and, beside
// Single, the global core of each cluster), placed as the mode requires.
zrb::Bundle placedBundle(CoreMode mode, const std::vector<CoreId>& records);

// A loaded-file object holding the bundles (it owns a temporary directory).
std::unique_ptr<zrb::ZRB> fileOf(std::vector<zrb::Bundle> bundles);

// An axis entry of a sequence-length rule.
zrb::SequenceLengthAxis axis(uint8_t which, float scale = 1.0f, float offset = 0.0f, uint8_t type = 0);

zrb::RmemId rmem(uint8_t type, int32_t index, float scale = 1.0f, float offset = 0.0f);

// One Single-core bundle whose input 0 (1 x 1 x 3 per step, capacity 64) and
// output 0 (1 x 1 x 8) have their widths tied to the given rule, whose axes it
// sets (scale 1, offset 0, of axisType), with the given registers.
zrb::Bundle widthRuleBundle(zrb::SequenceLength rule, std::vector<zrb::RmemId> registers, uint8_t axisType = 0);

// The writer's description of a file holding these bundles, so that tests that
// load files (model creation) start from the same records. Sections get as many
// zero bytes as their size says; records the writer cannot express (legacy
// designations, a designation's own core id) are left out.
zrbfile::ModelFile modelFileOf(const std::vector<zrb::Bundle>& bundles);

// Makes the tensor a 1 x 1 x 1 item in a float32 buffer of 2^32 - 1 rows of
// 2^31 - 1 positions (its sequence capacity): at its largest request it takes
// more bytes than 63 bits count.
void makeUncountable(zrbfile::Tensor& tensor);

}  // namespace ketrovan::testing::fixtures
