// Data one step of a request leaves on the card for a later step of the same
// request: what a bundle writes for the next (kept by the card, IO type 5) and
// the write-backs that feed the next iteration. It is the request's own from
// the write to the last read: no other request of the model and no other
// model writes it between, and the reader reads where the writer wrote, at the
// same slot's copy on the same core.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emu/card_program.h"
#include "engine_fixture.h"
#include "os/os_clock.h"
#include "support/log_capture.h"
#include "support/model_desc_writer.h"
#include "support/model_fixtures.h"
#include "support/reloc_models.h"
#include "support/wait_until.h"
#include "vyruntime/card/card_memory_map.h"
#include "vyruntime/engine/npu_watchdog.h"
#include "vyruntime/model/on_chip_parts.h"

// Its own namespace: the unity builds join this file with the other engine tests.
namespace ketrovan::testing::passed_data {
namespace {

using namespace modeldesc;  // NOLINT: the description builders

constexpr uint32_t kCore0Word = 0x10001;
// In Core0's cluster memory.
constexpr uint64_t kOnChipMid = 0x100906000, kOnChipOther = 0x10090A000;

std::vector<float> item(float value) { return std::vector<float>(48, value); }

// Core0's buffers in its cluster memory.
PassingPlaces inCore0Memory(uint32_t coreWord) {
  return coreWord == kCore0Word ? PassingPlaces{0x100902000, kOnChipMid, 0x100908000}
                                : passingInModelMemory(coreWord);
}

// Activation registers of type (13: offsets in registers, 14: the run
// started with the offset) on every bundle, and the section past which the
// second slot's copies lie.
void withSlots(zrbfile::ModelFile& file, uint32_t type) {
  for (zrbfile::Bundle& bundle : file.bundles) bundle.rmemIds = {rmem(type)};
  zrbfile::SectionBinary end = file.bundles[0].binaries[0];
  end.sectionType = 15;
  end.designations.clear();
  for (const zrbfile::SectionBinary& program : file.bundles[0].binaries) {
    for (zrbfile::Designation at : program.designations) {
      at.address = areaOf(at.coreId) + 0x10000;
      end.designations.push_back(at);
    }
  }
  end.bytes = std::string(64, '\x5');
  file.bundles[0].binaries.push_back(end);
}

class PassedDataTest : public ModelsOnCardTest {
 protected:
  void SetUp() override {
    ModelsOnCardTest::SetUp();
    os::useSteppedClock(false);
  }

