#include "support/model_fixtures.h"

namespace ketrovan::testing::fixtures {
namespace {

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

}  // namespace

std::vector<CoreId> coresOf(Cluster cluster) {
  return {{cluster, Core::Core0}, {cluster, Core::Core1}, {cluster, Core::Core2}, {cluster, Core::Core3}};
}

zrb::CoreConfig coreRecord(CoreMode mode, CoreId core) {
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
  result.legacyCore = core;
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
  designate(result, mode, cores);
  return result;
}

zrb::Bundle placedBundle(CoreMode mode, const std::vector<CoreId>& records) {
  zrb::Bundle bundle;
  bundle.setIndex(0);
  std::vector<CoreId> computeCores, globalCores;
  for (const CoreId& core : records) (core.core == Core::GlobalCore ? globalCores : computeCores).push_back(core);
  bundle.setCores(coreRecords(mode, records));

  // Single: every core is a target and holds the programs. Multi: the compute
  // cores take the data, the global core the programs. Global modes: the global
  // cores take both.
  const std::vector<CoreId>& dataCores = mode == CoreMode::Single || mode == CoreMode::Multi ? computeCores : globalCores;
  const std::vector<CoreId>& programCores = mode == CoreMode::Single ? computeCores : globalCores;
  zrb::Input in = input(4, 4, 3);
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

}  // namespace ketrovan::testing::fixtures
