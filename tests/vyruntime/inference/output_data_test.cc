// Output arrays and output tensors of a request, and the card-only road's
// output vectors that the host cannot hold.
#include <functional>
#include <optional>
#include <utility>

#include <vyruntime/ndarray.h>

#include <gtest/gtest.h>

#include "os/device_io.h"
#include "support/heap_limit.h"
#include "support/log_capture.h"
#include "support/model_fixtures.h"
#include "tavrel/tensor.h"
#include "vyruntime/engine/engine_fixture.h"
#include "vyruntime/model/npu_op_desc.h"

namespace ketrovan {
namespace {

using namespace testing::fixtures;
using testing::LogCapture;
using Shape = std::vector<int64_t>;
using Factors = std::vector<std::vector<int32_t>>;

// An allocation of terabytes must fail, not be granted and then zero-filled
// on a host that overcommits memory: the heap is capped for the test's span,
// with room for everything else a call allocates.
constexpr int64_t kHeadroom = int64_t{1} << 30;

// A bundle with two outputs, 4 x 5 x 6 and 2 x 2 x 2.
struct TwoOutputs {
  TwoOutputs() : bundle(placedBundle(CoreMode::Single, {kC0Core0})) {
    bundle.setOutputs({output(4, 5, 6), output(2, 2, 2)});
    desc = std::make_unique<NPUOpDesc>(bundle, status);
    desc->mOutputShapes = {{1, 4, 5, 6}, {1, 2, 2, 2}};
  }
  zrb::Bundle bundle;
  StatusCode status = StatusCode::OK;
  std::unique_ptr<NPUOpDesc> desc;
};

TEST(AcquireOutputDataTest, ShapesArraysAndViews) {
  TwoOutputs model;
  ASSERT_EQ(model.status, StatusCode::OK);
  struct Case {
    const char* name;
    int32_t batch;
    uint8_t keepBatch;
    uint8_t format;
    Shape array, view;
  };
  const Case cases[] = {
      {"batched HWC", 3, 1, 0, {3, 4, 10, 6}, {3, 4, 10, 6}},
      {"batched CHW", 3, 1, 1, {3, 6, 4, 10}, {3, 6, 4, 10}},
      {"batchless HWC", 1, 0, 0, {4, 10, 6}, {1, 4, 10, 6}},
  };
  const Factors factors{{1, 2, 1}, {1, 1, 1}};
  for (const Case& c : cases) {
    std::vector<NDArray<float>> arrays(3);  // one more than the bundle's outputs
    std::vector<tavrel::Tensor> views;
    ASSERT_EQ(model.desc->acquireOutputData(arrays, views, c.batch, c.keepBatch, c.format, factors), StatusCode::OK)
        << c.name;
    ASSERT_EQ(arrays.size(), 2u) << c.name;
    ASSERT_EQ(views.size(), 2u) << c.name;
    EXPECT_EQ(arrays[0].shape(), c.array) << c.name;
    EXPECT_EQ(arrays[0].size(), 720 / (c.batch == 3 ? 1 : 3)) << c.name;
    EXPECT_EQ(views[0].mShape, c.view) << c.name;
    EXPECT_EQ(views[0].data(), arrays[0].data()) << c.name;
    EXPECT_EQ(views[0].dtype(), tavrel::DType::kF32) << c.name;
    EXPECT_NE(views[1].data(), nullptr) << c.name;
  }

  // An array already of the wanted shape keeps its caller-owned memory; one of
  // the right shape without memory, or of another shape, gets memory of its own.
  std::vector<float> callerMemory(240);
  std::vector<NDArray<float>> arrays;
  arrays.emplace_back(callerMemory.data(), Shape{1, 4, 10, 6});
  arrays.emplace_back();
  arrays[1].mShape = {1, 2, 2, 2};  // a shape with no data, as a failed call could leave
  std::vector<tavrel::Tensor> views;
  ASSERT_EQ(model.desc->acquireOutputData(arrays, views, 1, 1, 0, factors), StatusCode::OK);
  EXPECT_EQ(arrays[0].data(), callerMemory.data());
  EXPECT_EQ(views[0].data(), callerMemory.data());
  EXPECT_NE(arrays[1].data(), nullptr);
  EXPECT_EQ(arrays[1].size(), 8);

  std::vector<NDArray<int8_t>> bytes;
  ASSERT_EQ(model.desc->acquireOutputData(bytes, views, 2, 1, 0, factors), StatusCode::OK);
  EXPECT_EQ(bytes[1].shape(), (Shape{2, 2, 2, 2}));
  EXPECT_EQ(views[1].dtype(), tavrel::DType::kI8);
}

TEST(AcquireOutputDataTest, RefusalsLeaveTheCallersArraysAlone) {
  TwoOutputs model;
  struct Case {
    const char* name;
    int32_t batch;
    uint8_t keepBatch;
    uint8_t format;
    Factors factors;
    StatusCode status;
    const char* message;
  };
  const Case cases[] = {
      {"memory format 2", 1, 1, 2, {{1, 1, 1}, {1, 1, 1}}, StatusCode::Model_UnexpectedMemoryFormat,
       "Invalid memory format: 0x2"},
      {"one triple for two outputs", 1, 1, 0, {{1, 1, 1}}, StatusCode::Model_ShapeMismatched, nullptr},
      {"triple of two values", 1, 1, 0, {{1, 1}, {1, 1, 1}}, StatusCode::Model_ShapeMismatched, nullptr},
      {"zero factor", 1, 1, 0, {{1, 0, 1}, {1, 1, 1}}, StatusCode::Model_ShapeMismatched, nullptr},
      {"batchless with batch 2", 2, 0, 0, {{1, 1, 1}, {1, 1, 1}}, StatusCode::Model_ShapeMismatched, nullptr},
      {"zero batch", 0, 1, 0, {{1, 1, 1}, {1, 1, 1}}, StatusCode::Model_ShapeMismatched, nullptr},
  };
  for (const Case& c : cases) {
    std::vector<float> memory(5);
    std::vector<NDArray<float>> arrays;
    arrays.emplace_back(memory.data(), Shape{5});
    std::vector<tavrel::Tensor> views(1);
    LogCapture log;
    EXPECT_EQ(model.desc->acquireOutputData(arrays, views, c.batch, c.keepBatch, c.format, c.factors), c.status)
        << c.name;
    ASSERT_EQ(arrays.size(), 1u) << c.name;
    EXPECT_EQ(arrays[0].data(), memory.data()) << c.name;
    EXPECT_EQ(views.size(), 1u) << c.name;
    if (c.message != nullptr) testing::expectError(log, c.message);
    EXPECT_TRUE(log.allAtLevel('E')) << c.name;
  }
}

TEST(AcquireOutputDataTest, VectorsTakeTheBatchedCountAndKeepTheirElements) {
  TwoOutputs model;
  std::vector<std::vector<int8_t>> outputs(1, std::vector<int8_t>(100, 7));
  std::vector<tavrel::Tensor> views;
  model.desc->acquireOutputData(outputs, views, 1, 0, {{1, 2, 1}, {1, 1, 1}});
  ASSERT_EQ(outputs.size(), 2u);
  ASSERT_EQ(outputs[0].size(), 240u);
  EXPECT_EQ(std::count(outputs[0].begin(), outputs[0].begin() + 100, 7), 100);
  EXPECT_EQ(std::count(outputs[0].begin() + 100, outputs[0].end(), 0), 140);
  EXPECT_EQ(views[0].mShape, (Shape{1, 4, 10, 6}));
  EXPECT_EQ(views[0].data(), outputs[0].data());

  std::vector<std::vector<float>> floats;
  model.desc->acquireOutputData(floats, views, 3, 1, {{1, 1, 1}, {2, 1, 1}});
  EXPECT_EQ(floats[1].size(), 48u);
  EXPECT_EQ(views[1].mShape, (Shape{3, 2, 4, 2}));  // channel first
  LogCapture log;
  model.desc->acquireOutputData(floats, views, 3, 7, {{1, 1, 1}, {2, 1, 1}});
  testing::expectError(log, "Invalid memory format: 0x7");
}

// Factors whose products leave 64 bits (4 x 5 scaled by 2^30 each way) are
// refused by every form with a line, never wrapped into a small count.
TEST(AcquireOutputDataTest, ShapesBeyondAnyCountAreRefusedByEveryForm) {
  TwoOutputs model;
  const int32_t huge = int32_t{1} << 30;
  const Factors factors{{huge, huge, 1}, {1, 1, 1}};
  const std::string line = "Output 0 cannot be shaped for batch 1 with its factors.";
  {
    LogCapture log;
    std::vector<NDArray<float>> arrays;
    std::vector<tavrel::Tensor> views;
    EXPECT_EQ(model.desc->acquireOutputData(arrays, views, 1, 1, 0, factors), StatusCode::Model_ShapeMismatched);
    EXPECT_TRUE(views.empty());
    testing::expectError(log, line);
  }
  {
    LogCapture log;
    std::vector<std::vector<int8_t>> vectors;
    std::vector<tavrel::Tensor> views;
    model.desc->acquireOutputData(vectors, views, 1, 0, factors);
    EXPECT_TRUE(vectors.empty());
    EXPECT_TRUE(views.empty());
    testing::expectError(log, line);
  }
  {
    LogCapture log;
    const std::vector<tavrel::Tensor> tensors =
        model.desc->acquireOutputTensors(1, factors, uint8_t(tavrel::DType::kF32), 0);
    ASSERT_EQ(tensors.size(), 2u);
    EXPECT_FALSE(tensors[0].defined());
    EXPECT_TRUE(tensors[1].defined());
    testing::expectError(log, line);
  }
}

// An output array of 2^40 float32 elements (4 TiB, within what a request may
// shape, beyond what the host gives) fails the call with BadAlloc and a line
// naming the output and its bytes; the arrays before it have their memory.
TEST(AcquireOutputDataTest, AnArrayTheHostCannotHoldIsBadAlloc) {
  TwoOutputs model;
  const Factors factors{{1, 1, 1}, {1 << 16, 1 << 16, 1 << 5}};
  std::vector<NDArray<float>> arrays;
  std::vector<tavrel::Tensor> views;
  LogCapture log;
  EXPECT_EQ(model.desc->acquireOutputData(arrays, views, 1, 1, 0, factors), StatusCode::BadAlloc);
  ASSERT_EQ(arrays.size(), 2u);
  EXPECT_NE(arrays[0].data(), nullptr);
  EXPECT_EQ(arrays[1].data(), nullptr);
  EXPECT_EQ(arrays[1].size(), 0);
  ASSERT_EQ(log.messages().size(), 1u);
  EXPECT_EQ(log.messages()[0].rfind("Output 1", 0), 0u) << log.messages()[0];
  EXPECT_TRUE(log.contains("of shape (1, 131072, 131072, 64) cannot be held in host memory: no memory for its "
                           "4398046511104 bytes."));
}

// The vector forms of the card-only road alike: a vector of 2^40 elements
// (1 TiB of int8, 4 TiB of float32) is BadAlloc with the line naming the
// output and its bytes, not an exception out of the call; the vectors before
// it are sized and viewed, the one refused is left empty and unviewed.
TEST(AcquireOutputDataTest, AVectorTheHostCannotHoldIsBadAlloc) {
  if (testing::HeapLimit::sanitized()) GTEST_SKIP() << "a failed allocation ends a sanitized process";
  TwoOutputs model;
  const Factors factors{{1, 1, 1}, {1 << 16, 1 << 16, 1 << 5}};
  const std::string line =
      "Output 1 of shape (1, 131072, 131072, 64) cannot be held in host memory: no memory for its ";
  const testing::HeapLimit cap(kHeadroom);
  const auto expectRefused = [&]<typename T>(T, const std::string& bytes) {
    std::vector<std::vector<T>> vectors;
    std::vector<tavrel::Tensor> views;
    LogCapture log;
    EXPECT_EQ(model.desc->acquireOutputData(vectors, views, 1, 0, factors), StatusCode::BadAlloc);
    ASSERT_EQ(vectors.size(), 2u);
    EXPECT_EQ(vectors[0].size(), 120u);
    EXPECT_EQ(vectors[1].size(), 0u);
    ASSERT_EQ(views.size(), 1u);
    EXPECT_EQ(views[0].mShape, (Shape{1, 4, 5, 6}));
    testing::expectError(log, line + bytes + " bytes.");
  };
  expectRefused(int8_t{}, "1099511627776");
  expectRefused(float{}, "4398046511104");
}

// Card-only inferences into float vectors, from float pointers and from lent
// buffers, whose output a file's rule scales to 3 x 2^34 elements: the
// request fits the host memory the runtime is told of, its 192 GiB vector
// does not fit the (capped) address space. Each call is BadAlloc with the one
// line, and the caller gets no output.
class CardOnlyOutputTest : public testing::LaunchedModelTest {};

// The host memory the runtime reads as available, for the guard's span.
class AvailableMemory {
 public:
  explicit AvailableMemory(uint64_t bytes) { os::setAvailableMemoryAnswer(bytes); }
  ~AvailableMemory() { os::setAvailableMemoryAnswer(std::nullopt); }
  AvailableMemory(const AvailableMemory&) = delete;
  AvailableMemory& operator=(const AvailableMemory&) = delete;
};

TEST_F(CardOnlyOutputTest, AFloatVectorTheHostCannotHoldIsBadAlloc) {
  if (testing::HeapLimit::sanitized()) GTEST_SKIP() << "a failed allocation ends a sanitized process";
  testing::zrbfile::ModelFile file;
  file.bundles = {testing::addingBundle(1)};
  testing::zrbfile::Bundle& bundle = file.bundles[0];
  bundle.inputs[0].widthSequenceIndex = 0;
  bundle.inputs[0].maxSequenceLength = 4;
  bundle.outputs[0].heightSequenceIndex = 0;
  bundle.outputs[0].widthSequenceIndex = 0;
  testing::zrbfile::SequenceLength rule;
  rule.maxSize = 4;
  rule.inputAxes = {{0, {{0, 1, 1.0f, 0.0f}}}};
  // Height and width of the output times 2^15.
  rule.outputAxes = {{0, {{0, 0, 32768.0f, 0.0f}, {0, 1, 32768.0f, 0.0f}}}};
  bundle.sequenceLengths = {rule};
  launch(file);
  std::vector<float> input(4 * 4 * 3, 1.0f);
  std::vector<std::vector<Buffer>> buffers = model->acquireInputBuffers(0, 1, {});
  ASSERT_EQ(buffers.size(), 1u);
  const std::vector<std::vector<int64_t>> shape{{1, 4, 4, 3}};
  const std::pair<const char*, std::function<StatusCode(std::vector<std::vector<float>>&)>> roads[] = {
      {"float pointers", [&](auto& o) { return model->infer(std::vector<float*>{input.data()}, shape, o, 0, 0, {}); }},
      {"buffers", [&](auto& o) { return model->inferBufferToFloat(buffers, o, shape, 0); }},
  };
  for (const auto& [name, call] : roads) {
    SCOPED_TRACE(name);
    std::vector<std::vector<float>> outputs;
    StatusCode status = StatusCode::OK;
    LogCapture log;
    {
      const testing::HeapLimit cap(kHeadroom);
      const AvailableMemory available(uint64_t{1} << 60);
      status = call(outputs);
    }
    EXPECT_EQ(status, StatusCode::BadAlloc);
    testing::expectError(log,
                         "Output 0 (\"output_0\") of shape (1, 131072, 131072, 3) cannot be held in host memory: no "
                         "memory for its 206158430208 bytes.");
    EXPECT_TRUE(outputs.empty() || outputs[0].empty());
  }
  EXPECT_EQ(model->releaseBuffers(buffers), StatusCode::OK);
}

TEST(AcquireOutputTensorsTest, OneTensorPerOutputShape) {
  TwoOutputs model;
  std::vector<tavrel::Tensor> tensors = model.desc->acquireOutputTensors(2, {{1, -2, 1}, {3, 1, 1}},
                                                                         uint8_t(tavrel::DType::kF32), 0);
  ASSERT_EQ(tensors.size(), 2u);
  EXPECT_EQ(tensors[0].mShape, (Shape{2, 4, 10, 6}));
  EXPECT_EQ(tensors[1].mShape, (Shape{2, 6, 2, 2}));
  EXPECT_NE(tensors[0].data(), nullptr);
  tensors = model.desc->acquireOutputTensorsUnscaled(1, uint8_t(tavrel::DType::kI8), 1);
  EXPECT_EQ(tensors[0].mShape, (Shape{1, 6, 4, 5}));
  EXPECT_EQ(tensors[0].dtype(), tavrel::DType::kI8);
}

}  // namespace
}  // namespace ketrovan
