// Submission of NPU operations: chunks, task groups and tasks as the engine
// receives them (recorded from the model's queue), host tensors through a
// launched identity model on the emulated card, refusals and the texts of
// shapes and data types.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <future>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <vyruntime/ndarray.h>

#include "emu/card_program.h"
#include "identity_model.h"
#include "os/os_clock.h"
#include "protocol/wire_records.h"
#include "support/env_guard.h"
#include "support/log_capture.h"
#include "support/model_desc_writer.h"
#include "support/model_fixtures.h"
#include "tavrel/tensor.h"
#include "vyruntime/base/shape_text.h"
#include "vyruntime/engine/engine_fixture.h"
#include "vyruntime/engine/task_queue.h"
#include "vyruntime/inference/model_run.h"

namespace ketrovan::testing {
namespace {

TEST(ShapeTextTest, ShapesAndDataTypes) {
  EXPECT_EQ(formatShapes({{1, 3}, {2}}), "[(1, 3), (2)]");
  EXPECT_EQ(formatShapes({}), "[]");
  EXPECT_EQ(formatShapes({{}}), "[()]");
  const std::vector<std::pair<int, std::string>> types = {
      {0, "Float32"}, {1, "Float16"}, {2, "Int8"}, {3, "Uint8"}, {4, "Error"}, {15, "Error"}, {255, "Error"}};
  for (const auto& [code, name] : types) EXPECT_EQ(dataTypeToString(static_cast<DataType>(code)), name) << code;
}

// What the engine saw of one task.
struct SeenTask {
  size_t inputItems = 0;
  size_t outputItems = 0;
  const TaskGroup* group = nullptr;
  int32_t groupTasks = 0;
  bool inputsDispatched = false;
  int32_t batchCount = 0;
  std::vector<int32_t> rmemValues;
  int8_t firstInput = 0;
  CoreMode coreMode = CoreMode::Single;
};

// A created model whose queue is read by a thread of the test instead of the
// scheduler: it records every task and fulfils it with verdict(index).
class RecordedQueueTest : public ::testing::Test {
 protected:
  void make(const zrbfile::ModelFile& file, ModelConfig config) {
    StatusCode status = StatusCode::InternalError;
    model = ModelImpl::create(models::writeModel(file, dir), std::move(config), status);
    ASSERT_EQ(status, StatusCode::OK);
    model->mTaskQueue = &queue;
    model->mLaunched = true;
    reader = std::thread([this] {
      NPUTask task;
      while (queue.take(task)) {
        SeenTask s;
        s.inputItems = task.input_buffers.empty() ? 0 : task.input_buffers[0].size();
        s.outputItems = task.output_buffers.empty() ? 0 : task.output_buffers[0].size();
        s.group = task.task_group;
        if (task.task_group != nullptr) {
          s.groupTasks = task.task_group->task_count;
          s.inputsDispatched = task.task_group->inputs_dispatched;
        }
        s.batchCount = task.batch_count;
        s.rmemValues = task.rmem_values;
        s.coreMode = task.core_mode;
        if (s.inputItems != 0) s.firstInput = task.input_buffers[0][0].data[0];
        const size_t index = seen.size();
        seen.push_back(s);
        task.done.set_value(verdict(index));
      }
    });
  }
  void TearDown() override {
    queue.close();
    if (reader.joinable()) reader.join();
    if (model) {
      model->mTaskQueue = nullptr;
      model->mLaunched = false;
    }
  }
  // n items of one byte per input, each item's byte its index.
  std::vector<std::vector<Buffer>> items(size_t lists, size_t n) {
    std::vector<std::vector<Buffer>> result(lists);
    for (auto& list : result) {
      for (size_t i = 0; i < n; ++i) {
        memory.push_back(std::make_unique<int8_t[]>(1));
        memory.back()[0] = static_cast<int8_t>(i);
        list.push_back({memory.back().get(), 1});
      }
    }
    return result;
  }
  InferInfo info(size_t lists) {
    InferInfo result;
    result.input_seqlens = {{1, 1, 1}};
    result.output_seqlens = {{1, 1, 1}};
    for (size_t k = 0; k < lists; ++k) result.rmem_args.push_back({static_cast<int32_t>(k), 7});
    return result;
  }