  // Calls model from each of `threads` threads `calls` times, each call with
  // values of its own; the calls whose result is not input + added.
  static int wrongOf(ModelImpl& model, float added, int threads, int calls) {
    std::vector<std::future<int>> callers;
    for (int t = 0; t < threads; ++t) {
      callers.push_back(std::async(std::launch::async, [&model, added, t, calls] {
        int wrong = 0;
        for (int call = 0; call < calls; ++call) {
          const auto value = static_cast<float>((t * 50 + call) % 100);
          if (run(model, item(value)) != item(value + added)) ++wrong;
        }
        return wrong;
      }));
    }
    int wrong = 0;
    for (std::future<int>& caller : callers) {
      EXPECT_EQ(caller.wait_for(kBound), std::future_status::ready);
      wrong += caller.get();
    }
    return wrong;
  }
};

class PassedDataConcurrencyTest : public PassedDataTest {};

// Two callers of X at once, its mid in card memory for models or in Core0's
// cluster memory: each result is its caller's, as another request of X never
// writes mid between a request's two bundles.
TEST_F(PassedDataConcurrencyTest, EachRequestReadsTheDataItsOwnEarlierBundleLeft) {
  struct Case {
    const char* where;
    std::function<PassingPlaces(uint32_t)> placesOf;
  };
  const Case cases[] = {{"model memory", passingInModelMemory}, {"Core0's own memory", inCore0Memory}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    ModelImpl& x = launched(passingModel(c.placesOf), onCores({kEngineCore0}));
    EXPECT_EQ(wrongOf(x, 5, 2, 60), 0);
    models.clear();
  }
}

// X on Core0 and Core1, each with its own mid, while another model keeps
// Core0 busy: a request's second bundle runs on the core that ran its first,
// whichever is free, and reads that core's mid.
TEST_F(PassedDataConcurrencyTest, ARequestsLaterBundleRunsOnTheCoreThatWroteItsData) {
  ModelImpl& x = launched(passingModel(passingInModelMemory), onCores({kEngineCore0, kEngineCore1}));
  ModelImpl& busy = launched(addingOnCore0(9, kOnChipOther, kOnChipOther + 0x1000, 2), onCores({kEngineCore0}));
  std::atomic<bool> done{false};
  std::future<int> neighbour = std::async(std::launch::async, [&] {
    int wrong = 0;
    for (int call = 0; !done; ++call) {
      const auto value = static_cast<float>(call % 50);
      if (run(busy, item(value)) != item(value + 9)) ++wrong;
    }
    return wrong;
  });
  const int wrong = wrongOf(x, 5, 1, 150);
  done = true;
  ASSERT_EQ(neighbour.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(neighbour.get(), 0);
}

// Data a model passes between bundles in a core's own memory lives across two
// locks of the core: another model whose buffers lie there is refused while it
// is launched, whichever launches first, with a line naming both parts.
TEST_F(PassedDataTest, DataPassedInACoresOwnMemoryIsItsModelsOwnWhileLaunched) {
  const zrbfile::ModelFile x = passingModel(inCore0Memory);
  const zrbfile::ModelFile z = addingOnCore0(9, kOnChipOther, kOnChipMid);
  for (const bool xFirst : {true, false}) {
    SCOPED_TRACE(xFirst ? "X first" : "Z first");
    ModelImpl& first = launched(xFirst ? x : z, onCores({kEngineCore0}));
    ModelImpl& second = created(xFirst ? z : x, onCores({kEngineCore0}));
    LogCapture log;
    EXPECT_EQ(second.launch(accelerator.get()), StatusCode::Acc_CoreAlreadyInUse);
    EXPECT_TRUE(log.contains("from one bundle of a request to the next"));
    ASSERT_EQ(first.dispose(), StatusCode::OK);
    EXPECT_EQ(second.launch(accelerator.get()), StatusCode::OK);
    EXPECT_EQ(run(second, item(16)), item(xFirst ? 25 : 21));
    models.clear();
  }
}

// Slots at which the bundles keep passed data at different offsets (a fixed
// model moves each bundle's activations on its own) are not used: two callers
// of such a model with activation registers still get their own results.
TEST_F(PassedDataConcurrencyTest, SlotsWhereWriterAndReaderOffsetsDifferAreNotUsed) {
  zrbfile::ModelFile file = passingModel(passingInModelMemory);
  withSlots(file, 13);
  ModelImpl& x = launched(file, onCores({kEngineCore0}));
  ASSERT_EQ(x.mActivationManager.count, 2);
  ASSERT_NE(x.mActivationManager.getOffset(0, 1, false), x.mActivationManager.getOffset(1, 1, true));
  EXPECT_EQ(wrongOf(x, 5, 2, 40), 0);
}

// A request of two items to the third bundle of a model whose other bundles
// pass data, while the test holds Core0: each chunk takes a lane of its own,
// so the second runs on Core1 while the first waits for Core0, and neither
// reads the other's output from a lane they share.
TEST_F(PassedDataConcurrencyTest, EachChunkOfARequestOfOneBundleHasALaneOfItsOwn) {
  ModelImpl& x = launched(passingWithThird(), onCores({kEngineCore0, kEngineCore1}));
  constexpr uint32_t kCore1Bit = 0x2;
  const size_t before = startsOn(kCore1Bit);
  Driver& device = accelerator->device();
  CoreId locked;
  uint64_t first = 0, second = 0;
  ASSERT_EQ(device.lockCore({kEngineCore0}, &locked, CoreMode::Single, &first, &second), StatusCode::OK);
  std::vector<float> input(24);
  for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<float>(i);
  std::future<std::vector<float>> call = std::async(std::launch::async, [&] {
    std::vector<float> values = input;
    std::vector<std::vector<float>> outputs;
    EXPECT_EQ(x.infer(std::vector<float*>{values.data()}, {{2, 2, 2, 3}}, outputs, 0, 0, {}), StatusCode::OK);
    return outputs.empty() ? std::vector<float>{} : outputs[0];
  });
  const bool ranOnCore1 = waitUntil([&] { return startsOn(kCore1Bit) > before; });
  ASSERT_EQ(device.unlockCore(kEngineCore0, CoreMode::Single), StatusCode::OK);
  ASSERT_EQ(call.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(call.get(), plus(input, 7));
  EXPECT_TRUE(ranOnCore1) << "the second chunk waited for the first chunk's lane";
}

// A walk of the model's third bundle alone, twice on two items, passes
// nothing on the card though the model's other bundles do: with Core0 and
// Core1 idle it takes a lane per chunk, as a request of one bundle does, and
// runs one chunk on each core, whichever it is given first.
TEST_F(PassedDataTest, AWalkPassingNothingTakesALanePerChunkWhereFree) {
  zrbfile::ModelFile file = passingWithThird(1);
  file.metadata = {descriptionRecord(passingGraph().toJson()), descriptionRecord(thirdTwiceOnTwoItems().toJson())};
  ModelImpl& x = launched(file, onCores({kEngineCore0, kEngineCore1}));
  ASSERT_EQ(x.mLanes.size(), 2u);
  constexpr uint32_t kCore0Bit = 0x1, kCore1Bit = 0x2;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<float> input(12), expected;
    for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<float>(i) - 6 + static_cast<float>(round);
    for (const bool relu : {false, true})
      for (const float v : input) expected.push_back((relu ? std::max(v, 0.0f) : v) + 14);
    const size_t core0 = startsOn(kCore0Bit), core1 = startsOn(kCore1Bit);
    std::vector<std::vector<float>> outputs;
    ASSERT_EQ(x.infer(std::vector<float*>{input.data()}, {{1, 2, 2, 3}}, outputs, 0, 0, {}), StatusCode::OK);
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_EQ(outputs[0], expected);
    EXPECT_EQ(startsOn(kCore0Bit) - core0, 2u) << "one chunk of each pass on Core0";
    EXPECT_EQ(startsOn(kCore1Bit) - core1, 2u) << "one chunk of each pass on Core1";
  }
}

// A walk whose bundles passing data run on one item, then the third bundle,
// which passes nothing, on four (a Reshape makes them): its claim counts only
// the bundles passing data, so it holds one lane, on one core or on two, and
// the third bundle runs its four chunks on it one after another.
TEST_F(PassedDataTest, AClaimCountsOnlyTheBundlesThatPassData) {
  const Shape one{1, 4, 4, 3}, four{4, 2, 2, 3};
  json reshaped = hostLayer("q", "Reshape", {"y"}, {"q"}, four);
  reshaped["allowzero"] = false;
  reshaped["newShape"] = four;
  const Description graph{{"x"},
                          {"z"},
                          {{"x", one}, {"mid", one}, {"y", one}, {"q", four}, {"z", four}},
                          {npuLayer("first", "DeepLearning", {"x"}, {"mid"}, 0),
                           npuLayer("second", "DeepLearning", {"mid"}, {"y"}, 1), reshaped,
                           npuLayer("third", "DeepLearning", {"q"}, {"z"}, 2)},
                          std::nullopt};
  zrbfile::ModelFile file = passingWithThird(1);
  file.metadata = {descriptionRecord(graph.toJson())};
  for (const std::vector<CoreId>& cores : {std::vector<CoreId>{kEngineCore0}, {kEngineCore0, kEngineCore1}}) {
    SCOPED_TRACE(std::to_string(cores.size()) + " lanes");
    ModelImpl& x = launched(file, onCores(cores));
    ASSERT_EQ(x.mLanes.size(), cores.size());
    EXPECT_EQ(run(x, item(3)), item(15));
    models.clear();
  }
}

// The write-back of an IO type 1 output in a core's own memory is claimed
// where it lands: at every slot's copy of the input.
TEST_F(PassedDataTest, WriteBacksAreClaimedAtEverySlotsCopyOfTheInput) {
  zrbfile::ModelFile file = placedSingleBundle(1, 1);
  for (zrbfile::Tensor* tensor : {&file.bundles[0].inputs[0], &file.bundles[0].outputs[0]}) {
    for (zrbfile::Designation& d : tensor->designations) {
      d.address = (tensor == &file.bundles[0].inputs[0] ? 0x100902000 : 0x100904000) + 0x10000 * (d.coreId & 0xf);
      d.flag = true;
    }
  }
  withSlots(file, 13);
  // The second slot's copies follow the model's end in Core0's cluster memory.
  for (zrbfile::Designation& d : file.bundles[0].binaries.back().designations) {
    d.address = 0x10090C000 + 0x10000 * (d.coreId & 0xf);
    d.flag = true;
  }
  ModelImpl& model = created(file, onCores({kEngineCore0}));
  const ActivationManager& slots = model.mActivationManager;
  ASSERT_EQ(slots.count, 2);
  std::vector<OnChipPart> parts;
  ASSERT_EQ(onChipPartsOf(model, parts), StatusCode::OK);
  for (int32_t slot = 0; slot < slots.count; ++slot) {
    SCOPED_TRACE(slot);
    const uint64_t at = 0x100912000 + slots.getOffset(0, slot, true);
    ASSERT_FALSE(CardMemoryMap::builtIn().onChipCores(at, at + 1).empty());
    const std::string what = "the write-back of output 0 of bundle 0 at activation slot " + std::to_string(slot);
    EXPECT_TRUE(std::any_of(parts.begin(), parts.end(),
                            [&](const OnChipPart& part) { return part.what == what && part.range.begin == at; }));
  }
}

using PassedDataWatchdogTest = EngineTest;

// A bundle of three IO type 1 iterations, each adding 1 to 10, run at slot 1:
// the write-back that feeds the next iteration goes to the slot's copy of the
// input, which the next run reads.
TEST_F(PassedDataWatchdogTest, WriteBacksGoToTheSlotsCopyOfTheInput) {
  zrbfile::ModelFile file = placedSingleBundle(1, 1);
  withSlots(file, 14);
  ASSERT_NO_FATAL_FAILURE(create(file, onCores({kEngineCore0})));
  ASSERT_EQ(model->mActivationManager.count, 2);
  const auto [in, out] = addresses(kEngineCore0);
  program(kEngineCore0, emu::CardProgram().add({in, emu::AddressBase::Activation},
                                               {out, emu::AddressBase::Activation}, 8, 1));
  StatusCode status = StatusCode::InternalError;
  NPUWatchdog watchdog(*model, *accelerator, {kEngineCore0}, status);
  ASSERT_EQ(status, StatusCode::OK);
  for (const int32_t slot : {0, 1}) {
    SCOPED_TRACE(slot);
    Buffer input = dma(8, 10), output = dma(8);
    NPUTask task = taskOf(input, output, 3);
    std::future<bool> done = task.done.get_future();
    const auto [first, second] = lock(kEngineCore0);
    EXPECT_EQ(watchdog.runTask(task, slot, first, second), StatusCode::OK);
    EXPECT_TRUE(done.get());
    EXPECT_EQ(std::vector<int8_t>(output.data, output.data + 8), std::vector<int8_t>(8, 13));
  }
}

}  // namespace
}  // namespace ketrovan::testing::passed_data
