// Walks of the models whose requests keep a lane from their first bundle to
// their last (see random_models.h), described again: host layers changing
// the number of items the bundles get, so that a bundle passing data on the
// card gets more chunks than a request may hold lanes; a host layer that
// fails, for some inputs, between two bundles, so that a walk ends holding a
// lane; relocatable models handing out slots task by task flagged for
// BatchParam lists; and the model steady traffic calls. Each result is one
// the checker predicts item by item (walkResult).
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

// The bundles of the row a lane is kept over: the graph's, without a variant of one bundle.
size_t rowBundles(const ModelPlan& plan) { return plan.file.bundles.size() - (plan.loneHeight != 0 ? 1 : 0); }

bool keepsLanePerRequest(const ModelPlan& plan) {
  const bool passes = (plan.shows & kPassesData) != 0;
  const bool slotPerRequest = plan.relocatable && plan.slotted && rowBundles(plan) >= 2;
  return plan.graph && plan.batchRuns == 0 && !plan.drawsRuns && rowBundles(plan) >= 2 &&
         !plan.file.metadata.empty() && plan.damage.empty() && (passes || slotPerRequest) &&
         (plan.shows & (kBundleAgain | kHostBetween | kWidened | kFailsBetween)) == 0;
}

using modeldesc::Description;
using modeldesc::Shape;

Shape itemsShape(const ModelPlan& plan, size_t items) {
  return {static_cast<int64_t>(items), plan.height, plan.width, static_cast<int64_t>(kChannel)};
}

// The plan's row of bundles from tensor from to tensor to, its layers and
// tensors named with suffix (a walk running the row twice names them apart).
void addRow(Description& whole, size_t bundles, const std::string& from, const std::string& to,
            const Shape& shape, const std::string& suffix) {
  static const char* const kLayers[] = {"first", "second", "third"};
  std::string in = from;
  for (size_t b = 0; b < bundles && b < std::size(kLayers); ++b) {
    const std::string out = b + 1 == bundles ? to : tensorName(b, bundles, false) + suffix;
    if (out != to) whole.shapes.emplace_back(out, shape);
    whole.layers.push_back(
        modeldesc::npuLayer(kLayers[b] + suffix, "DeepLearning", {in}, {out}, static_cast<int32_t>(b)));
    in = out;
  }
}

}  // namespace

bool widenWalk(ModelPlan& plan, Rng& rng) {
  if (!keepsLanePerRequest(plan) || plan.cache) return false;
  const size_t bundles = rowBundles(plan);
  const size_t items = rng.between(2, 9);
  const bool between = rng.chance(1, 2);
  using namespace modeldesc;  // NOLINT: the description builders
  const Shape one = itemsShape(plan, 1), many = itemsShape(plan, items);
  Description whole{{"x"}, {"y"}, {{"x", one}, {"y", many}}, {}, std::nullopt};
  // What the Concatenate takes, alternately: the input's Relu (before the
  // row) or the row's result (between two runs of it), and the input.
  const std::string other = between ? "y1" : "r";
  if (between) {
    whole.shapes.emplace_back("y1", one);
    addRow(whole, bundles, "x", "y1", one, "_1");
  } else {
    whole.shapes.emplace_back("r", one);
    whole.layers.push_back(hostLayer("r", "Relu", {"x"}, {"r"}, one));
  }
  Names joined;
  plan.walkItems.clear();
  for (size_t i = 0; i < items; ++i) {
    const bool x = between ? i % 2 == 1 : i % 2 == 0;
    joined.push_back(x ? "x" : other);
    plan.walkItems.push_back({!x && !between, !x && between ? 2u : 1u});
  }
  json concatenate = hostLayer("xx", "Concatenate", joined, {"xx"}, many);
  concatenate["axis"] = 0;
  whole.shapes.emplace_back("xx", many);
  whole.layers.push_back(concatenate);
  addRow(whole, bundles, "xx", "y", many, "");
  plan.file.metadata[0] = descriptionRecord(whole.toJson());
  plan.shows |= kWidened;
  plan.classes |= kWalkItems;
  plan.layout += fmt::format("; its walk {}, then a Concatenate on axis 0 of {} items{}",
                             between ? "running its bundles" : "taking a host Relu of the input", items,
                             between ? " of their result and the input, then its bundles again"
                                     : " of the input and its Relu, then its bundles");
  return true;
}

