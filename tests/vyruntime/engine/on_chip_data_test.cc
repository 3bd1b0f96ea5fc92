// A core's own (on-chip) memory shared by the models taking turns on the core:
// what a model's launch wrote there is its own again whenever it runs after
// something else ran there, and every write there outside a run (a launch's
// sections, a cache clear or load) and every cache read hold the core, so that
// no run sees the memory change under it and the model that ran there last
// loads its program again. A run writes only the own memory of the cores it
// holds (a file whose runs would write elsewhere is refused), and a cache
// there is its model's own while it is launched.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chipdesc/platform.h"
#include "emu/card_program.h"
#include "engine_fixture.h"
#include "os/os_clock.h"
#include "support/creation_models.h"
#include "support/kv_cache_models.h"
#include "support/log_capture.h"
#include "support/model_fixtures.h"

namespace ketrovan::testing {
namespace {

constexpr uint32_t kCore0Word = 0x10001, kCore1Word = 0x10002;
constexpr uint64_t kTable = 0x100904000;  // in Core0's cluster memory
constexpr uint64_t kCore1Table = 0x101904000;

std::vector<float> item(float value) { return std::vector<float>(48, value); }

// A data section launch writes, at these addresses for Core0 and Core1.
zrbfile::SectionBinary launchSection(uint64_t core0At, uint64_t core1At) {
  zrbfile::SectionBinary section;
  section.sectionType = 6;
  section.designations = {zrbfile::Designation{}, zrbfile::Designation{}};
  section.designations[0].coreId = kCore0Word;
  section.designations[0].address = core0At;
  section.designations[1].coreId = kCore1Word;
  section.designations[1].address = core1At;
  return section;
}

zrbfile::SectionBinary tableSection(uint8_t fill, uint64_t table) {
  zrbfile::SectionBinary section = launchSection(table, kCore1Table);
  section.bytes = std::string(kRelocatableItemBytes, static_cast<char>(fill));
  return section;
}

// One of `size` bytes that launch clears.
zrbfile::SectionBinary clearedSection(uint64_t core0At, uint64_t core1At, uint64_t size) {
  zrbfile::SectionBinary section = launchSection(core0At, core1At);
  section.noPayload = true;
  section.sizeWord = size;
  return section;
}

// A fixed-address model on Core0 with its buffers at these card addresses
// whose launch writes a table of `fill` bytes at `table`, and whose program
// copies that table to its output: each call returns an item of `fill`.
zrbfile::ModelFile fixedTable(uint8_t fill, uint64_t input, uint64_t output, uint64_t table = kTable) {
  zrbfile::Bundle bundle = addingBundle(0);
  for (auto* tensor : {&bundle.inputs[0], &bundle.outputs[0]})
    for (auto& d : tensor->designations)
      if (d.coreId == kCore0Word) d.address = tensor == &bundle.inputs[0] ? input : output;
  const std::vector<uint8_t> code = emu::CardProgram().copy({table}, {output}, kRelocatableItemBytes).bytes();
  for (zrbfile::SectionBinary& section : bundle.binaries)
    if (section.designations[0].coreId == kCore0Word) section.bytes.assign(code.begin(), code.end());
  bundle.binaries.push_back(tableSection(fill, table));
  zrbfile::ModelFile file = models::singleBundle();
  file.bundles = {bundle};
  return file;
}

// A fixed-address model on Core0 that adds value to its input into its
// output, both in Core0's cluster memory at these addresses.
zrbfile::ModelFile onChipAdding(uint8_t value, uint64_t input, uint64_t output) {
  zrbfile::Bundle bundle = addingBundle(value);
  for (auto* tensor : {&bundle.inputs[0], &bundle.outputs[0]})
    for (auto& d : tensor->designations)
      if (d.coreId == kCore0Word) d.address = tensor == &bundle.inputs[0] ? input : output;
  addingPrograms(bundle, kRelocatableItemBytes, value);
  zrbfile::ModelFile file = models::singleBundle();
  file.bundles = {bundle};
  return file;
}

constexpr uint64_t kInputX = 0x100906000, kInputZ = 0x10090A000, kSharedOutput = 0x100908000;

class OnChipDataTest : public ModelsOnCardTest {
 protected:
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

