// A core's own (on-chip) memory shared by the models taking turns on the core:
// what a model's launch wrote there is its own again whenever it runs after
// something else ran there, and every write there outside a run (a launch's
// sections, a cache clear or load) and every cache read hold the core, so that
// no run sees the memory change under it and the model that ran there last
// loads its program again.
#include <chrono>
#include <functional>
#include <cstdint>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emu/card_program.h"
#include "engine_fixture.h"
#include "os/os_clock.h"
#include "support/creation_models.h"
#include "support/kv_cache_models.h"

namespace ketrovan::testing {
namespace {

constexpr uint32_t kCore0Word = 0x10001, kCore1Word = 0x10002;
constexpr uint64_t kTable = 0x100904000;  // in Core0's cluster memory
constexpr uint64_t kCore1Table = 0x101904000;
constexpr auto kBound = std::chrono::seconds(60);

ModelConfig onCore0() {
  ModelConfig config;
  EXPECT_TRUE(config.setSingleCoreMode(std::vector<CoreId>{kEngineCore0}));
  return config;
}

std::vector<float> item(float value) { return std::vector<float>(48, value); }

zrbfile::SectionBinary tableSection(uint8_t fill) {
  zrbfile::SectionBinary section;
  section.sectionType = 6;
  section.designations = {zrbfile::Designation{}, zrbfile::Designation{}};
  section.designations[0].coreId = kCore0Word;
  section.designations[0].address = kTable;
  section.designations[1].coreId = kCore1Word;
  section.designations[1].address = kCore1Table;
  section.bytes = std::string(kRelocatableItemBytes, static_cast<char>(fill));
  return section;
}

// A fixed-address model on Core0 with its buffers at these card addresses
// whose launch writes a table of `fill` bytes at kTable, and whose program
// copies that table to its output: each call returns an item of `fill`.
zrbfile::ModelFile fixedTable(uint8_t fill, uint64_t input, uint64_t output) {
  zrbfile::Bundle bundle = addingBundle(0);
  for (auto* tensor : {&bundle.inputs[0], &bundle.outputs[0]})
    for (auto& d : tensor->designations)
      if (d.coreId == kCore0Word) d.address = tensor == &bundle.inputs[0] ? input : output;
  const std::vector<uint8_t> code = emu::CardProgram().copy({kTable}, {output}, kRelocatableItemBytes).bytes();
  for (zrbfile::SectionBinary& section : bundle.binaries)
    if (section.designations[0].coreId == kCore0Word) section.bytes.assign(code.begin(), code.end());
  bundle.binaries.push_back(tableSection(fill));
  zrbfile::ModelFile file = models::singleBundle();
  file.bundles = {bundle};
  return file;
}

class OnChipDataTest : public AcceleratorModelTest {
 protected:
  void TearDown() override {
    models.clear();  // each disposes itself
    AcceleratorModelTest::TearDown();
  }

  ModelImpl& created(const zrbfile::ModelFile& file, ModelConfig config = onCore0()) {
    StatusCode status = StatusCode::InternalError;
    models.push_back(ModelImpl::create(models::writeModel(file, dir), std::move(config), status));
    EXPECT_EQ(status, StatusCode::OK);
    return *models.back();
  }
  ModelImpl& launched(const zrbfile::ModelFile& file, ModelConfig config = onCore0()) {
    ModelImpl& model = created(file, std::move(config));
    EXPECT_EQ(model.launch(accelerator.get()), StatusCode::OK);
    return model;
  }

  // The output of one call of a 4 x 4 x 3 item, or nothing when the call failed.
  static std::vector<float> run(ModelImpl& model, std::vector<float> input) {
    std::vector<std::vector<float>> outputs;
    const StatusCode status = model.infer(std::vector<float*>{input.data()}, {{1, 4, 4, 3}}, outputs, 0, 0, {});
    EXPECT_EQ(status, StatusCode::OK);
    return outputs.empty() ? std::vector<float>{} : outputs[0];
  }

  // Holds Core0 while `operation` starts on another thread: it must wait for
  // the core, leaving the first `watched` bytes at `address` as they were, and
  // end with OK once the core is free.
  void expectToWaitForCore0(const std::function<StatusCode()>& operation, uint64_t address, size_t watched) {
    Driver& device = accelerator->device();
    std::string before(watched, 0), meanwhile(watched, 0);
    ASSERT_TRUE(card()->readMemory(address, before.data(), before.size()));
    CoreId locked;
    uint64_t first = 0, second = 0;
    ASSERT_EQ(device.lockCore({kEngineCore0}, &locked, CoreMode::Single, &first, &second), StatusCode::OK);
    std::future<StatusCode> done = std::async(std::launch::async, operation);
    const bool waited = waitForLockWaiters(1);
    ASSERT_TRUE(card()->readMemory(address, meanwhile.data(), meanwhile.size()));
    ASSERT_EQ(device.unlockCore(kEngineCore0, CoreMode::Single), StatusCode::OK);
    ASSERT_EQ(done.wait_for(kBound), std::future_status::ready);
    EXPECT_EQ(done.get(), StatusCode::OK);
    EXPECT_TRUE(waited) << "it did not wait for the core";
    EXPECT_EQ(meanwhile, before) << "written while another held the core";
  }

