// ModelVariantHandle through the shared library and the umbrella header only,
// on a model of two variants that the emulated card runs: variant 0 copies
// 4 x 4 x 3 items, variant 1 adds 1 to each element of 2 x 2 x 3 items.
#include <vyruntime/vyruntime.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/card_models.h"

namespace {

using namespace ketrovan;
using ketrovan::testing::cardmodels::cardModel;

template <typename Call>
std::string loggedBy(Call&& call) {
  ::testing::internal::CaptureStdout();
  call();
  return ::testing::internal::GetCapturedStdout();
}

std::vector<float> sequence(size_t count, float first) {
  std::vector<float> values(count);
  for (size_t i = 0; i < count; ++i) values[i] = first + static_cast<float>(i % 100);
  return values;
}

class PublicApiVariantHandle : public ::testing::Test {
 protected:
  // Elements of one item of each variant; bytes of one item in the card layout
  // (one channel group of 64).
  static constexpr size_t kElements0 = 48, kElements1 = 12;
  static constexpr size_t kBytes0 = 16 * 64, kBytes1 = 4 * 64;

  void SetUp() override {
    ::unsetenv("VYRUNTIME_VISIBLE_DEVICES");
    path = (std::filesystem::temp_directory_path() /
            ("vyruntime_api_" + std::to_string(::getpid()) + "_two_variants.zrb"))
               .string();
    ASSERT_TRUE(ketrovan::testing::zrbfile::writeZrb(cardModel({{4, 4, 3, 0}, {2, 2, 3, 1}})).save(path));
    StatusCode sc = StatusCode::InternalError;
    model = Model::create(path, sc);
    ASSERT_EQ(sc, StatusCode::OK);
    ASSERT_EQ(model->getNumModelVariants(), 2);
  }
  void TearDown() override {
    model.reset();
    accelerator.reset();
    std::remove(path.c_str());
  }
  void launch() {
    StatusCode sc = StatusCode::InternalError;
    accelerator = Accelerator::create(sc);
    ASSERT_EQ(sc, StatusCode::OK);
    ASSERT_EQ(model->launch(*accelerator), StatusCode::OK);
  }
  std::unique_ptr<ModelVariantHandle> handle(int index) {
    StatusCode sc = StatusCode::InternalError;
    std::unique_ptr<ModelVariantHandle> h = model->getModelVariantHandle(index, sc);
    EXPECT_EQ(sc, StatusCode::OK);
    EXPECT_NE(h, nullptr);
    return h;
  }

  std::string path;
  std::unique_ptr<Accelerator> accelerator;
  std::unique_ptr<Model> model;
};

TEST_F(PublicApiVariantHandle, GettersDescribeTheirVariant) {
  struct Case {
    int index;
    int64_t height, width;
  };
  for (const Case c : {Case{0, 4, 4}, Case{1, 2, 2}}) {
    SCOPED_TRACE(c.index);
    const std::unique_ptr<ModelVariantHandle> h = handle(c.index);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->getVariantIdx(), c.index);
    const std::vector<std::vector<int64_t>> shape{{c.height, c.width, 3}};
    EXPECT_EQ(h->getModelInputShape(), shape);
    EXPECT_EQ(h->getModelOutputShape(), shape);
    for (const auto* infos : {&h->getInputBufferInfo(), &h->getOutputBufferInfo()}) {
      ASSERT_EQ(infos->size(), 1u);
      EXPECT_EQ((*infos)[0].original_height, c.height);
      EXPECT_EQ((*infos)[0].original_width, c.width);
      EXPECT_EQ((*infos)[0].original_channel, 3u);
      EXPECT_EQ((*infos)[0].channel, 64u);
    }
    EXPECT_EQ(h->getModelInputDataType(), DataType::Float32);
    EXPECT_EQ(h->getModelOutputDataType(), DataType::Float32);
  }
  // Variant 0's handle gives what the model gives, the very same lists.
  const std::unique_ptr<ModelVariantHandle> first = handle(0);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(&first->getModelInputShape(), &model->getModelInputShape());
  EXPECT_EQ(&first->getModelOutputShape(), &model->getModelOutputShape());
  EXPECT_EQ(&first->getInputBufferInfo(), &model->getInputBufferInfo());
  EXPECT_EQ(&first->getOutputBufferInfo(), &model->getOutputBufferInfo());
  EXPECT_EQ(first->getModelInputDataType(), model->getModelInputDataType());
  EXPECT_EQ(first->getModelOutputDataType(), model->getModelOutputDataType());
  // Unit scales, one per input and output of each variant.
  for (const int index : {0, 1}) {
    const std::unique_ptr<ModelVariantHandle> h = handle(index);
    ASSERT_NE(h, nullptr);
    for (const std::vector<Scale>& scales : {h->getInputScale(), h->getOutputScale()}) {
      ASSERT_EQ(scales.size(), 1u) << index;
      EXPECT_EQ(scales[0][0], 1.f) << index;
    }
  }
  EXPECT_EQ(first->getInputScale()[0].scale_list, model->getInputScale()[0].scale_list);
  EXPECT_EQ(first->getOutputScale()[0].scale_list, model->getOutputScale()[0].scale_list);
}