bool failBetween(ModelPlan& plan) {
  if (!keepsLanePerRequest(plan)) return false;
  const size_t bundles = rowBundles(plan);
  using namespace modeldesc;  // NOLINT: the description builders
  const Shape one = itemsShape(plan, 1);
  Description whole{{"x"}, {"y"}, {{"x", one}, {"y", one}}, {}, std::nullopt};
  addRow(whole, bundles, "x", "y", one, "");
  // Beside the row, after its first bundle: the walk fails holding its lane.
  const Shape gathered{1, plan.height, plan.width, static_cast<int64_t>(plan.itemBytes())};
  json gather = hostLayer("picked", "Gather", {"x", "x"}, {"picked"}, gathered);
  gather["axis"] = 3;
  whole.shapes.emplace_back("picked", gathered);
  whole.layers.insert(whole.layers.begin() + 1, gather);
  plan.file.metadata[0] = descriptionRecord(whole.toJson());
  plan.shows |= kFailsBetween;
  plan.classes |= kEarlyEnds;
  plan.layout += fmt::format("; a Gather between its first two bundles failing where the input holds a byte outside "
                             "[-{}, {})",
                             kGatherBound, kGatherBound);
  return true;
}

bool flagTaskSlotLists(ModelPlan& plan) {
  if (!plan.relocatable || !plan.slotted || plan.file.bundles.size() != 1 || plan.cache || plan.graph ||
      !plan.damage.empty() || !plan.file.metadata.empty())
    return false;
  using namespace modeldesc;  // NOLINT: the description builders
  const Shape one = itemsShape(plan, 1);
  // A host layer first: a lone NPU layer's call ignores BatchParam lists.
  Description whole{{"x"}, {"y"}, {{"x", one}, {"r", one}, {"y", one}}, {}, std::nullopt};
  whole.layers.push_back(hostLayer("r", "Relu", {"x"}, {"r"}, one));
  whole.layers.push_back(npuLayer("first", "DeepLearning", {"r"}, {"y"}, 0));
  whole.supportBatchLLM = true;
  plan.file.metadata = {descriptionRecord(whole.toJson())};
  plan.graph = true;
  plan.walkItems = {{true, 1}};
  plan.drawsRuns = true;
  plan.config.setAsyncPipelineEnabled(false);  // not with host layers
  plan.shows |= kTaskSlots;
  plan.classes |= kTaskSlotLists;
  plan.layout += "; a host Relu, then its bundle flagged for BatchParam lists, its slots handed out task by task";
  return true;
}

size_t walkLanes(const ModelPlan& plan) {
  // A fixed model with slot registers has two slots whatever its configuration says.
  const size_t slots =
      !plan.slotted ? 1 : plan.relocatable ? static_cast<size_t>(std::max(plan.config.getActivationSlots(), 1)) : 2;
  if ((plan.shows & kPassesData) == 0) return plan.relocatable && plan.slotted && rowBundles(plan) >= 2 ? slots : 0;
  // Slot 0 lies at every bundle's own addresses; the others agree where
  // every bundle passing data moves by one offset.
  size_t agreeing = slots;
  if (!plan.relocatable && slots > 1) {
    const std::optional<std::vector<uint64_t>> second = secondSlotOffsets(plan.file);
    std::vector<uint64_t> passing;
    for (size_t b = 0; second && b < plan.file.bundles.size() && b < second->size(); ++b) {
      const zrbfile::Bundle& bundle = plan.file.bundles[b];
      const auto passes = [](const std::vector<zrbfile::Tensor>& tensors) {
        return std::any_of(tensors.begin(), tensors.end(), [](const zrbfile::Tensor& t) { return t.ioType == 5; });
      };
      if (passes(bundle.inputs) || passes(bundle.outputs)) passing.push_back((*second)[b]);
    }
    if (!second || std::adjacent_find(passing.begin(), passing.end(), std::not_equal_to<>()) != passing.end())
      agreeing = 1;
  }
  if (plan.relocatable) return agreeing;
  return agreeing * (plan.multi ? 1 : plan.cores.size());
}