  TempDir dir;
  TaskQueue queue;
  std::thread reader;
  std::unique_ptr<ModelImpl> model;
  std::vector<SeenTask> seen;  // read by the test after the call returns
  std::function<bool(size_t)> verdict = [](size_t) { return true; };
  std::vector<std::unique_ptr<int8_t[]>> memory;
};

TEST_F(RecordedQueueTest, MultiModeCutsTenItemsIntoChunksOfFourFourAndTwo) {
  make(models::multiMode(), models::multiCoreConfig());
  ASSERT_EQ(model->submitNPUTasks(items(1, 10), items(1, 10), 0, info(1), 0, 5), StatusCode::OK);
  ASSERT_EQ(seen.size(), 3u);
  const std::vector<size_t> sizes = {4, 4, 2};
  const std::vector<int8_t> firsts = {0, 4, 8};
  for (size_t t = 0; t < 3; ++t) {
    EXPECT_EQ(seen[t].inputItems, sizes[t]);
    EXPECT_EQ(seen[t].outputItems, sizes[t]);
    EXPECT_EQ(seen[t].firstInput, firsts[t]);
    EXPECT_EQ(seen[t].groupTasks, 1);
    EXPECT_EQ(seen[t].coreMode, CoreMode::Multi);
  }
  EXPECT_NE(seen[0].group, nullptr);
}

TEST_F(RecordedQueueTest, ChunksTasksAndBatchCounts) {
  struct Case {
    const char* name;
    int32_t batchKind;
    size_t items;
    size_t lists;
    std::vector<std::vector<int32_t>> triples;
    size_t tasks;           // in all
    int32_t tasksPerGroup;
    int32_t batchCount;
  };
  const std::vector<Case> cases = {
      {"single mode, ten items", 0, 10, 1, {{1, 1, 1}}, 10, 1, 1},
      {"zero items", 0, 0, 1, {{1, 1, 1}}, 0, 0, 1},
      {"kind 0, three register lists", 0, 2, 3, {{1, 1, 1}}, 6, 3, 1},
      {"kind 2 takes the largest triple", 2, 1, 1, {{1, 4, 1}, {2, 2, 2}}, 1, 1, 8},
      {"kind 3 runs once", 3, 1, 1, {{1, 4, 1}, {2, 2, 2}}, 1, 1, 1},
      {"kind 1 with several lists keeps one task", 1, 1, 3, {{3, 1, 1}}, 1, 1, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zrbfile::ModelFile file = models::singleBundle();
    file.bundles[0].index = c.batchKind;
    make(file, models::singleCoreConfig());
    InferInfo request = info(c.lists);
    request.input_seqlens = c.triples;
    ASSERT_EQ(model->submitNPUTasks(items(1, c.items), items(1, c.items), 0, request, 0, 1), StatusCode::OK);
    ASSERT_EQ(seen.size(), c.tasks);
    for (size_t t = 0; t < seen.size(); ++t) {
      EXPECT_EQ(seen[t].groupTasks, c.tasksPerGroup);
      EXPECT_EQ(seen[t].batchCount, c.batchCount);
      const size_t list = c.batchKind == 0 && c.lists >= 2 ? t % c.lists : 0;
      EXPECT_EQ(seen[t].rmemValues, request.rmem_args[list]);
      // The tasks of one chunk share its group and its buffers.
      if (t % c.tasksPerGroup != 0) {
        EXPECT_EQ(seen[t].group, seen[t - 1].group);
        EXPECT_EQ(seen[t].firstInput, seen[t - 1].firstInput);
      }
    }
    TearDown();
    seen.clear();
    queue.open();
  }
}

TEST_F(RecordedQueueTest, FailuresAndAClosedQueue) {
  make(models::singleBundle(), models::singleCoreConfig());
  // The first task fails: the call still waits for the second before returning.
  verdict = [](size_t index) { return index != 0; };
  EXPECT_EQ(model->submitNPUTasks(items(1, 2), items(1, 2), 0, info(1), 0, 1), StatusCode::Model_NotAlive);
  EXPECT_EQ(seen.size(), 2u);
  // Buffer lists of different lengths are refused before anything is pushed.
  EXPECT_EQ(model->submitNPUTasks(items(1, 2), items(1, 3), 0, info(1), 0, 1),
            StatusCode::Model_BufferSizeMismatched);
  // An outer list without inputs runs nothing.
  EXPECT_EQ(model->submitNPUTasks({}, {}, 0, info(1), 0, 1), StatusCode::OK);
  EXPECT_EQ(seen.size(), 2u);
  queue.close();
  reader.join();
  EXPECT_EQ(model->submitNPUTasks(items(1, 1), items(1, 1), 0, info(1), 0, 1), StatusCode::Model_NotLaunched);
  EXPECT_EQ(model->runSupplementaryInfer(0, 0, {}), StatusCode::Model_InvalidSupplementary);
}

// A run without input data still gives the bundle's registers the values of
// a request of the recorded input shapes, not an empty list.
TEST_F(RecordedQueueTest, RunWithoutInputsFillsTheRegisterValues) {
  zrb::SequenceLength rule;
  rule.type = 0;
  rule.maxSize = 16;
  rule.rmemIds = {0};
  const zrb::Bundle bundle = fixtures::widthRuleBundle(rule, {fixtures::rmem(1, 0, 2.0f, 1.0f)});
  ModelConfig config;
  ASSERT_TRUE(config.setSingleCoreMode(std::vector<CoreId>{fixtures::kC0Core0}));
  ASSERT_NO_FATAL_FAILURE(make(fixtures::modelFileOf({bundle}), std::move(config)));
  StatusCode status = StatusCode::InternalError;
  const InferInfo request = model->mNPUOpDescs[0].acquireInferInfo({{1, 1, 1, 3}}, 0, 0, status);
  ASSERT_EQ(status, StatusCode::OK);
  ASSERT_EQ(request.rmem_args.size(), 1u);
  ASSERT_FALSE(request.rmem_args[0].empty());
  ASSERT_EQ(model->runNPUModelTest(0, {}), StatusCode::OK);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].rmemValues, request.rmem_args[0]);
  EXPECT_EQ(seen[0].groupTasks, 1);
}

TEST_F(RecordedQueueTest, SupplementaryRefusalsLeaveTheQueueAlone) {
  make(models::singleBundle(), models::singleCoreConfig());
  model->mSupplementaryBinBuffers.resize(1);
  model->mSupplementaryBinBuffers[0].programs.resize(1);
  model->mSupplementaryBinBuffers[0].programs[0].rmemIds = {3, 4};
  LogCapture log;
  EXPECT_EQ(model->runSupplementaryInfer(-1, 0, {1, 2}), StatusCode::Model_InvalidSupplementary);
  EXPECT_EQ(model->runSupplementaryInfer(0, 1, {1, 2}), StatusCode::Model_InvalidSupplementary);
  EXPECT_EQ(model->runSupplementaryInfer(0, -1, {1, 2}), StatusCode::Model_InvalidSupplementary);
  EXPECT_TRUE(log.contains("Failed to run supplementary infer - invalid `npu_op_idx` (-1) or `supplementary_idx` (0)"));
  EXPECT_EQ(model->runSupplementaryInfer(0, 0, {1, 2, 3}), StatusCode::Model_InvalidSupplementary);
  EXPECT_TRUE(log.contains(
      "Failed to run supplementary infer - The size of `rmem_args` (3) does not match the desired size (2)."));
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(model->runSupplementaryInfer(0, 0, {1, 2}), StatusCode::OK);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].group, nullptr);
  model->mLaunched = false;
  EXPECT_EQ(model->runSupplementaryInfer(0, 0, {1, 2}), StatusCode::Model_NotLaunched);
}

