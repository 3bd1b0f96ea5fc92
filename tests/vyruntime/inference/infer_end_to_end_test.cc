// Synchronous inference end to end on the emulated card: variants selected by
// shape, Multi mode chunks, the grouped and the half-precision channel-chunked
// layouts against the layout formulas, layer walks over several bundles, the
// walk's removed activations, its layer dumps and host layers that fail.
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <vyruntime/ndarray.h>

#include "emu/card_program.h"
#include "support/env_guard.h"
#include "support/inference_models.h"
#include "support/log_capture.h"
#include "support/model_desc_writer.h"
#include "support/wait_until.h"
#include "tavrel/tensor.h"
#include "vyruntime/engine/engine_fixture.h"
#include "vyruntime/inference/model_run.h"

namespace ketrovan::testing {
namespace {

using namespace modeldesc;  // NOLINT: the description builders

std::vector<float> valuesOf(size_t count, int offset = 0) {
  std::vector<float> values(count);
  for (size_t i = 0; i < count; ++i) values[i] = static_cast<float>(static_cast<int>(i * 7 % 101) - 50 + offset);
  return values;
}

// Runs in a fresh directory holding a directory "layer" and goes back after.
class LayerDirectory {
 public:
  LayerDirectory() : mPrevious(std::filesystem::current_path()) {
    std::filesystem::create_directory(mDir.path() / "layer");
    std::filesystem::current_path(mDir.path());
  }
  ~LayerDirectory() { std::filesystem::current_path(mPrevious); }
  std::filesystem::path file(const std::string& name) const { return mDir.path() / "layer" / name; }

