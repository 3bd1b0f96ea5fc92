// The model's public repositioning of callers' arrays into its buffers and back.
#include <gtest/gtest.h>

#include "support/creation_models.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "vyruntime/data_layout/reposition.h"
#include "vyruntime/model/model_impl.h"

namespace ketrovan {
namespace {

using testing::LogCapture;
using testing::TempDir;
namespace models = testing::models;

// singleBundle: input 4 x 4 x 3 (float32 on the host, int8 on the card, scale
// 1), output 1 x 1 x 8.
struct SingleBundle {
  // The body can't use ASSERT macros, because a fatal assertion returns from its function and a
  // constructor can't return a value. The result of create therefore stays in status, and each
  // test asserts it before dereferencing model.
  SingleBundle() {
    path = models::writeModel(models::singleBundle(), dir);
    model = ModelImpl::create(path, models::singleCoreConfig(), status);
  }
  // Members are destroyed in reverse order, so declaring the directory first keeps the model
  // file's directory in place until the model is gone.
  TempDir dir;
  std::string path;
  StatusCode status = StatusCode::OK;
  std::unique_ptr<ModelImpl> model;
};

TEST(ModelRepositionTest, InputsAndOutputsThroughTheFirstOperation) {
  SingleBundle fixture;
  ASSERT_EQ(fixture.status, StatusCode::OK);
  const ModelImpl& model = *fixture.model;
  const NPUIODesc& in = model.mNPUOpDescs[0].mInputs[0];
  const NPUIODesc& out = model.mNPUOpDescs[0].mOutputs[0];
  // With no reposition needed for a triple of ones, host and card share one element order, so the
  // checks below can compare flat indices.
  ASSERT_FALSE(needsReposition(in, true, {1, 1, 1}));

  // Two items into two buffers: item j starts at element j * 48 of the array.
  std::vector<float> host(96);
  // The values run from -50 to 45, which int8 holds exactly at scale 1. The inner cast to int
  // comes before the subtraction because size_t would wrap below zero.
  for (size_t i = 0; i < host.size(); ++i) host[i] = static_cast<float>(static_cast<int>(i % 100) - 50);
  // The fill 0x5a is 90, above every host value, so a byte left unwritten can't pass the
  // comparison.
  std::vector<std::vector<int8_t>> npu(2, std::vector<int8_t>(48, 0x5a));
  std::vector<std::vector<Buffer>> inBufs{{{npu[0].data(), 48}, {npu[1].data(), 48}}};
  ASSERT_EQ(model.repositionInputs(0, {host.data()}, inBufs, {}), StatusCode::OK);
  // Element 50, for example, belongs in buffer 1 at offset 2 and holds 0.
  for (size_t i = 0; i < 96; ++i) EXPECT_EQ(npu[i / 48][i % 48], static_cast<int8_t>(host[i]));

  // Outputs: vectors are sized to an item per buffer, whatever they held.
  std::vector<std::vector<int8_t>> results(2, std::vector<int8_t>(8));
  // Buffer 0 holds 0 to 7 and buffer 1 holds 10 to 17, so swapped or repeated items would show.
  for (int k = 0; k < 2; ++k)
    for (int e = 0; e < 8; ++e) results[k][e] = static_cast<int8_t>(k * 10 + e);
  std::vector<std::vector<Buffer>> outBufs{{{results[0].data(), 8}, {results[1].data(), 8}}};
  // Both the count and the lengths start out wrong: three vectors of 1000 must become one of 2 * 8
  // = 16.
  std::vector<std::vector<float>> outputs(3, std::vector<float>(1000, -1.0f));
  ASSERT_EQ(model.repositionOutputs(0, outBufs, outputs, {}), StatusCode::OK);
  ASSERT_EQ(outputs.size(), 1u);
  ASSERT_EQ(outputs[0].size(), 16u);
  // Buffer 1, element 3 lands at index 11 as 13 times the output scale.
  for (int k = 0; k < 2; ++k)
    for (int e = 0; e < 8; ++e) EXPECT_EQ(outputs[0][k * 8 + e], out.scale[0] * results[k][e]);
}

TEST(ModelRepositionTest, RefusalsBeforeAnyConversion) {
  SingleBundle fixture;
  ASSERT_EQ(fixture.status, StatusCode::OK);
  const ModelImpl& model = *fixture.model;
  std::vector<float> host(96, 1.0f);
  std::vector<uint8_t> bytes(96, 1);
  std::vector<int8_t> npu(48, 0x5a);
  const std::vector<std::vector<Buffer>> one{{{npu.data(), 48}}};
  struct Case {
    const char* name;
    std::function<StatusCode()> call;
    StatusCode status;
    const char* message;  // the error line, "" for none, nullptr for any
  };
  // Each row spoils one aspect of a call on variant 0. The lambdas capture by reference, so they
  // all work on the same arrays.
  const Case cases[] = {
      {"two buffer lists for one input",
       [&] { return model.repositionInputs(0, {host.data()}, {one[0], one[0]}, {}); },
       StatusCode::Model_ShapeMismatched,
       "Size of inputs and input_bufss is mismatched (inputs.size(): 1, input_bufss.size(): 2"},
      {"two triples for one input",
       [&] { return model.repositionInputs(0, {host.data()}, one, {{1, 1, 1}, {1, 1, 1}}); },
       StatusCode::Model_ShapeMismatched,
       "Size of inputs and seqlens is mismatched (inputs.size(): 1, seqlens.size(): 2"},
      {"a triple of two values", [&] { return model.repositionInputs(0, {host.data()}, one, {{1, 1}}); },
       StatusCode::Model_ShapeMismatched, ""},
      {"uint8 for a float model", [&] { return model.repositionInputs(0, {bytes.data()}, one, {}); },
       StatusCode::Model_DtypeMismatched, nullptr},
      {"variant 1 of 1", [&] { return model.repositionInputs(1, {host.data()}, one, {}); },
       StatusCode::Model_InvalidVariantIdx, nullptr},
      {"a buffer without memory",
       [&] { return model.repositionInputs(0, {host.data()}, {{Buffer{nullptr, 0}}}, {}); },
       StatusCode::Model_BufferSizeMismatched, nullptr},
      {"a buffer one byte short",
       [&] { return model.repositionInputs(0, {host.data()}, {{Buffer{npu.data(), 47}}}, {}); },
       StatusCode::Model_BufferSizeMismatched, nullptr},
      {"two outputs for one",
       [&] {
         std::vector<float> sink(8);
         return model.repositionOutputs(0, {one[0], one[0]}, {sink.data(), sink.data()}, {});
       },
       StatusCode::Model_ShapeMismatched, nullptr},
      {"output lists for the vectors",
       [&] {
         // The list starts empty, yet the expected line reports one output: the count compared
         // isn't the size of the caller's list.
         std::vector<std::vector<float>> sink;
         return model.repositionOutputs(0, {one[0], one[0]}, sink, {});
       },
       StatusCode::Model_ShapeMismatched,
       "Size of outputs and output_bufss is mismatched (outputs.size(): 1, output_bufss.size(): 2"},
  };
  for (const Case& c : cases) {
    // A new capture for each case keeps the lines of earlier refusals out of this check.
    LogCapture log;
    EXPECT_EQ(c.call(), c.status) << c.name;
    // The buffer is shared by the cases, so a refusal that had written even one byte would also
    // fail the cases after it.
    EXPECT_EQ(npu, std::vector<int8_t>(48, 0x5a)) << c.name;
    if (c.message != nullptr) testing::expectError(log, c.message);
  }
}

}  // namespace
}  // namespace ketrovan
