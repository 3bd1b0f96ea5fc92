// The inference fuzz target's seeds run as they are, and they, cut and
// damaged, go through the target's body without a crash, hang, leak or
// sanitizer report. Each of the target's nets stops the sound model that
// needs it: one asking for a buffer of half a gigabyte is created only, one
// whose card program would move gigabytes is launched only, a card
// program's writes past the card budget are dropped, and host layers
// making gigabytes of tensors or visiting a billion elements of a view fail
// their run with a status.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "support/inference_models.h"
#include "support/log_capture.h"
#include "support/model_desc_writer.h"
#include "support/temp_dir.h"
#include "tavrel/free_functions.h"
#include "vyruntime/engine/engine_fixture.h"
#include "vyruntime/fuzz/model_fuzzing.h"

namespace ketrovan::testing {
namespace {

namespace im = inferencemodels;
namespace zf = zrbfile;
using fuzzing::oneStep;
using fuzzing::ramp;

int64_t elementsOf(const std::vector<int64_t>& shape) {
  int64_t count = 1;
  for (const int64_t extent : shape) count *= extent;
  return count;
}

class InferFuzzSeeds : public LaunchedModelTest {
 protected:
  // Launches the file under the default configuration and runs it once on
  // ramps of the model's input shapes (a sequence axis at one step); the
  // outputs, each of the element count its description gives it.
  std::vector<std::vector<float>> run(const zf::ModelFile& file) {
    launch(file, ModelConfig());
    if (!model) return {};
    std::vector<std::vector<float>> inputs;
    std::vector<float*> data;
    const std::vector<std::vector<int64_t>> shapes = oneStep(model->derivedShapes(1, 0));
    for (const std::vector<int64_t>& shape : shapes) {
      data.push_back(inputs.emplace_back(ramp(static_cast<size_t>(elementsOf(shape)))).data());
    }
    std::vector<std::vector<float>> outputs;
    EXPECT_EQ(model->infer(data, shapes, outputs, 0, 0, {}), StatusCode::OK);
    const auto described = oneStep(model->mModelDescs.front().outputShapes);
    EXPECT_EQ(outputs.size(), described.size());
    for (size_t j = 0; j < outputs.size() && j < described.size(); ++j) {
      EXPECT_EQ(static_cast<int64_t>(outputs[j].size()), elementsOf(described[j])) << "output " << j;
    }
    return outputs;
  }
};

TEST_F(InferFuzzSeeds, EachSeedCreatesLaunchesAndRuns) {
  const std::vector<zf::ModelFile> seeds = im::inferSeedFiles();
  for (size_t i = 0; i < seeds.size(); ++i) {
    SCOPED_TRACE("seed" + std::to_string(i));
    run(seeds[i]);
    if (model) {
      EXPECT_EQ(model->dispose(), StatusCode::OK);
    }
    model.reset();
  }
}

// The host layers compute what the descriptions say around the card's identity.
TEST_F(InferFuzzSeeds, HostGraphsComputeTheirLayers) {
  const std::vector<zf::ModelFile> graphs = im::hostGraphFiles();
  ASSERT_EQ(graphs.size(), 3u);
  // 1: of each pixel's channels 2 and 0, the larger, its place (0: channel 2)
  // and 0.5.
  const std::vector<std::vector<float>> picked = run(graphs[1]);
  ASSERT_EQ(picked.size(), 1u);
  ASSERT_EQ(picked[0].size(), 48u);
  const std::vector<float> x = ramp(48);
  for (size_t pixel = 0; pixel < 16; ++pixel) {
    const float c2 = x[pixel * 3 + 2], c0 = x[pixel * 3];
    const std::vector<float> got(picked[0].begin() + 3 * pixel, picked[0].begin() + 3 * pixel + 3);
    EXPECT_EQ(got, (std::vector<float>{std::max(c2, c0), c2 >= c0 ? 0.0f : 1.0f, 0.5f})) << pixel;
  }
  EXPECT_EQ(model->dispose(), StatusCode::OK);
  model.reset();
  // 2: the input tiled twice along its height, rows 0 and 2 of channels 1 and
  // 2 at the last column: both rows are the input's row 0 (elements 10, 11).
  const std::vector<std::vector<float>> around = run(graphs[2]);
  ASSERT_EQ(around.size(), 1u);
  EXPECT_EQ(around[0], (std::vector<float>{2, 3, 2, 3}));
}

class InferFuzzReplay : public EmulatedCardTest {};

// The target's body runs each seed on the card it opens: the card was told to
// start cores, and logged no protocol violation.
TEST_F(InferFuzzReplay, EachSeedStartsTheCard) {
  ::testing::internal::CaptureStdout();  // each opening of the card describes it
  const std::vector<zf::ModelFile> seeds = im::inferSeedFiles();
  for (size_t i = 0; i < seeds.size(); ++i) {
    const zf::Image seed = zf::writeZrb(seeds[i]);
    fuzzing::inferOneInput(seed.bytes.data(), seed.bytes.size());
    size_t starts = 0;
    for (const emu::LoggedRequest& request : requestsOf(kIoctlCoreCommand)) {
      starts += (recordOf<CoreCommandRecord>(request).command & 0x3) == kCoreStart ? 1 : 0;
    }
    EXPECT_GT(starts, 0u) << "seed" << i;
    EXPECT_EQ(card()->protocolLog(), std::vector<std::string>{}) << "seed" << i;
  }
  ::testing::internal::GetCapturedStdout();
}

// Each seed, cut every 61 bytes, and with every count and size word set to
// extremes, through the target's body.

TEST_F(InferFuzzReplay, SeedsCutAndDamaged) {
  const auto level = spdlog::default_logger_raw()->level();
  spdlog::set_level(spdlog::level::off);
  // Each opening of the card describes it on stdout, a load refused early says why on stderr.
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  for (const zf::ModelFile& file : im::inferSeedFiles()) {
    zf::forCutAndDamaged(zf::writeZrb(file), 61, [](const zf::Image& image) {
      fuzzing::inferOneInput(image.bytes.data(), image.bytes.size());
    });
  }
  ::testing::internal::GetCapturedStderr();
  ::testing::internal::GetCapturedStdout();
  spdlog::set_level(level);
}

// identityFile with host layers after its card layer ("x" -> "core" -> "y"):
// the model's output is the last layer's.
zf::ModelFile afterTheCard(std::vector<nlohmann::json> layers) {
  using namespace modeldesc;  // NOLINT: the description builders
  zf::ModelFile file = im::identityFile();
  std::vector<std::pair<std::string, Shape>> shapes = {{"x", {1, 4, 4, 3}}, {"y", {1, 4, 4, 3}}};
  for (const json& layer : layers) shapes.emplace_back(layer["layerName"].get<std::string>(), Shape{1});
  const std::string output = layers.back()["layerName"].get<std::string>();
  layers.insert(layers.begin(), npuLayer("core", "DeepLearning", {"x"}, {"y"}, 0));
  file.metadata = {descriptionRecord(Description{{"x"}, {output}, shapes, layers, std::nullopt}.toJson())};
  return file;
}

// A ReduceSum of every element of input into "s".
nlohmann::json sumOf(const std::string& input) {
  nlohmann::json sum = modeldesc::hostLayer("s", "ReduceSum", {input}, {"s"}, {});
  sum["keep_dims"] = false;
  sum["noop_with_empty_axes"] = false;
  sum["reduce_axes"] = nlohmann::json::array();
  return sum;
}

// [1.0] tiled `repeats` times, multiplied by itself and summed.
zf::ModelFile tiledSquaredSum(int64_t repeats) {
  using modeldesc::hostLayer;
  nlohmann::json one = hostLayer("one", "InputConstant", {}, {"one"}, {1});
  one["constant"] = {1.0};
  nlohmann::json tile = hostLayer("t", "Tile", {"one"}, {"t"}, {repeats});
  tile["repeats"] = {repeats};
  return afterTheCard({one, tile, hostLayer("m", "Multiply", {"t", "t"}, {"m"}, {repeats}),
                       sumOf("m")});
}

// The sum of [[1.0]] expanded, as a view of no memory of its own, to shape
// (of two dimensions).
zf::ModelFile expandedSum(const std::vector<int64_t>& shape) {
  using modeldesc::hostLayer;
  nlohmann::json one = hostLayer("one", "InputConstant", {}, {"one"}, {1, 1});
  one["constant"] = {1.0};
  one["constant_shape"] = {1, 1};
  nlohmann::json big = hostLayer("big", "Expand", {"one"}, {"big"}, shape);
  big["constant"] = shape;
  return afterTheCard({one, big, sumOf("big")});
}

// identityFile on its first core alone.
zf::ModelFile identityOnOneCore() {
  zf::ModelFile file = im::identityFile();
  zf::Bundle& bundle = file.bundles.front();
  bundle.cores.resize(1);
  bundle.binaries.resize(1);
  bundle.inputs.front().designations.resize(1);
  bundle.outputs.front().designations.resize(1);
  return file;
}

// identityOnOneCore whose program's one op is another: its code (byte 0 of
// the op at byte 8), value (byte 4) and size (byte 24).
zf::ModelFile identityRunning(uint8_t code, uint32_t value, uint64_t size) {
  zf::ModelFile file = identityOnOneCore();
  std::string& program = file.bundles.front().binaries.front().bytes;
  program[8] = static_cast<char>(code);
  std::memcpy(program.data() + 12, &value, sizeof(value));
  std::memcpy(program.data() + 32, &size, sizeof(size));
  return file;
}

// identityOnOneCore whose input may grow to 2^23 pixels: a buffer of half a
// gigabyte at its largest, which the file may rightly ask for, while the
// run's own input stays 4 x 4.
zf::ModelFile growingIdentity() {
  zf::ModelFile file = identityOnOneCore();
  file.bundles.front().inputs.front().height = 1u << 12;
  file.bundles.front().inputs.front().width = 1u << 11;
  return file;
}

class InferFuzzNets : public EmulatedCardTest {};

// Each sound model through the target's run: launched or not, its run's
// status with the error line that tells which net stopped it, and the card
// memory it left. Each model stays small with any one net taken away (a
// 2^30-element sum, not 2^40), so that such a fault fails here instead of
// hanging.
TEST_F(InferFuzzNets, EachStopsTheModelThatNeedsIt) {
  struct Case {
    const char* name;
    zf::ModelFile file;
    bool launched;
    bool ran;
    bool ok;           // the run's status
    const char* line;  // part of an error line of the run; none when empty
    bool capped;       // the card dropped writes past its cap
  };
  constexpr uint8_t kFill = 3, kRearrange = 7;
  const Case cases[] = {
      {"a small tile squared and summed", tiledSquaredSum(4), true, true, true, "", false},
      {"a tile of 1.5 GiB squared and summed", tiledSquaredSum(int64_t{3} << 27), true, true, false,
       "Failed to allocate memory of bytesize: 1610612736", false},
      {"the sum of a 2^30-element view", expandedSum({1 << 15, 1 << 15}), true, true, false,
       "Layer \"s\" was refused by the host layer check.", false},
      {"the sum of a 2^20-element view", expandedSum({1 << 10, 1 << 10}), true, true, true, "", false},
      {"a card program filling 512 MiB", identityRunning(kFill, 1, uint64_t{512} << 20), true, true, true, "",
       true},
      {"a card program filling 2 GiB", identityRunning(kFill, 1, uint64_t{2} << 30), true, false, true, "", false},
      {"a cache rearrangement of 2^24 rows", identityRunning(kRearrange, 1u << 24, 4), true, false, true, "",
       false},
      {"an input buffer of up to 512 MiB", growingIdentity(), false, false, true, "", false},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file("model.zrb");
    ASSERT_TRUE(zf::writeZrb(c.file).save(path));
    const LogCapture log;
    ::testing::internal::CaptureStdout();  // the opening of the card describes it
    const fuzzing::InferOutcome outcome = fuzzing::inferModelFile(path);
    ::testing::internal::GetCapturedStdout();
    SCOPED_TRACE(::testing::PrintToString(log.messages()));
    EXPECT_TRUE(outcome.created);
    EXPECT_EQ(outcome.launched, c.launched);
    EXPECT_EQ(outcome.ran, c.ran);
    EXPECT_EQ(outcome.run == StatusCode::OK, c.ok) << static_cast<int>(outcome.run);
    if (*c.line != '\0') {
      EXPECT_TRUE(log.contains(c.line));
    }
    EXPECT_LE(card()->residentBytes(), uint64_t{256} << 20);
    // One line per write the card cut short, and no other.
    const std::vector<std::string> violations = card()->protocolLog();
    EXPECT_EQ(!violations.empty(), c.capped);
    for (const std::string& line : violations) EXPECT_EQ(line, "card memory passed its resident cap");
    card()->clearProtocolLog();
  }
}

// The work the target counts for a layer: its inputs whole, views included,
// and the loops of a product.
TEST(InferFuzzWork, CountsViewsWholeAndTheLoopsOfAProduct) {
  const auto layerOf = [](const char* type, const modeldesc::Names& inputs) {
    StatusCode status = StatusCode::OK;
    return OpDesc(modeldesc::hostLayer("l", type, inputs, {"l"}, {1}), -1, status);
  };
  const tavrel::Tensor one = tavrel::zeros({1, 1}, tavrel::DType::kF32);
  const tavrel::Tensor a = tavrel::zeros({64, 32}, tavrel::DType::kF32);
  const tavrel::Tensor b = tavrel::zeros({32, 16}, tavrel::DType::kF32);
  const tavrel::Tensor huge = one.expand({int64_t{1} << 30, int64_t{1} << 30});
  EXPECT_EQ(fuzzing::hostWorkOf(layerOf("Relu", {"x"}), {one.expand({1 << 20, 1 << 20})}), uint64_t{1} << 40);
  const OpDesc product = layerOf("MatMul", {"x", "w"});
  EXPECT_EQ(fuzzing::hostWorkOf(product, {a, b}), uint64_t{64 * 32 + 32 * 16 + 64 * 32 * 16});
  EXPECT_EQ(fuzzing::hostWorkOf(product, {huge, huge}), UINT64_MAX);
}

}  // namespace
}  // namespace ketrovan::testing
