// Models whose bundles pass data on the card (see random_models.h): two or
// three bundles in a layer graph, each reading what the one before left for
// it (IOType 5) and adding a constant or a table, so that a call's result is
// right only where each bundle read what the previous bundle of the same
// request wrote (some fixed ones with a variant of one bundle of their own,
// called with several items: right only where each item's chunk reads back
// its own output); models whose output lies over such data in a core's own
// memory; and bundles of several IOType-1/2 iterations at activation slots,
// whose result is right only where each write-back lands at the slot's copy
// the next iteration reads. Drawn from a stream of their own. And layer
// graphs of models keeping a lane per request described again (varyGraph).
#include <algorithm>

#include <fmt/format.h>

#include "emu/card_program.h"
#include "support/model_desc_writer.h"
#include "support/random_models.h"
#include "support/random_models_detail.h"
#include "support/reloc_models.h"

namespace ketrovan::testing::randommodels {

using namespace detail;  // NOLINT: the generators' shared helpers

namespace {

// Where the passing models keep their activations in a core's DDR window:
// past the meeting models' slices, a slice per model.
constexpr uint64_t kPassingDdr = 14 * kZoneBytes;
constexpr uint64_t kPassingSlice = 0x40000;

// A compute core, most often one of the seed's favourites.
uint32_t favourite(Rng& rng, const std::vector<uint32_t>& hot) {
  return !hot.empty() && rng.chance(3, 4) ? rng.pick(hot) : rng.pick(computeCores());
}

// A constant each bundle adds, and the plan's addend: their sum.
std::vector<uint8_t> constants(Rng& rng, ModelPlan& plan, size_t bundles) {
  std::vector<uint8_t> values;
  uint8_t sum = 0;
  for (size_t b = 0; b < bundles; ++b) {
    values.push_back(static_cast<uint8_t>(rng.between(1, 255)));
    sum = static_cast<uint8_t>(sum + values.back());
  }
  plan.addend.assign(plan.itemBytes(), sum);
  return values;
}

std::string passBytes(Rng& rng, uint64_t size) {
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(rng.below(256));
  return bytes;
}

std::string constantList(const std::vector<uint8_t>& values) {
  std::string text;
  for (const uint8_t value : values) text += fmt::format("{}{}", text.empty() ? "" : ", ", value);
  return text;
}

std::string loneText(const ModelPlan& plan, uint32_t sleepMs) {
  if (plan.loneHeight == 0) return {};
  return fmt::format(", a variant of one bundle of its own: {} x {} x 64 adding {} after {} ms", plan.loneHeight,
                     plan.width, plan.loneAdd, sleepMs);
}

// The plan's variant of one bundle (ModelPlan::loneHeight), after its layer
// graph's bundles, on each of its cores: its input at inputs[k] on the k-th
// core, its output right after it, a program that sleeps, then adds.
void addLoneVariant(ModelPlan& plan, uint32_t sleepMs, const std::vector<uint64_t>& inputs) {
  const uint64_t n = plan.loneBytes();
  zrbfile::Bundle& bundle = plan.file.bundles.emplace_back();
  bundle.index = static_cast<int32_t>(plan.file.bundles.size() - 1);
  zrbfile::Tensor in = item("xl", plan.loneHeight, plan.width, true);
  zrbfile::Tensor out = item("yl", plan.loneHeight, plan.width, false);
  for (size_t k = 0; k < plan.cores.size(); ++k) {
    const uint32_t core = plan.cores[k];
    const uint64_t from = inputs[k], to = from + roundUp(n, 64);
    bundle.cores.push_back({core, zrbfile::coreConfigWord(kSingleWord, 0, 0)});
    in.designations.push_back(place(core, kSingleWord, from));
    out.designations.push_back(place(core, kSingleWord, to));
    const std::vector<uint8_t> program = emu::CardProgram().sleep(sleepMs).add({from}, {to}, n, plan.loneAdd).bytes();
    const uint64_t imem = memoryOf(core, MemoryType::IMEM);
    bundle.binaries.push_back(dataSection(0, {place(core, kSingleWord, imem)}, text(program)));
    plan.onChipWrites.push_back({imem, imem + program.size()});
  }
  bundle.inputs = {in};
  bundle.outputs = {out};
  using namespace modeldesc;  // NOLINT: the description builders
  const Shape shape{1, plan.loneHeight, plan.width, static_cast<int64_t>(kChannel)};
  const Description alone{
      {"xl"}, {"yl"}, {{"xl", shape}, {"yl", shape}}, {npuLayer("lone", "DeepLearning", {"xl"}, {"yl"}, bundle.index)},
      std::nullopt};
  plan.file.metadata.push_back(descriptionRecord(alone.toJson()));
  plan.shows |= kLoneVariant;
}

}  // namespace

ModelPlan Generator::passingFixed(const std::string& name) {
  ModelPlan plan = freshPlan(mPassRng, name, kPassingData, 4);
  plan.shows = kPassesData;
  const uint64_t n = plan.itemBytes(), step = roundUp(n, 64);
  const size_t bundles = mPassRng.between(2, 3);
  // Passed in the cores' own memory (the whole of each bundle's activations
  // there, as a bundle's range may not reach from there into DDR), or in DDR
  // with or without slots.
  const bool onChip = mPassRng.chance(1, 2);
  Slots slots = Slots::None;
  if (!onChip && mPassRng.chance(2, 3))
    slots = mPassRng.pick(std::vector<Slots>{Slots::Register, Slots::Post, Slots::InOutRegisters});
  plan.slotted = slots != Slots::None;
  std::vector<uint32_t> cores{favourite(mPassRng, mHot)};
  if (!plan.slotted && mPassRng.chance(2, 3)) {
    uint32_t other = favourite(mPassRng, mHot);
    while (other == cores[0]) other = mPassRng.pick(computeCores());
    cores.push_back(other);
  }
  plan.cores = cores;
  if (onChip) plan.shows |= kPassedOnChip;
  if (plan.slotted) plan.shows |= kPassedAtSlots;
  if (cores.size() > 1) plan.shows |= kPassedOnCores;
  const uint8_t firstReg = static_cast<uint8_t>(mPassRng.below(16));
  const uint8_t secondReg = static_cast<uint8_t>((firstReg + 1 + mPassRng.below(15)) % 16);
  const std::vector<uint8_t> adds = constants(mPassRng, plan, bundles);
  const size_t slice = mPassingSlices++;
  // Without slots (on one core or two, the data at one place of each), now
  // and then a variant of one bundle of its own; its sleep keeps the core a
  // while, so that another chunk waits for it.
  const uint32_t loneSleepMs =
      !plan.slotted && mPassRng.chance(2, 3) ? static_cast<uint32_t>(mPassRng.between(1, 2)) : 0;
  if (loneSleepMs != 0) {
    plan.loneHeight = static_cast<uint32_t>((plan.height + mPassRng.between(1, 3) - 1) % 4 + 1);
    plan.loneAdd = static_cast<uint8_t>(mPassRng.between(1, 255));
  }
  const uint64_t loneStep = roundUp(plan.loneBytes(), 64);

  // Per core: x, the data passed, y one after another; a scratch area per
  // bundle and a model-end section with slots; the variant's input and
  // output in model memory (after y there).
  struct Layout {
    std::vector<uint64_t> tensors;
    std::vector<uint64_t> scratch;
    uint64_t end = 0;
  };
  std::vector<Layout> layouts;
  std::vector<uint64_t> loneInputs;
  std::string places;
  for (const uint32_t core : cores) {
    Layout& l = layouts.emplace_back();
    uint64_t at = 0;
    if (onChip) at = ownPages(memoryOf(core, MemoryType::CLMEM), (bundles + 1) * step);
    const bool there = at != 0;
    const uint64_t ddr = memoryOf(core, MemoryType::DDR) + kPassingDdr + slice * kPassingSlice;
    if (!there) at = ddr + mPassRng.below(4) * 64;
    for (size_t t = 0; t <= bundles; ++t) l.tensors.push_back(at + t * step);
    at += (bundles + 1) * step;
    if (loneStep != 0) loneInputs.push_back(there ? ddr : at);
    if (slots == Slots::InOutRegisters)
      for (size_t b = 0; b < bundles; ++b, at += step) l.scratch.push_back(at);
    if (plan.slotted) l.end = roundUp(at, 64);
    places += fmt::format(" core {:x}: x at 0x{:x}, passed at 0x{:x}{}", core, l.tensors[0], l.tensors[1],
                          there ? " (its own memory)" : "");
    if (onChip && there)
      for (size_t t = 0; t <= bundles; ++t) plan.onChipWrites.push_back({l.tensors[t], l.tensors[t] + n});
  }

  zrbfile::ModelFile& file = plan.file;
  for (size_t b = 0; b < bundles; ++b) {
    zrbfile::Bundle& bundle = file.bundles.emplace_back();
    bundle.index = static_cast<int32_t>(b);
    zrbfile::Tensor in = item(tensorName(b, bundles, true), plan.height, plan.width, true);
    zrbfile::Tensor out = item(tensorName(b, bundles, false), plan.height, plan.width, false);
    if (b > 0) in.ioType = 5;
    if (b + 1 < bundles) out.ioType = 5;
    for (size_t k = 0; k < cores.size(); ++k) {
      const uint32_t core = cores[k];
      const Layout& l = layouts[k];
      bundle.cores.push_back({core, zrbfile::coreConfigWord(kSingleWord, 0, 0)});
      in.designations.push_back(place(core, kSingleWord, l.tensors[b]));
      out.designations.push_back(place(core, kSingleWord, l.tensors[b + 1]));
      emu::CardProgram code;
      const emu::CardProgram::Operand from = moved(l.tensors[b], slots, firstReg);
      const emu::CardProgram::Operand to =
          moved(l.tensors[b + 1], slots, slots == Slots::InOutRegisters ? secondReg : firstReg);
      if (slots == Slots::InOutRegisters)
        code.copy(from, {l.scratch[b]}, n).add({l.scratch[b]}, to, n, adds[b]);
      else
        code.add(from, to, n, adds[b]);
      const std::vector<uint8_t> program = code.bytes();
      const uint64_t imem = memoryOf(core, MemoryType::IMEM);
      bundle.binaries.push_back(dataSection(0, {place(core, kSingleWord, imem)}, text(program)));
      plan.onChipWrites.push_back({imem, imem + program.size()});
      if (slots == Slots::InOutRegisters)
        bundle.binaries.push_back(section(kDataSection, {place(core, kSingleWord, l.scratch[b])}, n));
      if (b == 0 && plan.slotted) {
        plan.onChipWrites.push_back(registerWords(core));
        const std::string end = passBytes(mPassRng, kPage);
        bundle.binaries.push_back(dataSection(kModelEndSection, {place(core, kSingleWord, l.end)}, end));
        plan.kept.push_back({l.end, end});
      }
    }
    bundle.inputs = {in};
    bundle.outputs = {out};
    bundle.rmemIds = slotRegisters(slots, firstReg, secondReg);
  }
  describe(plan);
  if (loneStep != 0) addLoneVariant(plan, loneSleepMs, loneInputs);
  std::vector<CoreId> ids;
  for (const uint32_t core : cores) ids.push_back(coreIdOf(core));
  plan.config.setSingleCoreMode(ids);
  plan.config.setAsyncPipelineEnabled(false);
  plan.layout = fmt::format("fixed Single on {} core(s), {} bundles passing data on the card (IOType 5) {}, {}, "
                            "{} x {} x 64, adding {}{};{}",
                            cores.size(), bundles, onChip ? "in their cores' own memory" : "in model memory",
                            slotsName(slots), plan.height, plan.width, constantList(adds), loneText(plan, loneSleepMs),
                            places);
  plan.parts = reckonParts(plan);
  return plan;
}

ModelPlan Generator::passingMulti(const std::string& name) {
  ModelPlan plan = freshPlan(mPassRng, name, kPassingData, 3);
  plan.multi = true;
  plan.shows = kPassesData;
  const uint32_t cluster = mPassRng.chance(1, 2) ? 0x10000 : 0x20000;
  const uint32_t global = cluster | kGlobalWord;
  plan.cores = {global};
  const uint64_t n = plan.itemBytes(), step = roundUp(n, 64);
  const size_t bundles = mPassRng.between(2, 3);
  const bool onChip = mPassRng.chance(1, 3);
  if (onChip) plan.shows |= kPassedOnChip;
  const std::vector<uint8_t> adds = constants(mPassRng, plan, bundles);
  const size_t slice = mPassingSlices++;
  // Per compute core of the cluster, its item's x, passed data and y.
  std::vector<std::vector<uint64_t>> tensors;
  for (uint32_t core = 1; core <= 4; ++core) {
    const uint32_t word = cluster | core;
    uint64_t at = onChip ? ownPages(memoryOf(word, MemoryType::CLMEM), (bundles + 1) * step) : 0;
    if (at == 0) at = memoryOf(word, MemoryType::DDR) + kPassingDdr + slice * kPassingSlice;
    std::vector<uint64_t>& mine = tensors.emplace_back();
    for (size_t t = 0; t <= bundles; ++t) mine.push_back(at + t * step);
    if (whereIs(at, n) == Where::OnChip)
      for (size_t t = 0; t <= bundles; ++t) plan.onChipWrites.push_back({mine[t], mine[t] + n});
  }
  const uint64_t imem = memoryOf(global, MemoryType::IMEM);
  for (size_t b = 0; b < bundles; ++b) {
    zrbfile::Bundle& bundle = plan.file.bundles.emplace_back();
    bundle.index = static_cast<int32_t>(b);
    zrbfile::Tensor in = item(tensorName(b, bundles, true), plan.height, plan.width, true);
    zrbfile::Tensor out = item(tensorName(b, bundles, false), plan.height, plan.width, false);
    if (b > 0) in.ioType = 5;
    if (b + 1 < bundles) out.ioType = 5;
    emu::CardProgram code;
    for (uint32_t core = 1; core <= 4; ++core) {
      const uint32_t word = cluster | core;
      const std::vector<uint64_t>& mine = tensors[core - 1];
      bundle.cores.push_back({word, zrbfile::coreConfigWord(kMultiWord, 0, 0)});
      in.designations.push_back(place(word, kMultiWord, mine[b]));
      out.designations.push_back(place(word, kMultiWord, mine[b + 1]));
      code.add({mine[b]}, {mine[b + 1]}, n, adds[b]);
    }
    bundle.cores.push_back({global, zrbfile::coreConfigWord(kMultiWord, 0, 0)});
    bundle.inputs = {in};
    bundle.outputs = {out};
    const std::vector<uint8_t> program = code.bytes();
    bundle.binaries = {dataSection(0, {place(global, kMultiWord, imem)}, text(program))};
    plan.onChipWrites.push_back({imem, imem + program.size()});
  }
  describe(plan);
  plan.config.setMultiCoreMode({static_cast<Cluster>(cluster)});
  plan.config.setAsyncPipelineEnabled(false);
  plan.layout = fmt::format("fixed Multi on cluster {:x}, {} bundles passing data on the card (IOType 5) {}, {} x {} "
                            "x 64, adding {}; core 1: x at 0x{:x}",
                            cluster >> 16, bundles, whereIs(tensors[0][0], n) == Where::OnChip ? "in its cores' own memory"
                                                                                               : "in model memory",
                            plan.height, plan.width, constantList(adds), tensors[0][0]);
  plan.parts = reckonParts(plan);
  return plan;
}

ModelPlan Generator::passingRelocatable(const std::string& name) {
  // Drawn by a generator of its own, seeded from this stream.
  Generator drawing(mPassRng.next(), mClasses);
  ModelPlan plan = drawing.relocatable(name, kModelMemory + mPassRng.below(2) * kProgramWindowBytes,
                                       Placing::OnePiece, mPassRng.between(2, 3), true);
  plan.classes |= kPassingData;
  plan.shows |= kPassesData;
  if (plan.cores.size() > 1) plan.shows |= kPassedOnCores;
  plan.layout += "; passing data on the card (IOType 5)";
  return plan;
}

ModelPlan Generator::overPassedModel(const std::string& name, const ModelPlan& passing, const MeetingPlace& at) {
  ModelPlan plan;
  plan.name = name;
  plan.classes = kPassingData;
  plan.shows = kOverPassed;
  plan.height = passing.height;
  plan.width = passing.width;
  const uint64_t n = plan.itemBytes();
  const uint32_t core = at.holder;
  // Its input on a page of its own of the core's memory, its output over the passed data.
  const uint64_t in = ownPages(memoryOf(core, MemoryType::CLMEM), n);
  const uint64_t out = at.address;
  const uint8_t add = static_cast<uint8_t>(mPassRng.between(1, 255));
  plan.addend.assign(n, add);
  zrbfile::Bundle& bundle = plan.file.bundles.emplace_back();
  zrbfile::Tensor input = item("x", plan.height, plan.width, true);
  zrbfile::Tensor output = item("y", plan.height, plan.width, false);
  input.designations = {place(core, kSingleWord, in)};
  output.designations = {place(core, kSingleWord, out)};
  bundle.cores = {{core, zrbfile::coreConfigWord(kSingleWord, 0, 0)}};
  bundle.inputs = {input};
  bundle.outputs = {output};
  emu::CardProgram code;
  code.add({in}, {out}, n, add);
  const std::vector<uint8_t> program = code.bytes();
  const uint64_t imem = memoryOf(core, MemoryType::IMEM);
  bundle.binaries = {dataSection(0, {place(core, kSingleWord, imem)}, text(program))};
  plan.onChipWrites = {{imem, imem + program.size()}, {in, in + n}, {out, out + n}};
  plan.cores = {core};
  plan.config.setSingleCoreMode({coreIdOf(core)});
  plan.config.setAsyncPipelineEnabled(false);
  plan.layout = fmt::format("fixed Single on {:x}, {} x {} x 64, adding {}, input at 0x{:x} and output at 0x{:x} in "
                            "its own memory, where {} passes data",
                            core, plan.height, plan.width, add, in, out, passing.name);
  plan.parts = reckonParts(plan);
  return plan;
}

ModelPlan Generator::iterationModel(const std::string& name) {
  ModelPlan plan = freshPlan(mPassRng, name, kWriteBacks, 3);
  plan.shows = kIterates;
  plan.iterations = static_cast<uint32_t>(mPassRng.between(2, 4));
  const uint64_t n = plan.itemBytes();
  const uint32_t core = favourite(mPassRng, mHot);
  const Slots slots = mPassRng.pick(std::vector<Slots>{Slots::Register, Slots::Post, Slots::InOutRegisters});
  plan.slotted = true;
  const uint8_t firstReg = static_cast<uint8_t>(mPassRng.below(16));
  const uint8_t secondReg = static_cast<uint8_t>((firstReg + 1 + mPassRng.below(15)) % 16);
  const uint8_t add = static_cast<uint8_t>(mPassRng.between(1, 255));
  plan.addend.assign(n, add);
  const uint32_t ioType = static_cast<uint32_t>(mPassRng.between(1, 2));
  // The input takes a call's iterations x the item (written whole, once);
  // the output, the scratch area and the model-end section after it.
  const uint64_t in = memoryOf(core, MemoryType::DDR) + kPassingDdr + mPassingSlices++ * kPassingSlice;
  const uint64_t out = in + roundUp(plan.iterations * n, 64) + mPassRng.below(4) * 64;
  const uint64_t scratch = roundUp(out + n, 64);
  const uint64_t end = roundUp(scratch + n, 64);
  zrbfile::Bundle& bundle = plan.file.bundles.emplace_back();
  // The batch kind (the bundle's index word): one task of several iterations.
  bundle.index = static_cast<int32_t>(ioType);
  zrbfile::Tensor input = item("x", plan.height, plan.width, true);
  zrbfile::Tensor output = item("y", plan.height, plan.width, false);
  input.ioType = output.ioType = ioType;
  input.designations = {place(core, kSingleWord, in)};
  output.designations = {place(core, kSingleWord, out)};
  bundle.cores = {{core, zrbfile::coreConfigWord(kSingleWord, 0, 0)}};
  bundle.inputs = {input};
  bundle.outputs = {output};
  emu::CardProgram code;
  const emu::CardProgram::Operand from = moved(in, slots, firstReg);
  const emu::CardProgram::Operand to = moved(out, slots, slots == Slots::InOutRegisters ? secondReg : firstReg);
  if (slots == Slots::InOutRegisters)
    code.copy(from, {scratch}, n).add({scratch}, to, n, add);
  else
    code.add(from, to, n, add);
  const std::vector<uint8_t> program = code.bytes();
  const uint64_t imem = memoryOf(core, MemoryType::IMEM);
  const std::string endBytes = passBytes(mPassRng, kPage);
  bundle.binaries = {dataSection(0, {place(core, kSingleWord, imem)}, text(program)),
                     dataSection(kModelEndSection, {place(core, kSingleWord, end)}, endBytes)};
  if (slots == Slots::InOutRegisters)
    bundle.binaries.push_back(section(kDataSection, {place(core, kSingleWord, scratch)}, n));
  bundle.rmemIds = slotRegisters(slots, firstReg, secondReg);
  plan.kept.push_back({end, endBytes});
  plan.onChipWrites = {{imem, imem + program.size()}, registerWords(core)};
  // The description takes inputs of any number of items' height: each one more iteration.
  {
    using namespace modeldesc;  // NOLINT: the description builders
    const auto h = static_cast<int64_t>(plan.height), w = static_cast<int64_t>(plan.width);
    const Description whole{{"x"},
                            {"y"},
                            {{"x", {1, -h, w, static_cast<int64_t>(kChannel)}}, {"y", {1, h, w, static_cast<int64_t>(kChannel)}}},
                            {npuLayer("first", "DeepLearning", {"x"}, {"y"}, 0)},
                            std::nullopt};
    plan.file.metadata = {descriptionRecord(whole.toJson())};
  }
  plan.cores = {core};
  plan.config.setSingleCoreMode({coreIdOf(core)});
  plan.config.setAsyncPipelineEnabled(false);
  plan.layout = fmt::format("fixed Single on {:x}, one bundle of {} IOType-{} iterations (batch kind {}) adding {}, "
                            "{}, {} x {} x 64, input at 0x{:x}, output at 0x{:x}",
                            core, plan.iterations, ioType, ioType, add, slotsName(slots), plan.height, plan.width, in,
                            out);
  plan.parts = reckonParts(plan);
  return plan;
}

bool varyGraph(ModelPlan& plan, Rng& rng) {
  const size_t bundles = plan.file.bundles.size() - (plan.loneHeight != 0 ? 1 : 0);
  const bool passes = (plan.shows & kPassesData) != 0;
  // A relocatable model whose bundles share a block keeps one slot per request.
  const bool slotPerRequest = plan.relocatable && plan.slotted && bundles >= 2;
  if (!plan.graph || plan.batchRuns != 0 || plan.drawsRuns || bundles < 2 || plan.file.metadata.empty() ||
      !plan.damage.empty() || (!passes && !slotPerRequest))
    return false;
  GraphVariation variation;
  variation.batchLists = rng.chance(2, 3);
  variation.again = rng.chance(1, 3);
  variation.hostBetween = rng.chance(1, 3);
  variation.inHostRow = !passes;
  if (!variation.batchLists && !variation.again && !variation.hostBetween) return false;
  // The graph's record is the file's first; a variant of one bundle keeps its own after it.
  plan.file.metadata[0] = graphRecord(plan, bundles, variation);
  plan.drawsRuns = variation.batchLists;
  std::string what;
  if (variation.batchLists) {
    plan.shows |= kBatchLists;
    what += ", flagged for BatchParam lists";
  }
  if (variation.again) {
    plan.shows |= kBundleAgain;
    what += ", its last layer running bundle 0 again";
  }
  if (variation.hostBetween) {
    plan.shows |= kHostBetween;
    what += passes ? ", a host layer beside its first two bundles" : ", a host layer between its first two bundles";
  }
  plan.layout += ";" + what.substr(1);
  return true;
}

std::vector<ModelPlan> Generator::passingModels() {
  std::vector<ModelPlan> plans;
  if (allows(kPassingData) && mPassRng.chance(5, 6)) {
    const size_t count = mPassRng.between(2, 3);
    for (size_t i = 0; i < count; ++i) {
      const std::string name = fmt::format("p{}", i);
      const uint64_t kind = mPassRng.below(6);
      plans.push_back(kind <= 2 ? passingFixed(name) : kind == 3 ? passingMulti(name) : passingRelocatable(name));
    }
    // Models whose output lies where one of them passes data in a core's own memory.
    size_t over = 0;
    for (size_t i = 0; i < count; ++i) {
      if ((plans[i].shows & kPassedOnChip) == 0 || plans[i].multi || !mPassRng.chance(3, 4)) continue;
      std::vector<MeetingPlace> places;
      for (const zrbfile::Bundle& bundle : plans[i].file.bundles)
        for (const zrbfile::Tensor& tensor : bundle.outputs)
          if (tensor.ioType == 5)
            for (const zrbfile::Designation& d : tensor.designations)
              if (whereIs(d.address, tensorBytes(tensor)) == Where::OnChip) places.push_back({d.address, d.coreId});
      if (!places.empty())
        plans.push_back(overPassedModel(fmt::format("z{}", over++), plans[i], mPassRng.pick(places)));
    }
  }
  if (allows(kWriteBacks) && mPassRng.chance(2, 3)) {
    const size_t count = mPassRng.between(1, 2);
    for (size_t i = 0; i < count; ++i) plans.push_back(iterationModel(fmt::format("i{}", i)));
  }
  return plans;
}

}  // namespace ketrovan::testing::randommodels
