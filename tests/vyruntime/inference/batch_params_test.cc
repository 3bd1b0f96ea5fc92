// BatchParam lists a model does not read, through the exported Model on the
// emulated card: the call runs as without the list, and the first call that
// brings one logs a warning saying so, once per model, also when several
// threads' first calls bring one at once. A model that reads its list logs
// nothing of the kind.
#include <vyruntime/accelerator.h>
#include <vyruntime/model.h>

#include <algorithm>
#include <functional>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/card_models.h"
#include "support/emulated_card.h"
#include "support/kv_cache_models.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace ketrovan::testing::batchparams {
namespace {

constexpr size_t kItem = 48;  // 4 x 4 x 3
constexpr const char* kUnread = "does not read the `BatchParam` list it was given";

// The messages of the captured warning lines.
std::vector<std::string> warningsOf(const LogCapture& log) {
  std::vector<std::string> found;
  for (const std::string& line : log.lines()) {
    const size_t at = line.find("] ");
    if (!line.empty() && line[0] == 'W' && at != std::string::npos) found.push_back(line.substr(at + 2));
  }
  return found;
}

// The warnings saying a list was not read.
size_t unreadWarnings(const LogCapture& log) {
  const std::vector<std::string> found = warningsOf(log);
  return static_cast<size_t>(std::count_if(found.begin(), found.end(), [](const std::string& message) {
    return message.find(kUnread) != std::string::npos;
  }));
}

class BatchParamListTest : public EmulatedCardTest {
 protected:
  void SetUp() override {
    EmulatedCardTest::SetUp();
    StatusCode sc = StatusCode::InternalError;
    accelerator = Accelerator::create(0, sc);
    ASSERT_EQ(sc, StatusCode::OK);
  }
  void TearDown() override {
    model.reset();
    accelerator.reset();
    EmulatedCardTest::TearDown();
  }
  // Launches file as the model under test, in place of the one before (fixed
  // models own their cores' memory: one at a time).
  void launch(const zrbfile::ModelFile& file) {
    model.reset();
    const std::string path = dir.file("model.zrb");
    ASSERT_TRUE(zrbfile::writeZrb(file).save(path));
    StatusCode sc = StatusCode::InternalError;
    model = Model::create(path, sc);
    ASSERT_EQ(sc, StatusCode::OK);
    ASSERT_EQ(model->launch(*accelerator), StatusCode::OK);
  }

