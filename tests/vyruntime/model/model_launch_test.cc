// Launching created models on the emulated card and disposing them: placement
// of card memory (relocatable, manual, automatic), section upload and program
// patching, the launch state, and launches that fail leaving nothing behind.
// On a card without the find request, a launch asks for no memory past where
// the model's blocks may lie.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/resource.h>

#include <gtest/gtest.h>

#include "emu/card_program.h"
#include "protocol/wire_records.h"
#include "support/card_addresses.h"
#include "support/log_capture.h"
#include "support/reloc_models.h"
#include "vyruntime/engine/engine_fixture.h"
#include "vyruntime/engine/task_queue.h"
#include "vyruntime/model/model_checks.h"

namespace ketrovan::testing {
namespace {

constexpr uint32_t kC0Core0Key = 0x10001;
constexpr uint32_t kC0Core1Key = 0x10002;
// Card addresses of the emulated card's model memory carry 0x8 in bits 32-39;
// relocation patches the low 32 bits of an address word.

std::string text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }


zrbfile::Designation on(uint32_t core, uint64_t address) {
  zrbfile::Designation d;
  d.coreId = core;
  d.address = address;
  return d;
}

// The relocatable fixture whose program copies the input block to the output
// block: its source and destination words (2 and 3) are the sites of the
// input and output addresses. The same program is the IMEM init start section
// (read into the model's program buffers) and the program-memory section
// (uploaded to card memory).
zrbfile::ModelFile relocatableProgram() {
  zrbfile::ModelFile file = models::relocatable();
  const std::vector<uint8_t> program =
      emu::CardProgram().copy({kModelMemory | 0x1000}, {kModelMemory | 0x2000}, 0x40).bytes();
  zrbfile::Bundle& b = file.bundles[0];
  b.binaries = {dataSection(16, {on(kC0Core0Key, 0x4000)}, text(program)),
                dataSection(5, {on(kC0Core0Key, imemOf(kEngineCore0))}, text(program))};
  b.relocs[0].addresses = {zrbfile::RelocAddr{0x1000, {2}, {}, {}}, zrbfile::RelocAddr{0x2000, {3}, {}, {}}};
  // The IMEM init start copy is listed by the core's instruction-memory base.
  zrbfile::Reloc initStart = b.relocs[0];
  initStart.blocks.clear();
  initStart.addressList = {imemOf(kEngineCore0)};
  initStart.code = 1;
  b.relocs.push_back(initStart);
  return file;
}

// The same model with a second op that reads the program's own block: its
// programs then keep every block in window 8, the window of their words.
zrbfile::ModelFile keptInWindow8() {
  zrbfile::ModelFile file = relocatableProgram();
  const std::vector<uint8_t> program = emu::CardProgram()
                                           .copy({kModelMemory | 0x1000}, {kModelMemory | 0x2000}, 0x40)
                                           .copy({kModelMemory | 0x4000}, {kModelMemory | 0x2040}, 8)
                                           .bytes();
  zrbfile::Bundle& b = file.bundles[0];
  for (zrbfile::SectionBinary& section : b.binaries) section.bytes = text(program);
  // The second op's source and destination words.
  for (zrbfile::Reloc& reloc : b.relocs) {
    reloc.addresses.push_back(zrbfile::RelocAddr{0x4000, {6}, {}, {}});
    reloc.addresses.push_back(zrbfile::RelocAddr{0x2040, {7}, {}, {}});
  }
  return file;
}

// Manual placement: per core, the placed input at its base, a data section at
// base + 0x100 and a cleared section at base + 0x200.
uint64_t baseOf(uint32_t core) { return 0x800000000 + 0x1000 + 0x100000 * (core & 0xf); }

zrbfile::ModelFile placedWithSections() {
  zrbfile::ModelFile file = placedSingleBundle();
  auto& sections = file.bundles[0].binaries;
  for (const uint32_t core : {kC0Core0Key, kC0Core1Key}) {
    sections.push_back(dataSection(6, {on(core, baseOf(core) + 0x100)}, "weights-of-" + std::to_string(core)));
    sections.push_back(section(6, {on(core, baseOf(core) + 0x200)}, 0x80));
  }
  return file;
}

struct ProgramWords {
  uint64_t src = 0, dst = 0;
};
ProgramWords wordsOf(const uint8_t* program) {
  ProgramWords w;
  std::memcpy(&w.src, program + 16, 8);
  std::memcpy(&w.dst, program + 24, 8);
  return w;
}

class LaunchTest : public EmulatedCardTest {
 protected:
  void SetUp() override {
    EmulatedCardTest::SetUp();
    accelerator = open();
  }
  void TearDown() override {
    models.clear();
    accelerator.reset();
    EmulatedCardTest::TearDown();
  }
  std::unique_ptr<AcceleratorImpl> open() {
    StatusCode status = StatusCode::InternalError;
    auto opened = AcceleratorImpl::create(0, status);
    EXPECT_EQ(status, StatusCode::OK);
    return opened;
  }
  ModelImpl& create(const zrbfile::ModelFile& file, ModelConfig config = models::singleCoreConfig()) {
    StatusCode status = StatusCode::InternalError;
    auto model = ModelImpl::create(models::writeModel(file, dir, fmt::format("m{}.zrb", models.size())),
                                   std::move(config), status);
    EXPECT_EQ(status, StatusCode::OK);
    models.push_back(std::move(model));
    return *models.back();
  }
  // The model is exactly as a model that was never launched.
  void expectUnlaunched(ModelImpl& model) {
    EXPECT_FALSE(model.mLaunched);
    EXPECT_EQ(model.mAccelerator, nullptr);
    EXPECT_EQ(model.mTaskQueue, nullptr);
    EXPECT_TRUE(model.mNPUBinBuffers.empty());
    EXPECT_TRUE(model.mSupplementaryBinBuffers.empty());
    EXPECT_FALSE(accelerator->isRegistered(&model));
    EXPECT_TRUE(accelerator->allocationsOf(&model).empty());
  }
  std::vector<uint8_t> cardBytes(uint64_t address, uint64_t size) {
    std::vector<uint8_t> bytes(size);
    EXPECT_TRUE(card()->readMemory(address, bytes.data(), size));
    return bytes;
  }

