// Activation slots: offsets of non-relocatable and relocatable models built from
// small written model files, the refusals, and slot hand-out across threads.
#include "vyruntime/engine/activation_manager.h"

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/reloc_models.h"
#include "support/wait_until.h"

namespace ketrovan::testing {
namespace {


using Rows = std::vector<std::vector<uint64_t>>;

zf::Bundle bundleWith(std::vector<zf::Tensor> inputs, std::vector<zf::Tensor> outputs, uint32_t rmemType = 0) {
  zf::Bundle b;
  b.cores = {zf::Core{kC0Core0, 0}};
  b.inputs = std::move(inputs);
  b.outputs = std::move(outputs);
  if (rmemType != 0) b.rmemIds = {rmem(rmemType)};
  return b;
}

StatusCode initialize(ActivationManager& manager, const zf::ModelFile& file, bool relocatable, int32_t slots) {
  TempDir dir;
  zrb::ZRB zrb;
  loadModel(file, zrb, dir);
  return manager.initialize(zrb, relocatable, slots);
}

// Three bundles of a model that is not relocatable, laid out by hand: the card-memory
// sections end at 0x22345 on the reference core (Cluster0 Core0), so the slot-1
// copies start at 0x23000.
zf::ModelFile fixedModel(uint32_t rmemType) {
  zf::ModelFile file;
  // Bundle 0: inputs at 0x10000 (reference core), 0x8000 (flagged, same cluster: counts),
  // 0x500 (other core: ignored) and 0x400 (flagged, other cluster: ignored); output
  // 16 x 4 x 4 = 0x100 bytes at 0x12000.
  zf::Bundle b0 = bundleWith(
      {tensor("in", {at(0x10000), at(0x8000, kC0Core2, true), at(0x500, kC0Core1), at(0x400, kC1Core0, true)})},
      {tensor("out", {at(0x12000), at(0x90000, kC0Core1)})}, rmemType);
  b0.binaries = {section(16, {at(0x20000), at(0x80000, kC0Core1)}, 0x2345),
                 section(0, {at(0x90000)}, 0x100000)};  // not a card-memory section
  // Bundle 1: an output with cache factor 3: 3 x 8 x 2 x 2 = 0x60 bytes.
  zf::Tensor cached = tensor("cached", {at(0x3000)}, 8, 2, 2);
  cached.maxSequenceLength = 3;
  zf::Bundle b1 = bundleWith({tensor("in", {at(0x2000)})}, {cached});
  // Bundle 2: IOType 4 with sequence record 0 (max size 5) on width and channel:
  // max(5 x 3, 4) x max(0, 2) x max(roundup(5 x 10, 64), 8) = 15 x 2 x 64 = 0x780 bytes.
  zf::Tensor sequenced = tensor("seq", {at(0x200)}, 8, 4, 2);
  sequenced.originalWidth = 3;
  sequenced.originalChannel = 10;
  sequenced.ioType = 4;
  sequenced.widthSequenceIndex = 0;
  sequenced.channelSequenceIndex = 0;
  zf::Bundle b2 = bundleWith({tensor("in", {at(0x100)})}, {sequenced});
  zf::SequenceLength length;
  length.maxSize = 5;
  b2.sequenceLengths = {length};
  file.bundles = {b0, b1, b2};
  return file;
}

TEST(ActivationManager, FixedModelWithoutActivationRegistersHasOneSlotAtOffsetZero) {
  ActivationManager manager;
  ASSERT_EQ(initialize(manager, fixedModel(0), false, 4), StatusCode::OK);
  EXPECT_EQ(manager.mode, 0);
  EXPECT_EQ(manager.count, 1);
  EXPECT_EQ(manager.offsets, (Rows{{0}, {0}, {0}}));
  EXPECT_EQ(manager.getOffset(2, 0, true), 0u);
}

TEST(ActivationManager, FixedModelWithActivationRegistersMovesEachBundlePastTheModel) {
  ActivationManager manager;
  ASSERT_EQ(initialize(manager, fixedModel(13), false, 4), StatusCode::OK);
  EXPECT_EQ(manager.mode, 1);
  EXPECT_EQ(manager.count, 2);  // whatever the configuration says
  // free 0x23000: bundle 0 [0x8000, 0x12100) -> offset 0x1b000, free 0x2e000;
  // bundle 1 [0x2000, 0x3060) -> 0x2c000, free 0x30000; bundle 2 [0x100, 0x980) -> 0x2ff00.
  EXPECT_EQ(manager.offsets, (Rows{{0, 0x1b000}, {0, 0x2c000}, {0, 0x2ff00}}));
  EXPECT_EQ(manager.getOffset(1, 1, false), 0x2c000u);
  EXPECT_EQ(manager.getOffset(1, -1, false), 0u);
  EXPECT_THROW(manager.getOffset(3, 0, false), std::out_of_range);
  EXPECT_THROW(manager.getOffset(0, 2, false), std::out_of_range);
}

TEST(ActivationManager, FixedModelRefusals) {
  struct Case {
    const char* name;
    void (*damage)(zf::ModelFile&);
    const char* message;
  };
  const Case cases[] = {
      {"output size past 32 bits",
       [](zf::ModelFile& f) {
         auto& out = f.bundles[1].outputs[0];
         out.maxSequenceLength = 0x10000;
         out.originalChannel = 0x10000;
         out.originalWidth = out.originalHeight = 1;
       },
       "Output cached of 4294967296 bytes exceeds the 32-bit buffer sizes of the card"},
      {"sequence index naming no record",
       [](zf::ModelFile& f) { f.bundles[2].outputs[0].heightSequenceIndex = 1; },
       "Failed to find target SequenceLength"},
      {"no input on the reference core",
       [](zf::ModelFile& f) { f.bundles[1].inputs[0].designations = {at(0x2000, kC1Core0)}; },
       "Failed to find the activation range of bundle 1 on core 0x10001"},
      {"no section binary for the reference core",
       [](zf::ModelFile& f) { f.bundles[0].binaries.clear(); },
       "Failed to find the reference core: the first bundle has no section binary on a core"},
  };
  for (const auto& c : cases) {
    zf::ModelFile file = fixedModel(13);
    c.damage(file);
    LogCapture log;
    ActivationManager manager;
    EXPECT_EQ(initialize(manager, file, false, 1), StatusCode::Model_BrokenZRB) << c.name;
    EXPECT_TRUE(log.contains(c.message)) << c.name;
    EXPECT_TRUE(log.contains("Failed to build the activation offsets of the model")) << c.name;
  }
  ActivationManager empty;
  EXPECT_EQ(initialize(empty, zf::ModelFile{}, false, 1), StatusCode::Model_BrokenZRB);
}

// Bundles 0 and 1 share the block at 0x2000 (0's output, 1's input); bundle 2 has
// two inputs in one 1 MiB block and its output alone.
zf::ModelFile relocatableModel(std::vector<uint32_t> rmemTypes) {
  zf::ModelFile file;
  zf::Bundle b0 = bundleWith({tensor("a", {at(0x1010)})}, {tensor("b", {at(0x2000)})});
  b0.relocs = {reloc({{0x1000, 0x100, 1}, {0x2000, 0x200, 2}, {0x9000, 0x1000, 3}})};
  zf::Bundle b1 = bundleWith({tensor("b", {at(0x2100)})}, {tensor("c", {at(0x3000)})});
  b1.relocs = {reloc({{0x2000, 0x200, 1}, {0x3000, 0x80, 2}})};
  zf::Bundle b2 = bundleWith({tensor("d", {at(0x100000)}), tensor("e", {at(0x180000)})}, {tensor("f", {at(0x200000)})});
  b2.relocs = {reloc({{0x100000, 0x100000, 1}, {0x200000, 0x40, 2}})};
  for (const uint32_t type : rmemTypes) b2.rmemIds.push_back(rmem(type));
  file.bundles = {b0, b1, b2};
  return file;
}

TEST(ActivationManager, RelocatableModelGroupsBundlesThatShareBlocks) {
  ActivationManager manager;
  ASSERT_EQ(initialize(manager, relocatableModel({16}), true, 3), StatusCode::OK);
  EXPECT_EQ(manager.mode, 2);
  EXPECT_EQ(manager.count, 3);
  EXPECT_TRUE(manager.slotPerRequest);
  ASSERT_EQ(manager.offsetGroups.size(), 3u);
  const auto& shared = manager.offsetGroups[0];
  EXPECT_EQ(shared.kind, 2);
  EXPECT_EQ(shared.bundles, (std::vector<int32_t>{0, 1}));
  EXPECT_EQ(shared.blocks, (std::set<uint64_t>{0x1000, 0x2000, 0x3000}));
  EXPECT_EQ(shared.stride, 0x380u);  // the shared block counts once
  EXPECT_EQ(manager.offsetGroups[1].kind, 0);
  EXPECT_EQ(manager.offsetGroups[1].stride, 0x100000u);  // two inputs, one block
  EXPECT_EQ(manager.offsetGroups[2].kind, 1);
  EXPECT_EQ(manager.offsetGroups[2].stride, 0x40u);
  EXPECT_EQ(manager.inputStrides, (std::vector<uint64_t>{0x380, 0x380, 0x100000}));
  EXPECT_EQ(manager.outputStrides, (std::vector<uint64_t>{0x380, 0x380, 0x40}));
  const Rows inputs{{0, 0x380, 0x700}, {0, 0x380, 0x700}, {0, 0x100000, 0x200000}};
  const Rows outputs{{0, 0x380, 0x700}, {0, 0x380, 0x700}, {0, 0x40, 0x80}};
  for (int32_t b = 0; b < 3; ++b) {
    for (int32_t k = 0; k < 3; ++k) {
      EXPECT_EQ(manager.getOffset(b, k, true), inputs[static_cast<size_t>(b)][static_cast<size_t>(k)]);
      EXPECT_EQ(manager.getOffset(b, k, false), outputs[static_cast<size_t>(b)][static_cast<size_t>(k)]);
    }
  }
  EXPECT_THROW(manager.getOffset(2, 3, true), std::out_of_range);
  EXPECT_THROW(manager.getOffset(3, 0, true), std::out_of_range);
  EXPECT_EQ(manager.getOffset(2, 2, true), 0x200000u);
  EXPECT_EQ(manager.getOffset(2, 2, false), 0x80u);
  EXPECT_EQ(manager.getOffset(2, -1, false), 0u);
}

// A bundle whose input and output lie in one block moves them as one group:
// the block is laid out and copied once, not once for each side.
TEST(ActivationManager, ABundleWhoseInputAndOutputShareABlockIsOneGroup) {
  zf::ModelFile file;
  zf::Bundle b = bundleWith({tensor("in", {at(0x1000)})}, {tensor("out", {at(0x1400)})});
  b.relocs = {reloc({{0x1000, 0x800, 1}})};
  file.bundles = {b};
  for (const uint32_t type : {0u, 14u, 16u}) {
    SCOPED_TRACE(type);
    file.bundles[0].rmemIds.clear();
    if (type != 0) file.bundles[0].rmemIds = {rmem(type)};
    ActivationManager manager;
    ASSERT_EQ(initialize(manager, file, true, 2), StatusCode::OK);
    ASSERT_EQ(manager.offsetGroups.size(), 1u);
    EXPECT_EQ(manager.offsetGroups[0].kind, 2);
    EXPECT_EQ(manager.offsetGroups[0].stride, 0x800u);
    if (type != 0) {
      EXPECT_EQ(manager.getOffset(0, 1, true), 0x800u);
      EXPECT_EQ(manager.getOffset(0, 1, false), 0x800u);
    }
  }
}

TEST(ActivationManager, RelocatableModelSlotCountsByMode) {
  struct Case {
    std::vector<uint32_t> rmemTypes;
    uint8_t mode;
    int32_t count;
  };
  const Case cases[] = {
      {{2, 13}, 1, 1},  // a KV cache keeps one slot
      {{13}, 1, 3},
      {{17, 14}, 2, 3},  // the first activation register decides the mode
      {{}, 0, 1},
  };
  for (const auto& c : cases) {
    LogCapture log;
    ActivationManager manager;
    ASSERT_EQ(initialize(manager, relocatableModel(c.rmemTypes), true, 3), StatusCode::OK);
    EXPECT_EQ(manager.mode, c.mode);
    EXPECT_EQ(manager.count, c.count);
    EXPECT_EQ(log.contains("Relocation supported models are recommended to support Multi activation."), c.mode == 0);
    // Mode 1: one offset per bundle and slot moves its inputs and outputs alike.
    if (c.mode == 1) {
      EXPECT_EQ(manager.inputStrides.size(), 3u);
      EXPECT_EQ(manager.outputStrides, manager.inputStrides);
      EXPECT_EQ(manager.getOffset(2, c.count - 1, true), manager.getOffset(2, c.count - 1, false));
    }
  }
}

TEST(ActivationManager, RelocatableModelRefusals) {
  struct Case {
    void (*damage)(zf::ModelFile&);
    const char* message;
    int32_t slots = 2;
  };
  const Case cases[] = {
      {[](zf::ModelFile&) {}, "Invalid activation slot count 0", 0},
      {[](zf::ModelFile& f) { f.bundles[2].relocs[0].blocks[0].size = 0x8000000000000000ull; },
       "One activation slot's copy of the model's activation blocks takes 9223372036854776", 3},
      {[](zf::ModelFile& f) { f.bundles[1].inputs[0].designations = {at(0x2200)}; }, "Unable to find input block 0x2200."},
      {[](zf::ModelFile& f) { f.bundles[1].outputs[0].designations = {at(0x80)}; }, "Unable to find output block 0x80."},
      {[](zf::ModelFile& f) { f.bundles[0].outputs[0].designations = {at(0x9010)}; },
       "BlockType error with output block 0x9010"},
      {[](zf::ModelFile& f) { f.bundles[0].relocs[0].blocks[0].size = ~0ull - 0x100; },
       "Activation blocks of bundle 0 exceed the card address space"},
  };
  for (const auto& c : cases) {
    zf::ModelFile file = relocatableModel({16});
    c.damage(file);
    LogCapture log;
    ActivationManager manager;
    EXPECT_EQ(initialize(manager, file, true, c.slots), StatusCode::Model_BrokenZRB) << c.message;
    EXPECT_TRUE(log.contains(c.message)) << c.message;
  }
}

// A wait for a slot is bounded: a release that wakes no one fails the test,
// and stopping the manager ends the wait.
TEST(ActivationManagerConcurrency, AcquireHandsOutTheLowestFreeSlotAndWaitsForARelease) {
  ActivationManager manager;
  ASSERT_EQ(initialize(manager, relocatableModel({16}), true, 3), StatusCode::OK);
  EXPECT_EQ(manager.acquire(), 0);
  EXPECT_EQ(manager.acquire(), 1);
  EXPECT_EQ(manager.acquire(), 2);
  std::future<int32_t> waiter = std::async(std::launch::async, [&] { return manager.acquire(); });
  ASSERT_TRUE(waitUntil([&] { return manager.waiting() == 1; }));
  // Slots 0 and 2 stay taken: the one given back serves the waiter.
  manager.release(1);
  if (waiter.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    manager.stop();
    ADD_FAILURE() << "a slot given back while others are taken leaves its waiter waiting";
    waiter.wait();
    return;
  }
  EXPECT_EQ(waiter.get(), 1);

  manager.release(0);
  manager.release(0);  // releasing a free slot is no error
  EXPECT_EQ(manager.acquire(), 0);

  LogCapture log;
  manager.release(-1);
  manager.release(3);
  EXPECT_TRUE(log.contains("Received a release request with an invalid act_idx -1."));
  EXPECT_TRUE(log.contains("Received a release request with an invalid act_idx 3."));
}

// The slots whose copies of a buffer meet a list of ranges, found from the
// strides, are those whose copies (by getOffset) do, each once and ascending,
// also among 2^22 slots; a visit returning false ends the walk.
TEST(ActivationManager, SlotsMeetingRangesAreFoundFromTheStrides) {
  zf::Bundle b = bundleWith({tensor("in", {at(0x1000)})}, {tensor("out", {at(0x2000)})}, 16);
  b.relocs = {reloc({{0x1000, 0x100, 1}, {0x2000, 0x40, 2}})};
  zf::ModelFile file;
  file.bundles = {b};
  constexpr uint64_t kAt = 0x10000, kStride = 0x100;
  const auto copy = [](uint64_t k) { return kAt + k * kStride; };  // slot k's input copy
  const uint64_t kLast = (uint64_t{1} << 22) - 1;
  struct Case {
    const char* name;
    int32_t slots;
    uint64_t bytes;
    std::vector<CardRange> ranges;
  };
  const Case cases[] = {
      {"copies 3 to 5 met at their ends", 64, 0x10, {{copy(3) + 0xf, copy(5) + 1}}},
      {"between two copies", 64, 0x10, {{copy(3) + 0x10, copy(4)}}},
      {"below the first copy and past the last", 64, 0x10, {{0, kAt}, {copy(64), copy(70)}}},
      {"one copy across two ranges, and a range past the slots", 64, 0x10,
       {{copy(2), copy(2) + 8}, {copy(2) + 8, copy(3) + 1}, {copy(63), copy(80)}}},
      {"copies longer than the stride", 64, 0x280, {{copy(10), copy(10) + 1}}},
      {"no bytes", 64, 0, {{0, copy(64)}}},
      {"every copy", 64, 0x10, {{0, ~uint64_t{0}}}},
      {"one slot", 1, 0x10, {{0, ~uint64_t{0}}}},
      {"the last of 2^22 slots", 1 << 22, 0x10, {{copy(kLast) + 0xf, copy(kLast) + 0x100}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ActivationManager manager;
    ASSERT_EQ(initialize(manager, file, true, c.slots), StatusCode::OK);
    ASSERT_EQ(manager.count, c.slots);
    std::vector<int32_t> expected, visited;
    for (int32_t k = 0; k < c.slots; ++k) {
      const uint64_t begin = kAt + manager.getOffset(0, k, true), end = begin + c.bytes;
      for (const CardRange& r : c.ranges) {
        if (begin == end || begin >= r.end || end <= r.begin) continue;
        expected.push_back(k);
        break;
      }
    }
    EXPECT_TRUE(manager.forSlotsMeeting(0, true, kAt, c.bytes, c.ranges, [&](int32_t k) {
      visited.push_back(k);
      return true;
    }));
    EXPECT_EQ(visited, expected);
    if (expected.empty()) continue;
    visited.clear();
    EXPECT_FALSE(manager.forSlotsMeeting(0, true, kAt, c.bytes, c.ranges, [&](int32_t k) {
      visited.push_back(k);
      return false;
    }));
    EXPECT_EQ(visited, std::vector<int32_t>{expected.front()});
  }
}

TEST(ActivationManagerConcurrency, StopEndsEveryWaitAndRestartFreesTheSlots) {
  ActivationManager manager;
  ASSERT_EQ(initialize(manager, relocatableModel({16}), true, 1), StatusCode::OK);
  ASSERT_EQ(manager.acquire(), 0);
  std::vector<std::thread> waiters;
  std::atomic<int> stopped{0};
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      if (manager.acquire() == -1) ++stopped;
    });
  }
  EXPECT_TRUE(waitUntil([&] { return manager.waiting() == 3; }));
  manager.stop();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(stopped.load(), 3);
  EXPECT_EQ(manager.acquire(), -1);

  manager.restart();  // slot 0 was never released: launch starts with every slot free
  EXPECT_EQ(manager.acquire(), 0);

  ActivationManager fresh;  // before initialize there is no slot to wait for
  EXPECT_EQ(fresh.acquire(), -1);
  fresh.release(0);
}

}  // namespace
}  // namespace ketrovan::testing