// A launched model whose cores copy the input block to the output block: an
// identity of 4 x 4 x 3 items, int8 on the card with unit scales, taking
// float32, int8 and uint8 inputs.
class IdentityModelTest : public LaunchedModelTest {
 protected:
  static constexpr uint64_t kItemBytes = 48;
  void launchIdentity(const std::vector<DataType>& accepted, const std::vector<zrbfile::Metadatum>& metadata = {}) {
    IdentityOptions options;
    options.accepted = accepted;
    options.metadata = metadata;
    model = launchIdentityModel(*accelerator, dir, options);
    ASSERT_NE(model, nullptr);
  }
  // Runs bundle 0 on inputs, returning float32 outputs shaped like them.
  StatusCode run(const tavrel::Tensor& input, tavrel::Tensor& output) {
    const NPUOpDesc& op = model->mNPUOpDescs[0];
    StatusCode status = StatusCode::OK;
    const InferInfo info = op.acquireInferInfoForTensors({input}, 0, 0, status);
    if (status != StatusCode::OK) return status;
    const int32_t items = input.dim() == 4 ? static_cast<int32_t>(input.size(0)) : 1;
    std::vector<tavrel::Tensor> outputs = op.acquireOutputTensors(items, info.output_seqlens, static_cast<uint8_t>(tavrel::DType::kF32), 0);
    status = model->runNPUModel({input}, outputs, 0, 0, info, 0, 1);
    output = outputs[0];
    return status;
  }
};

TEST_F(IdentityModelTest, ItemsGoThroughTheCardAndBack) {
  launchIdentity({DataType::Float32, DataType::Int8, DataType::Uint8});
  struct Case {
    tavrel::DType type;
    std::vector<int64_t> shape;
  };
  const std::vector<Case> cases = {{tavrel::DType::kF32, {4, 4, 3}},   {tavrel::DType::kF32, {3, 4, 4, 3}},
                                   {tavrel::DType::kI8, {4, 4, 3}},    {tavrel::DType::kI8, {2, 4, 4, 3}},
                                   {tavrel::DType::kU8, {4, 4, 3}},    {tavrel::DType::kU8, {2, 4, 4, 3}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.shape) + " type " + std::to_string(static_cast<int>(c.type)));
    tavrel::Tensor input(tavrel::TensorData(c.shape, c.type));
    const int64_t n = input.numel();
    std::vector<float> expected(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) {
      const int v = static_cast<int>((i * 37) % 256) - 128;  // every item differs
      if (c.type == tavrel::DType::kF32) {
        // Quantised with factor 1: floor(x + 0.5), saturated.
        const float x = static_cast<float>(v) + 0.25f * static_cast<float>(i % 4);
        static_cast<float*>(input.data())[i] = x;
        expected[static_cast<size_t>(i)] = std::min(127.0f, std::floor(x + 0.5f));
      } else if (c.type == tavrel::DType::kI8) {
        static_cast<int8_t*>(input.data())[i] = static_cast<int8_t>(v);
        expected[static_cast<size_t>(i)] = static_cast<float>(v);
      } else {
        // uint8 reaches the card shifted by 128.
        static_cast<uint8_t*>(input.data())[i] = static_cast<uint8_t>(v + 128);
        expected[static_cast<size_t>(i)] = static_cast<float>(v);
      }
    }
    tavrel::Tensor output;
    ASSERT_EQ(run(input, output), StatusCode::OK);
    const int64_t items = c.shape.size() == 4 ? c.shape[0] : 1;
    ASSERT_EQ(output.numel(), n);
    EXPECT_EQ(output.size(0), items);
    const float* got = static_cast<const float*>(output.data());
    EXPECT_EQ(std::vector<float>(got, got + n), expected);
  }
}

