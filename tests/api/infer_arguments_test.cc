// The cache size and the BatchParam list of the synchronous inference forms
// reach the runtime, through the shared library and the umbrella header only.
#include <vyruntime/vyruntime.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "launched_model_fixture.h"
#include "support/card_models.h"

namespace {

using namespace ketrovan;
using ketrovan::testing::cardmodels::cardModel;
using ketrovan::testing::cardmodels::Variant;

constexpr size_t kItem = 48;  // 4 x 4 x 3

class PublicApiInferArguments : public ketrovan::testing::PublicLaunchedModelTest {
 protected:
  void open(const Variant& variant) {
    launchFile(cardModel({variant}),
               (std::filesystem::temp_directory_path() /
                ("vyruntime_api_" + std::to_string(::getpid()) + "_arguments.zrb"))
                   .string(),
               kItem);
  }
};

template <typename T>
std::vector<float> firstAsFloats(const std::vector<std::vector<T>>& outputs) {
  return outputs.empty() ? std::vector<float>{} : std::vector<float>(outputs[0].begin(), outputs[0].end());
}
template <typename T>
std::vector<float> firstAsFloats(const std::vector<NDArray<T>>& outputs) {
  return outputs.empty() ? std::vector<float>{} : std::vector<float>(outputs[0].data(), outputs[0].data() + outputs[0].size());
}

// Every form that takes a cache size passes it on: sizes up to the largest
// 32-bit signed value run (this model has no sequence-length rule that would
// use them), larger ones are refused by the runtime as a cache overflow.
TEST_F(PublicApiInferArguments, CacheSizesReachTheRuntime) {
  open(Variant{});
  const std::vector<std::vector<int64_t>> shape{{1, 4, 4, 3}}, chwShape{{1, 3, 4, 4}};
  const std::vector<float*> f{floats.data()};
  const std::vector<int8_t*> i8{bytes.data()};
  const std::vector<uint8_t*> u8{unsignedBytes.data()};
  const std::vector<NDArray<float>> fa{NDArray<float>(floats.data(), {4, 4, 3})};
  const std::vector<NDArray<int8_t>> ia{NDArray<int8_t>(bytes.data(), {4, 4, 3})};
  const std::vector<NDArray<uint8_t>> ua{NDArray<uint8_t>(unsignedBytes.data(), {4, 4, 3})};
  std::vector<float> chw(kItem);  // the same item channels first
  for (size_t c = 0; c < 3; ++c) {
    for (size_t hw = 0; hw < 16; ++hw) chw[c * 16 + hw] = floats[hw * 3 + c];
  }
  struct Form {
    const char* name;
    std::function<std::vector<float>(unsigned int, StatusCode&)> call;
    const std::vector<float>& expected;
  };
  const std::vector<Form> forms = {
      {"float pointers", [&](unsigned int q, StatusCode& sc) { return firstAsFloats(model->infer(f, shape, q, sc)); },
       floats},
      {"float pointers into a list",
       [&](unsigned int q, StatusCode& sc) {
         std::vector<std::vector<float>> out;
         sc = model->infer(f, out, shape, q);
         return firstAsFloats(out);
       },
       floats},
      {"float pointers channels first",
       [&](unsigned int q, StatusCode& sc) { return firstAsFloats(model->inferCHW({chw.data()}, chwShape, q, sc)); },
       chw},
      {"int8 pointers into a list",
       [&](unsigned int q, StatusCode& sc) {
         std::vector<std::vector<int8_t>> out;
         sc = model->infer(i8, out, shape, q);
         return firstAsFloats(out);
       },
       floats},
      {"int8 pointers to float",
       [&](unsigned int q, StatusCode& sc) { return firstAsFloats(model->inferToFloat(i8, shape, q, sc)); }, floats},
      {"uint8 pointers", [&](unsigned int q, StatusCode& sc) { return firstAsFloats(model->infer(u8, shape, q, sc)); },
       floats},
      {"float arrays", [&](unsigned int q, StatusCode& sc) { return firstAsFloats(model->infer(fa, q, sc)); }, floats},
      {"int8 arrays into a list",
       [&](unsigned int q, StatusCode& sc) {
         std::vector<NDArray<int8_t>> out;
         sc = model->infer(ia, out, q);
         return firstAsFloats(out);
       },
       floats},
      {"int8 arrays to float",
       [&](unsigned int q, StatusCode& sc) { return firstAsFloats(model->inferToFloat(ia, q, sc)); }, floats},
      {"uint8 arrays into a list",
       [&](unsigned int q, StatusCode& sc) {
         std::vector<NDArray<float>> out;
         sc = model->infer(ua, out, q);
         return firstAsFloats(out);
       },
       floats},
  };
  struct Size {
    unsigned int value;
    const char* expected;
  };
  for (const Form& form : forms) {
    for (const Size size : {Size{7, "OK"}, Size{0x7fffffff, "OK"}, Size{0x80000000u, "Model_CacheOverflow"},
                            Size{0xffffffffu, "Model_CacheOverflow"}}) {
      SCOPED_TRACE(std::string(form.name) + ", cache size " + std::to_string(size.value));
      StatusCode sc = StatusCode::InternalError;
      const std::vector<float> got = form.call(size.value, sc);
      EXPECT_EQ(getStatusCodeName(sc), size.expected);
      if (sc == StatusCode::OK) {
        // uint8 inputs come back shifted by 128 on the int8 card: compare them as given.
        EXPECT_EQ(got, std::string(form.name).rfind("uint8", 0) == 0 ? floats : form.expected);
      } else {
        EXPECT_TRUE(got.empty());
      }
    }
  }
}

// On a model whose description takes BatchParam lists (host Relu before the
// card, "supportBatchLLM"), the float forms pass their list on: a valid list
// runs, a list with a duplicated cache id or a negative cache size is refused.
// The 8-bit forms ignore their list: every list gives what no list gives
// (here their refusal of a model with host layers, never a list's refusal).
TEST_F(PublicApiInferArguments, FloatFormsPassTheirBatchParamList) {
  Variant variant;
  variant.hostRelu = variant.batchLLM = true;
  open(variant);
  std::vector<float> relu = floats;
  for (float& v : relu) v = v < 0.f ? 0.f : v;
  const std::vector<std::vector<int64_t>> shape{{1, 4, 4, 3}};
  const std::vector<float*> f{floats.data()};
  const std::vector<NDArray<float>> fa{NDArray<float>(floats.data(), {1, 4, 4, 3})};
  const std::vector<uint8_t*> u8{unsignedBytes.data()};
  const std::vector<NDArray<int8_t>> ia{NDArray<int8_t>(bytes.data(), {1, 4, 4, 3})};
  struct Form {
    const char* name;
    std::function<std::vector<float>(const std::vector<BatchParam>&, StatusCode&)> call;
    bool usesList;
  };
  const std::vector<Form> forms = {
      {"float pointers",
       [&](const std::vector<BatchParam>& list, StatusCode& sc) { return firstAsFloats(model->infer(f, shape, list, sc)); },
       true},
      {"float pointers into a list",
       [&](const std::vector<BatchParam>& list, StatusCode& sc) {
         std::vector<std::vector<float>> out;
         sc = model->infer(f, out, shape, list);
         return firstAsFloats(out);
       },
       true},
      {"float arrays",
       [&](const std::vector<BatchParam>& list, StatusCode& sc) { return firstAsFloats(model->infer(fa, list, sc)); },
       true},
      {"float arrays into a list",
       [&](const std::vector<BatchParam>& list, StatusCode& sc) {
         std::vector<NDArray<float>> out;
         sc = model->infer(fa, out, list);
         return firstAsFloats(out);
       },
       true},
      {"int8 arrays",
       [&](const std::vector<BatchParam>& list, StatusCode& sc) { return firstAsFloats(model->infer(ia, list, sc)); },
       false},
      {"int8 arrays",
       [&](const std::vector<BatchParam>& list, StatusCode& sc) { return firstAsFloats(model->infer(ia, list, sc)); },
       false},
      {"uint8 pointers",
       [&](const std::vector<BatchParam>& list, StatusCode& sc) { return firstAsFloats(model->infer(u8, shape, list, sc)); },
       false},
      {"uint8 pointers into a list",
       [&](const std::vector<BatchParam>& list, StatusCode& sc) {
         std::vector<std::vector<float>> out;
         sc = model->infer(u8, out, shape, list);
         return firstAsFloats(out);
       },
       false},
  };

  struct List {
    const char* name;
    std::vector<BatchParam> params;
    const char* refusal;  // of the forms that use the list
  };
  const std::vector<List> lists = {
      {"one entry", {{0, 5, 1}}, nullptr},
      {"another cache id", {{0, 0, 9}}, nullptr},
      {"duplicated cache id", {{0, 0, 4}, {0, 0, 4}}, "Model_InvalidBatchParam"},
      {"negative cache size", {{0, -1, 1}}, "Model_CacheOverflow"},
  };
  for (const Form& form : forms) {
    // What the form gives without a list (the 8-bit forms are refused on a
    // model with host layers, whatever their list holds).
    StatusCode unlistedStatus = StatusCode::InternalError;
    const std::vector<float> unlisted = form.call({}, unlistedStatus);
    EXPECT_EQ(unlistedStatus == StatusCode::OK, form.usesList) << form.name;
    for (const List& list : lists) {
      SCOPED_TRACE(std::string(form.name) + ", " + list.name);
      StatusCode sc = StatusCode::InternalError;
      const std::vector<float> got = form.call(list.params, sc);
      const bool refused = form.usesList && list.refusal != nullptr;
      EXPECT_EQ(getStatusCodeName(sc), refused ? list.refusal : getStatusCodeName(unlistedStatus));
      EXPECT_EQ(got, refused ? std::vector<float>{} : form.usesList ? relu : unlisted);
    }
  }
}

// A list of several entries on one item runs one card task per entry, all on
// the item's inputs: every round gives the card's result for its own input
// (the card adds 1 after the host Relu), never zeros or an earlier round's.
TEST_F(PublicApiInferArguments, SeveralBatchParamsRunOnTheItemsInputs) {
  Variant variant;
  variant.addend = 1;
  variant.hostRelu = variant.batchLLM = true;
  open(variant);
  const std::vector<std::vector<int64_t>> shape{{1, 4, 4, 3}};
  const std::vector<std::vector<BatchParam>> lists = {
      {{0, 0, 1}, {0, 3, 2}},
      {{0, 0, 1}, {0, 3, 2}, {0, 5, 7}},
  };
  for (const std::vector<BatchParam>& list : lists) {
    for (int round = 0; round < 12; ++round) {
      SCOPED_TRACE(std::to_string(list.size()) + " entries, round " + std::to_string(round));
      std::vector<float> input(kItem), expected(kItem);
      for (size_t i = 0; i < kItem; ++i) {
        input[i] = static_cast<float>(static_cast<int>(i) - 20 + round);
        expected[i] = std::max(input[i], 0.f) + 1.f;
      }
      StatusCode sc = StatusCode::InternalError;
      const std::vector<float*> f{input.data()};
      EXPECT_EQ(firstAsFloats(model->infer(f, shape, list, sc)), expected);
      EXPECT_EQ(getStatusCodeName(sc), std::string("OK"));
      std::vector<NDArray<float>> out;
      sc = model->infer({NDArray<float>(input.data(), {1, 4, 4, 3})}, out, list);
      EXPECT_EQ(getStatusCodeName(sc), std::string("OK"));
      EXPECT_EQ(firstAsFloats(out), expected);
    }
  }
}

}  // namespace
