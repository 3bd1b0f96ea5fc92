// The inference fuzz target's seeds run as they are, and they, cut and
// damaged, go through the target's body without a crash, hang, leak or
// sanitizer report.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "support/inference_models.h"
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

}  // namespace
}  // namespace ketrovan::testing
