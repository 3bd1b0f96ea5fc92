// The adding models (see the header).
#include "support/adding_models.h"

#include <chipdesc/platform.h>
#include <gtest/gtest.h>

#include "emu/card_program.h"
#include "support/card_addresses.h"
#include "support/creation_models.h"
#include "support/reloc_models.h"

namespace ketrovan::testing {

uint64_t imemOf(const CoreId& core) {
  return Platform().getCluster(core.cluster).getCore(core.core).getMemoryAddress(MemoryType::IMEM);
}

namespace {

CoreId coreOf(uint32_t word) { return {static_cast<Cluster>(word & 0xffff0000u), static_cast<Core>(word & 0xffffu)}; }

}  // namespace

uint64_t addressOn(const zrbfile::Tensor& tensor, uint32_t coreWord) {
  for (const zrbfile::Designation& d : tensor.designations)
    if (d.coreId == coreWord) return d.address;
  ADD_FAILURE() << "no designation on core " << std::hex << coreWord;
  return 0;
}

void addingPrograms(zrbfile::Bundle& bundle, uint64_t bytes, uint8_t value) {
  const zrbfile::Tensor& in = bundle.inputs[0];
  const zrbfile::Tensor& out = bundle.outputs[0];
  std::vector<zrbfile::SectionBinary> programs;
  for (const zrbfile::SectionBinary& section : bundle.binaries) {
    for (const zrbfile::Designation& at : section.designations) {
      const CoreId core = coreOf(at.coreId);
      emu::CardProgram code;
      for (const zrbfile::Designation& data : in.designations) {
        const CoreId dataCore = coreOf(data.coreId);
        const bool serves = core.core == Core::GlobalCore ? dataCore.cluster == core.cluster : dataCore == core;
        if (serves) code.add({data.address}, {addressOn(out, data.coreId)}, bytes, value);
      }
      zrbfile::SectionBinary& program = programs.emplace_back();
      program.sectionType = section.sectionType;
      program.designations = {at};
      program.designations[0].address = imemOf(core);
      const std::vector<uint8_t> bytesOfCode = code.bytes();
      program.bytes.assign(bytesOfCode.begin(), bytesOfCode.end());
    }
  }
  bundle.binaries = std::move(programs);
}

void outputLikeInput(zrbfile::ModelFile& file) {
  for (zrbfile::Bundle& bundle : file.bundles) {
    zrbfile::Tensor& out = bundle.outputs[0];
    const zrbfile::Tensor& in = bundle.inputs[0];
    std::vector<zrbfile::Designation> designations = out.designations;
    const std::string name = out.name;
    out = in;
    out.name = name;
    out.designations = std::move(designations);
  }
}

void resize(zrbfile::Tensor& tensor, uint32_t height, uint32_t width, uint32_t channel) {
  tensor.originalHeight = tensor.reshapedHeight = tensor.height = height;
  tensor.originalWidth = tensor.reshapedWidth = tensor.width = width;
  tensor.originalChannel = tensor.reshapedChannel = tensor.channel = channel;
}

zrbfile::Bundle addingBundle(uint8_t value, uint32_t height, uint32_t width, uint32_t channel) {
  zrbfile::ModelFile file = models::singleBundle();
  zrbfile::Tensor& in = file.bundles[0].inputs[0];
  resize(in, height, width, channel);
  in.ioType = 0;
  // Channels in groups of 64 on the card, the layout outputs have.
  in.channel = (channel + 63) / 64 * 64;
  outputLikeInput(file);
  file = models::placedInCardMemory(std::move(file));
  addingPrograms(file.bundles[0], uint64_t{height} * width * in.channel, value);
  return file.bundles[0];
}

namespace {

// Programs that begin as `first` says and then add value to the `bytes` bytes
// of input 0 into output 0, one per core the bundle is designated for.
void addersAfter(zrbfile::Bundle& bundle, uint8_t value, uint64_t bytes, emu::CardProgram first) {
  for (zrbfile::SectionBinary& section : bundle.binaries) {
    const uint32_t word = section.designations[0].coreId;
    const std::vector<uint8_t> code =
        emu::CardProgram(first)
            .add({addressOn(bundle.inputs[0], word)}, {addressOn(bundle.outputs[0], word)}, bytes, value)
            .bytes();
    section.bytes.assign(code.begin(), code.end());
  }
}

}  // namespace

void sleepingAdders(zrbfile::Bundle& bundle, uint8_t value, uint32_t sleepMs, uint64_t bytes) {
  addersAfter(bundle, value, bytes, emu::CardProgram().sleep(sleepMs));
}

void heldAdders(zrbfile::Bundle& bundle, uint8_t value, uint64_t flag, uint64_t bytes) {
  addersAfter(bundle, value, bytes, emu::CardProgram().holdWhile({flag}));
}

uint64_t areaOf(uint32_t coreWord) { return 0x800000000 + 0x100000 * (coreWord & 0xf); }

PassingPlaces passingInModelMemory(uint32_t coreWord) {
  const uint64_t area = areaOf(coreWord);
  return {area + 0x1000, area + 0x4000, area + 0x8000};
}

modeldesc::Description passingGraph() {
  using namespace modeldesc;  // NOLINT: the description builders
  const Shape shape{1, 4, 4, 3};
  return {{"x"},
          {"y"},
          {{"x", shape}, {"mid", shape}, {"y", shape}},
          {npuLayer("first", "DeepLearning", {"x"}, {"mid"}, 0), npuLayer("second", "DeepLearning", {"mid"}, {"y"}, 1)},
          std::nullopt};
}

zrbfile::ModelFile passingModel(const std::function<PassingPlaces(uint32_t)>& placesOf, uint32_t sleepMs) {
  zrbfile::Bundle first = addingBundle(4), second = addingBundle(1);
  second.index = 1;
  first.outputs[0].ioType = second.inputs[0].ioType = 5;
  const auto place = [&](zrbfile::Tensor& tensor, uint64_t PassingPlaces::*which) {
    for (zrbfile::Designation& d : tensor.designations) {
      d.address = placesOf(d.coreId).*which;
      d.flag = true;  // the card's own address
    }
  };
  place(first.inputs[0], &PassingPlaces::x);
  place(first.outputs[0], &PassingPlaces::mid);
  place(second.inputs[0], &PassingPlaces::mid);
  place(second.outputs[0], &PassingPlaces::y);
  sleepingAdders(first, 4, sleepMs);
  sleepingAdders(second, 1, sleepMs);
  zrbfile::ModelFile file = models::singleBundle();
  file.bundles = {first, second};
  file.metadata = {modeldesc::descriptionRecord(passingGraph().toJson())};
  return file;
}

zrbfile::ModelFile passingWithThird(uint32_t sleepMs) {
  using namespace modeldesc;  // NOLINT: the description builders
  zrbfile::ModelFile file = passingModel(passingInModelMemory);
  zrbfile::Bundle third = addingBundle(7, 2, 2, 3);
  third.index = 2;
  for (zrbfile::Tensor* tensor : {&third.inputs[0], &third.outputs[0]}) {
    for (zrbfile::Designation& d : tensor->designations) {
      d.address = areaOf(d.coreId) + (tensor == &third.inputs[0] ? 0x20000 : 0x28000);
      d.flag = true;
    }
  }
  sleepingAdders(third, 7, sleepMs, 2 * 2 * 64);
  file.bundles.push_back(third);
  const Shape shape{1, 2, 2, 3};
  const Description alone{{"x3"}, {"y3"}, {{"x3", shape}, {"y3", shape}},
                          {npuLayer("third", "DeepLearning", {"x3"}, {"y3"}, 2)}, std::nullopt};
  file.metadata.push_back(descriptionRecord(alone.toJson()));
  return file;
}

modeldesc::Description thirdTwiceOnTwoItems() {
  using namespace modeldesc;  // NOLINT: the description builders
  const Shape one{1, 2, 2, 3}, two{2, 2, 2, 3};
  json joined = hostLayer("xx", "Concatenate", {"x3", "r"}, {"xx"}, two);
  joined["axis"] = 0;
  return {{"x3"},
          {"y3"},
          {{"x3", one}, {"r", one}, {"xx", two}, {"once", two}, {"y3", two}},
          {hostLayer("r", "Relu", {"x3"}, {"r"}, one), joined, npuLayer("third", "DeepLearning", {"xx"}, {"once"}, 2),
           npuLayer("third again", "DeepLearning", {"once"}, {"y3"}, 2)},
          std::nullopt};
}

zrbfile::ModelFile addingOnCore0(uint8_t value, uint64_t input, uint64_t output, uint32_t sleepMs) {
  zrbfile::Bundle bundle = addingBundle(value);
  for (zrbfile::Tensor* tensor : {&bundle.inputs[0], &bundle.outputs[0]}) {
    for (zrbfile::Designation& d : tensor->designations) {
      if (d.coreId != kC0Core0) continue;
      d.address = tensor == &bundle.inputs[0] ? input : output;
      d.flag = true;
    }
  }
  sleepingAdders(bundle, value, sleepMs);
  zrbfile::ModelFile file = models::singleBundle();
  file.bundles = {bundle};
  return file;
}

namespace {

constexpr uint8_t kActivationPost = 14;  // the run starts with the slot's activation offset

zrbfile::SectionBinary bytesSection(uint32_t type, zrbfile::Designation at, const std::vector<uint8_t>& bytes) {
  zrbfile::SectionBinary s;
  s.sectionType = type;
  s.designations = {at};
  s.bytes.assign(bytes.begin(), bytes.end());
  return s;
}

}  // namespace

zrbfile::Bundle relocatableAddingBundle(uint8_t value, uint64_t in, uint64_t out, uint64_t program, uint32_t sleepMs) {
  zrbfile::Bundle b = addingBundle(value);
  b.cores = {zrbfile::Core{kC0Core0, 0}};
  // Flagged: the addresses are the card's own, not relative to the core's memory.
  b.inputs[0].designations = {at(in, kC0Core0, true)};
  b.outputs[0].designations = {at(out, kC0Core0, true)};
  // Card addresses of the emulated card's model memory carry 0x8 in bits
  // 32-39; relocation patches the low 32 bits of an address word.
  const std::vector<uint8_t> code = emu::CardProgram()
                                        .sleep(sleepMs)
                                        .add({kModelMemory | in, emu::AddressBase::Activation},
                                             {kModelMemory | out, emu::AddressBase::Activation}, kRelocatableItemBytes,
                                             value)
                                        .bytes();
  const uint64_t imem = imemOf({Cluster::Cluster0, Core::Core0});
  b.binaries = {bytesSection(16, at(program), code), bytesSection(5, at(imem), code)};
  // The add is the second op: its source and destination are words 6 and 7.
  zrbfile::Reloc blocks =
      reloc({{in, kRelocatableItemBytes, 1}, {out, kRelocatableItemBytes, 2}, {program, 0x200, 6}}, {}, {program});
  blocks.addresses = {zrbfile::RelocAddr{in, {6}, {}, {}}, zrbfile::RelocAddr{out, {7}, {}, {}}};
  zrbfile::Reloc initStart = blocks;
  initStart.blocks.clear();
  initStart.addressList = {imem};
  initStart.code = 1;
  b.relocs = {blocks, initStart};
  b.rmemIds = {rmem(kActivationPost)};
  return b;
}

// A relocatable model on Core0 whose first bundle adds 1 to x into the block
// at 0x2000, which the second reads and adds 2 to: the bundles share that
// block, so a request keeps one activation slot from its first to its last.
zrbfile::ModelFile relocatablePair(uint32_t sleepMs) {
  zrbfile::ModelFile file;
  file.bundles = {relocatableAddingBundle(1, 0x1000, 0x2000, 0x4000, sleepMs),
                  relocatableAddingBundle(2, 0x2000, 0x3000, 0x5000, sleepMs)};
  file.bundles[1].index = 1;
  return file;
}

// relocatablePair whose first bundle leaves its result in the shared block
// for the second (IO type 5): a request's two bundles pass data on the card.
zrbfile::ModelFile relocatableKeepingMid(uint32_t sleepMs) {
  zrbfile::ModelFile file = relocatablePair(sleepMs);
  file.bundles[0].outputs[0].ioType = file.bundles[1].inputs[0].ioType = 5;
  return file;
}

// x -Relu (host)-> r, Concatenate(x, r, axis 0) -> xx of two items, then the
// model's two bundles: y = [x + added, relu(x) + added].
modeldesc::Description concatenatedGraph() {
  using namespace modeldesc;  // NOLINT: the description builders
  const Shape one{1, 4, 4, 3}, two{2, 4, 4, 3};
  json joined = hostLayer("xx", "Concatenate", {"x", "r"}, {"xx"}, two);
  joined["axis"] = 0;
  return {{"x"},
          {"y"},
          {{"x", one}, {"r", one}, {"xx", two}, {"mid", two}, {"y", two}},
          {hostLayer("r", "Relu", {"x"}, {"r"}, one), joined, npuLayer("first", "DeepLearning", {"xx"}, {"mid"}, 0),
           npuLayer("second", "DeepLearning", {"mid"}, {"y"}, 1)},
          std::nullopt};
}

}  // namespace ketrovan::testing