  TempDir dir;
  std::unique_ptr<AcceleratorImpl> accelerator;
  std::vector<std::unique_ptr<ModelImpl>> models;
};

// Also on a card whose driver lacks the request to find free model memory,
// which the accelerator's device tells once, at warning level.
TEST_F(LaunchTest, RelocatableModelIsPatchedIntoItsAllocatedBlocks) {
  for (const bool withFind : {true, false}) {
    SCOPED_TRACE(withFind ? "with the find request" : "without the find request");
    card()->setFaults({.findUnsupported = !withFind});
    accelerator.reset();
    accelerator = open();
    ModelImpl& model = create(relocatableProgram());
    uint64_t firstBase = 0;
    uint64_t held = 0;
    size_t told = 0;
    for (int round = 0; round < 2; ++round) {
      // The second launch finds the first one's memory taken and moves the model.
      if (round == 1) { ASSERT_EQ(accelerator->device().allocateModelMemory(0x1000, &held, 0), StatusCode::OK); }
      LogCapture log;
      ASSERT_EQ(model.launch(accelerator.get()), StatusCode::OK);
      EXPECT_TRUE(log.contains("Model launched."));
      if (log.contains("does not answer the request to find free model memory (0x22204E)")) ++told;
      EXPECT_TRUE(model.mLaunched);
      EXPECT_NE(model.mTaskQueue, nullptr);
      EXPECT_TRUE(accelerator->isRegistered(&model));
      // One allocation for every block, owned by the first target core.
      const auto allocations = accelerator->allocationsOf(&model);
      ASSERT_EQ(allocations.size(), 1u);
      EXPECT_EQ(allocations[0].first, model.mTargetCores.front());
      EXPECT_EQ(card()->modelBlockCount(), round == 0 ? 1u : 2u);
      if (round == 0) firstBase = allocations[0].second;
      if (round == 1) { EXPECT_EQ(allocations[0].second, firstBase + 0x1000); }

      const zrb::Bundle& bundle = model.mZRB.getBundles()[0];
      // Program memory lies in the allocation of all blocks; the init start
      // copies stay at the cores' IMEM.
      std::map<uint64_t, uint64_t> blocks;
      for (const zrb::RelocEntry& record : bundle.getRelocAddrs()) {
        for (const auto& [address, block] : record.blocks) blocks.emplace(address, block.size);
      }
      uint64_t total = 0;
      for (const auto& [address, size] : blocks) total += size;
      EXPECT_EQ(blocks.begin()->first, allocations[0].second);
      for (const zrb::Designation& d : bundle.getSectionBinaries()[0].designations) {
        EXPECT_GE(d.address, allocations[0].second);
        EXPECT_LT(d.address, allocations[0].second + total);
      }
      // Each program copy now moves the relocated input of its core to its output.
      const auto& inputs = bundle.getInputs()[0].designations;
      const auto& outputs = bundle.getOutputs()[0].designations;
      ASSERT_EQ(model.mNPUBinBuffers.size(), 1u);
      const NPUBinBuffers& programs = model.mNPUBinBuffers[0];
      EXPECT_EQ(programs.initMode, ImemInitKind::InitStart);
      ASSERT_EQ(programs.uploads.size(), model.mTargetCores.size());
      for (const BinaryUpload& upload : programs.uploads) {
        const ProgramWords words = wordsOf(static_cast<const uint8_t*>(upload.buffer));
        const auto input = std::find_if(inputs.begin(), inputs.end(), [&](const zrb::Designation& d) {
          return d.legacyCore == upload.coreId || d.config.core == upload.coreId;
        });
        const auto output = std::find_if(outputs.begin(), outputs.end(), [&](const zrb::Designation& d) {
          return d.legacyCore == upload.coreId || d.config.core == upload.coreId;
        });
        ASSERT_NE(input, inputs.end());
        ASSERT_NE(output, outputs.end());
        EXPECT_EQ(words.src, input->address);
        EXPECT_EQ(words.dst, output->address);
      }
      // The uploaded program-memory sections carry the same patched words.
      const zrb::SectionBinary& memory = bundle.getSectionBinaries()[0];
      ASSERT_EQ(memory.designations.size(), model.mTargetCores.size());
      for (size_t core = 0; core < memory.designations.size(); ++core) {
        const ProgramWords uploaded = wordsOf(cardBytes(memory.designations[core].address, memory.size).data());
        EXPECT_EQ(uploaded.src, inputs[core].address);
        EXPECT_EQ(uploaded.dst, outputs[core].address);
      }
      ASSERT_EQ(model.dispose(), StatusCode::OK);
      expectUnlaunched(model);
    }
    EXPECT_EQ(told, withFind ? 0u : 1u);
    EXPECT_EQ(accelerator->device().freeModelMemory(held), StatusCode::OK);
    EXPECT_EQ(card()->modelBlockCount(), 0u);
    EXPECT_TRUE(card()->protocolLog().empty());
  }
}

// On a card without the find request, a launch walks the free stretches the
// card offers only where the model's blocks may lie: window 8, which its
// programs keep every block in. That window is held by another user but for
// two holes of a page, so no piece of the model fits and the search lists the
// stretches; the card's offer past the window ends the walk unmeasured.
TEST_F(LaunchTest, WalkWithoutTheFindRequestAsksNothingPastTheBlocksWindow) {
  constexpr uint64_t kPage = 0x1000, kWindowEnd = kModelMemory + (uint64_t{1} << 32);
  constexpr uint64_t kHoles[] = {kModelMemory + 0x10 * kPage, kModelMemory + 0x20 * kPage};
  card()->setFaults({.findUnsupported = true});
  accelerator.reset();
  accelerator = open();
  uint64_t at = kModelMemory;
  for (const uint64_t hole : kHoles) {
    ASSERT_TRUE(card()->holdModelMemory(at, hole - at));
    at = hole + kPage;
  }
  ASSERT_TRUE(card()->holdModelMemory(at, kWindowEnd - at));
  ModelImpl& model = create(keptInWindow8());
  card()->clearRequests();
  ASSERT_EQ(model.launch(accelerator.get()), StatusCode::OK);
  for (const auto& [core, address] : accelerator->allocationsOf(&model)) {
    EXPECT_TRUE(std::any_of(std::begin(kHoles), std::end(kHoles),
                            [&](uint64_t hole) { return address >= hole && address < hole + kPage; }))
        << std::hex << "placed at 0x" << address;
  }
  size_t measured = 0;
  uint64_t highestEnd = 0;
  for (const emu::LoggedRequest& request : requestsOf(kIoctlModelMemoryAlloc)) {
    const auto asked = recordOf<ModelMemoryRecord>(request);
    if (asked.cardAddress == 0) continue;  // where the card chooses
    ++measured;
    highestEnd = std::max(highestEnd, asked.cardAddress + asked.size);
  }
  EXPECT_GT(measured, 0u) << "nothing asked for at an address: the walk was not reached";
  EXPECT_LE(highestEnd, kWindowEnd) << std::hex << "asked for memory up to 0x" << highestEnd;
  ASSERT_EQ(model.dispose(), StatusCode::OK);
}

// A relocatable model whose one record patches many one-word programs, each a
// program-memory section and a block of its own, whose words keep both
// buffers' addresses in window 8.
zrbfile::ModelFile patchingManyPrograms(size_t count) {
  zrbfile::ModelFile file = models::relocatable();
  zrbfile::Bundle& b = file.bundles[0];
  constexpr uint64_t kPrograms = 0x10000;
  const uint64_t word = kModelMemory | 0x1000;
  const std::string bytes(reinterpret_cast<const char*>(&word), sizeof(word));
  b.binaries.clear();
  b.relocs[0].addressList.clear();
  for (size_t k = 0; k < count; ++k) {
    b.binaries.push_back(dataSection(16, {on(kC0Core0Key, kPrograms + 8 * k)}, bytes));
    b.relocs[0].addressList.push_back(kPrograms + 8 * k);
    b.relocs[0].blocks.push_back({kPrograms + 8 * k, 8, 6});  // a program address is a block's
  }
  return file;
}

// Lowers the soft limit of a process's descriptors so that `spare` more can
// be opened than are open now (a new one takes the lowest number free below
// the limit), for the guard's life.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t spare) {
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &mSaved), 0);
    std::vector<rlim_t> open;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
      open.push_back(std::stoul(entry.path().filename().string()));
    rlimit lowered = mSaved;
    rlim_t limit = spare;
    while (limit - static_cast<rlim_t>(std::count_if(open.begin(), open.end(), [&](rlim_t fd) {
                     return fd < limit;
                   })) < spare)
      ++limit;
    lowered.rlim_cur = std::min(mSaved.rlim_cur, limit);
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &mSaved); }
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;

 private:
  rlimit mSaved{};
};