size_t chunksOf(const ModelPlan& plan, size_t items) {
  const size_t per = plan.multi ? 4 : 1;
  return (items + per - 1) / per;
}

std::vector<int8_t> walkResult(const ModelPlan& plan, const std::vector<int8_t>& input) {
  const std::vector<WalkItem> items = plan.walkItems.empty() ? std::vector<WalkItem>{{}} : plan.walkItems;
  const uint64_t n = plan.itemBytes();
  std::vector<int8_t> result;
  for (const WalkItem& item : items) {
    for (uint64_t i = 0; i < n && i < input.size(); ++i) {
      const int8_t from = item.relu ? std::max<int8_t>(input[i], 0) : input[i];
      result.push_back(static_cast<int8_t>(static_cast<uint8_t>(from) + item.passes * plan.addend[i]));
    }
  }
  return result;
}

ModelPlan trafficModel(const std::string& name, Rng& rng, bool lanes, size_t first) {
  using namespace modeldesc;  // NOLINT: the description builders
  // The plan's bundles in a row behind a host Relu, flagged for BatchParam lists.
  const auto describeRow = [](ModelPlan& plan, size_t bundles) {
    const Shape one = itemsShape(plan, 1);
    Description whole{{"x"}, {"y"}, {{"x", one}, {"r", one}, {"y", one}}, {}, std::nullopt};
    whole.layers.push_back(hostLayer("r", "Relu", {"x"}, {"r"}, one));
    addRow(whole, bundles, "r", "y", one, "");
    whole.supportBatchLLM = true;
    plan.file.metadata = {descriptionRecord(whole.toJson())};
    plan.graph = true;
    plan.drawsRuns = true;
    plan.walkItems = {{true, 1}};
    plan.classes |= kSteadyTraffic;
  };
  if (lanes) {
    Generator drawing(rng.next(), kAllFaultClasses);
    ModelPlan plan = drawing.steadyRelocatable(name);
    describeRow(plan, plan.file.bundles.size());
    plan.layout += "; a host Relu first, flagged for BatchParam lists, each program sleeping 2 ms first";
    return plan;
  }
  ModelPlan plan = freshPlan(rng, name, kSteadyTraffic, 4);
  const uint32_t core = computeCores()[first % computeCores().size()];
  const uint64_t n = plan.itemBytes(), step = roundUp(n, 64);
  plan.cores = {core};
  const auto add = static_cast<uint8_t>(rng.between(1, 255));
  plan.addend.assign(n, add);
  // Past every other model's zones of the core's DDR window: x, then y.
  const uint64_t from = memoryOf(core, MemoryType::DDR) + 15 * kZoneBytes + rng.below(4) * 64, to = from + step;
  zrbfile::Bundle& bundle = plan.file.bundles.emplace_back();
  bundle.index = 0;
  zrbfile::Tensor in = item(tensorName(0, 1, true), plan.height, plan.width, true);
  zrbfile::Tensor out = item(tensorName(0, 1, false), plan.height, plan.width, false);
  bundle.cores.push_back({core, zrbfile::coreConfigWord(kSingleWord, 0, 0)});
  in.designations.push_back(place(core, kSingleWord, from));
  out.designations.push_back(place(core, kSingleWord, to));
  emu::CardProgram code;
  code.sleep(2);
  code.add({from}, {to}, n, add);
  const std::vector<uint8_t> program = code.bytes();
  const uint64_t imem = memoryOf(core, MemoryType::IMEM);
  bundle.binaries.push_back(dataSection(0, {place(core, kSingleWord, imem)}, text(program)));
  plan.onChipWrites.push_back({imem, imem + program.size()});
  bundle.inputs = {in};
  bundle.outputs = {out};
  describeRow(plan, 1);
  plan.config.setSingleCoreMode({coreIdOf(core)});
  plan.config.setAsyncPipelineEnabled(false);
  plan.layout = fmt::format("fixed Single on {:x}, a host Relu, then one bundle sleeping 2 ms and adding {}, flagged "
                            "for BatchParam lists, {} x {} x 64",
                            core, add, plan.height, plan.width);
  plan.parts = reckonParts(plan);
  return plan;
}

}  // namespace ketrovan::testing::randommodels
