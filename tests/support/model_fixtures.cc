// In-memory model-file records for tests, and their conversion into the
// writer's file description.
#include "support/model_fixtures.h"

#include <limits>
#include <map>

namespace ketrovan::testing::fixtures {
namespace {

// Builds small runtime-side bundle records and translates such records into the test writer's file
// description. placedBundle makes the basic bundle with its cores, one input, one output and one
// program, and widthRuleBundle starts from it to add a sequence-length rule. From there fileOf
// wraps bundles in a runtime file object directly, while modelFileOf copies them field by field
// into the writer's structures, using the private helpers for core words, designations, axes and
// tensors. No state is shared between calls.
template <typename Record>
Record buffer(uint32_t height, uint32_t width, uint32_t channel) {
  Record record;
  record.originalHeight = record.reshapedHeight = record.height = height;
  record.originalWidth = record.reshapedWidth = record.width = width;
  record.originalChannel = record.reshapedChannel = record.channel = channel;
  record.scales = {1.0f};
  record.memoryFormat = 0;
  record.npuDataType = static_cast<uint8_t>(DataType::Int8);
  record.dataTypes = {static_cast<uint8_t>(DataType::Float32)};
  return record;
}

// The cluster value fills the upper 16 bits and the core value the lower ones, so an OR joins
// them: 0x20000 and 3 give 0x20003.
uint32_t coreWord(const CoreId& id) { return static_cast<uint32_t>(id.cluster) | static_cast<uint32_t>(id.core); }

uint32_t configWord(const zrb::CoreConfig& record) {
  uint32_t coreMask = 0, clusterMask = 0;
  // Core values count from 1 while mask bits count from 0: values 1 and 3 give 0b101. A value of 0
  // would make the shift count wrap round, so each listed core must have a value from 1 to 32.
  for (Core core : record.cores) coreMask |= 1u << (static_cast<uint32_t>(core) - 1);
  // Cluster values are multiples of 0x10000, counted from 1 once divided: 0x20000 becomes 2, then
  // bit 1. An empty list leaves its mask at 0.
  for (Cluster cluster : record.clusters) clusterMask |= 1u << (static_cast<uint32_t>(cluster) / 0x10000 - 1);
  return zrbfile::coreConfigWord(record.coreMode, coreMask, clusterMask);
}

std::vector<zrbfile::Designation> designationsOf(const std::vector<zrb::Designation>& list) {
  std::vector<zrbfile::Designation> result;
  for (const zrb::Designation& d : list) {
    // Both words come from the same config: the first names the one core that is designated, the
    // second packs the mode with the core and cluster masks.
    result.push_back({coreWord(d.config.core), configWord(d.config), d.flag, d.memoryKind, d.address});
  }
  return result;
}

std::vector<zrbfile::AxisGroup> axisGroupsOf(const std::map<uint32_t, std::vector<zrb::SequenceLengthAxis>>& axes) {
  std::vector<zrbfile::AxisGroup> groups;
  // The map is walked in key order, so the groups come out by ascending index whatever order they
  // were added in.
  for (const auto& [index, list] : axes) {
    zrbfile::AxisGroup& group = groups.emplace_back();
    group.index = index;
    for (const zrb::SequenceLengthAxis& axis : list) group.axes.push_back({axis.type, axis.axis, axis.scale, axis.offset});
  }
  return groups;
}

// One template serves inputs and outputs alike, so a field read here must exist under the same
// name in both record types.
template <typename Record>
zrbfile::Tensor tensorOf(const Record& record) {
  zrbfile::Tensor t;
  t.name = record.name;
  t.designations = designationsOf(record.designations);
  t.word64 = record.word64;
  t.perChannel = record.perChannel;
  t.memoryFormat = record.memoryFormat;
  t.ioType = record.ioType;
  t.hasZeroPoints = record.hasZeroPoints;
  // The list of type numbers becomes a mask with one bit each: types 0 and 2 set 0b101. A repeated
  // type changes nothing, and a number must be below 32 for the shift to be defined.
  for (uint8_t type : record.dataTypes) t.dataTypeMask |= 1u << type;
  t.npuDataType = record.npuDataType;
  t.reshapedHeight = record.reshapedHeight, t.reshapedWidth = record.reshapedWidth;
  t.reshapedChannel = record.reshapedChannel;
  t.originalHeight = record.originalHeight, t.originalWidth = record.originalWidth;
  t.originalChannel = record.originalChannel;
  t.height = record.height, t.width = record.width, t.channel = record.channel;
  t.heightSequenceIndex = record.heightSequenceIndex;
  t.widthSequenceIndex = record.widthSequenceIndex;
  t.channelSequenceIndex = record.channelSequenceIndex;
  t.maxSequenceLength = record.maxSequenceLength;
  t.scales = record.scales;
  t.zeroPoints = record.zeroPoints;
  for (const zrb::ListTriple& runs : record.layoutRuns) t.layoutRuns.push_back({runs.first, runs.second, runs.third});
  return t;
}

}  // namespace

zrbfile::ModelFile modelFileOf(const std::vector<zrb::Bundle>& bundles) {
  zrbfile::ModelFile file;
  for (const zrb::Bundle& bundle : bundles) {
    zrbfile::Bundle& b = file.bundles.emplace_back();
    // The index is the bundle's own, not its place in the list, so gaps and repeats are carried
    // into the file as they are.
    b.index = bundle.getIndex();
    for (const zrb::CoreConfig& record : bundle.getCores()) b.cores.push_back({coreWord(record.core), configWord(record)});
    for (const zrb::Input& record : bundle.getInputs()) b.inputs.push_back(tensorOf(record));
    for (const zrb::Output& record : bundle.getOutputs()) b.outputs.push_back(tensorOf(record));
    for (const zrb::SequenceLength& rule : bundle.getSequenceLengths()) {
      // The writer's struct is filled by position, so this order must follow its member order.
      // Swapping two neighbours of the same type would still compile and put the values in the
      // wrong fields.
      b.sequenceLengths.push_back({rule.name, rule.type, rule.flag, rule.maxSize, rule.maxCacheSize, rule.word3,
                                   rule.word4, axisGroupsOf(rule.inputAxes), axisGroupsOf(rule.outputAxes),
                                   rule.rmemIds, rule.cacheRmemIds});
    }
    for (const zrb::SectionBinary& section : bundle.getSectionBinaries()) {
      zrbfile::SectionBinary& s = b.binaries.emplace_back();
      s.noPayload = section.noPayload;
      s.flag1 = section.flag1;
      s.sectionType = section.sectionType;
      s.kind = section.kind;
      s.designations = designationsOf(section.designations);
      // The record contributes only its size here, so the payload is that many zero bytes: a
      // section made by section() gets 16 of them.
      s.bytes.assign(section.size, '\0');
    }
    for (const zrb::RmemId& id : bundle.getRmemIds()) b.rmemIds.push_back({id.type, id.index, id.param0, id.param1});
    for (const zrb::CacheDesignation& cache : bundle.getCacheDesignations()) {
      zrbfile::Cache& c = b.caches.emplace_back();
      c.cacheType = cache.cacheType;
      c.name = cache.name;
      c.hash = cache.layerHash;
      for (const zrb::CacheDesignationEntry& entry : cache.entries) {
        // The middle field is not taken from the record; it is 0 for each entry.
        c.entries.push_back({designationsOf(entry.designations), 0, entry.value});
      }
    }
    for (const zrb::RelocEntry& reloc : bundle.getRelocAddrs()) {
      zrbfile::Reloc& r = b.relocs.emplace_back();
      // The map's key is dropped, since the block carries its own start and that is what gets
      // written.
      for (const auto& [start, block] : reloc.blocks) r.blocks.push_back({block.start, block.size, block.blockType});
      for (const auto& [address, sites] : reloc.addresses) {
        // Each address points to its three lists of sites, which are copied element by element.
        // The pointer is followed unchecked, so it must be set for each address in the map.
        r.addresses.push_back({address, {sites->first.begin(), sites->first.end()},
                               {sites->second.begin(), sites->second.end()}, {sites->third.begin(), sites->third.end()}});
      }
      r.addressList = reloc.addressList;
      r.coreMode = reloc.coreMode;
      r.code = reloc.code;
    }
  }
  return file;
}

// Only the four compute cores; a test that needs the cluster's GlobalCore adds it itself.
std::vector<CoreId> coresOf(Cluster cluster) {
  return {{cluster, Core::Core0}, {cluster, Core::Core1}, {cluster, Core::Core2}, {cluster, Core::Core3}};
}

zrb::CoreConfig coreRecord(CoreMode mode, CoreId core) {
  // The record's core and cluster lists are left at their defaults; only the core and the mode are
  // filled in.
  zrb::CoreConfig record;
  record.core = core;
  record.coreMode = static_cast<uint32_t>(mode);
  return record;
}

std::vector<zrb::CoreConfig> coreRecords(CoreMode mode, const std::vector<CoreId>& cores) {
  std::vector<zrb::CoreConfig> records;
  for (const CoreId& core : cores) records.push_back(coreRecord(mode, core));
  return records;
}

zrb::Designation designation(CoreMode mode, CoreId core, uint64_t address, bool absolute) {
  zrb::Designation result;
  result.config = coreRecord(mode, core);
  result.address = address;
  result.flag = absolute;
  return result;
}

zrb::Input input(uint32_t height, uint32_t width, uint32_t channel) {
  return buffer<zrb::Input>(height, width, channel);
}

zrb::Output output(uint32_t height, uint32_t width, uint32_t channel) {
  return buffer<zrb::Output>(height, width, channel);
}

zrb::SectionBinary section(uint32_t type, CoreMode mode, const std::vector<CoreId>& cores) {
  zrb::SectionBinary result;
  result.sectionType = type;
  // A size without contents: the record describes 16 bytes, and modelFileOf later supplies them as
  // zeros.
  result.size = 16;
  designate(result, mode, cores);
  return result;
}

zrb::Bundle placedBundle(CoreMode mode, const std::vector<CoreId>& records) {
  zrb::Bundle bundle;
  bundle.setIndex(0);
  std::vector<CoreId> computeCores, globalCores;
  // Splits the records by kind and keeps their order within each group. With Core0, Core1 and
  // GlobalCore in Multi mode, the buffers go to Core0 and Core1 and the program to GlobalCore.
  for (const CoreId& core : records) (core.core == Core::GlobalCore ? globalCores : computeCores).push_back(core);
  bundle.setCores(coreRecords(mode, records));

  // Single: every core is a target and holds the programs. Multi: the compute
  // cores take the data, the global core the programs. Global modes: the global
  // cores take both.
  const std::vector<CoreId>& dataCores = mode == CoreMode::Single || mode == CoreMode::Multi ? computeCores : globalCores;
  // In Single mode a GlobalCore among the records is still listed as a core of the bundle but gets
  // neither data nor program. In the other modes the programs have no core to go to unless the
  // records include a GlobalCore.
  const std::vector<CoreId>& programCores = mode == CoreMode::Single ? computeCores : globalCores;
  zrb::Input in = input(4, 4, 3);
  // The input's 4 x 4 x 3 int8 items take 48 bytes, so from 0x1000 they end far below the output's
  // base of 0x8000.
  designate(in, mode, dataCores, 0x1000);
  zrb::Output out = output(1, 1, 8);
  designate(out, mode, dataCores, 0x8000);
  bundle.setInputs({in});
  bundle.setOutputs({out});
  bundle.setSectionBinaries({section(0, mode, programCores)});
  return bundle;
}

std::unique_ptr<zrb::ZRB> fileOf(std::vector<zrb::Bundle> bundles) {
  auto file = std::make_unique<zrb::ZRB>();
  file->setBundles(std::move(bundles));
  return file;
}

// The argument order differs from the record's: the axis comes first and the type last.
zrb::SequenceLengthAxis axis(uint8_t which, float scale, float offset, uint8_t type) {
  zrb::SequenceLengthAxis result;
  result.type = type;
  result.axis = which;
  result.scale = scale;
  result.offset = offset;
  return result;
}

zrb::RmemId rmem(uint8_t type, int32_t index, float scale, float offset) {
  zrb::RmemId result;
  result.type = type;
  result.index = index;
  result.param0 = scale;
  result.param1 = offset;
  return result;
}

zrb::Bundle widthRuleBundle(zrb::SequenceLength rule, std::vector<zrb::RmemId> registers, uint8_t axisType) {
  zrb::Bundle bundle = placedBundle(CoreMode::Single, {kC0Core0});
  zrb::Input in = input(1, 1, 3);
  // The new buffers take over the designations of the placed ones, so cores and addresses stay the
  // same while the shapes change. They must be read before setInputs and setOutputs replace those
  // records.
  in.designations = bundle.getInputs()[0].designations;
  in.widthSequenceIndex = 0;
  in.maxSequenceLength = 64;
  zrb::Output out = output(1, 1, 8);
  out.designations = bundle.getOutputs()[0].designations;
  out.widthSequenceIndex = 0;
  bundle.setInputs({in});
  bundle.setOutputs({out});
  // Any axes the caller put in the rule are overwritten, here and for the outputs. Group 0 matches
  // the width sequence index of 0 set on both buffers, and scale 1 with offset 0 leaves a length
  // as it is.
  rule.inputAxes = {{0, {axis(1, 1.0f, 0.0f, axisType)}}};
  rule.outputAxes = {{0, {axis(1, 1.0f, 0.0f, axisType)}}};
  bundle.setSequenceLengths({rule});
  bundle.setRmemIds(std::move(registers));
  return bundle;
}

void makeUncountable(zrbfile::Tensor& tensor) {
  tensor.originalHeight = tensor.originalWidth = tensor.originalChannel = 1;
  tensor.reshapedHeight = tensor.reshapedWidth = tensor.reshapedChannel = 1;
  // Only the card-side height is huge; the original and reshaped sizes stay 1. Height times the
  // maximum sequence length is (2^32 - 1) * (2^31 - 1), just under 2^63, so a further factor of 2
  // or more takes the product out of the int64 range.
  tensor.height = 0xffffffff;
  tensor.width = tensor.channel = 1;
  tensor.maxSequenceLength = std::numeric_limits<int32_t>::max();
  tensor.npuDataType = 0;
}

}  // namespace ketrovan::testing::fixtures