 private:
  TempDir mDir;
  std::filesystem::path mPrevious;
};

std::vector<float> floatsIn(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<float> values(std::filesystem::file_size(path) / sizeof(float));
  in.read(reinterpret_cast<char*>(values.data()), static_cast<std::streamsize>(values.size() * sizeof(float)));
  return values;
}

class InferEndToEndTest : public LaunchedModelTest {
 protected:
  // Float inputs of one model input, HWC, through the float pointer entry.
  StatusCode infer(std::vector<float>& input, const std::vector<int64_t>& shape, std::vector<float>& output,
                   uint8_t format = 0) {
    std::vector<std::vector<float>> outputs;
    const StatusCode status = model->infer(std::vector<float*>{input.data()}, {shape}, outputs, format, 0, {});
    output = outputs.empty() ? std::vector<float>{} : outputs[0];
    return status;
  }
  // The bytes of input 0 of bundle 0 on each core of the file, sentinel-filled
  // before a run by clearInputs.
  void clearInputs(const zrbfile::Tensor& in, uint64_t bytes) {
    const std::vector<uint8_t> sentinel(bytes, 0xa5);
    for (const zrbfile::Designation& d : in.designations) card()->writeMemory(d.address, sentinel.data(), bytes);
  }
  // Whether the input area of exactly one core holds these bytes (-1: any byte).
  void expectOneInputHolds(const zrbfile::Tensor& in, const std::vector<int>& expected) {
    int holding = 0;
    for (const zrbfile::Designation& d : in.designations) {
      std::vector<uint8_t> bytes(expected.size());
      ASSERT_TRUE(card()->readMemory(d.address, bytes.data(), bytes.size()));
      bool holds = true;
      for (size_t i = 0; i < bytes.size(); ++i) holds = holds && (expected[i] < 0 || bytes[i] == expected[i]);
      holding += holds ? 1 : 0;
    }
    EXPECT_EQ(holding, 1);
  }
};

// Variant 0 takes 4 x 4 x 3 items on bundle 0 (adds 1), variant 1 items of even
// height and width with 3 channels on bundle 1 (2 x 2 x 3, adds 2): a shape both
// take runs variant 0.
TEST_F(InferEndToEndTest, VariantsAreSelectedByShape) {
  zrbfile::ModelFile file;
  file.bundles = {addingBundle(1), addingBundle(2, 2, 2, 3)};
  const Description first{{"x"}, {"y"}, {{"x", {1, 4, 4, 3}}, {"y", {1, 4, 4, 3}}},
                          {npuLayer("first", "DeepLearning", {"x"}, {"y"}, 0)}, std::nullopt};
  const Description second{{"x"}, {"y"}, {{"x", {1, -2, -2, 3}}, {"y", {1, 2, 2, 3}}},
                           {npuLayer("second", "DeepLearning", {"x"}, {"y"}, 1)}, std::nullopt};
  file.metadata = {descriptionRecord(first.toJson()), descriptionRecord(second.toJson())};
  launch(file);
  ASSERT_EQ(model->mModelDescs.size(), 2u);
  struct Case {
    std::vector<int64_t> shape;
    uint8_t format;
    StatusCode status;
    float added;
  };
  const std::vector<Case> cases = {
      {{4, 4, 3}, 0, StatusCode::OK, 1},         {{2, 4, 4, 3}, 0, StatusCode::OK, 1},
      {{2, 2, 3}, 0, StatusCode::OK, 2},         {{3, 2, 2, 3}, 0, StatusCode::OK, 2},
      {{1, 3, 2, 2}, 1, StatusCode::OK, 2},      {{1, 3, 3, 3}, 0, StatusCode::Model_ShapeMismatched, 0},
      {{1, 4, 4, 2}, 0, StatusCode::Model_ShapeMismatched, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.shape));
    size_t count = 1;
    for (int64_t d : c.shape) count *= static_cast<size_t>(d);
    std::vector<float> input = valuesOf(count);
    std::vector<float> output;
    ASSERT_EQ(infer(input, c.shape, output, c.format), c.status);
    if (c.status == StatusCode::OK) {
      // CHW items of 3 channels over 2 x 2 positions come back in CHW.
      EXPECT_EQ(output, plus(input, c.added));
    }
  }
}

// A variant dimension of -2^63 accepts multiples of 2^63, which no call's
// dimension is (its magnitude has no signed value to take the remainder by).
TEST_F(InferEndToEndTest, AVariantDimensionOfMinusTwoToThe63AcceptsNoSize) {
  launch(inferencemodels::identityDescribedAs({1, std::numeric_limits<int64_t>::min(), 4, 3}));
  for (const int64_t height : {4, 1}) {
    SCOPED_TRACE(height);
    LogCapture log;
    std::vector<float> input = valuesOf(static_cast<size_t>(height) * 12);
    std::vector<float> output;
    EXPECT_EQ(infer(input, {1, height, 4, 3}, output), StatusCode::Model_ShapeMismatched);
    expectError(log, "Input shape [(1, " + std::to_string(height) + ", 4, 3)] is invalid.");
  }
}

// Calls from several threads on one model meet in its buffer pool and task
// queue only: each gets its own results and its own request number.
TEST_F(InferEndToEndTest, ConcurrentCallsGetTheirOwnResults) {
  zrbfile::ModelFile file;
  file.bundles = {addingBundle(1)};
  launch(file);
  constexpr int kThreads = 4, kCalls = 25;
  const uint64_t before = model->mRequestCounter.load();
  std::vector<int> wrong(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int call = 0; call < kCalls; ++call) {
        std::vector<float> input = valuesOf(2 * 48, t * 10 + call % 7 - 30);
        std::vector<std::vector<float>> outputs;
        const StatusCode status =
            model->infer(std::vector<float*>{input.data()}, {{2, 4, 4, 3}}, outputs, 0, 0, {});
        if (status != StatusCode::OK || outputs.size() != 1 || outputs[0] != plus(input, 1)) ++wrong[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong, std::vector<int>(kThreads, 0));
  EXPECT_EQ(model->mRequestCounter.load(), before + kThreads * kCalls);
}

// Multi mode: ten items go to the card in chunks of four, four and two, item j
// of a chunk on compute core j; the cluster's global core runs once per chunk.
TEST_F(InferEndToEndTest, MultiModeRunsTenItemsInChunksOfFourFourAndTwo) {
  zrbfile::ModelFile file = models::multiMode();
  file.bundles[0].inputs[0].ioType = 0;
  file.bundles[0].inputs[0].channel = 64;
  outputLikeInput(file);
  file = models::placedInCardMemory(std::move(file));
  addingPrograms(file.bundles[0], 4 * 4 * 64, 0);  // the global core's program, replaced below
  launch(file, models::multiCoreConfig());
  const zrbfile::Tensor in = file.bundles[0].inputs[0];
  const zrbfile::Tensor out = file.bundles[0].outputs[0];
  std::mutex mutex;
  std::vector<std::vector<int8_t>> runs;  // the first byte on each compute core, per run
  card()->setBehaviour(0, 4, [&](const emu::CoreStart&, emu::CoreMemory& memory) {
    std::vector<int8_t> firsts;
    for (const zrbfile::Designation& d : in.designations) {
      std::vector<uint8_t> item(4 * 4 * 64);
      if (!memory.read(d.address, item.data(), item.size()) ||
          !memory.write(addressOn(out, d.coreId), item.data(), item.size())) {
        return emu::CoreRun{emu::CoreRun::Outcome::Failed, 0};
      }
      firsts.push_back(static_cast<int8_t>(item[0]));
    }
    std::lock_guard<std::mutex> lock(mutex);
    runs.push_back(firsts);
    return emu::CoreRun{};
  });
  std::vector<float> input(10 * 48);
  for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<float>(static_cast<int>(i % 48) + 10 * static_cast<int>(i / 48) - 60);
  std::vector<float> output;
  ASSERT_EQ(infer(input, {10, 4, 4, 3}, output), StatusCode::OK);
  EXPECT_EQ(output, input);
  card()->setBehaviour(0, 4, {});
  std::lock_guard<std::mutex> lock(mutex);
  // Items start at -60 + 10 * item; the last chunk leaves cores 2 and 3 as before.
  const std::vector<std::vector<int8_t>> expected = {{-60, -50, -40, -30}, {-20, -10, 0, 10}, {20, 30, 0, 10}};
  EXPECT_EQ(runs, expected);
}

// Channel groups of 16 (from the core record of a version-3 file) over 20
// channels: the input reaches the card as the layout formula places it, and the
// card's copy comes back to the caller in HWC and CHW.
TEST_F(InferEndToEndTest, GroupedChannelsFollowTheLayoutFormula) {
  constexpr uint32_t H = 3, W = 4, C = 20, a = 16, padded = 32;
  zrbfile::ModelFile file = models::singleBundle();
  zrbfile::Tensor& in = file.bundles[0].inputs[0];
  resize(in, H, W, C);
  in.ioType = 0;
  in.channel = padded;
  outputLikeInput(file);
  file.layout = 3;
  file.version = 0x30000;
  for (zrbfile::Core& core : file.bundles[0].cores) core.config |= 4u << 2 | 4u << 6;  // groups of 2^4
  file = models::placedInCardMemory(std::move(file));
  const uint64_t bytes = uint64_t{H} * W * padded;
  addingPrograms(file.bundles[0], bytes, 0);
  launch(file);
  ASSERT_EQ(model->mNPUOpDescs[0].mInputs[0].channel_group_size, a);

  for (uint8_t format : {0, 1}) {
    SCOPED_TRACE(format == 0 ? "HWC" : "CHW");
    std::vector<float> input(H * W * C);
    for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<float>(static_cast<int>(i % 97) - 48);
    // Padding channels keep what the pooled buffer held.
    std::vector<int> expected(bytes, -1);
    for (uint32_t h = 0; h < H; ++h) {
      for (uint32_t w = 0; w < W; ++w) {
        for (uint32_t c = 0; c < C; ++c) {
          const size_t from = format == 0 ? (h * W + w) * C + c : (c * H + h) * W + w;
          expected[((c / a) * H * W + h * W + w) * a + c % a] = static_cast<uint8_t>(static_cast<int8_t>(input[from]));
        }
      }
    }
    clearInputs(file.bundles[0].inputs[0], bytes);
    const std::vector<int64_t> shape = format == 0 ? std::vector<int64_t>{1, H, W, C} : std::vector<int64_t>{1, C, H, W};
    std::vector<float> output;
    ASSERT_EQ(infer(input, shape, output, format), StatusCode::OK);
    EXPECT_EQ(output, input);
    expectOneInputHolds(file.bundles[0].inputs[0], expected);
  }
}

// Half precision in channel chunks of 64 with rows padded to 6 positions:
// the card holds what the layout formula gives, the copy comes back whole;
// int8 results (arrays or vectors) cannot be had of its Float16 output.
TEST_F(InferEndToEndTest, HalfPrecisionChunksFollowTheLayoutFormula) {
  constexpr uint32_t H = 2, W = 4, C = 5, t = 64, D = 6;
  zrbfile::ModelFile file = models::singleBundle();
  zrbfile::Tensor& in = file.bundles[0].inputs[0];
  resize(in, H, W, C);
  in.ioType = 0;
  in.width = D;
  in.channel = t;
  in.memoryFormat = 4;
  in.npuDataType = static_cast<uint32_t>(DataType::Float16);
  in.dataTypeMask |= 1u << static_cast<uint32_t>(DataType::Int8);
  in.maxSequenceLength = static_cast<int32_t>(D);
  outputLikeInput(file);
  file = models::placedInCardMemory(std::move(file));
  const uint64_t bytes = uint64_t{H} * D * t * 2;
  addingPrograms(file.bundles[0], bytes, 0);
  launch(file);

  std::vector<float> input(H * W * C);
  for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<float>(static_cast<int>(i) - 17) * 0.375f;
  // Channels past C and positions past W are zero.
  std::vector<int> expected(bytes, 0);
  for (uint32_t h = 0; h < H; ++h) {
    for (uint32_t x = 0; x < W; ++x) {
      for (uint32_t c = 0; c < C; ++c) {
        const _Float16 half = static_cast<_Float16>(input[(h * W + x) * C + c]);
        uint8_t halfBytes[2];
        std::memcpy(halfBytes, &half, 2);
        expected[((h * D + x) * t + c) * 2] = halfBytes[0];
        expected[((h * D + x) * t + c) * 2 + 1] = halfBytes[1];
      }
    }
  }
  clearInputs(file.bundles[0].inputs[0], bytes);
  std::vector<float> output;
  ASSERT_EQ(infer(input, {1, H, W, C}, output), StatusCode::OK);
  EXPECT_EQ(output, input);
  expectOneInputHolds(file.bundles[0].inputs[0], expected);

  std::vector<int8_t> bytesIn(H * W * C, 1);
  std::vector<NDArray<int8_t>> int8Out;
  LogCapture log;
  EXPECT_EQ(model->infer(std::vector<NDArray<int8_t>>{NDArray<int8_t>(bytesIn.data(), {H, W, C})}, int8Out, 0, 0),
            StatusCode::Model_DtypeMismatched);
  EXPECT_TRUE(log.contains("Int8 Output is not supported for a model with Float16 NPU DataType."));
  EXPECT_TRUE(int8Out.empty());
  // Nor the pointer entry, which would hand out bytes of halves as int8 values.
  std::vector<std::vector<int8_t>> int8Vectors;
  LogCapture pointerLog;
  EXPECT_EQ(model->infer(std::vector<int8_t*>{bytesIn.data()}, {{1, H, W, C}}, int8Vectors, 0, 0),
            StatusCode::Model_DtypeMismatched);
  EXPECT_TRUE(pointerLog.contains("Int8 Output is not supported for a model with Float16 NPU DataType."));
  EXPECT_TRUE(int8Vectors.empty());
}

// Five bundles, bundle b adding b + 1. Loading gives an NPU layer without an
// index the count of NPU layers before it, so variant 0 runs bundle 3 (given)
// and bundle 1; a layer whose index is negative runs the bundle after the last
// one run (3, then 4), also as the request's last bundle. Variant 1, without
// indices, runs bundles 0 and 1.
TEST_F(InferEndToEndTest, NPULayerCounterFollowsTheLastBundle) {
  zrbfile::ModelFile file;
  for (uint8_t b = 0; b < 5; ++b) file.bundles.push_back(addingBundle(static_cast<uint8_t>(b + 1)));
  const std::vector<std::pair<std::string, Shape>> shapes = {
      {"x", {1, 4, 4, 3}}, {"mid", {1, 4, 4, 3}}, {"y", {1, 4, 4, 3}}};
  const Description given{{"x"}, {"y"}, shapes,
                          {npuLayer("third", "DeepLearning", {"x"}, {"mid"}, 3),
                           npuLayer("next", "DeepLearning", {"mid"}, {"y"})}, std::nullopt};
  const Description counted{{"x"}, {"y"}, shapes,
                            {npuLayer("a", "DeepLearning", {"x"}, {"mid"}), npuLayer("b", "DeepLearning", {"mid"}, {"y"})},
                            std::nullopt};
  // Names bundle 4, so that its descriptor knows its output shapes.
  const Description fourth{{"mid"}, {"y"}, shapes, {npuLayer("fourth", "DeepLearning", {"mid"}, {"y"}, 4)},
                           std::nullopt};
  file.metadata = {descriptionRecord(given.toJson()), descriptionRecord(counted.toJson()),
                   descriptionRecord(fourth.toJson())};
  launch(file);
  ASSERT_FALSE(model->mModelDescs[0].isSingleNPULayer);
  ASSERT_EQ(model->mModelDescs[0].opDescs[1].bundleIndex, 1);
  std::vector<float> input = valuesOf(48);
  std::vector<float> output;
  ASSERT_EQ(infer(input, {1, 4, 4, 3}, output), StatusCode::OK);
  EXPECT_EQ(output, plus(input, 4 + 2));

  const tavrel::Tensor x(tavrel::TensorData(input.data(), std::vector<int64_t>{1, 4, 4, 3}, tavrel::DType::kF32));
  const auto walk = [&](int variant) {
    StatusCode status = StatusCode::InternalError;
    const std::vector<tavrel::Tensor> results = runModel(*model, {x}, 0, {}, variant, 7, status);
    EXPECT_EQ(status, StatusCode::OK);
    if (results.size() != 1) return std::vector<float>{};
    const auto* got = static_cast<const float*>(results[0].data());
    return std::vector<float>(got, got + results[0].numel());
  };
  EXPECT_EQ(walk(1), plus(input, 1 + 2));
  model->mModelDescs[0].opDescs[1].bundleIndex = -1;
  EXPECT_EQ(walk(0), plus(input, 4 + 5));
  model->mModelDescs[1].opDescs[0].bundleIndex = -1;
  model->mModelDescs[1].opDescs[1].bundleIndex = -1;
  EXPECT_EQ(walk(1), plus(input, 1 + 2));
}

// A tensor the walk does not hold when it is read fails the call with
// InternalError and one line naming it and its reader: an activation a layer
// before removed, one no layer makes, a model output no layer makes. A name
// to remove that is not held is skipped.
TEST_F(InferEndToEndTest, TensorsTheWalkDoesNotHoldFailTheCall) {
  zrbfile::ModelFile file;
  file.bundles = {addingBundle(0)};
  const Shape shape{1, 4, 4, 3};
  json pre = hostLayer("pre", "Relu", {"x"}, {"pre"}, shape);
  pre["removeActList"] = {"x", "never"};
  const std::vector<std::pair<std::string, Shape>> shapes{{"x", shape}, {"pre", shape}, {"mid", shape}, {"post", shape}, {"ghost", shape}};
  const json core = npuLayer("core", "DeepLearning", {"pre"}, {"mid"});
  const Description removed{{"x"}, {"post"}, shapes, {pre, core, hostLayer("post", "Relu", {"x"}, {"post"}, shape)},
                            std::nullopt};
  const Description unmade{{"x"}, {"post"}, shapes,
                           {hostLayer("pre", "Relu", {"x"}, {"pre"}, shape), core,
                            hostLayer("post", "Relu", {"ghost"}, {"post"}, shape)},
                           std::nullopt};
  const Description output{{"x"}, {"ghost"}, shapes,
                           {hostLayer("pre", "Relu", {"x"}, {"pre"}, shape), core,
                            hostLayer("post", "Relu", {"mid"}, {"post"}, shape)},
                           std::nullopt};
  file.metadata = {descriptionRecord(removed.toJson()), descriptionRecord(unmade.toJson()),
                   descriptionRecord(output.toJson())};
  launch(file);
  std::vector<float> input = valuesOf(48);
  {
    LogCapture log;
    std::vector<float> out;
    EXPECT_EQ(infer(input, {1, 4, 4, 3}, out), StatusCode::InternalError);
    testing::expectError(
        log, "Layer \"post\" reads \"x\", but no layer before makes it or one removed it: the model file is broken.");
  }
  const tavrel::Tensor x(tavrel::TensorData(input.data(), std::vector<int64_t>{1, 4, 4, 3}, tavrel::DType::kF32));
  const std::string lines[] = {
      "Layer \"post\" reads \"x\", but no layer before makes it or one removed it: the model file is broken.",
      "Layer \"post\" reads \"ghost\", but no layer before makes it or one removed it: the model file is broken.",
      "The model output list names \"ghost\", but no layer before makes it or one removed it: the model file is "
      "broken.",
  };
  for (int variant = 0; variant < 3; ++variant) {
    SCOPED_TRACE(variant);
    LogCapture log;
    StatusCode status = StatusCode::OK;
    EXPECT_TRUE(runModel(*model, {x}, 0, {}, variant, 7, status).empty());
    EXPECT_EQ(status, StatusCode::InternalError);
    testing::expectError(log, lines[variant]);
  }
}

// Layer dumps into an existing directory "layer": a host layer's result under
// its sanitised name, an NPU layer's output under its sanitised output name,
// each of element count x 4 bytes; with the flag at 0 nothing is written.
TEST_F(InferEndToEndTest, LayerDumpsFillAnExistingLayerDirectory) {
  zrbfile::ModelFile file;
  file.bundles = {addingBundle(3)};
  const Description d{{"x"}, {"out/0"},
                      {{"x", {1, 4, 4, 3}}, {"block/conv_1", {1, 4, 4, 3}}, {"out/0", {1, 4, 4, 3}}},
                      {hostLayer("block/conv_1", "Relu", {"x"}, {"block/conv_1"}, {1, 4, 4, 3}),
                       npuLayer("core", "DeepLearning", {"block/conv_1"}, {"out/0"})},
                      std::nullopt};
  file.metadata = {descriptionRecord(d.toJson())};
  launch(file);
  std::vector<float> input = valuesOf(48);
  std::vector<float> relu = input;
  for (float& v : relu) v = std::max(v, 0.0f);

  const LayerDirectory layers;
  {
    EnvGuard dump("VYRUNTIME_DEV_DUMP_LAYER_BIN", "0");
    std::vector<float> output;
    ASSERT_EQ(infer(input, {1, 4, 4, 3}, output), StatusCode::OK);
    EXPECT_EQ(output, plus(relu, 3));
    EXPECT_TRUE(std::filesystem::is_empty(layers.file("")));
  }
  EnvGuard dump("VYRUNTIME_DEV_DUMP_LAYER_BIN", "1");
  LogCapture log;
  std::vector<float> output;
  ASSERT_EQ(infer(input, {1, 4, 4, 3}, output), StatusCode::OK);
  EXPECT_EQ(output, plus(relu, 3));
  EXPECT_EQ(log.messages(), std::vector<std::string>{"saving out_0..."});
  EXPECT_EQ(floatsIn(layers.file("block_conv_1.bin")), relu);
  EXPECT_EQ(floatsIn(layers.file("out_0.bin")), plus(relu, 3));
  EXPECT_EQ(std::filesystem::file_size(layers.file("out_0.bin")), 48u * 4);
}

// A core program whose copy runs past the card's memory fails its run at
// once, before any byte moves: the call ends with the model's queue closed
// instead of waiting while the card walks its memory chunk by chunk under
// its lock. The card's own line says which op failed on what range, before
// the runtime's time-out says only that the run did not end well.
TEST_F(InferEndToEndTest, ACopyPastCardMemoryEndsTheCallPromptly) {
  launch(inferencemodels::identityCopying(uint64_t{1} << 62));
  std::vector<float> input = valuesOf(48);
  std::vector<float> output;
  std::atomic<bool> ended{false};
  StatusCode status = StatusCode::OK;
  const uint64_t resident = card()->residentBytes();
  ::testing::internal::CaptureStdout();
  std::thread call([&] {
    status = infer(input, {1, 4, 4, 3}, output);
    ended = true;
  });
  const bool inTime = waitUntil([&] { return ended.load(); }, std::chrono::seconds(10));
  call.join();
  const std::string printed = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(inTime);
  EXPECT_EQ(status, StatusCode::Model_NotAlive);
  const size_t said = printed.find("[EmulatedCard] cluster ");
  ASSERT_NE(said, std::string::npos) << printed;
  EXPECT_NE(printed.find("op 0 (copy): its source, 0x4000000000000000 bytes from 0x", said), std::string::npos)
      << printed;
  EXPECT_NE(printed.find("lies past card memory; the run fails", said), std::string::npos) << printed;
  // No byte moved past the call's own input: the card made no page beyond it
  // (the walk spread the input up to the card's resident cap).
  EXPECT_LT(card()->residentBytes() - resident, uint64_t{1} << 20);
}

// An output whose height and width a file's rule scales by 2^30 each has more
// elements than 64 bits count: the request is refused, not wrapped to an empty
// output, on the card-only road and on the layer walk.
TEST_F(InferEndToEndTest, OutputScaledBeyondAnyCountIsRefused) {
  const json pre = hostLayer("pre", "Relu", {"x"}, {"pre"}, {1, 4, 4, 3});
  const Description walk{{"x"}, {"y"}, {{"x", {1, 4, 4, 3}}, {"pre", {1, 4, 4, 3}}, {"y", {1, 4, 4, 3}}},
                         {pre, npuLayer("core", "DeepLearning", {"pre"}, {"y"})}, std::nullopt};
  for (const bool hostLayerFirst : {false, true}) {
    zrbfile::ModelFile file;
    file.bundles = {addingBundle(1)};
    zrbfile::Bundle& bundle = file.bundles[0];
    bundle.inputs[0].widthSequenceIndex = 0;
    bundle.inputs[0].maxSequenceLength = 4;
    bundle.outputs[0].heightSequenceIndex = 0;
    bundle.outputs[0].widthSequenceIndex = 0;
    zrbfile::SequenceLength rule;
    rule.maxSize = 4;
    rule.inputAxes = {{0, {{0, 1, 1.0f, 0.0f}}}};
    const float huge = 1073741824.0f;
    rule.outputAxes = {{0, {{0, 0, huge, 0.0f}, {0, 1, huge, 0.0f}}}};
    bundle.sequenceLengths = {rule};
    if (hostLayerFirst) file.metadata = {descriptionRecord(walk.toJson())};
    launch(file);
    std::vector<float> input(4 * 4 * 3, 1.0f);
    std::vector<float> output;
    LogCapture log;
    EXPECT_EQ(infer(input, {1, 4, 4, 3}, output), StatusCode::Model_ShapeMismatched) << hostLayerFirst;
    EXPECT_TRUE(output.empty());
    EXPECT_TRUE(log.contains("Output 0 cannot be shaped for batch 1 with its factors.")) << hostLayerFirst;
    if (hostLayerFirst) {
      EXPECT_TRUE(log.contains("Layer \"core\" has an output that cannot be shaped."));
    }
  }
}

// A host layer after the card's whose values do not fit fails the request
// with Model_PredictError and its line, and the caller gets no output: axes
// past the rank, a result of more dimensions than a tensor may have, and a
// failed operation of the tensor library (which answers with a fallback the
// walk would otherwise pass on).
TEST_F(InferEndToEndTest, HostLayersWhoseValuesDoNotFitFailTheRequest) {
  const Shape shape{1, 4, 4, 3};
  const std::vector<std::pair<std::string, Shape>> shapes{{"x", shape}, {"y", shape}, {"z", shape}};
  const json core = npuLayer("core", "DeepLearning", {"x"}, {"y"});
  json unsqueeze = hostLayer("tail", "Unsqueeze", {"y"}, {"z"}, shape);
  unsqueeze["axes"] = {5, 6, 7, 8};
  json ones = hostLayer("ones", "InputConstant", {}, {"ones"}, {33});
  ones["constant"] = std::vector<double>(33, 1.0);
  json filled = hostLayer("tail", "ConstantOfShape", {"ones"}, {"z"}, shape);
  filled["value"] = 1.0;
  json row = hostLayer("row", "InputConstant", {}, {"row"}, {2});
  row["constant"] = {1.0, 2.0};
  json joined = hostLayer("tail", "Concatenate", {"y", "row"}, {"z"}, shape);
  joined["axis"] = 0;
  zrbfile::ModelFile file;
  file.bundles = {addingBundle(1)};
  file.metadata = {descriptionRecord(Description{{"x"}, {"z"}, shapes, {core, unsqueeze}, std::nullopt}.toJson()),
                   descriptionRecord(Description{{"x"}, {"z"}, shapes, {core, ones, filled}, std::nullopt}.toJson()),
                   descriptionRecord(Description{{"x"}, {"z"}, shapes, {core, row, joined}, std::nullopt}.toJson())};
  launch(file);
  std::vector<float> input = valuesOf(48);
  {
    LogCapture log;
    std::vector<float> output;
    EXPECT_EQ(infer(input, shape, output), StatusCode::Model_PredictError);
    EXPECT_TRUE(output.empty());
    EXPECT_TRUE(log.contains("Layer tail of type Unsqueeze: axes 5 is outside 5 dimensions"));
  }
  const tavrel::Tensor x(tavrel::TensorData(input.data(), shape, tavrel::DType::kF32));
  const std::string lines[] = {
      "Layer tail of type Unsqueeze: axes 5 is outside 5 dimensions",
      "Layer tail of type ConstantOfShape: a result of 33 dimensions has more than the 32 a tensor may have",
      "Layer tail of type Concatenate: an operation of the tensor library failed",
  };
  for (int variant = 0; variant < 3; ++variant) {
    SCOPED_TRACE(variant);
    LogCapture log;
    StatusCode status = StatusCode::OK;
    EXPECT_TRUE(runModel(*model, {x}, 0, {}, variant, 7, status).empty());
    EXPECT_EQ(status, StatusCode::Model_PredictError);
    EXPECT_TRUE(log.contains(lines[variant]));
  }
}

}  // namespace
}  // namespace ketrovan::testing
