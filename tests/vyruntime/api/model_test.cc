// The exported Model on the emulated card: a batch the host's memory could
// never hold is refused before anything is reserved, through every pointer
// form that takes a batch, and no exception leaves a call that returns a
// status.
#include <vyruntime/accelerator.h>
#include <vyruntime/model.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <future>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "os/device_io.h"
#include "support/card_models.h"
#include "support/emulated_card.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "vyruntime/base/exported_call.h"

namespace ketrovan::testing {
namespace {

constexpr size_t kItem = 48;  // 4 x 4 x 3

// The card model of one variant whose cores copy the input, created and
// launched through the exported classes.
class ExportedModelTest : public EmulatedCardTest {
 protected:
  void SetUp() override {
    EmulatedCardTest::SetUp();
    const std::string path = dir.file("copy.zrb");
    ASSERT_TRUE(zrbfile::writeZrb(cardmodels::cardModel({cardmodels::Variant{}})).save(path));
    StatusCode sc = StatusCode::InternalError;
    accelerator = Accelerator::create(0, sc);
    ASSERT_EQ(sc, StatusCode::OK);
    model = Model::create(path, sc);
    ASSERT_EQ(sc, StatusCode::OK);
    ASSERT_EQ(model->launch(*accelerator), StatusCode::OK);
  }
  void TearDown() override {
    model.reset();
    accelerator.reset();
    EmulatedCardTest::TearDown();
  }

  TempDir dir;
  std::unique_ptr<Accelerator> accelerator;
  std::unique_ptr<Model> model;
};

// Callers ask the model for its cores through the exported Model while
// another thread launches and disposes it under automatic allocation, which
// rewrites them: each answer is whole (ThreadSanitizer job).
class ExportedModelConcurrencyTest : public EmulatedCardTest {};

TEST_F(ExportedModelConcurrencyTest, CoresReadWhileLaunchesRewriteThem) {
  TempDir dir;
  const std::string path = dir.file("copy.zrb");
  ASSERT_TRUE(zrbfile::writeZrb(cardmodels::cardModel({cardmodels::Variant{}})).save(path));
  StatusCode sc = StatusCode::InternalError;
  std::unique_ptr<Accelerator> accelerator = Accelerator::create(0, sc);
  ASSERT_EQ(sc, StatusCode::OK);
  ModelConfig automatic;
  ASSERT_TRUE(automatic.setSingleCoreMode(1));
  std::unique_ptr<Model> model = Model::create(path, automatic, sc);
  ASSERT_EQ(sc, StatusCode::OK);
  const CoreId core0{Cluster::Cluster0, Core::Core0};
  const size_t candidates = model->getTargetCores().size();
  ASSERT_GT(candidates, 1u);
  std::atomic<bool> done{false};
  std::future<int> launches = std::async(std::launch::async, [&] {
    int failed = 0;
    for (int round = 0; round < 50; ++round) {
      if (model->launch(*accelerator) != StatusCode::OK) ++failed;
      if (model->dispose() != StatusCode::OK) ++failed;
    }
    done = true;
    return failed;
  });
  size_t odd = 0, asked = 0;
  while (!done) {
    const size_t count = model->getTargetCores().size();
    if (count != 1 && count != candidates) ++odd;
    asked += model->isTarget(core0) ? 1 : 0;
  }
  ASSERT_EQ(launches.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(launches.get(), 0);
  EXPECT_EQ(odd, 0u);
  EXPECT_GT(asked, 0u);  // Core0 is a candidate: some answers name it
}

// Batch INT_MAX through the float forms with a batch count and the pointer
// forms with shapes (the int8 ones to floats among them): BadAlloc and one
// line naming the batch, from the check made before the outputs are sized.
// The model then runs as before.
TEST_F(ExportedModelTest, AHugeBatchOnPointersIsRefusedBeforeAnythingIsReserved) {
  std::vector<float> floats(kItem, 1.0f);
  std::vector<int8_t> bytes(kItem, 1);
  std::vector<uint8_t> unsignedBytes(kItem, 1);
  const std::vector<float*> f{floats.data()};
  const std::vector<int8_t*> i8{bytes.data()};
  const std::vector<uint8_t*> u8{unsignedBytes.data()};
  const std::vector<std::vector<int64_t>> hwc{{INT_MAX, 4, 4, 3}}, chw{{INT_MAX, 3, 4, 4}};
  struct Form {
    const char* name;
    std::function<StatusCode()> call;
  };
  const Form forms[] = {
      {"float pointers, batch",
       [&] {
         StatusCode sc = StatusCode::OK;
         model->infer(f, INT_MAX, sc);
         return sc;
       }},
      {"float pointers into a list, batch",
       [&] {
         std::vector<std::vector<float>> out;
         return model->infer(f, out, INT_MAX);
       }},
      {"int8 pointers to floats",
       [&] {
         StatusCode sc = StatusCode::OK;
         model->inferToFloat(i8, hwc, sc);
         return sc;
       }},
      {"int8 pointers to floats, channels first",
       [&] {
         StatusCode sc = StatusCode::OK;
         model->inferCHWToFloat(i8, chw, 0, sc);
         return sc;
       }},
      {"int8 pointers into a list",
       [&] {
         std::vector<std::vector<int8_t>> out;
         return model->infer(i8, out, hwc);
       }},
      {"uint8 pointers into a list",
       [&] {
         std::vector<std::vector<float>> out;
         return model->infer(u8, out, hwc, 0u);
       }},
  };
  for (const Form& form : forms) {
    SCOPED_TRACE(form.name);
    LogCapture log;
    StatusCode status = StatusCode::OK;
    EXPECT_NO_THROW(status = form.call());
    EXPECT_EQ(status, StatusCode::BadAlloc);
    ASSERT_EQ(log.messages().size(), 1u);
    EXPECT_TRUE(log.allAtLevel('E'));
    EXPECT_EQ(log.messages()[0].rfind("A request of batch 2147483647 (", 0), 0u) << log.messages()[0];
  }
  std::vector<std::vector<float>> out;
  ASSERT_EQ(model->infer(f, out, 1), StatusCode::OK);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], floats);
}

// The pointer forms hold a batch against the memory available now, not the
// host's: with 1000 bytes available, one item is refused with a line; with the
// system's figure again, it runs.
TEST_F(ExportedModelTest, ABatchBeyondTheMemoryAvailableNowIsRefused) {
  std::vector<float> floats(kItem, 1.0f);
  const std::vector<float*> f{floats.data()};
  std::vector<std::vector<float>> out;
  os::setAvailableMemoryAnswer(1000);
  {
    LogCapture log;
    EXPECT_EQ(model->infer(f, out, 1), StatusCode::BadAlloc);
    ASSERT_EQ(log.messages().size(), 1u);
    EXPECT_EQ(log.messages()[0].rfind("A request of batch 1 (", 0), 0u) << log.messages()[0];
    EXPECT_NE(log.messages()[0].find("the 1000 bytes of host memory available now"), std::string::npos)
        << log.messages()[0];
  }
  os::setAvailableMemoryAnswer(std::nullopt);
  ASSERT_EQ(model->infer(f, out, 1), StatusCode::OK);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], floats);
}