// Launch reads the programs a relocation record patches one at a time: a
// record patching more programs than the process may hold open is launched,
// every program patched alike.
TEST_F(LaunchTest, ARecordPatchingMoreProgramsThanDescriptorsLaunches) {
  constexpr size_t kPrograms = 300;
  ModelConfig oneCore;
  ASSERT_TRUE(oneCore.setSingleCoreMode(std::vector<CoreId>{kEngineCore0}));
  ModelImpl& model = create(patchingManyPrograms(kPrograms), oneCore);
  StatusCode status = StatusCode::InternalError;
  {
    const DescriptorLimit limit(64);
    status = model.launch(accelerator.get());
  }
  ASSERT_EQ(status, StatusCode::OK);
  const auto& sections = model.mZRB.getBundles()[0].getSectionBinaries();
  ASSERT_EQ(sections.size(), kPrograms);
  std::optional<uint64_t> first;
  for (const zrb::SectionBinary& program : sections) {
    for (const zrb::Designation& designation : program.designations) {
      uint64_t word = 0;
      std::memcpy(&word, cardBytes(designation.address, 8).data(), 8);
      EXPECT_EQ(word >> 32, kModelMemory >> 32);  // the window the file's word keeps
      if (!first) first = word;
      EXPECT_EQ(word, *first);
    }
  }
  ASSERT_EQ(model.dispose(), StatusCode::OK);
}

