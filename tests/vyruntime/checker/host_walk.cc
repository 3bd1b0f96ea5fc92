// The checker's run of a walk on the host (see the header).
#include "host_walk.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tavrel/free_functions.h"

namespace ketrovan::testing::checker {
namespace {

using nlohmann::json;
using randommodels::ModelPlan;

// As the card takes a float of unit scale: floor(x + 0.5) saturated to
// int8, NaN the lowest.
int8_t quantised(float x) {
  // Halves go up: 2.5 gives 3 and -2.5 gives -2, where std::round would give -3.
  const float y = x + 0.5f;
  if (std::isnan(y)) return -128;
  const float down = std::floor(y);
  // The bounds are tested before the cast, as converting a float outside int8's range is undefined
  // behaviour.
  return down < -128.0f ? int8_t{-128} : down > 127.0f ? int8_t{127} : static_cast<int8_t>(down);
}

// NaN never equals itself, so two NaNs need a test of their own to count as the same result. All
// other values must match exactly, with 0 and -0 equal.
bool sameFloat(float a, float b) { return a == b || (std::isnan(a) && std::isnan(b)); }

std::string shapeOf(const tavrel::Tensor& tensor) {
  std::string text;
  for (int64_t d = 0; d < tensor.dim(); ++d) text += fmt::format("{}{}", d == 0 ? "" : ",", tensor.size(d));
  return "[" + text + "]";
}

// The element-wise layers broadcasting their operands (inputs and constants).
const std::set<std::string> kBroadcasting{
    "Adding", "Sub", "Multiply", "Div", "AddingConstant", "MultiplyConstant", "SubConstant", "DivConstant",
    "Less", "Greater", "Equal", "Where", "Mod"};

// What a host layer met, by its operands' and result's shapes, that stresses a count of items.
void noteFeatures(const OpDesc& layer, const std::vector<tavrel::Tensor>& inputs, const tavrel::Tensor& result,
                  std::vector<std::string>& features) {
  const std::string& type = layer.layerType;
  if (type == "Tile" && !inputs.empty()) {
    const auto rank = static_cast<size_t>(inputs.front().dim());
    const size_t length = layer.repeats.size();
    // An empty list of repeats counts as all 1, as all_of holds for no elements. Repeats {2, 1} on
    // an operand of rank 4 are noted as shorter than its rank and not all 1.
    const bool ones = std::all_of(layer.repeats.begin(), layer.repeats.end(), [](int64_t r) { return r == 1; });
    features.push_back(fmt::format("a Tile of repeats {} its operand's rank, {}",
                                   length < rank    ? "shorter than"
                                   : length == rank ? "as long as"
                                                    : "longer than",
                                   ones ? "all 1" : "not all 1"));
  } else if (type == "Concatenate" && !inputs.empty()) {
    if (layer.axis < 0) features.push_back("a Concatenate on a negative axis");
    // Comparing the first dimension is enough to know the axis: in rank 4 only axis 0 or -4 lets
    // the result have more items than its first input. A negative axis that adds items is noted
    // twice, here and above.
    if (result.dim() == 4 && inputs.front().dim() == 4 && result.size(0) > inputs.front().size(0))
      features.push_back(layer.axis < 0 ? "a Concatenate on axis -4, adding items"
                                        : "a Concatenate on axis 0, adding items");
  } else if (kBroadcasting.count(type) != 0) {
    // A copy, so that the layer's constants can join the inputs; an operand kept in the layer is
    // broadcast just as an input is.
    std::vector<tavrel::Tensor> operands(inputs.begin(), inputs.end());
    for (const tavrel::Tensor* constant : {&layer.constant, &layer.constant2})
      if (constant->defined()) operands.push_back(*constant);
    for (const tavrel::Tensor& operand : operands) {
      if (operand.dim() < result.dim()) features.push_back("a broadcast of an operand of lower rank");
      if (result.dim() == 4 && operand.dim() == 4 && operand.size(0) == 1 && result.size(0) > 1)
        features.push_back("a broadcast of one item to several");
    }
    if (type == "Less" || type == "Greater" || type == "Equal") features.push_back("a comparison");
    if (type == "Where" || type == "Mod") features.push_back("a " + type);
  } else if (type == "Cast" || type == "InputConstant") {
    features.push_back(type == "Cast" ? "a Cast" : "an InputConstant");
  }
}

}  // namespace

// Copies what the run needs out of the plan, with 4 items to a chunk for a multi plan and 1 for
// any other. The layers are not read here but in of, which alone can report that they do not read.
HostWalk::HostWalk(const ModelPlan& plan)
    : mAddend(plan.addend),
      mLoneAdd(plan.loneAdd),
      mHeight(plan.height),
      mWidth(plan.width),
      mLoneHeight(plan.loneHeight),
      mPerChunk(plan.multi ? 4 : 1),
      mLanes(randommodels::walkLanes(plan)) {
  // Leaves one flag per bundle in the file's order, so that card can look it up by the layer's
  // bundleIndex. A single tensor of ioType 5, input or output, sets it.
  for (const zrbfile::Bundle& bundle : plan.file.bundles) {
    const auto passes = [](const std::vector<zrbfile::Tensor>& tensors) {
      return std::any_of(tensors.begin(), tensors.end(), [](const zrbfile::Tensor& t) { return t.ioType == 5; });
    };
    mPasses.push_back(passes(bundle.inputs) || passes(bundle.outputs));
  }
  // Relies on the lone bundle being the last in the file. card tells it by this index and then
  // uses the lone height and addend.
  if (plan.loneHeight != 0) mLoneBundle = static_cast<int32_t>(plan.file.bundles.size() - 1);
}

// Reads the layers from the model's description, then runs the walk once to learn its features.
// Where the description does not read or the walk does not run, the result is null and error says
// why.
std::shared_ptr<const HostWalk> HostWalk::of(const ModelPlan& plan, std::string& error) {
  std::shared_ptr<HostWalk> walk(new HostWalk(plan));
  try {
    const std::string& payload = plan.file.metadata.at(0).payload;
    const json document = json::from_msgpack(payload.begin(), payload.end());
    const json& info = document.at("info");
    walk->mInputs = info.at("modelInputList").get<std::vector<std::string>>();
    walk->mOutputs = info.at("modelOutputList").get<std::vector<std::string>>();
    int32_t bundles = 0;
    for (const json& name : info.at("layerOrder")) {
      StatusCode status = StatusCode::OK;
      // The counter moves on only after a card layer, so the layers of the card take the file's
      // bundles in order: card, host, card are handed 0, 1 and 1. The host layer's number is not
      // used in run.
      const OpDesc& layer = walk->mLayers.emplace_back(document.at(name.get<std::string>()), bundles, status);
      if (status != StatusCode::OK) {
        error = fmt::format("layer {} is refused with {}", layer.layerName, getStatusCodeName(status));
        return nullptr;
      }
      if (!layer.isUnsupported) ++bundles;
    }
  } catch (const json::exception& e) {
    error = fmt::format("its description does not read: {}", e.what());
    return nullptr;
  }
  // run fills in only the first input's name, so a second input would be missing when a layer
  // reads it.
  if (walk->mInputs.size() != 1) {
    error = fmt::format("its walk takes {} inputs, not one", walk->mInputs.size());
    return nullptr;
  }
  // The shapes met do not depend on the values: a run of any input shows them.
  const std::vector<int8_t> zeros(static_cast<size_t>(walk->mHeight * walk->mWidth * 64), 0);
  std::vector<std::string> features;
  const Outcome outcome = walk->run(zeros, &features);
  // The trial run also meets a tensor no layer makes, a shape a bundle does not take or a failing
  // host layer, so such a walk is refused before any input is judged by it.
  if (!outcome.error.empty()) {
    error = outcome.error;
    return nullptr;
  }
  // unique drops only equal neighbours, hence the sort. Several layers may note the same feature,
  // and judgeWalk reports each one once.
  std::sort(features.begin(), features.end());
  features.erase(std::unique(features.begin(), features.end()), features.end());
  walk->mFeatures = std::move(features);
  return walk;
}

// Ordinary runs note no features, which leaves the walk unchanged from call to call.
HostWalk::Outcome HostWalk::run(const std::vector<int8_t>& input) const { return run(input, nullptr); }

HostWalk::Outcome HostWalk::run(const std::vector<int8_t>& input, std::vector<std::string>* features) const {
  Outcome outcome;
  // Every tensor made so far, by name: first the input, then each layer's result. Layers find
  // their inputs only here, so the order of mLayers must put a maker before its readers.
  std::map<std::string, tavrel::Tensor> tensors;
  const std::vector<double> values(input.begin(), input.end());
  // The input must hold exactly mHeight * mWidth * 64 values, one item, or the reshape does not
  // fit.
  tensors[mInputs.front()] = vectorToTensor(values).reshape({1, mHeight, mWidth, 64}).to(tavrel::DType::kF32);
  for (const OpDesc& layer : mLayers) {
    std::vector<tavrel::Tensor> inputs;
    for (const std::string& name : layer.inputList) {
      const auto found = tensors.find(name);
      if (found == tensors.end()) {
        outcome.error = fmt::format("layer {} reads {}, which no layer before it makes", layer.layerName, name);
        return outcome;
      }
      inputs.push_back(found->second);
    }
    // A layer not marked isUnsupported stands for a bundle on the card. card reckons it from the
    // first input alone, and all its output names get that one result.
    if (!layer.isUnsupported) {
      if (inputs.empty()) {
        outcome.error = fmt::format("layer {} has no input", layer.layerName);
        return outcome;
      }
      const tavrel::Tensor result = card(layer.bundleIndex, inputs.front(), outcome, features);
      if (!outcome.error.empty()) return outcome;
      for (const std::string& name : layer.outputList) tensors[name] = result;
      continue;
    }
    StatusCode status = StatusCode::OK;
    // The rest run through the layer's own host code, so the owed values include whatever that
    // code computes.
    const tavrel::Tensor result = layer.runCPU(inputs, status);
    if (status != StatusCode::OK || !result.defined()) {
      outcome.error = fmt::format("host layer {} ({}) gives {}", layer.layerName, layer.layerType,
                                  status != StatusCode::OK ? getStatusCodeName(status) : "no tensor");
      return outcome;
    }
    if (features != nullptr) noteFeatures(layer, inputs, result, *features);
    // A host layer's result goes under the layer's name and not its outputList, so that is the
    // name later layers must read it by.
    tensors[layer.layerName] = result;
  }
  for (const std::string& name : mOutputs) {
    const auto found = tensors.find(name);
    if (found == tensors.end()) {
      outcome.error = fmt::format("no layer makes its output {}", name);
      return outcome;
    }
    // Converting to float32 first gives integer or boolean results a float form too, and makes the
    // narrowing from double below exact. The outputs keep the order of mOutputs, by which
    // judgeWalk pairs them.
    const std::vector<double> elements = tavrel::to_vector(found->second.to(tavrel::DType::kF32));
    outcome.outputs.emplace_back(elements.begin(), elements.end());
  }
  return outcome;
}

tavrel::Tensor HostWalk::card(int32_t bundle, const tavrel::Tensor& in, Outcome& outcome,
                              std::vector<std::string>* features) const {
  const bool lone = bundle == mLoneBundle;
  const int64_t rows = lone ? mLoneHeight : mHeight;
  // The range of bundle is tested before mPasses is indexed with it. The number of items may be
  // anything from 1 up, as host layers can add items, but rows, width and the 64 channels are
  // fixed.
  if (bundle < 0 || static_cast<size_t>(bundle) >= mPasses.size() || in.dtype() != tavrel::DType::kF32 ||
      in.dim() != 4 || in.size(0) < 1 || in.size(1) != rows || in.size(2) != mWidth || in.size(3) != 64) {
    outcome.error = fmt::format("bundle {} gets a tensor of shape {} (float32: {}) where it takes n x {} x {} x 64",
                                bundle, shapeOf(in), in.dtype() == tavrel::DType::kF32, rows, mWidth);
    return {};
  }
  const auto items = static_cast<size_t>(in.size(0));
  // Rounds up, so a part-filled chunk counts: 5 items at 4 to a chunk make (5 + 3) / 4 = 2.
  const size_t chunks = (items + static_cast<size_t>(mPerChunk) - 1) / static_cast<size_t>(mPerChunk);
  // Both counts are the most any one bundle gets, not sums over the walk: three bundles of 2
  // chunks leave 2. judgeWalk holds them against the lanes.
  outcome.chunks = std::max(outcome.chunks, chunks);
  if (mPasses[static_cast<size_t>(bundle)]) outcome.passingChunks = std::max(outcome.passingChunks, chunks);
  // Worth noting because judgeWalk accepts a refusal only for the chunks of passing bundles, so
  // this bundle's own count does not excuse one.
  if (features != nullptr && !mPasses[static_cast<size_t>(bundle)] && chunks > mLanes &&
      std::any_of(mPasses.begin(), mPasses.end(), [](bool passes) { return passes; }))
    features->push_back("a bundle passing nothing, of more chunks than the lanes, on a model passing data");
  // The row's bundles add the model's addend between them: the first adds
  // it all and the others pass it on (no host layer reads between them).
  std::vector<double> values = tavrel::to_vector(in);
  const auto itemBytes = static_cast<size_t>(rows * mWidth * 64);
  for (size_t i = 0; i < values.size(); ++i) {
    // The first remainder starts the addend afresh for each item, the second repeats it within the
    // item. With 128 bytes to an item and an addend of 48, element 100 takes byte 4 and element
    // 130 byte 2.
    const uint8_t add = lone ? mLoneAdd : bundle == 0 && !mAddend.empty() ? mAddend[i % itemBytes % mAddend.size()] : 0;
    // The sum wraps at 8 bits where quantised saturates: 100 plus 100 is 200, which reads as -56.
    const auto sum = static_cast<uint8_t>(static_cast<uint8_t>(quantised(static_cast<float>(values[i]))) + add);
    values[i] = static_cast<int8_t>(sum);
  }
  return vectorToTensor(values).reshape({in.size(0), rows, mWidth, 64}).to(tavrel::DType::kF32);
}

// Runs the walk on the host for the values owed and compares the call's status and outputs with
// them. plan must be the one walk was made from, since the lanes come from the first and the
// chunks from the second. Either failure is set, or kinds tells what the call has shown.
WalkVerdict judgeWalk(const ModelPlan& plan, const HostWalk& walk, const std::vector<int8_t>& input, StatusCode status,
                      const std::vector<std::vector<float>>& outputs, bool amid) {
  WalkVerdict verdict;
  const HostWalk::Outcome owed = walk.run(input);
  if (!owed.error.empty()) {
    verdict.failure = "does not run on the host: " + owed.error;
    return verdict;
  }
  const size_t lanes = randommodels::walkLanes(plan);
  const bool beyond = (plan.shows & randommodels::kPassesData) != 0 && owed.passingChunks > lanes;
  // This status is accepted only with too many passing chunks, and then the outputs are not looked
  // at. Such a walk need not be refused: if it returns OK, its outputs are judged like any
  // other's.
  if (status == StatusCode::Model_ShapeMismatched && beyond) {
    verdict.kinds.push_back("walk of more chunks than its model's lanes, refused");
    return verdict;
  }
  const std::string counted = fmt::format(
      "its bundles passing data get {} chunks at most, any bundle {}, and the "
      "model has {} lanes",
      owed.passingChunks, owed.chunks, lanes);
  if (status != StatusCode::OK) {
    verdict.failure = fmt::format("failed with status {} ({}) where {}", getStatusCodeName(status),
                                  static_cast<int>(status), counted);
    return verdict;
  }
  // Goes up to the larger number of outputs, so that one missing or in excess is compared with an
  // empty one.
  for (size_t o = 0; o < std::max(outputs.size(), owed.outputs.size()); ++o) {
    const std::vector<float> none;
    const std::vector<float>& got = o < outputs.size() ? outputs[o] : none;
    const std::vector<float>& due = o < owed.outputs.size() ? owed.outputs[o] : none;
    size_t first = 0;
    while (first < std::min(got.size(), due.size()) && sameFloat(got[first], due[first])) ++first;
    // first reaches both sizes only when the lengths agree and all values match. If one output is
    // merely cut short, first stops at its end and the other size differs.
    if (first == got.size() && first == due.size()) continue;
    // Where one side has already ended at first, its value is printed as 0; the two counts in the
    // message tell the cases apart.
    verdict.failure = fmt::format(
        "returned OK with output {} of {} wrong ({} values where {} are due), the first at "
        "{}: {} instead of {}; {}",
        o, owed.outputs.size(), got.size(), due.size(), first, first < got.size() ? got[first] : 0.0f,
        first < due.size() ? due[first] : 0.0f, counted);
    return verdict;
  }
  // Reached only with all outputs right. The count is that of any bundle, passing or not: 3 chunks
  // on 2 lanes are more than the lanes, 2 chunks are within them. A walk of a single chunk adds
  // none of these kinds, even amid another call.
  if (owed.chunks > 1) {
    verdict.kinds.emplace_back(owed.chunks > lanes ? "walk of more chunks than its model's lanes, right"
                                                   : "walk of several chunks within its model's lanes");
    if (amid)
      verdict.kinds.emplace_back(lanes == 1 ? "walk of several chunks beside another call of its model, one lane"
                                            : "walk of several chunks beside another call of its model, several "
                                              "lanes");
  }
  // The features come from the trial run in of, so they are the same for every input judged with
  // this walk.
  for (const std::string& feature : walk.features()) verdict.kinds.push_back("walk right through " + feature);
  return verdict;
}

}  // namespace ketrovan::testing::checker