  TempDir dir;
  std::unique_ptr<Accelerator> accelerator;
  std::unique_ptr<Model> model;
  std::vector<float> floats = std::vector<float>(kItem, 2.f);
  std::vector<int8_t> bytes = std::vector<int8_t>(kItem, 2);
  std::vector<uint8_t> unsignedBytes = std::vector<uint8_t>(kItem, 130);
};

using Call = std::function<StatusCode(Model&, const std::vector<BatchParam>&)>;

// Two calls with the list on a freshly launched model: OK each, and as many
// warnings as the case says (the second call never adds one).
TEST_F(BatchParamListTest, AListTheModelDoesNotReadIsSaidOncePerModel) {
  const std::vector<std::vector<int64_t>> shape{{1, 4, 4, 3}};
  const Call floatArrays = [&](Model& m, const std::vector<BatchParam>& list) {
    StatusCode sc = StatusCode::InternalError;
    m.infer(std::vector<NDArray<float>>{NDArray<float>(floats.data(), {1, 4, 4, 3})}, list, sc);
    return sc;
  };
  const Call floatPointers = [&](Model& m, const std::vector<BatchParam>& list) {
    std::vector<std::vector<float>> out;
    return m.infer(std::vector<float*>{floats.data()}, out, shape, list);
  };
  const Call int8Arrays = [&](Model& m, const std::vector<BatchParam>& list) {
    std::vector<NDArray<int8_t>> out;
    return m.infer(std::vector<NDArray<int8_t>>{NDArray<int8_t>(bytes.data(), {1, 4, 4, 3})}, out, list);
  };
  const Call uint8Pointers = [&](Model& m, const std::vector<BatchParam>& list) {
    StatusCode sc = StatusCode::InternalError;
    m.infer(std::vector<uint8_t*>{unsignedBytes.data()}, shape, list, sc);
    return sc;
  };
  cardmodels::Variant hostRelu, batchLists;
  hostRelu.hostRelu = true;
  batchLists.hostRelu = batchLists.batchLLM = true;
  struct Case {
    const char* name;
    zrbfile::ModelFile file;
    Call call;
    std::vector<BatchParam> list;
    size_t warnings;
  };
  const std::vector<Case> cases = {
      // One layer on the card: a cache position, one past the cache, a
      // negative one, a cache id given twice; none of them read.
      {"kv cache, float arrays", kvmodels::kvInferenceModel(), floatArrays, {{4, 1, 0}}, 1},
      {"kv cache, past the cache", kvmodels::kvInferenceModel(), floatPointers, {{4, 5000, 0}}, 1},
      {"kv cache, negative cache size", kvmodels::kvInferenceModel(), floatArrays, {{4, -1, 0}}, 1},
      {"kv cache, cache id 0 twice", kvmodels::kvInferenceModel(), floatPointers, {{4, 1, 0}, {4, 1, 0}}, 1},
      {"kv cache, int8 arrays", kvmodels::kvInferenceModel(), int8Arrays, {{4, 1, 0}}, 1},
      {"identity, uint8 pointers", cardmodels::cardModel({cardmodels::Variant{}}), uint8Pointers, {{0, 0, 1}}, 1},
      {"host layers without the flag", cardmodels::cardModel({hostRelu}), floatPointers, {{0, 0, 1}}, 1},
      {"kv cache, empty list", kvmodels::kvInferenceModel(), floatArrays, {}, 0},
      {"host layers with the flag: read", cardmodels::cardModel({batchLists}), floatArrays, {{0, 0, 1}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    launch(c.file);
    LogCapture log;
    EXPECT_EQ(c.call(*model, c.list), StatusCode::OK);
    EXPECT_EQ(c.call(*model, c.list), StatusCode::OK);
    EXPECT_EQ(unreadWarnings(log), c.warnings) << ::testing::PrintToString(log.lines());
  }
}

// The line says why, and what the call does instead.
TEST_F(BatchParamListTest, TheWarningSaysWhyAndWhatRuns) {
  cardmodels::Variant hostRelu;
  hostRelu.hostRelu = true;
  struct Case {
    zrbfile::ModelFile file;
    std::string why;
  };
  const std::vector<Case> cases = {
      {kvmodels::kvInferenceModel(), "is one layer on the card, which reads a cache size and no list"},
      {cardmodels::cardModel({hostRelu}),
       "walks its layers without one, its description not asking for it (\"supportBatchLLM\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    launch(c.file);
    LogCapture log;
    std::vector<NDArray<float>> out;
    ASSERT_EQ(model->infer({NDArray<float>(floats.data(), {1, 4, 4, 3})}, out, {{4, 1, 0}}), StatusCode::OK);
    const std::vector<std::string> expected = {"Model \"" + dir.file("model.zrb") + "\" " + kUnread +
                                               ": its variant " + c.why +
                                               ". The list is ignored and the call runs with cache size 0 (said "
                                               "once per model)."};
    EXPECT_EQ(warningsOf(log), expected);
  }
}

// Several threads' first calls with a list, started together on a model just
// launched: one warning in all.
TEST_F(BatchParamListTest, ConcurrencyOfFirstCallsSaysItOnce) {
  launch(cardmodels::cardModel({cardmodels::Variant{}}));
  constexpr int kThreads = 8;
  std::latch start(kThreads);
  std::vector<StatusCode> statuses(kThreads, StatusCode::InternalError);
  LogCapture log;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        std::vector<float> input(kItem, static_cast<float>(t));
        std::vector<NDArray<float>> out;
        start.arrive_and_wait();
        statuses[static_cast<size_t>(t)] =
            model->infer({NDArray<float>(input.data(), {1, 4, 4, 3})}, out, {{0, 0, t}});
      });
    }
  }
  EXPECT_EQ(statuses, std::vector<StatusCode>(kThreads, StatusCode::OK));
  EXPECT_EQ(unreadWarnings(log), 1u);
}

}  // namespace
}  // namespace ketrovan::testing::batchparams