  // One call while the test holds the other of Core0 and Core1, so that the
  // task is granted `core`.
  std::vector<float> runOn(ModelImpl& model, const CoreId& core, float input) {
    const CoreId other = core == kEngineCore0 ? kEngineCore1 : kEngineCore0;
    Driver& device = accelerator->device();
    CoreId locked;
    uint64_t first = 0, second = 0;
    EXPECT_EQ(device.lockCore({other}, &locked, CoreMode::Single, &first, &second), StatusCode::OK);
    std::future<std::vector<float>> output = std::async(std::launch::async, [&] { return run(model, item(input)); });
    const bool ready = output.wait_for(kBound) == std::future_status::ready;
    EXPECT_EQ(device.unlockCore(other, CoreMode::Single), StatusCode::OK);
    EXPECT_TRUE(ready) << "the call waited for the held core";
    return output.get();
  }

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
  bundle.binaries.push_back(clearedSection(kInput, kCore1Table, 0x2000));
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

// Model B on Core1 has 64 bytes whose Core1 designation lies in Core0's
// instruction memory, where model A on Core0 keeps its program: a cleared
// section over A's program or beside it, or a cache beside it. What B keeps
// there is claimed: over A's program it is refused. Beside it, B's launch
// writes them holding Core0, so A loads its program again; B's runs hold
// Core1 alone and never write there, so A stays right after B's launch, after
// B's runs and after B's dispose.
TEST_F(OnChipDataTest, ARunWritesOnlyTheOwnMemoryOfTheCoresItHolds) {
  const uint64_t imem = imemOf(kEngineCore0);
  // The Core0 designations, in Core0's own memory, are not B's: B runs on Core1.
  auto withSection = [](uint64_t place) {
    zrbfile::ModelFile file = models::singleBundle();
    file.bundles = {addingBundle(5)};
    file.bundles[0].binaries.push_back(clearedSection(kTable, place, 64));
    return file;
  };
  auto withCache = [](uint64_t place) {
    zrbfile::ModelFile file = models::singleBundle();
    file.bundles = {addingBundle(5)};
    zrbfile::Cache& cache = file.bundles[0].caches.emplace_back();
    cache.name = "key";
    cache.hash = 64;  // read as the size of a batch
    cache.entries.emplace_back().designations = {zrbfile::Designation{kCore0Word, 0, true, 0, kTable},
                                                 zrbfile::Designation{kCore1Word, 0, true, 0, place}};
    return file;
  };
  ModelConfig onCore1;
  ASSERT_TRUE(onCore1.setSingleCoreMode(std::vector<CoreId>{kEngineCore1}));
  zrbfile::ModelFile addingFile = models::singleBundle();
  addingFile.bundles = {addingBundle(9)};
  struct Case {
    const char* name;
    zrbfile::ModelFile b;
    uint64_t place;
    bool refused;
  };
  const Case cases[] = {{"a cleared section over A's program", withSection(imem), imem, true},
                        {"a cleared section beside A's program", withSection(imem + 0x1000), imem + 0x1000, false},
                        {"a cache beside A's program", withCache(imem + 0x1000), imem + 0x1000, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    models.clear();
    // Every call its own input, so that an output left from an earlier call
    // shows: the values of one call that are not its input plus addend.
    float input = 0;
    auto wrong = [&](ModelImpl& model, float addend) {
      const std::vector<float> expected = item(++input + addend), output = run(model, item(input));
      if (output.size() != expected.size()) return expected.size();
      size_t count = 0;
      for (size_t i = 0; i < output.size(); ++i) count += output[i] != expected[i] ? 1 : 0;
      return count;
    };
    ModelImpl& a = launched(addingFile);
    ASSERT_EQ(wrong(a, 9), 0u);
    ModelImpl& b = created(c.b, onCore1);
    if (c.refused) {
      LogCapture log;
      EXPECT_EQ(b.launch(accelerator.get()), StatusCode::Acc_CoreAlreadyInUse);
      EXPECT_TRUE(log.contains("section 2 of bundle 0 of the model " + b.mPath +
                               " lies over the program in section 0 of bundle 0 of the launched model " + a.mPath))
          << ::testing::PrintToString(log.lines());
      EXPECT_EQ(wrong(a, 9), 0u) << "after B's refused launch";
      continue;
    }
    ASSERT_EQ(b.launch(accelerator.get()), StatusCode::OK);
    EXPECT_EQ(wrong(a, 9), 0u) << "after B's launch";
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(round);
      card()->clearRequests();
      EXPECT_EQ(wrong(b, 5), 0u);
      EXPECT_EQ(writesAt(*card(), c.place), 0u) << "B's run wrote Core0's memory";
      EXPECT_EQ(wrong(a, 9), 0u) << "after B's run";
    }
    ASSERT_EQ(b.dispose(), StatusCode::OK);
    for (int round = 0; round < 2; ++round) EXPECT_EQ(wrong(a, 9), 0u) << "after B's dispose";
  }
}

// A KV model's cache in Core0's own memory is its own while it is launched: a
// neighbour on Core0 whose own parts there lie over it (a launch-time section,
// an input every run writes, a program every run loads) is refused, and so is
// the KV model after such a neighbour, each with a line naming both parts;
// the cache keeps its bytes. A neighbour beside the cache launches and runs,
// and once the model launched first is disposed the refused one launches.
TEST_F(OnChipDataTest, ACacheInACoresOwnMemoryIsItsModelsOwn) {
  const uint64_t imem = imemOf(kEngineCore0);
  auto kvAt = [](uint64_t place) {
    zrbfile::ModelFile file = kvmodels::kvCacheModel({"key"});
    for (auto& entry : file.bundles[0].caches[0].entries)
      for (auto& d : entry.designations)
        d.address = place + kvmodels::kSlotBytes * static_cast<uint64_t>(entry.value);
    return file;
  };
  zrbfile::ModelFile inputOver = models::singleBundle();
  inputOver.bundles = {addingBundle(5)};
  for (auto* tensor : {&inputOver.bundles[0].inputs[0], &inputOver.bundles[0].outputs[0]})
    for (auto& d : tensor->designations)
      if (d.coreId == kCore0Word)
        d.address = tensor == &inputOver.bundles[0].inputs[0] ? kTable + kvmodels::kSlotBytes : 0x100908000;
  addingPrograms(inputOver.bundles[0], kRelocatableItemBytes, 5);
  zrbfile::ModelFile programOver = models::singleBundle();
  programOver.bundles = {addingBundle(9)};
  const std::string sectionOver = "section 2 of bundle 0 of the ";
  const std::string batch0 = "batch 0 of cache 0 of the ";
  struct Case {
    const char* name;
    uint64_t cache;  // batch 0; batch 1 follows it
    zrbfile::ModelFile neighbour;
    std::function<std::vector<float>(float)> result;  // of the neighbour's call with an item of this value
    bool kvFirst;
    StatusCode expected;  // of the second launch
    std::string line;     // of a refusal
  };
  auto constant = [](float value) { return [value](float) { return item(value); }; };
  auto adding = [](float value) { return [value](float input) { return item(input + value); }; };
  const Case cases[] = {
      {"a section over the cache, launched after it", kTable, fixedTable(11, 0x800101000, 0x800108000),
       constant(11), true, StatusCode::Acc_CoreAlreadyInUse,
       "The own memory of core [10001] from 0x100904000 to 0x100904400 is already in use: " + sectionOver + "model"},
      {"a section over the cache, launched before it", kTable, fixedTable(11, 0x800101000, 0x800108000),
       constant(11), false, StatusCode::Acc_CoreAlreadyInUse, batch0 + "model"},
      {"an input over the cache", kTable, inputOver, adding(5), true, StatusCode::Acc_CoreAlreadyInUse,
       "input 0 of bundle 0 at activation slot 0 of the model"},
      {"a program over the cache", imem + 0x20, programOver, adding(9), true, StatusCode::Acc_CoreAlreadyInUse,
       "the program in section 0 of bundle 0 of the model"},
      {"a section beside the cache", kTable,
       fixedTable(11, 0x800101000, 0x800108000, kTable + 2 * kvmodels::kSlotBytes), constant(11), true,
       StatusCode::OK, ""},
  };
  // Every byte of both slots distinct from its neighbours' and from the table.
  std::vector<std::vector<int8_t>> loaded[2];
  for (int slot = 0; slot < 2; ++slot) {
    std::vector<int8_t> bytes(kvmodels::kSlotBytes);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<int8_t>((i * 7 + static_cast<size_t>(slot) * 3) % 97 + 20);
    loaded[slot] = {bytes};
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    models.clear();
    ModelImpl& kv = created(kvAt(c.cache));
    ModelImpl& neighbour = created(c.neighbour);
    ModelImpl& first = c.kvFirst ? kv : neighbour;
    ModelImpl& second = c.kvFirst ? neighbour : kv;
    auto load = [&] {
      for (int slot = 0; slot < 2; ++slot) ASSERT_EQ(kv.loadCacheMemory(loaded[slot], slot), StatusCode::OK);
    };
    auto expectCacheKept = [&](const char* when) {
      for (int slot = 0; slot < 2; ++slot) {
        StatusCode status = StatusCode::InternalError;
        EXPECT_EQ(kv.dumpCacheMemory(slot, status), loaded[slot]) << "slot " << slot << " " << when;
        EXPECT_EQ(status, StatusCode::OK);
      }
    };
    ASSERT_EQ(first.launch(accelerator.get()), StatusCode::OK);
    if (c.kvFirst) load();
    {
      LogCapture log;
      EXPECT_EQ(second.launch(accelerator.get()), c.expected);
      if (!c.line.empty()) {
        EXPECT_TRUE(log.contains(c.line)) << ::testing::PrintToString(log.lines());
      }
    }
    if (c.expected != StatusCode::OK) {
      // Refused: nothing of it was written; it launches once the other is gone.
      if (c.kvFirst) expectCacheKept("after the neighbour's launch");
      ASSERT_EQ(first.dispose(), StatusCode::OK);
      ASSERT_EQ(second.launch(accelerator.get()), StatusCode::OK);
    } else if (!c.kvFirst) {
      load();
    }
    if (neighbour.mLaunched) {
      EXPECT_EQ(run(neighbour, item(3)), c.result(3));
    }
    if (kv.mLaunched) {
      if (!c.kvFirst || c.expected != StatusCode::OK) load();
      expectCacheKept("after the neighbour's run");
    }
  }
}

// A run holds its own cores alone, so a part a run writes (or its cores
// write) in another core's own memory is the file's fault: a model on Core1
// whose program, input, register image or supplementary program lies in
// another core's memory is refused before anything is allocated or written,
// with a line naming the part, its address and both cores.
TEST_F(OnChipDataTest, WhatARunWouldWriteInAnotherCoresOwnMemoryIsRefused) {
  const uint64_t imem = imemOf(kEngineCore0);
  auto onCore1Of = [](zrbfile::ModelFile file, const std::function<void(zrbfile::Bundle&)>& change) {
    change(file.bundles[0]);
    return file;
  };
  zrbfile::ModelFile adding = models::singleBundle();
  adding.bundles = {addingBundle(5)};
  zrbfile::ModelFile kv = kvmodels::kvCacheModel({"key"});
  struct Case {
    const char* name;
    zrbfile::ModelFile file;
    std::string line;
  };
  const Case cases[] = {
      {"a program in Core0's instruction memory",
       onCore1Of(adding,
                 [&](zrbfile::Bundle& b) {
                   for (auto& section : b.binaries)
                     if (section.designations[0].coreId == kCore1Word) section.designations[0].address = imem + 0x1000;
                 }),
       "The program in section 1 of bundle 0 designated for core [10002] takes 40 bytes at 0x100801000, in the own "
       "memory of core [10001], which the model's runs on core [10002] do not hold: the model file is broken."},
      {"buffers in Core0's cluster memory",
       onCore1Of(adding,
                 [&](zrbfile::Bundle& b) {
                   for (auto* tensor : {&b.inputs[0], &b.outputs[0]})
                     for (auto& d : tensor->designations)
                       if (d.coreId == kCore1Word) d.address = tensor == &b.inputs[0] ? kTable : kTable + 0x1000;
                   addingPrograms(b, kRelocatableItemBytes, 5);
                 }),
       "Input 0 of bundle 0 at activation slot 0 designated for core [10002] takes 1024 bytes at 0x100904000, in the "
       "own memory of core [10001]"},
      {"a register image in Core2's memory",
       onCore1Of(adding, [](zrbfile::Bundle& b) { b.rmemIds = {zrbfile::RmemId{0, 0x100000}}; }),
       "The register image of bundle 0 designated for core [10002] takes 4 bytes at 0x102000000, in the own memory of "
       "core [10003]"},
      {"a supplementary program in Core0's instruction memory",
       onCore1Of(kv,
                 [&](zrbfile::Bundle& b) {
                   for (auto& section : b.binaries)
                     if (section.sectionType == 7 && section.designations[0].coreId == kCore1Word)
                       section.designations[0].address = imem + 0x1000;
                 }),
       "The supplementary program in section 3 of bundle 0 designated for core [10002] takes"},
  };
  ModelConfig onCore1;
  ASSERT_TRUE(onCore1.setSingleCoreMode(std::vector<CoreId>{kEngineCore1}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    models.clear();
    ModelImpl& model = created(c.file, onCore1);
    card()->clearRequests();
    LogCapture log;
    EXPECT_EQ(model.launch(accelerator.get()), StatusCode::Model_BrokenZRB);
    EXPECT_TRUE(log.contains(c.line)) << ::testing::PrintToString(log.lines());
    expectNothingAllocatedOrWritten();
  }
}

// Model B on Core1 has a table its launch writes into Core0's own memory
// (designated for Core1), which its program reads there. B's runs hold Core1
// alone and never write it again, so it lives on like a cache: a model on
// Core0 with its own table there is refused, launched after B or before it,
// with a line naming both; B stays right, and once the model launched first is
// disposed the other launches and is right.
TEST_F(OnChipDataTest, LaunchDataInAnotherCoresMemoryIsItsModelsOwn) {
  zrbfile::Bundle bundle = addingBundle(0);
  const uint64_t output = addressOn(bundle.outputs[0], kCore1Word);
  const std::vector<uint8_t> code = emu::CardProgram().copy({kTable}, {output}, kRelocatableItemBytes).bytes();
  for (zrbfile::SectionBinary& section : bundle.binaries)
    if (section.designations[0].coreId == kCore1Word) section.bytes.assign(code.begin(), code.end());
  bundle.binaries.push_back(tableSection(11, 0x100905000));
  bundle.binaries.back().designations[1].address = kTable;
  zrbfile::ModelFile bFile = models::singleBundle();
  bFile.bundles = {bundle};
  ModelConfig onCore1;
  ASSERT_TRUE(onCore1.setSingleCoreMode(std::vector<CoreId>{kEngineCore1}));
  for (const bool bFirst : {true, false}) {
    SCOPED_TRACE(bFirst ? "B launched first" : "B launched second");
    models.clear();
    ModelImpl& b = created(bFile, onCore1);
    ModelImpl& a = created(fixedTable(7, 0x800001000, 0x800008000));
    ModelImpl& first = bFirst ? b : a;
    ModelImpl& second = bFirst ? a : b;
    ASSERT_EQ(first.launch(accelerator.get()), StatusCode::OK);
    {
      LogCapture log;
      EXPECT_EQ(second.launch(accelerator.get()), StatusCode::Acc_CoreAlreadyInUse);
      EXPECT_TRUE(log.contains("The own memory of core [10001] from 0x100904000 to 0x100904400 is already in use: "
                               "section 2 of bundle 0 of the model"))
          << ::testing::PrintToString(log.lines());
    }
    EXPECT_EQ(run(first, item(1)), item(bFirst ? 11 : 7));
    ASSERT_EQ(first.dispose(), StatusCode::OK);
    ASSERT_EQ(second.launch(accelerator.get()), StatusCode::OK);
    EXPECT_EQ(run(second, item(1)), item(bFirst ? 7 : 11));
  }
}

// A launch under automatic allocation that fails once it chose its core (the
// card refuses the staging buffer's mapping) leaves the model every
// candidate: with Core0 then taken, the next launch takes Core1.
TEST_F(OnChipDataTest, ALaunchFailingAfterItsChoiceLeavesEveryCandidate) {
  ModelConfig automatic;
  ASSERT_TRUE(automatic.setSingleCoreMode(1));
  zrbfile::ModelFile file = models::singleBundle();
  file.bundles = {addingBundle(5)};
  ModelImpl& model = created(file, automatic);
  const std::vector<CoreId> candidates = model.mTargetCores;
  ASSERT_EQ(candidates, (std::vector<CoreId>{kEngineCore0, kEngineCore1}));
  card()->setFaults({.refuseMapping = true});
  EXPECT_EQ(model.launch(accelerator.get()), StatusCode::Driver_FailedToAllocateHostMemory);
  card()->setFaults({});
  EXPECT_EQ(model.mTargetCores, candidates);
  ModelImpl& onCore0 = launched(file);
  ASSERT_TRUE(onCore0.mLaunched.load());
  ASSERT_EQ(model.launch(accelerator.get()), StatusCode::OK);
  EXPECT_EQ(model.mTargetCores, std::vector<CoreId>{kEngineCore1});
  EXPECT_EQ(run(model, item(1)), item(6));
}

// Under automatic core allocation a candidate core where the model's parts
// in the core's own memory would lie over another model's cache is passed
// over, as one whose model memory is taken: the model launches on the next
// candidate, and the cache keeps its bytes.
TEST_F(OnChipDataTest, AutomaticAllocationPassesOverACoreWhereAnotherModelKeepsItsCache) {
  zrbfile::ModelFile kvFile = kvmodels::kvCacheModel({"key"});
  for (auto& entry : kvFile.bundles[0].caches[0].entries)
    for (auto& d : entry.designations) d.address = kTable + kvmodels::kSlotBytes * static_cast<uint64_t>(entry.value);
  ModelImpl& kv = launched(kvFile);
  const std::vector<std::vector<int8_t>> ones{std::vector<int8_t>(kvmodels::kSlotBytes, 1)};
  ASSERT_EQ(kv.loadCacheMemory(ones, 0), StatusCode::OK);
  zrbfile::ModelFile neighbour = models::singleBundle();
  neighbour.bundles = {addingBundle(5)};
  neighbour.bundles[0].binaries.push_back(clearedSection(kTable, kCore1Table, 64));
  ModelConfig automatic;
  ASSERT_TRUE(automatic.setSingleCoreMode(1));
  ModelImpl& model = created(neighbour, automatic);
  LogCapture log;
  ASSERT_EQ(model.launch(accelerator.get()), StatusCode::OK) << ::testing::PrintToString(log.lines());
  EXPECT_EQ(model.mTargetCores, std::vector<CoreId>{kEngineCore1});
  EXPECT_EQ(run(model, item(1)), item(6));
  StatusCode status = StatusCode::InternalError;
  EXPECT_EQ(kv.dumpCacheMemory(0, status), ones);
  EXPECT_EQ(status, StatusCode::OK);
}

// Model X, Single mode on Core0 and Core1, whose launch writes a table of
// `fill` bytes (or clears 1 KiB) at kTable, in Core0's cluster memory, for
// the cores named; each core's program adds the table to its item where the
// section names it, else only copies the item.
zrbfile::ModelFile tableReader(bool forCore0, bool forCore1, std::optional<uint8_t> fill) {
  zrbfile::Bundle bundle = addingBundle(0);
  for (zrbfile::SectionBinary& program : bundle.binaries) {
    const uint32_t word = program.designations[0].coreId;
    if (!(word == kCore0Word ? forCore0 : forCore1)) continue;
    const uint64_t in = addressOn(bundle.inputs[0], word), out = addressOn(bundle.outputs[0], word);
    const std::vector<uint8_t> code = emu::CardProgram()
                                          .add({in}, {out}, kRelocatableItemBytes, 0)
                                          .accumulate({kTable}, {out}, kRelocatableItemBytes)
                                          .bytes();
    program.bytes.assign(code.begin(), code.end());
  }
  zrbfile::SectionBinary table =
      fill ? tableSection(*fill, kTable) : clearedSection(kTable, kTable, kRelocatableItemBytes);
  // A core not named has its copy in its own memory, away from kTable.
  table.designations[0].address = forCore0 ? kTable : kTable + 0x1000;
  table.designations[1].address = forCore1 ? kTable : kCore1Table;
  bundle.binaries.push_back(table);
  zrbfile::ModelFile file = models::singleBundle();
  file.bundles = {bundle};
  return file;
}

// What launch writes into a core's own memory, per designation: the lock
// running the designated core writes it again where it holds that memory,
// and elsewhere the model keeps it, claimed. X's table lies in Core0's
// memory: Core0's runs write it again after Z (on Core0, its own table at the
// same place) ran there, so Z shares the place; a designation for Core1 is
// kept from X's launch, so Z is refused, whether the table has data or is
// cleared, and also where Core0 is designated at the same place. Each core's
// call adds the table it reads: a wrong table shows with status OK.
TEST_F(OnChipDataTest, LaunchDataIsWrittenAgainByTheLockRunningItsCoreElseKept) {
  struct Case {
    const char* name;
    bool forCore0, forCore1;
  };
  const Case cases[] = {{"for Core0, in its own memory", true, false},
                        {"for Core1, in Core0's memory", false, true},
                        {"for both cores at one place", true, true}};
  const std::optional<uint8_t> fills[] = {uint8_t{3}, std::nullopt};
  float input = 0;
  for (const Case& c : cases) {
    for (const std::optional<uint8_t> fill : fills) {
      SCOPED_TRACE(std::string(c.name) + (fill ? ", with data" : ", cleared"));
      models.clear();
      ModelImpl& x = launched(tableReader(c.forCore0, c.forCore1, fill), models::singleCoreConfig());
      ModelImpl& z = created(fixedTable(90, 0x800301000, 0x800308000));
      auto expectRight = [&](const char* when) {
        for (const CoreId& core : {kEngineCore0, kEngineCore1}) {
          const bool reads = core == kEngineCore0 ? c.forCore0 : c.forCore1;
          input += 1;
          EXPECT_EQ(runOn(x, core, input), item(input + (reads ? fill.value_or(0) : 0)))
              << "X on core " << static_cast<int>(core.core) << " " << when;
        }
      };
      expectRight("before Z");
      LogCapture log;
      const StatusCode launchedZ = z.launch(accelerator.get());
      if (c.forCore1) {
        EXPECT_EQ(launchedZ, StatusCode::Acc_CoreAlreadyInUse);
        EXPECT_TRUE(log.contains("section 2 of bundle 0 of the model " + z.mPath + " lies over section 2 of "
                                 "bundle 0 of the launched model " + x.mPath))
            << ::testing::PrintToString(log.lines());
      } else {
        ASSERT_EQ(launchedZ, StatusCode::OK);
      }
      for (int round = 0; round < 2; ++round) {
        if (launchedZ == StatusCode::OK) {
          EXPECT_EQ(run(z, item(0)), item(90));
        }
        expectRight("after Z");
      }
    }
  }
}

// The same where each lock holds a cluster: X in Multi mode on both clusters
// has a section (with data or cleared) for each cluster's global core. What Cluster0's lock holds
// (Core0's cluster memory) its runs write again, so Z on Core0 shares the
// place; Cluster1's designation there is kept from X's launch, and Z is
// refused, also where Cluster0's designation lies at the same place.
TEST_F(OnChipDataTest, LaunchDataOfALockHoldingAClusterIsWrittenAgainElseKept) {
  using fixtures::kC0Global;
  using fixtures::kC1Global;
  auto clusterMemory = [](const CoreId& core) {
    return Platform().getCluster(core.cluster).getCore(core.core).getMemoryAddress(MemoryType::CLMEM);
  };
  const uint64_t ownCluster1 = clusterMemory(fixtures::kC1Core0) + 0x4000;
  struct Case {
    const char* name;
    uint64_t cluster0At, cluster1At;
    bool zRefused;
  };
  const Case cases[] = {{"Cluster0's in Core0's memory", kTable, ownCluster1, false},
                        {"Cluster1's in Core0's memory", kTable + 0x1000, kTable, true},
                        {"both at one place of Core0's memory", kTable, kTable, true}};
  std::vector<CoreId> cores = fixtures::coresOf(Cluster::Cluster0);
  cores.push_back(kC0Global);
  for (const CoreId& core : fixtures::coresOf(Cluster::Cluster1)) cores.push_back(core);
  cores.push_back(kC1Global);
  ModelConfig bothClusters;
  ASSERT_TRUE(bothClusters.setMultiCoreMode({Cluster::Cluster0, Cluster::Cluster1}));
  for (const Case& c : cases) {
    for (const bool cleared : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (cleared ? ", cleared" : ", with data"));
      models.clear();
      zrb::Bundle bundle = fixtures::placedBundle(CoreMode::Multi, cores);
      std::vector<zrb::Input> inputs = bundle.getInputs();
      std::vector<zrb::Output> outputs = bundle.getOutputs();
      for (auto& d : inputs[0].designations) d.flag = false;  // from each core's DDR base
      for (auto& d : outputs[0].designations) d.flag = false;
      bundle.setInputs(std::move(inputs));
      bundle.setOutputs(std::move(outputs));
      std::vector<zrb::SectionBinary> sections = bundle.getSectionBinaries();
      zrb::SectionBinary& table = sections.emplace_back(fixtures::section(6, CoreMode::Multi, {kC0Global, kC1Global}));
      table.size = kRelocatableItemBytes;
      table.noPayload = cleared;
      table.designations[0].address = c.cluster0At;
      table.designations[1].address = c.cluster1At;
      bundle.setSectionBinaries(std::move(sections));
      ModelImpl& x = launched(fixtures::modelFileOf({bundle}), bothClusters);
      ASSERT_TRUE(x.mLaunched.load());
      ModelImpl& z = created(fixedTable(90, 0x800301000, 0x800308000));
      EXPECT_EQ(z.launch(accelerator.get()), c.zRefused ? StatusCode::Acc_CoreAlreadyInUse : StatusCode::OK);
    }
  }
}

// Operations that wait on other threads for a core the test holds
// (ThreadSanitizer job).
class OnChipDataConcurrencyTest : public OnChipDataTest {};

// Two models of one layout, each with buffers of its own, keep launch data in
// the other core's memory (the Core0 designation in Core1's, the Core1
// designation in Core0's): they launch side by side only, one on each core.
// Launched and disposed again and again from two threads under automatic
// allocation, each launch finds its core: choosing it and claiming what the
// model keeps there are one step.
TEST_F(OnChipDataConcurrencyTest, AutomaticAllocationChoosesAndClaimsInOneStep) {
  os::useSteppedClock(false);
  auto crossed = [](uint64_t shift) {
    zrbfile::Bundle bundle = addingBundle(5);
    for (auto* tensor : {&bundle.inputs[0], &bundle.outputs[0]})
      for (auto& d : tensor->designations) d.address += shift;
    addingPrograms(bundle, kRelocatableItemBytes, 5);
    bundle.binaries.push_back(tableSection(1, kCore1Table));
    bundle.binaries.back().designations[1].address = kTable;
    zrbfile::ModelFile file = models::singleBundle();
    file.bundles = {bundle};
    return file;
  };
  ModelConfig automatic;
  ASSERT_TRUE(automatic.setSingleCoreMode(1));
  ModelImpl* pair[] = {&created(crossed(0), automatic), &created(crossed(0x10000), automatic)};
  constexpr int kRounds = 100;
  auto cycle = [&](ModelImpl& model) {
    int refused = 0;
    for (int round = 0; round < kRounds; ++round) {
      if (model.launch(accelerator.get()) != StatusCode::OK) {
        ++refused;
        continue;
      }
      if (run(model, item(1)) != item(6)) ++refused;
      model.dispose();
    }
    return refused;
  };
  std::future<int> first = std::async(std::launch::async, cycle, std::ref(*pair[0]));
  std::future<int> second = std::async(std::launch::async, cycle, std::ref(*pair[1]));
  ASSERT_EQ(first.wait_for(kBound), std::future_status::ready);
  ASSERT_EQ(second.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(first.get(), 0);
  EXPECT_EQ(second.get(), 0);
}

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

// A KV model whose cache lies in Core0's instruction memory, beside the
// program of a fixed-address model adding 9: its launch clears the cache, a
// load writes it and a dump reads it, each holding Core0 (so each waits while
// another holds the core), and after each write the adding model loads its
// program again and is right, not its previous result.
TEST_F(OnChipDataConcurrencyTest, ACacheInACoresOwnMemoryIsWrittenAndReadHoldingTheCore) {
  os::useSteppedClock(false);
  const uint64_t imem = imemOf(kEngineCore0), cache = imem + 0x1000;
  zrbfile::ModelFile kvFile = kvmodels::kvCacheModel({"key"});
  for (auto& entry : kvFile.bundles[0].caches[0].entries)
    for (auto& d : entry.designations) d.address = cache + kvmodels::kSlotBytes * static_cast<uint64_t>(entry.value);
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
    expectToWaitForCore0(operation.call, cache, 64);
  }
}

// A KV model and a neighbour whose section lies over its cache in Core0's
// own memory, launched together from two threads again and again: the check
// and the claim are one step, so exactly one of them launches each time.
TEST_F(OnChipDataConcurrencyTest, ModelsLaunchedTogetherClaimACoresOwnMemoryOnce) {
  os::useSteppedClock(false);
  zrbfile::ModelFile kvFile = kvmodels::kvCacheModel({"key"});
  for (auto& entry : kvFile.bundles[0].caches[0].entries)
    for (auto& d : entry.designations) d.address = kTable + kvmodels::kSlotBytes * static_cast<uint64_t>(entry.value);
  ModelImpl& kv = created(kvFile);
  ModelImpl& neighbour = created(fixedTable(11, 0x800101000, 0x800108000));
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    std::future<StatusCode> first = std::async(std::launch::async, [&] { return kv.launch(accelerator.get()); });
    std::future<StatusCode> second =
        std::async(std::launch::async, [&] { return neighbour.launch(accelerator.get()); });
    ASSERT_EQ(first.wait_for(kBound), std::future_status::ready);
    ASSERT_EQ(second.wait_for(kBound), std::future_status::ready);
    const StatusCode statuses[] = {first.get(), second.get()};
    EXPECT_EQ(std::count(std::begin(statuses), std::end(statuses), StatusCode::OK), 1);
    EXPECT_EQ(std::count(std::begin(statuses), std::end(statuses), StatusCode::Acc_CoreAlreadyInUse), 1);
    ASSERT_EQ(kv.dispose(), StatusCode::OK);
    ASSERT_EQ(neighbour.dispose(), StatusCode::OK);
  }
}

// Two models on Core0 keep their inputs apart in its cluster memory and their
// outputs at one place there (run data, so both launch). Each call reads its
// output holding the core, before another model's run may write there: the
// card notes a host read of that memory while no one holds the core, and the
// fixture fails on it.
TEST_F(OnChipDataTest, AnOutputInACoresOwnMemoryIsReadHoldingTheCore) {
  ModelImpl& x = launched(onChipAdding(4, kInputX, kSharedOutput));
  ModelImpl& z = launched(onChipAdding(9, kInputZ, kSharedOutput));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(run(x, item(static_cast<float>(round))), item(static_cast<float>(round + 4)));
    EXPECT_EQ(run(z, item(static_cast<float>(round))), item(static_cast<float>(round + 9)));
  }
}

// A chunk of two runs of one bundle (a batched request's two register lists)
// shares its input and output from the input write to the output read. In a
// core's own memory, which another model's run may write whenever the core is
// let go, both runs are made under one lock of the core.
TEST_F(OnChipDataTest, AChunksRunsOnDataInACoresOwnMemoryShareOneLock) {
  ModelImpl& x = launched(onChipAdding(4, kInputX, kSharedOutput));
  ModelImpl& z = launched(onChipAdding(9, kInputZ, kSharedOutput));
  ASSERT_EQ(run(z, item(1)), item(10));
  Driver& device = accelerator->device();
  std::vector<void*> blocks;
  auto dma = [&](int8_t fill) {
    void* block = nullptr;
    EXPECT_EQ(device.allocateHostMemory(&block, kRelocatableItemBytes), StatusCode::OK);
    std::memset(block, fill, kRelocatableItemBytes);
    blocks.push_back(block);
    return Buffer{static_cast<int8_t*>(block), kRelocatableItemBytes};
  };
  const Buffer input = dma(20), output = dma(0);
  InferInfo info;
  info.rmem_args = {{}, {}};
  card()->clearRequests();
  EXPECT_EQ(x.submitNPUTasks({{input}}, {{output}}, 0, info, 0, 1), StatusCode::OK);
  size_t locks = 0;
  for (const emu::LoggedRequest& request : requestsOf(kIoctlCoreCommand))
    if ((recordOf<CoreCommandRecord>(request).command & 0x3) == kCoreLock) ++locks;
  EXPECT_EQ(locks, 1u);
  EXPECT_EQ(std::vector<int8_t>(output.data, output.data + kRelocatableItemBytes),
            std::vector<int8_t>(kRelocatableItemBytes, 24));
  for (void* block : blocks) device.freeHostMemory(block);
}

// A relocatable model's inputs lie in its activation blocks, which placement
// puts in card memory for models: one designated in a core's own memory,
// outside every block, is refused at creation. So the inputs a relocatable
// model's task writes before it asks for its core never lie in a core's own
// memory.
TEST_F(OnChipDataTest, ARelocatableModelsInputInACoresOwnMemoryIsRefused) {
  zrbfile::Bundle bundle = relocatableAddingBundle(3, kInputX, 0x2000, 0x4000, 0);
  bundle.relocs[0].blocks.erase(bundle.relocs[0].blocks.begin());
  bundle.relocs[0].addresses.erase(bundle.relocs[0].addresses.begin());
  zrbfile::ModelFile file;
  file.bundles = {bundle};
  ModelConfig config = onCores();
  config.setActivationSlots(2);
  LogCapture log;
  StatusCode status = StatusCode::InternalError;
  EXPECT_EQ(ModelImpl::create(models::writeModel(file, dir), config, status), nullptr);
  EXPECT_EQ(status, StatusCode::Model_BrokenZRB);
  expectError(log, "Unable to find input block 0x100906000.");
}

// Two threads call the two models of one output place for a while: every
// result is the caller's own.
TEST_F(OnChipDataConcurrencyTest, ModelsSharingAnOutputPlaceInACoresOwnMemoryGetTheirOwnResults) {
  os::useSteppedClock(false);
  ModelImpl& x = launched(onChipAdding(4, kInputX, kSharedOutput));
  ModelImpl& z = launched(onChipAdding(9, kInputZ, kSharedOutput));
  constexpr int kCalls = 300;
  auto calls = [&](ModelImpl& model, float added) {
    int wrong = 0;
    for (int call = 0; call < kCalls; ++call) {
      const float value = static_cast<float>(call % 50);
      if (run(model, item(value)) != item(value + added)) ++wrong;
    }
    return wrong;
  };
  std::future<int> first = std::async(std::launch::async, calls, std::ref(x), 4.0f);
  std::future<int> second = std::async(std::launch::async, calls, std::ref(z), 9.0f);
  ASSERT_EQ(first.wait_for(kBound), std::future_status::ready);
  ASSERT_EQ(second.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(first.get(), 0);
  EXPECT_EQ(second.get(), 0);
}

// A chunk of two runs of X, each run taking a millisecond, while another
// thread calls Z, whose input and output lie at the same places of Core0's
// memory: Z never runs between X's two runs, so X's second run reads X's
// input and X reads X's result.
TEST_F(OnChipDataConcurrencyTest, NoOtherModelRunsBetweenTheRunsOfAChunkInACoresOwnMemory) {
  os::useSteppedClock(false);
  zrbfile::ModelFile slow = onChipAdding(4, kInputX, kSharedOutput);
  for (zrbfile::SectionBinary& section : slow.bundles[0].binaries) {
    if (section.designations[0].coreId != kCore0Word) continue;
    const std::vector<uint8_t> code =
        emu::CardProgram().sleep(1).add({kInputX}, {kSharedOutput}, kRelocatableItemBytes, 4).bytes();
    section.bytes.assign(code.begin(), code.end());
  }
  ModelImpl& x = launched(slow);
  ModelImpl& z = launched(onChipAdding(9, kInputX, kSharedOutput));
  Driver& device = accelerator->device();
  void* blocks[2] = {nullptr, nullptr};
  for (void*& block : blocks) ASSERT_EQ(device.allocateHostMemory(&block, kRelocatableItemBytes), StatusCode::OK);
  const Buffer input{static_cast<int8_t*>(blocks[0]), kRelocatableItemBytes};
  const Buffer output{static_cast<int8_t*>(blocks[1]), kRelocatableItemBytes};
  constexpr int kChunks = 40;
  std::atomic<bool> done{false};
  std::future<int> chunks = std::async(std::launch::async, [&] {
    int wrong = 0;
    InferInfo info;
    info.rmem_args = {{}, {}};
    for (int chunk = 0; chunk < kChunks; ++chunk) {
      std::memset(input.data, chunk, kRelocatableItemBytes);
      if (x.submitNPUTasks({{input}}, {{output}}, 0, info, 0, static_cast<uint64_t>(chunk) + 1) != StatusCode::OK ||
          std::vector<int8_t>(output.data, output.data + kRelocatableItemBytes) !=
              std::vector<int8_t>(kRelocatableItemBytes, static_cast<int8_t>(chunk + 4)))
        ++wrong;
    }
    done = true;
    return wrong;
  });
  int zWrong = 0;
  for (int call = 0; !done; ++call) {
    const float value = static_cast<float>(50 + call % 50);
    if (run(z, item(value)) != item(value + 9)) ++zWrong;
  }
  ASSERT_EQ(chunks.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(chunks.get(), 0);
  EXPECT_EQ(zWrong, 0);
  for (void* block : blocks) device.freeHostMemory(block);
}

// A caller asks for the target cores while another thread launches and
// disposes the model under automatic allocation, which rewrites them: each
// answer is a whole list, of the candidates or of the core chosen.
TEST_F(OnChipDataConcurrencyTest, TargetCoresReadWhileLaunchesRewriteThem) {
  os::useSteppedClock(false);
  ModelConfig automatic;
  ASSERT_TRUE(automatic.setSingleCoreMode(1));
  ModelImpl& model = created(onChipAdding(4, kInputX, kSharedOutput), automatic);
  std::atomic<bool> done{false};
  std::future<int> launches = std::async(std::launch::async, [&] {
    int failed = 0;
    for (int round = 0; round < 50; ++round) {
      if (model.launch(accelerator.get()) != StatusCode::OK) ++failed;
      model.dispose();
    }
    done = true;
    return failed;
  });
  size_t odd = 0;
  while (!done) {
    const size_t count = model.targetCores().size();
    if (count != 1 && count != 2) ++odd;
  }
  ASSERT_EQ(launches.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(launches.get(), 0);
  EXPECT_EQ(odd, 0u);
}

}  // namespace
}  // namespace ketrovan::testing