TEST_F(PublicApiVariantHandle, IndicesOutsideTheVariantsAreRefused) {
  for (const int index : {-1, 2, 3, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()}) {
    SCOPED_TRACE(index);
    StatusCode sc = StatusCode::OK;
    std::unique_ptr<ModelVariantHandle> h;
    const std::string log = loggedBy([&] { h = model->getModelVariantHandle(index, sc); });
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(getStatusCodeName(sc), "Model_InvalidVariantIdx");
    EXPECT_NE(log.find("The specified model variant index (" + std::to_string(index) +
                       ") is out of range. Please use a value between 0 and 1 (inclusive)."),
              std::string::npos)
        << log;
  }
}

// Each handle repositions in its own variant's layout: variant 1's buffer
// (one item of 2 x 2 in the card layout) is too small for variant 0, and the
// values come back through the buffer unchanged; the flat list stays as given.
TEST_F(PublicApiVariantHandle, RepositioningUsesTheHandlesVariant) {
  const std::unique_ptr<ModelVariantHandle> first = handle(0), second = handle(1);
  ASSERT_NE(second, nullptr);
  std::vector<float> values = sequence(2 * kElements0, -40.f);
  std::vector<uint8_t> bytes(2 * kElements0, 7);
  std::vector<int8_t> small(kBytes1, -1), large(2 * kBytes0, -1);
  const std::vector<std::vector<int>> none;
  const std::vector<float*> in{values.data()};
  const std::vector<uint8_t*> byteIn{bytes.data()};
  struct Case {
    const char* name;
    std::function<StatusCode()> call;
    const char* expected;
  };
  std::vector<Buffer> flatSmall{{small.data(), small.size()}}, flatLarge{{large.data(), large.size()}};
  std::vector<std::vector<Buffer>> twoItems{{{large.data(), kBytes0}, {large.data() + kBytes0, kBytes0}}};
  std::vector<std::vector<float>> outVectors;
  std::vector<float> outArray(2 * kElements0, 0.f);
  std::vector<float*> outPointers{outArray.data()};
  const std::vector<Case> cases = {
      {"variant 1, its own buffer", [&] { return second->repositionInputs(in, flatSmall, none); }, "OK"},
      {"variant 0, variant 1's buffer", [&] { return first->repositionInputs(in, flatSmall, none); },
       "Model_BufferSizeMismatched"},
      {"variant 0, bytes for a float input", [&] { return first->repositionInputs(byteIn, flatLarge, none); },
       "OK"},
      {"variant 0, two items", [&] { return first->repositionInputs(in, twoItems, none); }, "OK"},
      {"variant 1, bytes, nested", [&] {
         std::vector<std::vector<Buffer>> lists{{flatSmall[0]}};
         return second->repositionInputs(byteIn, lists, none);
       }, "OK"},
      {"variant 0, sequence lengths of the wrong count",
       [&] { return first->repositionInputs(in, flatLarge, {{1, 1, 1}, {1, 1, 1}}); }, "Model_ShapeMismatched"},
      {"variant 1, outputs into vectors", [&] { return second->repositionOutputs(flatSmall, outVectors, none); },
       "OK"},
      {"variant 0, two items into an array",
       [&] { return first->repositionOutputs(twoItems, outPointers, none); }, "OK"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(getStatusCodeName(c.call()), c.expected);
    ASSERT_EQ(flatSmall.size(), 1u);
    EXPECT_EQ(flatSmall[0].data, small.data());
    EXPECT_EQ(flatSmall[0].size, small.size());
  }
  // The last writes: variant 1's item holds the uint8 values' int8 form (7 - 128
  // on an int8 card), variant 0's two items hold the float values.
  ASSERT_EQ(outVectors.size(), 1u);
  EXPECT_EQ(outVectors[0], std::vector<float>(kElements1, 7.f - 128.f));
  EXPECT_EQ(outArray, values);
}

// The handle refers to the model's state, not to the Model object: it keeps
// working after the model is moved, launched and disposed.
TEST_F(PublicApiVariantHandle, SurvivesMoveLaunchAndDispose) {
  const std::unique_ptr<ModelVariantHandle> second = handle(1);
  ASSERT_NE(second, nullptr);
  Model moved = std::move(*model);
  model.reset();
  StatusCode sc = StatusCode::InternalError;
  accelerator = Accelerator::create(sc);
  ASSERT_EQ(sc, StatusCode::OK);
  std::vector<float> values = sequence(kElements1, 1.f), back(kElements1, 0.f);
  std::vector<int8_t> memory(kBytes1);
  std::vector<Buffer> flat{{memory.data(), memory.size()}};
  std::vector<float*> out{back.data()};
  for (const std::string step : {"created", "launched", "disposed"}) {
    SCOPED_TRACE(step);
    if (step == "launched") {
      ASSERT_EQ(moved.launch(*accelerator), StatusCode::OK);
    } else if (step == "disposed") {
      ASSERT_EQ(moved.dispose(), StatusCode::OK);
    }
    EXPECT_EQ(second->getVariantIdx(), 1);
    EXPECT_EQ(second->getModelInputShape(), (std::vector<std::vector<int64_t>>{{2, 2, 3}}));
    EXPECT_EQ(second->repositionInputs({values.data()}, flat, {}), StatusCode::OK);
    EXPECT_EQ(second->repositionOutputs(flat, out, {}), StatusCode::OK);
    EXPECT_EQ(back, values);
  }
}

// Borrowed buffers in each variant's sizes: variant 1's handle lends 2 x 2
// buffers (zero-filled inputs), fills them, the card runs variant 1 on them
// (chosen by the shapes), the handle reads the outputs back and returns the
// buffers. Before launch nothing is lent and nothing can be given back.
TEST_F(PublicApiVariantHandle, BorrowedBuffersOfEachVariant) {
  const std::unique_ptr<ModelVariantHandle> first = handle(0), second = handle(1);
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(second->acquireInputBuffer({}).empty());
  EXPECT_TRUE(second->acquireOutputBuffers(2, {}).empty());
  std::vector<std::vector<Buffer>> none{{}};
  EXPECT_EQ(getStatusCodeName(second->releaseBuffers(none)), "Model_NotLaunched");
  EXPECT_EQ(none.size(), 1u);

  launch();
  struct Case {
    const ModelVariantHandle* handle;
    size_t bytes;  // of one item in the card layout
  };
  for (const Case c : {Case{first.get(), kBytes0}, Case{second.get(), kBytes1}}) {
    SCOPED_TRACE(c.handle->getVariantIdx());
    std::vector<std::vector<Buffer>> inputs = c.handle->acquireInputBuffers(3, {});
    ASSERT_EQ(inputs.size(), 1u);
    ASSERT_EQ(inputs[0].size(), 3u);
    for (const Buffer& b : inputs[0]) {
      ASSERT_GE(b.size, c.bytes);
      EXPECT_EQ(std::vector<int8_t>(b.data, b.data + b.size), std::vector<int8_t>(b.size, 0));
    }
    std::vector<Buffer> output = c.handle->acquireOutputBuffer({});
    ASSERT_EQ(output.size(), 1u);
    EXPECT_GE(output[0].size, c.bytes);
    EXPECT_EQ(getStatusCodeName(c.handle->releaseBuffers(inputs)), "OK");
    EXPECT_EQ(getStatusCodeName(c.handle->releaseBuffer(output)), "OK");
    EXPECT_TRUE(inputs.empty());
    EXPECT_TRUE(output.empty());
  }

  std::vector<float> values = sequence(kElements1, -6.f), back(kElements1, 0.f), expected = values;
  for (float& v : expected) v += 1.f;
  std::vector<Buffer> in = second->acquireInputBuffer({}), out = second->acquireOutputBuffer({});
  ASSERT_EQ(in.size(), 1u);
  ASSERT_EQ(out.size(), 1u);
  ASSERT_EQ(second->repositionInputs({values.data()}, in, {}), StatusCode::OK);
  ASSERT_EQ(model->inferBuffer(in, out, {{1, 2, 2, 3}}, 0), StatusCode::OK);
  std::vector<float*> backs{back.data()};
  ASSERT_EQ(second->repositionOutputs(out, backs, {}), StatusCode::OK);
  EXPECT_EQ(back, expected);
  EXPECT_EQ(second->releaseBuffer(in), StatusCode::OK);
  EXPECT_EQ(first->releaseBuffer(out), StatusCode::OK);  // any handle takes them back
}

// Inference through Model picks the variant by the input shapes: 4 x 4 items
// run variant 0 (a copy), 2 x 2 items variant 1 (each element plus 1).
TEST_F(PublicApiVariantHandle, InferencePicksTheVariantByShape) {
  launch();
  const std::vector<float> values = sequence(2 * kElements0, -50.f);
  std::vector<float> plusOne(values.begin(), values.begin() + 2 * kElements1);
  for (float& v : plusOne) v += 1.f;
  const std::vector<float*> in{const_cast<float*>(values.data())};
  struct Case {
    const char* name;
    std::vector<std::vector<int64_t>> shapes;
    std::vector<float> expected;
  };
  const std::vector<Case> cases = {
      {"variant 0, one item", {{1, 4, 4, 3}}, std::vector<float>(values.begin(), values.begin() + kElements0)},
      {"variant 0, two items", {{2, 4, 4, 3}}, values},
      {"variant 1, one item", {{1, 2, 2, 3}}, std::vector<float>(plusOne.begin(), plusOne.begin() + kElements1)},
      {"variant 1, two items", {{2, 2, 2, 3}}, plusOne},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StatusCode sc = StatusCode::InternalError;
    const std::vector<std::vector<float>> out = model->infer(in, c.shapes, sc);
    ASSERT_EQ(sc, StatusCode::OK);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], c.expected);
  }
}

}  // namespace