// An address a record's programs keep by its low 32 bits stays in the window
// their words hold, the same in each: programs that keep it in two windows,
// or in one without model memory, are refused at launch as the file's fault.
TEST_F(LaunchTest, TheProgramsOfARecordKeepEachAddressInOneWindow) {
  struct Case {
    const char* name;
    uint64_t secondWindow;  // of the second program's word
    StatusCode status;
    std::string line;
  };
  const Case cases[] = {
      {"both in window 8", kModelMemory, StatusCode::OK, ""},
      {"the second in window 9", kModelMemory + (uint64_t{1} << 32), StatusCode::Model_BrokenZRB,
       "The programs of the model keep the address 0x800000000 (relocation block 0x1000 of the model file, at "
       "0x800000000) within the 4 GiB windows of card memory from 0x800000000 and from 0x900000000: no place "
       "keeps it in both, the model file is broken."},
      {"the second below model memory", 0, StatusCode::Model_BrokenZRB,
       "A program of the model keeps the address 0x800000000 (relocation block 0x1000 of the model file, at "
       "0x800000000) within the 4 GiB from 0x0, where the card has no memory for models: the model file is broken."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zrbfile::ModelFile file = patchingManyPrograms(3);
    const uint64_t word = c.secondWindow | 0x1000;
    file.bundles[0].binaries[1].bytes = std::string(reinterpret_cast<const char*>(&word), sizeof(word));
    ModelConfig oneCore;
    ASSERT_TRUE(oneCore.setSingleCoreMode(std::vector<CoreId>{kEngineCore0}));
    ModelImpl& model = create(file, oneCore);
    LogCapture log;
    EXPECT_EQ(model.launch(accelerator.get()), c.status);
    if (c.status == StatusCode::OK) {
      EXPECT_EQ(model.dispose(), StatusCode::OK);
      continue;
    }
    EXPECT_TRUE(log.contains(c.line)) << ::testing::PrintToString(log.lines());
    expectUnlaunched(model);
  }
}

// A relocatable model whose plain IMEM section no relocation record lists can
// never be patched at launch: creation refuses it. (Sections that launch
// finds unlisted: FailedLaunchLeavesNothingBehind.)
TEST_F(LaunchTest, UnlistedImemSectionOfARelocatableModelIsRefusedAtCreation) {
  zrbfile::ModelFile file = relocatableProgram();
  file.bundles[0].binaries[1].sectionType = 0;  // the program as a plain IMEM section
  LogCapture log;
  StatusCode status = StatusCode::OK;
  EXPECT_EQ(ModelImpl::create(models::writeModel(file, dir, "plain.zrb"), models::singleCoreConfig(), status),
            nullptr);
  EXPECT_EQ(status, StatusCode::Model_BrokenZRB);
  EXPECT_TRUE(log.contains("[RELOCATION] The IMEM section of bundle 0 cannot be relocated."));
}

// A relaunch of a relocatable model replaces its bundles; callers that
// reposition or read scales meanwhile (without a launch of their own) never
// meet a freed bundle: they see the old bundles or the new ones, whole.
TEST_F(LaunchTest, ConcurrentRepositioningDuringRelaunches) {
  zrbfile::ModelFile file = relocatableProgram();
  file.bundles[0].inputs[0].dataTypeMask = 1;  // float32 on the host
  // Buffers in the host's own layout: repositioning copies the items.
  file.bundles[0].inputs[0].memoryFormat = file.bundles[0].outputs[0].memoryFormat = 5;
  ModelImpl& model = create(file);
  ASSERT_EQ(model.launch(accelerator.get()), StatusCode::OK);
  std::vector<float> host(4 * 4 * 16, 1.0f);
  std::vector<int8_t> card(0x10000);
  const std::vector<std::vector<Buffer>> lists{{Buffer{card.data(), card.size()}}};
  const auto repositionIn = [&] {
    return model.repositionInputs(0, std::vector<const float*>{host.data()}, lists, {});
  };
  const auto repositionOut = [&] {
    std::vector<std::vector<float>> outputs;
    return model.repositionOutputs(0, lists, outputs, {});
  };
  ASSERT_EQ(repositionIn(), StatusCode::OK);
  ASSERT_EQ(repositionOut(), StatusCode::OK);

  std::atomic<bool> relaunching{true};
  auto reader = std::async(std::launch::async, [&] {
    int rounds = 0;
    while (relaunching.load()) {
      EXPECT_EQ(repositionIn(), StatusCode::OK);
      EXPECT_EQ(repositionOut(), StatusCode::OK);
      EXPECT_EQ(model.getInputScale(0).size(), 1u);
      EXPECT_EQ(model.getOutputScale(0).size(), 1u);
      ++rounds;
    }
    return rounds;
  });
  auto relauncher = std::async(std::launch::async, [&] {
    for (int round = 0; round < 20; ++round) {
      EXPECT_EQ(model.dispose(), StatusCode::OK);
      EXPECT_EQ(model.launch(accelerator.get()), StatusCode::OK);
    }
    relaunching = false;
  });
  ASSERT_EQ(relauncher.wait_for(std::chrono::seconds(120)), std::future_status::ready) << "relaunches hang";
  ASSERT_EQ(reader.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the reader hangs";
  EXPECT_GT(reader.get(), 0);
  EXPECT_EQ(model.dispose(), StatusCode::OK);
}

TEST_F(LaunchTest, ManualPlacementUploadsAndClearsPerCoreAreas) {
  for (const uint32_t core : {kC0Core0Key, kC0Core1Key}) {
    const std::vector<uint8_t> dirt(0x80, 0xAA);
    ASSERT_TRUE(card()->writeMemory(baseOf(core) + 0x200, dirt.data(), dirt.size()));
  }
  ModelImpl& model = create(placedWithSections());
  ASSERT_EQ(model.launch(accelerator.get()), StatusCode::OK);
  const auto allocations = accelerator->allocationsOf(&model);
  ASSERT_EQ(allocations.size(), 2u);
  for (const uint32_t core : {kC0Core0Key, kC0Core1Key}) {
    const std::string weights = "weights-of-" + std::to_string(core);
    EXPECT_EQ(text(cardBytes(baseOf(core) + 0x100, weights.size())), weights);
    EXPECT_EQ(cardBytes(baseOf(core) + 0x200, 0x80), std::vector<uint8_t>(0x80, 0));
  }
  EXPECT_EQ(allocations[0].second, baseOf(kC0Core0Key));
  EXPECT_EQ(allocations[1].second, baseOf(kC0Core1Key));

  // A second model over the same areas is refused, and leaves nothing behind.
  ModelImpl& second = create(placedWithSections());
  {
    LogCapture log;
    EXPECT_EQ(second.launch(accelerator.get()), StatusCode::Acc_CoreAlreadyInUse);
    expectError(log,
                "core [10001] memory area is already in use. Recommend to use latest compiler to utilize memory "
                "flexible. Or use other core please.");
  }
  expectUnlaunched(second);
  EXPECT_EQ(card()->modelBlockCount(), 2u);

  {
    LogCapture log;
    EXPECT_EQ(model.launch(accelerator.get()), StatusCode::Model_AlreadyLaunched);
    expectError(log,
                "Model has already been launched on the `Accelerator`. Please check the usage of your model object.");
    EXPECT_TRUE(model.mLaunched);
    EXPECT_TRUE(accelerator->isRegistered(&model));
  }
  {
    LogCapture log;
    EXPECT_EQ(model.dispose(), StatusCode::OK);
    EXPECT_TRUE(log.contains("Model disposed."));
    log.clear();
    EXPECT_EQ(model.dispose(), StatusCode::OK);
    EXPECT_TRUE(log.lines().empty());
  }
  EXPECT_EQ(card()->modelBlockCount(), 0u);
  EXPECT_EQ(second.launch(accelerator.get()), StatusCode::OK);
}

TEST_F(LaunchTest, AutomaticPlacementSkipsABusyCoreAndRestoresTargetsAtDispose) {
  // A manual model holding Core0's area.
  ModelConfig core0;
  ASSERT_TRUE(core0.setSingleCoreMode(std::vector<CoreId>{kEngineCore0}));
  ModelImpl& holder = create(placedWithSections(), core0);
  ASSERT_EQ(holder.launch(accelerator.get()), StatusCode::OK);

  ModelConfig automatic;
  ASSERT_TRUE(automatic.setSingleCoreMode(1));
  ModelImpl& model = create(placedWithSections(), automatic);
  const std::vector<CoreId> configured = model.mTargetCores;
  ASSERT_EQ(configured, (std::vector<CoreId>{kEngineCore0, kEngineCore1}));
  {
    LogCapture log;
    ASSERT_EQ(model.launch(accelerator.get()), StatusCode::OK);
    EXPECT_FALSE(log.contains("already in use"));
  }
  EXPECT_EQ(model.mTargetCores, std::vector<CoreId>{kEngineCore1});
  const std::string weights = "weights-of-" + std::to_string(kC0Core1Key);
  EXPECT_EQ(text(cardBytes(baseOf(kC0Core1Key) + 0x100, weights.size())), weights);
  ASSERT_EQ(model.dispose(), StatusCode::OK);
  EXPECT_EQ(model.mTargetCores, configured);

  // With Core1 taken as well, too few cores remain.
  ModelConfig core1;
  ASSERT_TRUE(core1.setSingleCoreMode(std::vector<CoreId>{kEngineCore1}));
  ModelImpl& other = create(placedWithSections(), core1);
  ASSERT_EQ(other.launch(accelerator.get()), StatusCode::OK);
  LogCapture log;
  EXPECT_EQ(model.launch(accelerator.get()), StatusCode::Acc_CoreAlreadyInUse);
  expectError(log, "Core allocation failed - available cores : 0 vs requested cores : 1");
  expectUnlaunched(model);
  EXPECT_EQ(model.mTargetCores, configured);
}

TEST_F(LaunchTest, DestroyedAcceleratorDisposesItsModelsWhichLaunchElsewhere) {
  ModelImpl& relocatable = create(relocatableProgram());
  ModelImpl& placed = create(placedWithSections());
  ASSERT_EQ(relocatable.launch(accelerator.get()), StatusCode::OK);
  ASSERT_EQ(placed.launch(accelerator.get()), StatusCode::OK);
  accelerator.reset();
  EXPECT_EQ(card()->modelBlockCount(), 0u);
  for (ModelImpl* model : {&relocatable, &placed}) {
    EXPECT_FALSE(model->mLaunched);
    EXPECT_EQ(model->mAccelerator, nullptr);
  }
  accelerator = open();
  EXPECT_EQ(relocatable.launch(accelerator.get()), StatusCode::OK);
  EXPECT_EQ(placed.launch(accelerator.get()), StatusCode::OK);
  EXPECT_EQ(card()->modelBlockCount(), 3u);
}

// A launched model runs its own uploaded programs: each core's IMEM program
// adds 1 to the input and writes the output.
TEST_F(LaunchTest, LaunchedModelRunsItsUploadedPrograms) {
  zrbfile::ModelFile file = placedSingleBundle();
  file.bundles[0].binaries.clear();
  for (const uint32_t key : {kC0Core0Key, kC0Core1Key}) {
    const CoreId core = key == kC0Core0Key ? kEngineCore0 : kEngineCore1;
    const uint64_t input = baseOf(key);
    const uint64_t output = baseOf(key) - 0x1000 + 0x8000;
    file.bundles[0].binaries.push_back(
        dataSection(0, {on(key, imemOf(core))}, text(emu::CardProgram().add({input}, {output}, 8, 1).bytes())));
  }
  ModelImpl& model = create(file);
  ASSERT_EQ(model.launch(accelerator.get()), StatusCode::OK);
  std::vector<void*> blocks;
  const auto dma = [&](uint64_t size, int8_t fill) {
    void* block = nullptr;
    EXPECT_EQ(accelerator->device().allocateHostMemory(&block, size), StatusCode::OK);
    std::memset(block, fill, size);
    blocks.push_back(block);
    return Buffer{static_cast<int8_t*>(block), size};
  };
  for (int8_t value = 10; value < 14; ++value) {
    const Buffer output = dma(8, 0);
    NPUTask task = taskOf(dma(48, value), output);
    task.cores = model.mTargetCores;
    task.core_mode = CoreMode::Single;
    std::future<bool> done = task.done.get_future();
    ASSERT_TRUE(model.mTaskQueue->push(task));
    ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_TRUE(done.get());
    EXPECT_EQ(std::vector<int8_t>(output.data, output.data + 8), std::vector<int8_t>(8, value + 1));
  }
  EXPECT_EQ(model.dispose(), StatusCode::OK);
  for (void* block : blocks) accelerator->device().freeHostMemory(block);
  EXPECT_TRUE(card()->protocolLog().empty());
}

// Program buffers by the bundle's section types: the init kind picks the NPU
// programs (one copy per designation), main sections and supplementary programs
// are read once per section.
TEST_F(LaunchTest, ProgramBuffersFollowTheSectionTypes) {
  struct Case {
    const char* name;
    std::vector<uint32_t> types;
    ImemInitKind kind;
    size_t programSections;
    size_t mainSections;
    size_t supplementarySections;
  };
  const Case cases[] = {
      {"programs of types 0 to 3", {0, 1, 2, 3, 6, 7}, ImemInitKind::None, 4, 1, 1},
      {"imem init", {0, 4, 7, 7, 7}, ImemInitKind::Init, 1, 2, 3},
      {"init and init start", {4, 5, 0}, ImemInitKind::InitStart, 1, 3, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zrbfile::ModelFile file = placedSingleBundle();
    auto& sections = file.bundles[0].binaries;
    sections.clear();
    for (size_t k = 0; k < c.types.size(); ++k) {
      const uint64_t offset = 0x400 + 0x40 * k;
      sections.push_back(dataSection(c.types[k],
                                     {on(kC0Core0Key, baseOf(kC0Core0Key) + offset),
                                      on(kC0Core1Key, baseOf(kC0Core1Key) + offset)},
                                     "section-" + std::to_string(k)));
    }
    ModelImpl& model = create(file);
    LogCapture log;
    ASSERT_EQ(model.launch(accelerator.get()), StatusCode::OK);
    EXPECT_EQ(log.contains("Either imem init or imem init start should exist; not both. Will prefer initstart."),
              c.kind == ImemInitKind::InitStart);

    ASSERT_EQ(model.mNPUBinBuffers.size(), 1u);
    const NPUBinBuffers& programs = model.mNPUBinBuffers[0];
    EXPECT_EQ(programs.initMode, c.kind);
    EXPECT_EQ(programs.buffers.size(), 2 * c.programSections);
    ASSERT_EQ(programs.uploads.size(), 2 * c.programSections);
    for (const BinaryUpload& upload : programs.uploads) {
      const uint64_t k = (upload.address - baseOf(model_checks::packedCoreKey(upload.coreId)) - 0x400) / 0x40;
      ASSERT_LT(k, c.types.size());
      const std::string expected = "section-" + std::to_string(k);
      EXPECT_EQ(std::string(static_cast<const char*>(upload.buffer), upload.size), expected);
    }

    ASSERT_EQ(model.mSupplementaryBinBuffers.size(), 1u);
    const SupplementaryBinBuffers& supplementary = model.mSupplementaryBinBuffers[0];
    EXPECT_EQ(supplementary.mainBuffers.size(), c.mainSections);
    EXPECT_EQ(supplementary.mainUploads.size(), 2 * c.mainSections);
    if (c.supplementarySections == 0) {
      EXPECT_TRUE(supplementary.programs.empty());
    } else {
      ASSERT_EQ(supplementary.programs.size(), 1u);
      EXPECT_EQ(supplementary.programs[0].flag, 0);
      EXPECT_EQ(supplementary.programs[0].buffers.size(), c.supplementarySections);
      EXPECT_EQ(supplementary.programs[0].uploads.size(), 2 * c.supplementarySections);
      EXPECT_EQ(supplementary.programs[0].rmemIds, (std::vector<uint8_t>{3, 4, 5, 6, 7, 8, 9, 10}));
    }
    EXPECT_EQ(model.dispose(), StatusCode::OK);
    expectUnlaunched(model);
  }
}

// Each failing step of a launch leaves the model unlaunched and the card and
// pool empty. The sections stay in the model file, read by the recorded path.
TEST_F(LaunchTest, FailedLaunchLeavesNothingBehind) {
  struct Case {
    const char* name;
    bool programOnly;  // no uploaded section: the failure comes after registration
    std::function<void(ModelImpl&)> breakIt;
    StatusCode status;
    const char* line = nullptr;  // in an error line
  };
  // The card answers the find request with this, made from the right answer.
  const auto answering = [this](std::function<void(const ModelMemoryStretchRecord&, uint64_t&, uint64_t&)> wrong) {
    return [this, wrong](ModelImpl&) { card()->setFaults({.findReply = wrong}); };
  };
  // Cuts the model file inside the last byte of section i.
  const auto cutInside = [](ModelImpl& m, size_t i) {
    const zrb::SectionBinary& s = m.mZRB.getBundles()[0].getSectionBinaries()[i];
    std::filesystem::resize_file(m.mPath, s.offset + s.size - 1);
  };
  const auto dropProgramAddresses = [](ModelImpl& m) {
    std::vector<zrb::Bundle> bundles = m.mZRB.getBundles();
    std::vector<zrb::RelocEntry> relocs = bundles[0].getRelocAddrs();
    for (zrb::RelocEntry& r : relocs) r.addressList.clear();
    bundles[0].setRelocAddrs(std::move(relocs));
    m.mZRB.setBundles(std::move(bundles));
    m.mNPUOpDescs[0].rebindBundle(m.mZRB.getBundles()[0]);
  };
  const std::vector<Case> cases = {
      {"no card memory", false,
       [this](ModelImpl&) {
         emu::CardFaults faults;
         faults.memoryInUse = true;
         card()->setFaults(faults);
       },
       StatusCode::BadAlloc},
      {"model file cut inside the uploaded section", false, [&](ModelImpl& m) { cutInside(m, 0); },
       StatusCode::Model_BrokenZRB},
      {"model file removed", false, [](ModelImpl& m) { std::filesystem::remove(m.mPath); },
       StatusCode::Model_FailedToOpenSectionBinary},
      {"model file cut inside the program", true, [&](ModelImpl& m) { cutInside(m, 0); },
       StatusCode::Model_BrokenZRB},
      {"upload without relocation entry", false, dropProgramAddresses, StatusCode::Model_BrokenZRB},
      {"program without relocation entry", true, dropProgramAddresses, StatusCode::Model_BrokenZRB},
      {"free memory found ending at the address asked", false,
       answering([](const ModelMemoryStretchRecord& asked, uint64_t& begin, uint64_t& end) {
         begin = asked.from - 0x1000;
         end = asked.from;
       }),
       StatusCode::Driver_FailedToAllocateModelMemory, "it ends at or below the address asked"},
      {"free memory found holding less than asked", false,
       answering([](const ModelMemoryStretchRecord& asked, uint64_t& begin, uint64_t& end) {
         end = begin + asked.size - 1;
       }),
       StatusCode::Driver_FailedToAllocateModelMemory, "it holds fewer bytes than asked"},
      {"free memory found starting below the address asked", false,
       answering([](const ModelMemoryStretchRecord& asked, uint64_t& begin, uint64_t&) { begin = asked.from - 0x10; }),
       StatusCode::Driver_FailedToAllocateModelMemory, "it starts below the address asked"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    card()->setFaults({});
    zrbfile::ModelFile file = relocatableProgram();
    if (c.programOnly) file.bundles[0].binaries.erase(file.bundles[0].binaries.begin());
    ModelImpl& model = create(file);
    c.breakIt(model);
    LogCapture log;
    ::testing::internal::CaptureStdout();  // the driver layer's line on a wrong answer
    EXPECT_EQ(model.launch(accelerator.get()), c.status);
    ::testing::internal::GetCapturedStdout();
    if (c.line != nullptr) {
      EXPECT_TRUE(log.contains(c.line));
      EXPECT_TRUE(log.contains("request to find free model memory (0x22204E)"));
    }
    expectUnlaunched(model);
    EXPECT_EQ(card()->modelBlockCount(), 0u);
    EXPECT_TRUE(card()->protocolLog().empty());
  }
}

}  // namespace
}  // namespace ketrovan::testing