TEST_F(IdentityModelTest, RefusalsAndAClosedQueue) {
  launchIdentity({DataType::Uint8, DataType::Int8});
  tavrel::Tensor floats(tavrel::TensorData(std::vector<int64_t>{1, 4, 4, 3}, tavrel::DType::kF32));
  tavrel::Tensor output;
  {
    LogCapture log;
    EXPECT_EQ(run(floats, output), StatusCode::Model_DtypeMismatched);
    EXPECT_TRUE(log.contains("Invalid input data type - Input: Float32, Supported: Int8/Uint8"));
  }
  // A task that fails closes the model's queue: the next run is refused at its
  // first push and the borrowed buffers are back in the pool.
  tavrel::Tensor bytes(tavrel::TensorData(std::vector<int64_t>{1, 4, 4, 3}, tavrel::DType::kI8));
  std::memset(bytes.data(), 1, kItemBytes);
  ASSERT_EQ(run(bytes, output), StatusCode::OK);
  model->mTaskQueue->close();
  EXPECT_EQ(run(bytes, output), StatusCode::Model_NotLaunched);
  EXPECT_EQ(model->runNPUModelTest(0, {}), StatusCode::Model_NotLaunched);
}

// The caller's arrays through infer: 3-D and 4-D inputs of every input type,
// raw pointers with given or derived shapes and arrays, float and int8 results.
TEST_F(IdentityModelTest, InferWritesTheCallersOutputs) {
  launchIdentity({DataType::Float32, DataType::Int8, DataType::Uint8});
  std::vector<float> floats(2 * kItemBytes);
  std::vector<int8_t> bytes(2 * kItemBytes);
  std::vector<uint8_t> unsignedBytes(2 * kItemBytes);
  std::vector<float> expected(2 * kItemBytes);
  for (size_t i = 0; i < floats.size(); ++i) {
    const int v = static_cast<int>((i * 53) % 256) - 128;
    floats[i] = static_cast<float>(v);
    bytes[i] = static_cast<int8_t>(v);
    unsignedBytes[i] = static_cast<uint8_t>(v + 128);
    expected[i] = static_cast<float>(v);
  }
  const std::vector<float> firstItem(expected.begin(), expected.begin() + kItemBytes);
  {
    std::vector<std::vector<float>> out;
    ASSERT_EQ(model->infer(std::vector<float*>{floats.data()}, {{2, 4, 4, 3}}, out, 0, 0, {}), StatusCode::OK);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], expected);
    ASSERT_EQ(model->infer(std::vector<float*>{floats.data()}, out, 1, 0, 0), StatusCode::OK);
    EXPECT_EQ(out[0], firstItem);
    ASSERT_EQ(model->infer(std::vector<uint8_t*>{unsignedBytes.data()}, {{4, 4, 3}}, out, 0, 0), StatusCode::OK);
    EXPECT_EQ(out[0], firstItem);
    ASSERT_EQ(model->infer(std::vector<int8_t*>{bytes.data()}, out, 2, 0, 0), StatusCode::OK);
    EXPECT_EQ(out[0], expected);
    std::vector<std::vector<int8_t>> outBytes;
    ASSERT_EQ(model->infer(std::vector<int8_t*>{bytes.data()}, {{2, 4, 4, 3}}, outBytes, 0, 0), StatusCode::OK);
    EXPECT_EQ(outBytes[0], bytes);
  }
  {
    // Arrays: a 3-D input gives 3-D outputs, a 4-D input keeps its batch.
    std::vector<NDArray<float>> out;
    const std::vector<NDArray<float>> three = {NDArray<float>(floats.data(), {4, 4, 3})};
    ASSERT_EQ(model->infer(three, out, 0, 0, {}), StatusCode::OK);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].shape(), (std::vector<int64_t>{4, 4, 3}));
    EXPECT_EQ(std::vector<float>(out[0].data(), out[0].data() + out[0].size()), firstItem);
    const std::vector<NDArray<int8_t>> four = {NDArray<int8_t>(bytes.data(), {2, 4, 4, 3})};
    std::vector<NDArray<int8_t>> outBytes;
    ASSERT_EQ(model->infer(four, outBytes, 0, 0), StatusCode::OK);
    EXPECT_EQ(outBytes[0].shape(), (std::vector<int64_t>{2, 4, 4, 3}));
    EXPECT_EQ(std::vector<int8_t>(outBytes[0].data(), outBytes[0].data() + outBytes[0].size()), bytes);
    StatusCode status = StatusCode::InternalError;
    const std::vector<NDArray<float>> returned = model->infer(three, 0, 0, {}, status);
    EXPECT_EQ(status, StatusCode::OK);
    ASSERT_EQ(returned.size(), 1u);
    EXPECT_EQ(std::vector<float>(returned[0].data(), returned[0].data() + returned[0].size()), firstItem);
    const std::vector<NDArray<uint8_t>> unsignedArrays = {NDArray<uint8_t>(unsignedBytes.data(), {2, 4, 4, 3})};
    const std::vector<NDArray<float>> fromUnsigned = model->infer(unsignedArrays, 0, 0, status);
    EXPECT_EQ(status, StatusCode::OK);
    ASSERT_EQ(fromUnsigned.size(), 1u);
    EXPECT_EQ(fromUnsigned[0].shape(), (std::vector<int64_t>{2, 4, 4, 3}));
    EXPECT_EQ(std::vector<float>(fromUnsigned[0].data(), fromUnsigned[0].data() + fromUnsigned[0].size()), expected);
  }
  {
    // The returning forms of the pointer entries: the outputs of their
    // status-returning forms, or an empty list with the failure.
    using Form = std::function<std::vector<std::vector<float>>(StatusCode&)>;
    struct Case {
      const char* name;
      Form call;
      StatusCode status;
      std::vector<std::vector<float>> outputs;
    };
    const std::vector<uint8_t*> u8 = {unsignedBytes.data()};
    const std::vector<float*> f32 = {floats.data()};
    const std::vector<Case> cases = {
        {"uint8 with shapes", [&](StatusCode& s) { return model->infer(u8, {{2, 4, 4, 3}}, 0, 0, s); },
         StatusCode::OK, {expected}},
        {"uint8, one item", [&](StatusCode& s) { return model->infer(u8, {{4, 4, 3}}, 0, 0, s); }, StatusCode::OK,
         {firstItem}},
        {"uint8 with a batch", [&](StatusCode& s) { return model->infer(u8, 2, 0, 0, s); }, StatusCode::OK,
         {expected}},
        {"float with a batch", [&](StatusCode& s) { return model->infer(f32, 2, 0, 0, s); }, StatusCode::OK,
         {expected}},
        {"float with shapes", [&](StatusCode& s) { return model->infer(f32, {{1, 4, 4, 3}}, 0, 0, {}, s); },
         StatusCode::OK, {firstItem}},
        {"uint8, batch 0", [&](StatusCode& s) { return model->infer(u8, 0, 0, 0, s); },
         StatusCode::Model_ShapeMismatched, {}},
        {"float, no variant", [&](StatusCode& s) { return model->infer(f32, {{1, 4, 5, 3}}, 0, 0, {}, s); },
         StatusCode::Model_ShapeMismatched, {}},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      StatusCode status = StatusCode::InternalError;
      EXPECT_EQ(c.call(status), c.outputs);
      EXPECT_EQ(status, c.status);
    }
  }
}