  std::vector<std::unique_ptr<ModelImpl>> models;
};

// A model whose buffers lie in a core's own memory, in an area its launch
// clears: what the launch wrote there is not written again over a request's
// input when the model runs after another model.
TEST_F(OnChipDataTest, BuffersInACoresOwnMemoryAreEachRequestsOwn) {
  constexpr uint64_t kInput = 0x100906000, kOutput = 0x100907000;
  zrbfile::Bundle bundle = addingBundle(5);
  for (auto* tensor : {&bundle.inputs[0], &bundle.outputs[0]})
    for (auto& d : tensor->designations)
      if (d.coreId == kCore0Word) d.address = tensor == &bundle.inputs[0] ? kInput : kOutput;
  addingPrograms(bundle, kRelocatableItemBytes, 5);
  zrbfile::SectionBinary cleared;
  cleared.sectionType = 6;
  cleared.designations = {zrbfile::Designation{}, zrbfile::Designation{}};
  cleared.designations[0].coreId = kCore0Word;
  cleared.designations[0].address = kInput;
  cleared.designations[1].coreId = kCore1Word;
  cleared.designations[1].address = kCore1Table;
  cleared.noPayload = true;
  cleared.sizeWord = 0x2000;
  bundle.binaries.push_back(cleared);
  zrbfile::ModelFile file = models::singleBundle();
  file.bundles = {bundle};
  ModelImpl& adding = launched(file);
  ModelImpl& other = launched(fixedTable(11, 0x800101000, 0x800108000));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(run(adding, item(static_cast<float>(round))), item(static_cast<float>(round + 5)));
    EXPECT_EQ(run(other, item(0)), item(11));
  }
}

// Operations that wait on other threads for a core the test holds
// (ThreadSanitizer job).
class OnChipDataConcurrencyTest : public OnChipDataTest {};

// Two models keep different tables at one place of Core0's own memory and take
// turns there: each call returns its own model's table, written again (with
// the program) exactly when another model's launch or run came in between.
TEST_F(OnChipDataTest, ATableInACoresOwnMemoryIsItsModelsOwnAgainAfterAnotherModel) {
  ModelImpl& x = launched(fixedTable(7, 0x800001000, 0x800008000));
  ASSERT_EQ(run(x, item(1)), item(7));
  card()->clearRequests();
  ASSERT_EQ(run(x, item(1)), item(7));
  EXPECT_EQ(writesAt(*card(), kTable), 0u) << "the same model again wrote its table";
  EXPECT_EQ(writesAt(*card(), imemOf(kEngineCore0)), 0u) << "the same model again loaded its program";
  ModelImpl& z = launched(fixedTable(11, 0x800301000, 0x800308000));
  struct Step {
    ModelImpl* model;
    float table;
    size_t writes;  // of the table and of the program, each
  };
  const Step steps[] = {{&x, 7, 1}, {&x, 7, 0}, {&z, 11, 1}, {&x, 7, 1}, {&z, 11, 1}, {&z, 11, 0}, {&x, 7, 1}};
  for (size_t s = 0; s < std::size(steps); ++s) {
    SCOPED_TRACE("step " + std::to_string(s));
    card()->clearRequests();
    EXPECT_EQ(run(*steps[s].model, item(static_cast<float>(s))), item(steps[s].table));
    EXPECT_EQ(writesAt(*card(), kTable), steps[s].writes);
    EXPECT_EQ(writesAt(*card(), imemOf(kEngineCore0)), steps[s].writes);
  }
}

// A KV model whose cache lies in Core0's instruction memory, where the program
// of a fixed-address model adding 9 lies: its launch clears the cache, a load
// writes it and a dump reads it, each holding Core0 (so each waits while
// another holds the core), and after each write the adding model loads its
// program again and is right, not its previous result.
TEST_F(OnChipDataConcurrencyTest, ACacheInACoresOwnMemoryIsWrittenAndReadHoldingTheCore) {
  os::useSteppedClock(false);
  const uint64_t imem = imemOf(kEngineCore0);
  zrbfile::ModelFile kvFile = kvmodels::kvCacheModel({"key"});
  for (auto& entry : kvFile.bundles[0].caches[0].entries)
    for (auto& d : entry.designations) d.address = imem + kvmodels::kSlotBytes * static_cast<uint64_t>(entry.value);
  zrbfile::ModelFile addingFile = models::singleBundle();
  addingFile.bundles = {addingBundle(9)};
  ModelImpl& adding = launched(addingFile);
  ModelImpl& kv = created(kvFile);
  const std::vector<std::vector<int8_t>> ones{std::vector<int8_t>(kvmodels::kSlotBytes, 1)};
  const std::string directory = (dir.path() / "caches").string();
  struct Operation {
    const char* name;
    std::function<StatusCode()> call;
    bool writes;
  };
  const Operation operations[] = {
      {"a launch, which clears the cache",
       [&] {
         kv.dispose();
         return kv.launch(accelerator.get());
       },
       true},
      {"a load from vectors", [&] { return kv.loadCacheMemory(ones, 0); }, true},
      {"a dump into a directory", [&] { return kv.dumpCacheMemory(directory, 0); }, false},
      {"a dump into vectors",
       [&] {
         StatusCode status = StatusCode::InternalError;
         kv.dumpCacheMemory(0, status);
         return status;
       },
       false},
      {"a load from a directory", [&] { return kv.loadCacheMemory(directory, 0); }, true},
  };
  for (const Operation& operation : operations) {
    SCOPED_TRACE(operation.name);
    ASSERT_EQ(run(adding, item(1)), item(10));
    ASSERT_EQ(operation.call(), StatusCode::OK);
    card()->clearRequests();
    EXPECT_EQ(run(adding, item(2)), item(11));
    if (operation.writes) {
      EXPECT_EQ(writesAt(*card(), imem), 1u) << "the program was not loaded again";
    }
    expectToWaitForCore0(operation.call, imem, 64);
  }
}

}  // namespace
}  // namespace ketrovan::testing