// What the exported calls share: an exception becomes BadAlloc or
// InternalError with a line naming the call; a status passes unchanged.
TEST(ExportedCall, ExceptionsBecomeTheCallsStatus) {
  struct Case {
    const char* name;
    std::function<StatusCode()> run;
    StatusCode expected;
    std::string message;
  };
  const Case cases[] = {
      {"status", [] { return StatusCode::Model_NotLaunched; }, StatusCode::Model_NotLaunched, ""},
      {"bad_alloc", []() -> StatusCode { throw std::bad_alloc(); }, StatusCode::BadAlloc,
       "Failed to run inference: out of memory."},
      {"out_of_range", []() -> StatusCode { throw std::out_of_range("invalid map<K, T> key"); },
       StatusCode::InternalError, "Failed to run inference: invalid map<K, T> key"},
  };
  for (const Case& c : cases) {
    LogCapture log;
    StatusCode status = StatusCode::OK;
    EXPECT_NO_THROW(status = guardedStatus("Failed to run inference", c.run)) << c.name;
    EXPECT_EQ(status, c.expected) << c.name;
    expectError(log, c.message);
  }
  // The returning form keeps what the operation wrote before it threw.
  LogCapture log;
  StatusCode sc = StatusCode::OK;
  const std::vector<int> partial = guardedResult<std::vector<int>>("Failed to dump the cache", sc,
                                                                   [](std::vector<int>& out) -> StatusCode {
                                                                     out.push_back(7);
                                                                     throw std::bad_alloc();
                                                                   });
  EXPECT_EQ(sc, StatusCode::BadAlloc);
  EXPECT_EQ(partial, std::vector<int>{7});
  expectError(log, "Failed to dump the cache: out of memory.");
}

}  // namespace
}  // namespace ketrovan::testing