TEST_F(IdentityModelTest, InferRefusals) {
  launchIdentity({DataType::Float32});
  std::vector<float> floats(4 * kItemBytes);
  std::vector<std::vector<float>> out;
  struct Case {
    const char* name;
    std::vector<float*> inputs;
    std::vector<std::vector<int64_t>> shapes;
    uint8_t format;
    StatusCode status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no shapes", {}, {}, 0, StatusCode::Model_ShapeMismatched, "Input shape [] (empty input shape) is invalid."},
      {"batch sizes differ", {floats.data(), floats.data()}, {{2, 4, 4, 3}, {3, 4, 4, 3}}, 0,
       StatusCode::Model_ShapeMismatched, "Batch size is not the same for 1th input tensor."},
      {"no variant takes it", {floats.data()}, {{1, 4, 5, 3}}, 0, StatusCode::Model_ShapeMismatched,
       "Input shape [(1, 4, 5, 3)] is invalid."},
      {"format 2", {floats.data()}, {{1, 4, 4, 3}}, 2, StatusCode::Model_ShapeMismatched,
       "Invalid memory format 0x2"},
      {"fewer pointers than shapes", {}, {{1, 4, 4, 3}}, 0, StatusCode::Model_ShapeMismatched,
       "Size of inputs and shapes is mismatched"},
      {"null input", {nullptr}, {{1, 4, 4, 3}}, 0, StatusCode::Model_BufferSizeMismatched, "has no memory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    EXPECT_EQ(model->infer(c.inputs, c.shapes, out, c.format, 0, {}), c.status);
    EXPECT_TRUE(log.contains(c.message));
  }
  std::vector<int8_t> bytes(kItemBytes);
  LogCapture log;
  EXPECT_EQ(model->infer(std::vector<int8_t*>{bytes.data()}, out, 1, 0, 0), StatusCode::Model_DtypeMismatched);
  EXPECT_TRUE(log.contains("Invalid input data type - Input: Int8, Supported: Float32"));
  // An array without data, or whose count its shape does not give, takes its
  // request number before it is refused, with a line saying which.
  struct ArrayCase {
    const char* name;
    NDArray<float> input;
    std::string message;
  };
  const ArrayCase arrayCases[] = {
      {"no shape, no data", NDArray<float>(), "Input 0 of shape () has no memory: its data pointer is null."},
      {"null data", NDArray<float>(nullptr, {4, 4, 3}),
       "Input 0 of shape (4, 4, 3) has no memory: its data pointer is null."},
      {"a dimension 0", NDArray<float>(floats.data(), {4, 0, 3}), "Input 0 of shape (4, 0, 3) holds 0 elements."},
  };
  std::vector<NDArray<float>> arrays;
  uint64_t before = 0;
  for (const ArrayCase& c : arrayCases) {
    SCOPED_TRACE(c.name);
    before = model->mRequestCounter.load();
    LogCapture arrayLog;
    EXPECT_EQ(model->infer(std::vector<NDArray<float>>{c.input}, arrays, 0, 0, {}),
              StatusCode::Model_BufferSizeMismatched);
    EXPECT_TRUE(arrayLog.contains(c.message));
    EXPECT_EQ(model->mRequestCounter.load(), before + 1);
  }
  // Not launched: refused without a line, and the request number still moves.
  ASSERT_EQ(model->dispose(), StatusCode::OK);
  before = model->mRequestCounter.load();
  LogCapture quiet;
  EXPECT_EQ(model->infer(std::vector<float*>{floats.data()}, {{4, 4, 3}}, out, 0, 0, {}),
            StatusCode::Model_NotLaunched);
  EXPECT_EQ(model->infer(std::vector<NDArray<float>>{NDArray<float>()}, arrays, 0, 0, {}),
            StatusCode::Model_NotLaunched);
  EXPECT_TRUE(quiet.lines().empty());
  EXPECT_EQ(model->mRequestCounter.load(), before + 2);
}

// Faults of the card's cores seen by a caller of the identity model: every call
// ends, with a failure status and a line, within a bounded time.
class CardFaultConcurrencyTest : public IdentityModelTest {
 protected:
  static constexpr auto kBound = std::chrono::seconds(20);
  // One item of value through infer on another thread.
  std::future<StatusCode> inferLater(float value, std::vector<float>* result = nullptr) {
    return std::async(std::launch::async, [this, value, result] {
      std::vector<float> input(kItemBytes, value);
      std::vector<std::vector<float>> outputs;
      const StatusCode status = model->infer(std::vector<float*>{input.data()}, {{4, 4, 3}}, outputs, 0, 0, {});
      if (result != nullptr) *result = outputs.empty() ? std::vector<float>{} : outputs[0];
      return status;
    });
  }
  // The future's result; a future still pending after kBound fails the test,
  // and the card's faults are cleared so that the call can end.
  template <typename T>
  T within(std::future<T>& future, const char* what) {
    if (future.wait_for(kBound) != std::future_status::ready) {
      ADD_FAILURE() << what << " still waits after " << kBound.count() << " s";
      card()->setFaults({});
    }
    return future.get();
  }
};

// The card keeps the cores to itself (no task of this process holds them):
// the call fails once its wait for the lock reaches its limit, with its line;
// the model stays launched, and the next call runs once the card grants locks
// again.
TEST_F(CardFaultConcurrencyTest, ACoreLockNeverGrantedFailsTheCall) {
  launchIdentity({DataType::Float32});
  card()->setFaults({.blockLock = true});
  LogCapture log;
  std::future<StatusCode> call = inferLater(3);
  EXPECT_EQ(within(call, "infer"), StatusCode::Model_NotAlive);
  EXPECT_TRUE(log.contains("No core lock granted for bundle 0"));
  EXPECT_TRUE(log.contains("within 30000 ms"));
  card()->setFaults({});
  std::vector<float> result;
  std::future<StatusCode> next = inferLater(4, &result);
  EXPECT_EQ(within(next, "infer"), StatusCode::OK);
  EXPECT_EQ(result, std::vector<float>(kItemBytes, 4));
}

// A call that fails on a card fault returns once the model is closed and the
// failure's lines are written: a call made at once is refused, and the lines
// are there as the call returns.
TEST_F(CardFaultConcurrencyTest, AFailedCallReturnsAfterItsLinesWithTheModelClosed) {
  struct Case {
    emu::CardFaults faults;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {{.refuseLock = true}, {"The card refused to lock the cores"}},
      {{.refuseUnlock = true},
       {"The card refused to unlock the cores",
        "A fatal error occurred while executing the NPU task. Please dispose of the model and relaunch it"}},
  };
  launchIdentity({DataType::Float32});
  for (const Case& c : cases) {
    for (int round = 0; round < 10; ++round) {
      SCOPED_TRACE(c.lines.front() + ", round " + std::to_string(round));
      card()->setFaults(c.faults);
      LogCapture log;
      std::future<StatusCode> failed = inferLater(3);
      EXPECT_EQ(within(failed, "infer"), StatusCode::Model_NotAlive);
      for (const std::string& line : c.lines) EXPECT_TRUE(log.contains(line)) << line;
      std::future<StatusCode> next = inferLater(4);
      EXPECT_EQ(within(next, "infer"), StatusCode::Model_NotLaunched);
      card()->setFaults({});
      // A refused unlock leaves the core with this process.
      for (const Core core : {Core::Core0, Core::Core1}) {
        if (card()->lockOwner(0, static_cast<int>(core) - 1) != 0) {
          EXPECT_EQ(accelerator->device().unlockCore({Cluster::Cluster0, core}, CoreMode::Single), StatusCode::OK);
        }
      }
      ASSERT_EQ(model->dispose(), StatusCode::OK);
      ASSERT_EQ(model->launch(accelerator.get()), StatusCode::OK);
    }
  }
}

// On the real clock, with the cores held: dispose from another thread ends the
// waits for the lock at once, far before their limit.
TEST_F(CardFaultConcurrencyTest, DisposeEndsWaitsForACoreLock) {
  os::useSteppedClock(false);
  launchIdentity({DataType::Float32});
  card()->setFaults({.blockLock = true});
  LogCapture log;
  std::vector<std::future<StatusCode>> calls;
  for (int i = 0; i < 3; ++i) calls.push_back(inferLater(static_cast<float>(i)));
  // Both workers hold a lock request on the card.
  EXPECT_TRUE(waitForLockWaiters(2));
  std::future<StatusCode> disposed = std::async(std::launch::async, [this] { return model->dispose(); });
  EXPECT_EQ(within(disposed, "dispose"), StatusCode::OK);
  for (std::future<StatusCode>& call : calls) {
    const StatusCode status = within(call, "infer");
    EXPECT_TRUE(status == StatusCode::Model_NotAlive || status == StatusCode::Model_NotLaunched) << static_cast<int>(status);
  }
  EXPECT_TRUE(log.contains("the model is disposed"));
  card()->setFaults({});
  EXPECT_EQ(card()->lockOwner(0, 0), 0u);
  EXPECT_EQ(card()->lockOwner(0, 1), 0u);
}

// A start the card refuses: the idle core reports done at once, but the call
// fails and nothing of the earlier run comes back as this one's result.
TEST_F(CardFaultConcurrencyTest, ARefusedStartFailsTheCallWithoutReadingOutputs) {
  launchIdentity({DataType::Float32});
  std::vector<float> first;
  std::future<StatusCode> ok = inferLater(11, &first);
  ASSERT_EQ(within(ok, "infer"), StatusCode::OK);
  ASSERT_EQ(first, std::vector<float>(kItemBytes, 11));
  card()->setFaults({.refuseStart = true});
  LogCapture log;
  std::vector<float> second;
  std::future<StatusCode> refused = inferLater(50, &second);
  EXPECT_EQ(within(refused, "infer"), StatusCode::Model_NotAlive);
  EXPECT_EQ(std::count(second.begin(), second.end(), 11.0f), 0) << ::testing::PrintToString(second);
  EXPECT_TRUE(log.contains("The card refused to start the core"));
  card()->setFaults({});
  EXPECT_EQ(card()->lockOwner(0, 0), 0u);
  EXPECT_EQ(card()->lockOwner(0, 1), 0u);
}

// Host, NPU, host: Relu on the host, the identity on the card, a softmax over
// the channels on the host, against a reference computed here.
TEST_F(IdentityModelTest, HostLayersAroundTheNPULayer) {
  using namespace modeldesc;  // NOLINT: the description builders
  json softmax = hostLayer("post", "Softmax", {"mid"}, {"post"}, {1, 4, 4, 3});
  softmax["axis"] = -1;
  const Description d{{"x"},
                      {"post"},
                      {{"x", {1, 4, 4, 3}}, {"pre", {1, 4, 4, 3}}, {"mid", {1, 4, 4, 3}}, {"post", {1, 4, 4, 3}}},
                      {hostLayer("pre", "Relu", {"x"}, {"pre"}, {1, 4, 4, 3}),
                       npuLayer("core", "DeepLearning", {"pre"}, {"mid"}), softmax},
                      std::nullopt};
  launchIdentity({DataType::Float32}, {descriptionRecord(d.toJson())});
  ASSERT_FALSE(model->mModelDescs[0].isSingleNPULayer);
  std::vector<float> x(kItemBytes);
  for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(static_cast<int>(i % 7) - 2);
  std::vector<float> expected(kItemBytes);
  for (size_t p = 0; p < kItemBytes / 3; ++p) {
    float e[3], sum = 0;
    for (size_t c = 0; c < 3; ++c) sum += e[c] = std::exp(std::max(0.0f, x[3 * p + c]));
    for (size_t c = 0; c < 3; ++c) expected[3 * p + c] = e[c] / sum;
  }
  std::vector<std::vector<float>> out;
  ASSERT_EQ(model->infer(std::vector<float*>{x.data()}, {{1, 4, 4, 3}}, out, 0, 0, {}), StatusCode::OK);
  ASSERT_EQ(out.size(), 1u);
  ASSERT_EQ(out[0].size(), kItemBytes);
  for (size_t i = 0; i < kItemBytes; ++i) EXPECT_NEAR(out[0][i], expected[i], 1e-6) << i;
  std::vector<NDArray<float>> arrays;
  ASSERT_EQ(model->infer(std::vector<NDArray<float>>{NDArray<float>(x.data(), {4, 4, 3})}, arrays, 0, 0, {}),
            StatusCode::OK);
  ASSERT_EQ(arrays.size(), 1u);
  ASSERT_EQ(arrays[0].size(), static_cast<int64_t>(kItemBytes));
  for (size_t i = 0; i < kItemBytes; ++i) EXPECT_NEAR(arrays[0].data()[i], expected[i], 1e-6) << i;

  // The road's refusals.
  std::vector<float> batch(4 * kItemBytes);
  std::vector<uint8_t> unsignedBytes(kItemBytes);
  std::vector<int8_t> bytes(kItemBytes);
  LogCapture log;
  EXPECT_EQ(model->infer(std::vector<float*>{batch.data()}, {{4, 3, 4, 4}}, out, 1, 0, {}),
            StatusCode::Model_ShapeMismatched);
  EXPECT_TRUE(log.contains("CHW parameter is not expected for a model with CPU-offload."));
  EXPECT_EQ(model->infer(std::vector<float*>{batch.data()}, {{4, 4, 4, 3}}, out, 0, 0, {}),
            StatusCode::NotImplemented);
  EXPECT_TRUE(log.contains("Batched inference is not implemented yet for CPU-offload"));
  EXPECT_EQ(model->infer(std::vector<uint8_t*>{unsignedBytes.data()}, {{4, 4, 3}}, out, 0, 0),
            StatusCode::Model_ShapeMismatched);
  EXPECT_TRUE(log.contains("UINT8 Model is not expected for a model with CPU-offload."));
  EXPECT_EQ(model->infer(std::vector<int8_t*>{bytes.data()}, {{4, 4, 3}}, out, 0, 0),
            StatusCode::Model_DtypeMismatched);
  EXPECT_TRUE(log.contains("Int8 inference is not supported for a model with CPU-offload."));

  // Dumps on: without a directory "layer" each dump is logged and skipped.
  EnvGuard dump("VYRUNTIME_DEV_DUMP_LAYER_BIN", "1");
  ASSERT_EQ(model->infer(std::vector<float*>{x.data()}, {{1, 4, 4, 3}}, out, 0, 0, {}), StatusCode::OK);
  EXPECT_TRUE(log.contains("saving mid..."));
  EXPECT_TRUE(log.contains("Failed to open file, layer/pre.bin"));
  EXPECT_TRUE(log.contains("Failed to open file, layer/post.bin"));
}

TEST(LayerWalkTest, NamesDumpsAndLayouts) {
  EXPECT_EQ(sanitizeLayerName("block/conv_1/a"), "block_conv_1_a");
  TensorMap map;
  const tavrel::Tensor bytes(tavrel::TensorData(std::vector<int64_t>{2, 3}, tavrel::DType::kI8));
  storeTensorsByName(map, {"a"}, {bytes});
  std::vector<tavrel::Tensor> gathered;
  ASSERT_TRUE(collectTensorsByName(map, {"a"}, "Layer \"l\" reads", gathered));
  EXPECT_EQ(gathered.at(0).data(), bytes.data());
  {
    LogCapture log;
    EXPECT_FALSE(collectTensorsByName(map, {"a", "b", "c"}, "Layer \"l\" reads", gathered));
    testing::expectError(
        log, "Layer \"l\" reads \"b\", but no layer before makes it or one removed it: the model file is broken.");
  }
  // A dump holds the tensor's own bytes: 6 for six int8 elements, 24 for six floats.
  TempDir dir;
  const tavrel::Tensor floats(tavrel::TensorData(std::vector<int64_t>{2, 3}, tavrel::DType::kF32));
  for (const auto& [tensor, size] : {std::pair{bytes, 6}, std::pair{floats, 24}}) {
    const std::string path = (dir.path() / ("t" + std::to_string(size))).string();
    ASSERT_EQ(saveTensor(tensor, path), StatusCode::OK);
    EXPECT_EQ(std::filesystem::file_size(path + ".bin"), static_cast<uintmax_t>(size));
  }
  EXPECT_EQ(saveTensor(floats, (dir.path() / "missing" / "t").string()), StatusCode::Model_FailedToSaveTensor);

  NPUIODesc desc;
  desc.buffer_info.original_height = 224;
  desc.buffer_info.original_width = 160;
  desc.buffer_info.original_channel = 3;
  struct Case {
    std::vector<int64_t> shape;
    uint8_t format;
    StatusCode status;
  };
  const std::vector<Case> cases = {{{1, 224, 160, 3}, 0, StatusCode::OK},
                                   {{1, 3, 224, 160}, 1, StatusCode::OK},
                                   {{1, 5, 5, 5}, 0, StatusCode::Model_ShapeMismatched},
                                   {{224, 160, 3}, 0, StatusCode::Model_ShapeMismatched}};
  for (const Case& c : cases) {
    StatusCode status = StatusCode::InternalError;
    const tavrel::Tensor t(tavrel::TensorData(c.shape, tavrel::DType::kF32));
    EXPECT_EQ(guessMemoryFormat(t, desc, "in", status), c.format);
    EXPECT_EQ(status, c.status);
  }
}

// Variant selection by shape: the first variant that takes the shapes wins.
TEST(VariantSelectionTest, ShapesSelectTheFirstVariantThatTakesThem) {
  ModelDesc exact, multiples;
  exact.inputShapes = {{4, 4, 3}};
  multiples.inputShapes = {{-8, -1, 3}};
  struct Case {
    std::vector<int64_t> shape;
    uint8_t format;
    bool exact, multiples;
  };
  const std::vector<Case> cases = {
      {{4, 4, 3}, 0, true, false},     {{1, 4, 4, 3}, 0, true, false},  {{5, 4, 4, 3}, 0, true, false},
      {{3, 4, 4}, 1, true, false},     {{16, 7, 3}, 0, false, true},    {{24, 1, 3}, 0, false, true},
      {{12, 7, 3}, 0, false, false},   {{1, 3, 16, 9}, 1, false, true}, {{4, 4}, 0, false, false},
      {{1, 1, 4, 4, 3}, 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.shape));
    EXPECT_EQ(exact.doesInputShapeMatch({c.shape}, c.format), c.exact);
    EXPECT_EQ(multiples.doesInputShapeMatch({c.shape}, c.format), c.multiples);
  }
  EXPECT_FALSE(exact.doesInputShapeMatch({}, 0));
  EXPECT_TRUE(ModelDesc().doesInputShapeMatch({}, 0));
}

}  // namespace
}  // namespace ketrovan::testing
