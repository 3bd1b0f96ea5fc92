// The NPU operation descriptor: per-core addresses, buffer descriptors with
// scales, maps and runs, the checks of the bundle's sequence-length rules and
// the cache areas, and re-binding.
#include "vyruntime/model/npu_op_desc.h"

#include <functional>
#include <stdexcept>

#include <gtest/gtest.h>

#include "chipdesc/platform.h"
#include "support/log_capture.h"
#include "support/model_fixtures.h"
#include "support/temp_dir.h"
#include "vyruntime/base/internal_utils.h"

namespace ketrovan {
namespace {

using namespace testing::fixtures;
using testing::expectError;
using testing::expectErrors;
using testing::LogCapture;
using Edit = std::function<void(zrb::Bundle&)>;

// Looks the expected address up in the chip description instead of hard-coding it. The
// function-local static builds the Platform on the first call and shares it among later ones.
uint64_t address(CoreId core, MemoryType type) {
  static const Platform platform;
  return platform.getCluster(core.cluster).getCore(core.core).getMemoryAddress(type);
}

// Small edits of a bundle's lists.
template <typename Record>
std::vector<Record> edited(const std::vector<Record>& records, size_t index, std::function<void(Record&)> edit) {
  // The list is copied, changed at one index and returned whole, because the bundle is written
  // back through setters that take a complete list. at() throws std::out_of_range if the fixture
  // has no record at that index, so a wrong index cannot pass unnoticed.
  std::vector<Record> copy = records;
  edit(copy.at(index));
  return copy;
}
// The std::function parameter type matters: edited() deduces Record from both of its arguments,
// and a bare lambda would make that deduction fail. Callers can pass lambdas here because this
// signature is not a template.
void editInput(zrb::Bundle& b, std::function<void(zrb::Input&)> edit, size_t i = 0) {
  b.setInputs(edited(b.getInputs(), i, edit));
}
void editOutput(zrb::Bundle& b, std::function<void(zrb::Output&)> edit, size_t i = 0) {
  b.setOutputs(edited(b.getOutputs(), i, edit));
}

// Two Single cores; an input of 4 x 4 x 3 and an output of 1 x 1 x 8.
zrb::Bundle twoCoreBundle() { return placedBundle(CoreMode::Single, {kC0Core0, kC0Core1}); }

TEST(NPUOpDescTest, DescribesCoresAndBuffers) {
  zrb::Bundle bundle = twoCoreBundle();
  // rmem() takes the register type and then the word index: the checks below read back type 1 and
  // index 3 for the first entry.
  bundle.setRmemIds({rmem(1, 3), rmem(2, 5)});
  editInput(bundle, [](zrb::Input& in) { in.scales = {0.5f}; });
  editOutput(bundle, [](zrb::Output& out) { out.scales = {0.5f}; });

  // Starting from an error value proves that the constructor itself writes OK. Tests that expect a
  // failure and start from OK prove the opposite direction in the same way.
  StatusCode status = StatusCode::InternalError;
  const NPUOpDesc desc(bundle, status);
  ASSERT_EQ(status, StatusCode::OK);
  // The descriptor keeps a pointer to the caller's bundle, not a copy, so the bundle has to
  // outlive the descriptor.
  EXPECT_EQ(desc.mBundle, &bundle);
  ASSERT_EQ(desc.mCoreAddresses.size(), 2u);
  for (const CoreId core : {kC0Core0, kC0Core1}) {
    const CoreRegisterAddresses& registers = desc.mCoreAddresses.at(core);
    EXPECT_EQ(registers.status_register, address(core, MemoryType::StatusRegister));
    EXPECT_EQ(registers.control_register, address(core, MemoryType::ControlRegister));
    EXPECT_EQ(registers.ddr, address(core, MemoryType::DDR));
    const std::vector<RmemAddress>& words = desc.mCoreRmemAddresses.at(core);
    ASSERT_EQ(words.size(), 2u);
    EXPECT_EQ(words[0].type, 1);
    EXPECT_EQ(words[0].index, 3u);
    // A register word is four bytes wide, so index 3 lies 3 * 4 = 12 bytes past the core's RMEM
    // base, and index 5 lies 20 bytes past it.
    EXPECT_EQ(words[0].address, address(core, MemoryType::RMEM) + 12);
    EXPECT_EQ(words[1].address, address(core, MemoryType::RMEM) + 20);
  }

  ASSERT_EQ(desc.mInputs.size(), 1u);
  const NPUIODesc& in = desc.mInputs[0];
  // 4 * 4 * 3 = 48 elements. The maps and the single copy run below cover the same 48.
  EXPECT_EQ(in.buffer_info.original_size(), 48u);
  EXPECT_EQ(in.channel_group_size, 64u);
  // Inputs hold the reciprocal of the stored scale, 1 / 0.5 = 2, while the output below keeps the
  // stored 0.5. Swapping the two would scale data the wrong way.
  EXPECT_EQ(in.scale.scale, 2.0f);  // the reciprocal
  EXPECT_TRUE(in.scale.is_uniform);
  EXPECT_TRUE(in.scale.scale_list.empty());
  EXPECT_EQ(in.reposition_maps[0].size(), 48u);
  EXPECT_EQ(in.reposition_maps[1].size(), 48u);
  ASSERT_EQ(in.copy_runs.size(), 1u);
  EXPECT_EQ(in.copy_runs[0].lengths, std::vector<uint32_t>{48});  // few channels: host order
  EXPECT_EQ(in.npu_data_type, static_cast<uint8_t>(DataType::Int8));

  ASSERT_EQ(desc.mOutputs.size(), 1u);
  const NPUIODesc& out = desc.mOutputs[0];
  EXPECT_EQ(out.scale.scale, 0.5f);  // as stored
  EXPECT_EQ(out.copy_runs.size(), 1u);
  EXPECT_TRUE(desc.mInputInterleave);
  EXPECT_TRUE(desc.mOutputInterleave);
  EXPECT_TRUE(desc.mOutputShapes.empty());
  EXPECT_TRUE(desc.mInputNames.empty());
  EXPECT_TRUE(desc.mCacheDesignations.empty());
}

// A core the core records name several times has each register word once,
// in the order of the words: its register memory holds each word once, and a
// list per record would take the product of two lists of the file.
TEST(NPUOpDescTest, ACoreNamedByManyRecordsHasEachRegisterWordOnce) {
  // Core0 appears in three of the four records. Appending the words once per record would give it
  // 3 * 2 = 6 entries, where the test wants 2. The result is keyed by core, so the four records
  // leave two entries.
  zrb::Bundle bundle = placedBundle(CoreMode::Single, {kC0Core0, kC0Core0, kC0Core1, kC0Core0});
  bundle.setRmemIds({rmem(1, 3), rmem(2, 5)});
  StatusCode status = StatusCode::InternalError;
  const NPUOpDesc desc(bundle, status);
  ASSERT_EQ(status, StatusCode::OK);
  ASSERT_EQ(desc.mCoreRmemAddresses.size(), 2u);
  for (const CoreId core : {kC0Core0, kC0Core1}) {
    const std::vector<RmemAddress>& words = desc.mCoreRmemAddresses.at(core);
    ASSERT_EQ(words.size(), 2u);
    EXPECT_EQ(words[0].index, 3u);
    EXPECT_EQ(words[0].address, address(core, MemoryType::RMEM) + 12);
    EXPECT_EQ(words[1].index, 5u);
    EXPECT_EQ(words[1].address, address(core, MemoryType::RMEM) + 20);
  }
}

// Every case edits its own two-core bundle, builds a descriptor that must succeed, and then checks
// the fields the edit should have changed.
TEST(NPUOpDescTest, ChannelGroupsLayoutsAndSequenceCapacity) {
  struct Case {
    const char* name;
    Edit edit;
    std::function<void(const NPUOpDesc&)> check;
  };
  const std::vector<Case> cases = {
      {"groups 0 and 1 take the defaults", [](zrb::Bundle& b) {
         // getCores() is copied, changed and set again, since the bundle takes the whole list. A
         // group size of 1 is treated like an unset one and becomes 64.
         auto cores = b.getCores();
         cores[0].legacyWord0 = 1;
         b.setCores(std::move(cores));
       },
       [](const NPUOpDesc& d) {
         EXPECT_EQ(d.mInputs[0].channel_group_size, 64u);
         EXPECT_EQ(d.mOutputs[0].channel_group_size, 64u);
       }},
      {"groups from the first core record", [](zrb::Bundle& b) {
         auto cores = b.getCores();
         // The first record's legacyWord0 becomes the group size of the inputs and its legacyWord1
         // that of the outputs. The second record gets a different legacyWord1, 32, to show that
         // it has no influence.
         cores[0].legacyWord0 = 2;
         cores[0].legacyWord1 = 16;
         cores[1].legacyWord1 = 32;
         b.setCores(std::move(cores));
       },
       [](const NPUOpDesc& d) {
         EXPECT_EQ(d.mInputs[0].channel_group_size, 2u);
         EXPECT_EQ(d.mOutputs[0].channel_group_size, 16u);
         // The output's 8 channels fit into one group of 16, so a single run still covers the
         // buffer.
         EXPECT_EQ(d.mOutputs[0].copy_runs[0].lengths.size(), 1u);
       }},
      {"no core records", [](zrb::Bundle& b) { b.setCores({}); },
       [](const NPUOpDesc& d) {
         // With no record to read a group size from, the default of 64 applies, and the per-core
         // maps stay empty without this counting as an error.
         EXPECT_EQ(d.mInputs[0].channel_group_size, 64u);
         EXPECT_TRUE(d.mCoreAddresses.empty());
         EXPECT_TRUE(d.mCoreRmemAddresses.empty());
       }},
      {"file runs kept, no maps", [](zrb::Bundle& b) {
         editInput(b, [](zrb::Input& in) {
           in.memoryFormat = 1;
           // The three lists are source offsets, lengths and destination offsets. These runs swap
           // the halves of the 48 elements: 0 to 23 go to 24 and up, and 24 to 47 go to 0 and up.
           in.layoutRuns = {{{0, 24}, {24, 24}, {24, 0}}};
         });
       },
       [](const NPUOpDesc& d) {
         // When the file brings its own runs, the descriptor takes them over and leaves both
         // reposition maps empty, so code that uses the maps must cope with empty ones.
         EXPECT_TRUE(d.mInputs[0].reposition_maps[0].empty());
         EXPECT_TRUE(d.mInputs[0].reposition_maps[1].empty());
         ASSERT_EQ(d.mInputs[0].copy_runs.size(), 1u);
         EXPECT_EQ(d.mInputs[0].copy_runs[0].dst_offsets, (std::vector<uint32_t>{24, 0}));
         EXPECT_EQ(d.mInputs[0].memory_format, 1);
         EXPECT_FALSE(d.mInputInterleave);
       }},
      {"sequence capacity from the record", [](zrb::Bundle& b) {
         editInput(b, [](zrb::Input& in) { in.maxSequenceLength = 7; });
         editOutput(b, [](zrb::Output& out) { out.maxSequenceLength = 9; });
       },
       [](const NPUOpDesc& d) {
         EXPECT_EQ(d.mInputs[0].sequence_capacity, 7u);
         EXPECT_EQ(d.mOutputs[0].sequence_capacity, 9u);
       }},
      {"a register of type 19 clears every capacity", [](zrb::Bundle& b) {
         editInput(b, [](zrb::Input& in) { in.maxSequenceLength = 7; });
         editOutput(b, [](zrb::Output& out) { out.maxSequenceLength = 9; });
         // The register of type 19 sits second in the list, behind one of type 18, so the search
         // has to look past the first entry. Its presence resets the capacities of inputs and
         // outputs alike, although the records still say 7 and 9.
         b.setRmemIds({rmem(18, 0), rmem(19, 1)});
       },
       [](const NPUOpDesc& d) {
         EXPECT_EQ(d.mInputs[0].sequence_capacity, 0u);
         EXPECT_EQ(d.mOutputs[0].sequence_capacity, 0u);
       }},
      {"per-channel scales", [](zrb::Bundle& b) {
         editInput(b, [](zrb::Input& in) {
           in.perChannel = true;
           in.scales = {1.0f, 2.0f, 4.0f};
         });
       },
       [](const NPUOpDesc& d) {
         // The reciprocal is taken per channel: 1, 2 and 4 become 1, 0.5 and 0.25. The list has
         // one value for each of the input's three channels.
         EXPECT_EQ(d.mInputs[0].scale.scale_list, (std::vector<float>{1.0f, 0.5f, 0.25f}));
         EXPECT_FALSE(d.mInputs[0].scale.is_uniform);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The bundle is rebuilt for each case, so that one case's edit cannot leak into the next.
    zrb::Bundle bundle = twoCoreBundle();
    c.edit(bundle);
    StatusCode status = StatusCode::InternalError;
    const NPUOpDesc desc(bundle, status);
    ASSERT_EQ(status, StatusCode::OK);
    c.check(desc);
  }
}

// The flag comes from the last buffer's format and is not combined over the list. Formats {4, 0,
// 1} give false although a 4 is present, and {0, 1, 4} give true although a 1 is present. An empty
// list leaves it false.
TEST(NPUOpDescTest, InterleaveFollowsTheLastBuffer) {
  for (const auto& [formats, interleave] : std::vector<std::pair<std::vector<uint8_t>, bool>>{
           {{0, 1, 4}, true}, {{4, 0, 1}, false}, {{}, false}}) {
    zrb::Bundle bundle = twoCoreBundle();
    std::vector<zrb::Input> inputs;
    for (uint8_t format : formats) {
      // Copies of the fixture's input differ in their memory format alone, so nothing else can
      // account for the result.
      zrb::Input in = bundle.getInputs()[0];
      in.memoryFormat = format;
      inputs.push_back(in);
    }
    bundle.setInputs(std::move(inputs));
    StatusCode status = StatusCode::InternalError;
    const NPUOpDesc desc(bundle, status);
    ASSERT_EQ(status, StatusCode::OK);
    EXPECT_EQ(desc.mInputInterleave, interleave);
  }
}

// A maximum extent is the linked rule's maxSize times the buffer's own extent on that axis, and 0
// where no rule is linked. Axis numbers run 0 for height, 1 for width and 2 for channel.
TEST(NPUOpDescTest, MaximaFollowTheSequenceLengthRules) {
  zrb::Bundle bundle = twoCoreBundle();
  zrb::SequenceLength width, channel;
  width.type = 0;
  width.maxSize = 100;
  width.maxCacheSize = 300;
  width.inputAxes = {{0, {axis(1)}}};
  width.outputAxes = {{0, {axis(0)}}};
  channel.type = 1;
  channel.maxSize = 5;
  channel.maxCacheSize = 700;
  channel.inputAxes = {{0, {axis(2)}}};
  bundle.setSequenceLengths({width, channel});
  editInput(bundle, [](zrb::Input& in) {
    // The link is stored twice: the rule names the buffer and axis, and the buffer names the rule
    // by index. Both sides must agree, or the descriptor is refused before the maxima are
    // computed.
    in.widthSequenceIndex = 0;
    in.channelSequenceIndex = 1;
  });
  editOutput(bundle, [](zrb::Output& out) { out.heightSequenceIndex = 0; });

  StatusCode status = StatusCode::InternalError;
  const NPUOpDesc desc(bundle, status);
  ASSERT_EQ(status, StatusCode::OK);
  const BufferInfo& in = desc.mInputs[0].buffer_info;
  EXPECT_EQ(in.max_height, 0u);
  // Width is 100 * 4 = 400 and channel is 5 * 3 = 15; the height has no rule and stays 0.
  EXPECT_EQ(in.max_width, 400u);
  EXPECT_EQ(in.max_channel, 15u);
  // The cache size is the channel rule's 700, not the width rule's 300. The output below is linked
  // to the rule with 300 through its height and still gets 0.
  EXPECT_EQ(in.max_cache_size, 700u);
  const BufferInfo& out = desc.mOutputs[0].buffer_info;
  EXPECT_EQ(out.max_height, 100u);
  EXPECT_EQ(out.max_cache_size, 0u);
}

// A rule that claims input 0's width and output 0's height, linked to both.
zrb::Bundle ruledBundle() {
  // The starting point for the refusal cases: it passes the checks unedited, so each edit
  // introduces one reason to fail. The input link (axis 1) and the output link (axis 0) are set on
  // the rule and on the buffers.
  zrb::Bundle bundle = twoCoreBundle();
  zrb::SequenceLength rule;
  rule.type = 0;
  rule.maxSize = 16;
  rule.inputAxes = {{0, {axis(1)}}};
  rule.outputAxes = {{0, {axis(0)}}};
  bundle.setSequenceLengths({rule});
  // Rules refer to registers by their position in this list, not by type or word index. Position 0
  // holds a sequence-length register (type 1) and position 1 a cache register (type 2), which lets
  // the cases below mix up the two kinds.
  bundle.setRmemIds({rmem(1, 0), rmem(2, 1)});
  editInput(bundle, [](zrb::Input& in) { in.widthSequenceIndex = 0; });
  editOutput(bundle, [](zrb::Output& out) { out.heightSequenceIndex = 0; });
  return bundle;
}

void editRule(zrb::Bundle& b, std::function<void(zrb::SequenceLength&)> edit, size_t j = 0) {
  // edited() reads the current rules and returns a new list, so replacing the bundle's list in the
  // same statement is fine.
  b.setSequenceLengths(edited(b.getSequenceLengths(), j, edit));
}

TEST(CheckSequenceLengthValidTest, EveryRefusal) {
  // Appends a copy of rule 0 with the given type. Its output axes are cleared so that a clash can
  // arise on the input axis alone. With type 0 the message names the later rule first, (1, 0);
  // with type 2 the copy claims no axis and is accepted.
  auto second = [](zrb::Bundle& b, uint8_t type) {
    zrb::SequenceLength rule = b.getSequenceLengths()[0];
    rule.type = type;
    rule.outputAxes.clear();
    auto rules = b.getSequenceLengths();
    rules.push_back(rule);
    b.setSequenceLengths(std::move(rules));
  };
  struct Case {
    const char* name;
    Edit edit;
    std::string message;  // empty: accepted
  };
  // Indices are stored unsigned but checked and printed as signed: 0xffffffff appears as -1 and
  // 0xfffffffe as -2. One rule that names the same axis twice clashes with itself, hence the pair
  // (0, 0). The last two cases compare a buffer's links in the order height, width, channel, where
  // -1 stands for no rule: the claims give [-1, 0, -1], and a channel index of 3 makes the actual
  // list [-1, 0, 3].
  const std::vector<Case> cases = {
      {"valid", [](zrb::Bundle&) {}, ""},
      {"invalid type", [](zrb::Bundle& b) { editRule(b, [](auto& r) { r.type = 0xff; }); },
       "Invalid SequenceLengthType - mSequenceLengths[0]"},
      {"input index", [](zrb::Bundle& b) { editRule(b, [](auto& r) { r.inputAxes[2] = {axis(0)}; }); },
       "Input index (2) of 0 th SequenceLength is out of valid range [0, 1)."},
      {"negative input index",
       [](zrb::Bundle& b) { editRule(b, [](auto& r) { r.inputAxes[0xffffffffu] = {axis(0)}; }); },
       "Input index (-1) of 0 th SequenceLength is out of valid range [0, 1)."},
      {"input axis type", [](zrb::Bundle& b) { editRule(b, [](auto& r) { r.inputAxes[0][0].type = 0xff; }); },
       "Invalid SequenceLengthAxisType - mSequenceLengths[0].input_axes[0]"},
      {"input axis", [](zrb::Bundle& b) { editRule(b, [](auto& r) { r.inputAxes[0][0].axis = 15; }); },
       "Invalid Axis - mSequenceLengths[0].input_axes[0]"},
      {"input axis claimed twice", [&](zrb::Bundle& b) { second(b, 0); },
       "Multiple SequenceLengths (1, 0) are pointing the same input axis."},
      {"a product rule claims no axis", [&](zrb::Bundle& b) { second(b, 2); }, ""},
      {"output index", [](zrb::Bundle& b) { editRule(b, [](auto& r) { r.outputAxes[3] = {axis(0)}; }); },
       "Output index (3) of 0 th SequenceLength is out of valid range [0, 1)."},
      {"output axis type", [](zrb::Bundle& b) { editRule(b, [](auto& r) { r.outputAxes[0][0].type = 0xff; }); },
       "Invalid SequenceLengthAxisType - mSequenceLengths[0].output_axes[0]"},
      {"output axis", [](zrb::Bundle& b) { editRule(b, [](auto& r) { r.outputAxes[0][0].axis = 3; }); },
       "Invalid Axis - mSequenceLengths[0].output_axes[0]"},
      {"output axis claimed twice",
       [](zrb::Bundle& b) { editRule(b, [](auto& r) { r.outputAxes[0].push_back(axis(0)); }); },
       "Multiple SequenceLengths (0, 0) are pointing the same output axis."},
      {"register index", [](zrb::Bundle& b) { editRule(b, [](auto& r) { r.rmemIds = {5}; }); },
       "RmemId index of mSequenceLengths[0] is out of index (5 < 0 || 5 >= 2"},
      {"negative cache register index",
       [](zrb::Bundle& b) { editRule(b, [](auto& r) { r.cacheRmemIds = {0xfffffffeu}; }); },
       "RmemId index of mSequenceLengths[0] is out of index (-2 < 0 || -2 >= 2"},
      {"sequence register type", [](zrb::Bundle& b) { editRule(b, [](auto& r) { r.rmemIds = {1}; }); },
       "Invalid RmemType - 1 th RmemId should be SequenceLength"},
      {"cache register type", [](zrb::Bundle& b) { editRule(b, [](auto& r) { r.cacheRmemIds = {1, 0}; }); },
       "Invalid RmemType - 0 th RmemId should be related to Cache"},
      {"input index unclaimed", [](zrb::Bundle& b) { editInput(b, [](auto& in) { in.channelSequenceIndex = 3; }); },
       "Input 0 doesn't match correct Sequencelength (expected: [-1, 0, -1], actual: [-1, 0, 3])"},
      {"output axis without its index", [](zrb::Bundle& b) { editOutput(b, [](auto& o) { o.heightSequenceIndex = -1; }); },
       "Output 0 doesn't match correct Sequencelength (expected: [0, -1, -1], actual: [-1, -1, -1])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zrb::Bundle bundle = ruledBundle();
    c.edit(bundle);
    LogCapture log;
    // The check runs on its own first, so that its status and message are tested apart from the
    // constructor that also calls it.
    EXPECT_EQ(checkSequenceLengthValid(bundle), c.message.empty() ? StatusCode::OK : StatusCode::Model_BrokenZRB);
    expectError(log, c.message);

    // The descriptor stops at the check, with its core addresses only.
    if (c.message.empty()) continue;
    // Messages from the direct call are dropped before the constructor runs the same check and
    // logs again.
    log.clear();
    StatusCode status = StatusCode::OK;
    const NPUOpDesc desc(bundle, status);
    EXPECT_EQ(status, StatusCode::Model_BrokenZRB);
    // The constructor fills the core addresses before the sequence-length check and the buffers
    // and register words after it. These three expectations pin that order, so moving a step
    // changes what a failed descriptor contains.
    EXPECT_EQ(desc.mCoreAddresses.size(), 2u);
    EXPECT_TRUE(desc.mInputs.empty());
    EXPECT_TRUE(desc.mCoreRmemAddresses.empty());
  }
}

TEST(GetMaxSequenceSizeTest, IndexOfARecordOrNone) {
  zrb::SequenceLength rule;
  rule.maxSize = 33;
  const std::vector<zrb::SequenceLength> rules = {rule};
  LogCapture log;
  StatusCode status = StatusCode::InternalError;
  // Index -1 means that the axis has no rule. It gives 0 with status OK and logs nothing, unlike
  // other indices outside the list.
  EXPECT_EQ(getMaxSequenceSize(rules, -1, status), 0u);
  EXPECT_EQ(status, StatusCode::OK);
  EXPECT_EQ(getMaxSequenceSize(rules, 0, status), 33u);
  EXPECT_EQ(status, StatusCode::OK);
  // With one rule, 1 is the first index past the end, and -2 shows that a negative index other
  // than -1 is an error. Both give 0, so the status is what tells them apart from "no rule".
  for (int32_t index : {1, -2}) {
    EXPECT_EQ(getMaxSequenceSize(rules, index, status), 0u);
    EXPECT_EQ(status, StatusCode::Model_BrokenZRB);
  }
  expectErrors(log, {"Failed to find target SequenceLength", "Failed to find target SequenceLength"});
}

TEST(ReadScaleTest, UniformPerChannelAndReciprocal) {
  StatusCode status = StatusCode::InternalError;
  // The flags after the values are per-channel and reciprocal, in that order. 1 / 4 = 0.25 goes
  // into the single scale field.
  Scale scale = readScale({4.0f}, false, true, status);
  EXPECT_EQ(status, StatusCode::OK);
  EXPECT_EQ(scale.scale, 0.25f);
  EXPECT_TRUE(scale.is_uniform);
  scale = readScale({1.0f, 2.0f}, true, true, status);
  EXPECT_EQ(scale.scale_list, (std::vector<float>{1.0f, 0.5f}));
  // In per-channel mode the values go into the list and the single field stays 0, so readers have
  // to look at is_uniform before choosing one.
  EXPECT_EQ(scale.scale, 0.0f);
  scale = readScale({0.0f}, false, true, status);
  // A stored zero has an infinite reciprocal in IEEE arithmetic.
  EXPECT_TRUE(std::isinf(scale.scale));
  for (bool reciprocal : {true, false}) {
    LogCapture log;
    // Two values without the per-channel flag contradict each other. The result comes back empty
    // and not marked uniform, whether or not a reciprocal was asked for.
    scale = readScale({1.0f, 2.0f}, false, reciprocal, status);
    EXPECT_EQ(status, StatusCode::Model_InvalidScaleValue);
    EXPECT_TRUE(scale.scale_list.empty());
    EXPECT_FALSE(scale.is_uniform);
    expectErrors(log, {"Input Property implies uniform scale, but the real data has more than one element."});
  }
}

// Files that would divide by zero, overflow 32-bit fields or send copies out of
// their buffers are refused when the descriptor is built.
TEST(NPUOpDescTest, RefusesBuffersTheLayoutCodeCouldNotUseSafely) {
  // Builds an edit that installs two sets of runs. The first set is valid, and its last write ends
  // at 40 + 24 = 64, exactly the buffer's end. The second set is the one under test, which is why
  // the messages name copy runs 1.
  auto outOfBounds = [](std::vector<uint32_t> src, std::vector<uint32_t> lengths, std::vector<uint32_t> dst) {
    // The lists are captured by value because the returned edit runs long after this call has
    // ended. The inner lambda may capture by reference, since editInput calls it at once.
    return [=](zrb::Bundle& b) {
      editInput(b, [&](zrb::Input& in) {
        in.memoryFormat = 2;
        in.channel = 4;  // an NPU buffer of 64 elements for a host item of 48
        in.layoutRuns = {{{0, 24}, {24, 24}, {40, 0}}, {src, lengths, dst}};
      });
    };
  };
  struct Case {
    const char* name;
    Edit edit;
    StatusCode status;
    std::string message;
  };
  // Limits are hit by one element where possible. A run of 9 from 40 ends at 49 of 48 host
  // elements, and one of 8 at 57 ends at 65 of 64. The offset 0xfffffff0 plus 0x20 would wrap to
  // 0x10 in 32 bits and look valid, so the sum must be wider. Destinations 0 and 7 with length 8
  // share element 7. The accepted case ends exactly at 48 and 64. For the element count, 65536 *
  // 65536 * 8 = 34359738368.
  const std::vector<Case> cases = {
      {"zero original height", [](zrb::Bundle& b) { editInput(b, [](auto& in) { in.originalHeight = 0; }); },
       StatusCode::Model_BrokenZRB, "Input 0 has a zero dimension (original 0x4x3, reshaped 4x4x3)."},
      {"zero reshaped channel", [](zrb::Bundle& b) { editOutput(b, [](auto& o) { o.reshapedChannel = 0; }); },
       StatusCode::Model_BrokenZRB, "Output 0 has a zero dimension (original 1x1x8, reshaped 1x1x0)."},
      {"element count beyond 32 bits",
       [](zrb::Bundle& b) { editOutput(b, [](auto& o) { o.height = o.width = 65536; }); },
       StatusCode::Model_BrokenZRB, "Output 0: the element counts (8, 8, 34359738368) do not fit 32 bits."},
      {"maximum extent beyond 32 bits", [](zrb::Bundle& b) {
         zrb::SequenceLength rule;
         rule.type = 1;
         // The extent is 2^31 times the input's height of 4, which is 8589934592. maxSize itself
         // still fits 32 bits, so the product has to be formed in 64 bits for the check to see it.
         rule.maxSize = 1u << 31;
         rule.inputAxes = {{0, {axis(0)}}};
         b.setSequenceLengths({rule});
         editInput(b, [](auto& in) { in.heightSequenceIndex = 0; });
       },
       StatusCode::Model_BrokenZRB, "Input 0: the maximum extent 8589934592 of axis 0 does not fit 32 bits."},
      {"positions beyond 32 bits",
       [](zrb::Bundle& b) {
         // The reshaped count is 1 * 2^27 * 16 = 2^31 and the original count 2 * 1 * 8 = 16. Both
         // fit 32 bits, so the case passes the check on element counts and reaches the later one
         // on positions.
         editOutput(b, [](auto& o) { o.originalHeight = 2, o.channel = 16, o.reshapedWidth = 1u << 27, o.reshapedChannel = 16; });
       },
       StatusCode::Model_BrokenZRB, "Output 0: its buffer positions do not fit 32 bits."},
      {"uniform scale of two values", [](zrb::Bundle& b) { editOutput(b, [](auto& o) { o.scales = {1, 2}; }); },
       StatusCode::Model_InvalidScaleValue,
       "Input Property implies uniform scale, but the real data has more than one element."},
      {"uniform scale without a value", [](zrb::Bundle& b) { editInput(b, [](auto& in) { in.scales = {}; }); },
       StatusCode::Model_InvalidScaleValue, "Input Property implies uniform scale, but the real data has no element."},
      {"per-channel scales for fewer channels", [](zrb::Bundle& b) {
         editInput(b, [](auto& in) {
           in.perChannel = true;
           // Two scales for an input of three channels: a per-channel list has to match the
           // channel count, or channel 2 would have no scale.
           in.scales = {1, 2};
         });
       },
       StatusCode::Model_InvalidScaleValue,
       "Input Property implies per-channel scale, but the real data has 2 elements for 3 channels."},
      {"copy-run lists of unequal length",
       [](zrb::Bundle& b) {
         editInput(b, [](auto& in) {
           in.memoryFormat = 1;
           // One source offset and one length, but no destination offset. The lists are read in
           // parallel, so their lengths are compared before a run is examined.
           in.layoutRuns = {{{0}, {48}, {}}};
         });
       },
       StatusCode::Model_BrokenZRB, "Copy runs 0 of Input 0 are invalid: the offset and length lists differ in length."},
      {"run past the host item", outOfBounds({40}, {9}, {0}), StatusCode::Model_BrokenZRB,
       "Copy runs 1 of Input 0 are invalid: run 0 reads past its source."},
      {"run past the NPU buffer", outOfBounds({0}, {8}, {57}), StatusCode::Model_BrokenZRB,
       "Copy runs 1 of Input 0 are invalid: run 0 writes past its destination."},
      {"run offset that wraps", outOfBounds({0xfffffff0u}, {0x20}, {0}), StatusCode::Model_BrokenZRB,
       "Copy runs 1 of Input 0 are invalid: run 0 reads past its source."},
      {"overlapping destinations", outOfBounds({0, 8}, {8, 8}, {0, 7}), StatusCode::Model_BrokenZRB,
       "Copy runs 1 of Input 0 are invalid: destinations overlap."},
      {"runs within bounds", outOfBounds({0, 8}, {8, 40}, {56, 0}), StatusCode::OK, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zrb::Bundle bundle = twoCoreBundle();
    c.edit(bundle);
    LogCapture log;
    StatusCode status = StatusCode::InternalError;
    const NPUOpDesc desc(bundle, status);
    EXPECT_EQ(status, c.status);
    expectError(log, c.message);
    if (status != StatusCode::OK) {
      // Register words are filled after the buffers, so an empty map shows that the constructor
      // stopped at the refused buffer.
      EXPECT_TRUE(desc.mCoreRmemAddresses.empty());
    }
  }
}

// One Single core whose input of 0x1000 bytes lies at inputAt and whose output at outputAt.
zrb::Bundle cacheBundle(const std::vector<std::pair<uint64_t, uint64_t>>& areas) {
  zrb::Bundle bundle;
  zrb::Input in = input(1, 1, 0x1000);
  zrb::Output out = output(1, 1, 8);
  std::vector<CoreId> cores;
  for (size_t k = 0; k < areas.size(); ++k) {
    // Pair k goes to the k-th core of cluster 0; at() throws if a test passes more pairs than the
    // cluster has cores.
    const CoreId core = coresOf(Cluster::Cluster0).at(k);
    cores.push_back(core);
    in.designations.push_back(designation(CoreMode::Single, core, areas[k].first));
    out.designations.push_back(designation(CoreMode::Single, core, areas[k].second));
  }
  bundle.setCores(coreRecords(CoreMode::Single, cores));
  bundle.setInputs({in});
  bundle.setOutputs({out});
  zrb::SequenceLength rule;
  rule.type = 1;
  // The flag marks the rule as having a cache. Without it no cache area is computed, as the Global
  // mode test shows at its end.
  rule.flag = true;
  bundle.setSequenceLengths({rule});
  return bundle;
}

TEST(UpdateCacheDesignationsTest, TheGapBetweenInputsAndOutputs) {
  // The list starts with a stale entry, so the check after the failed call shows that the function
  // empties it rather than leaving old areas behind.
  std::vector<zrb::CacheDesignation> designations = {zrb::CacheDesignation{}};
  LogCapture log;
  const zrb::Bundle bundle = cacheBundle({{0x0, 0x3000}, {0x10000, 0x12000}, {0x20000, 0x21000}});
  // Three cores with gaps of 0x2000, 0x1000 and 0: the second differs.
  EXPECT_EQ(updateCacheDesignations(designations, bundle), StatusCode::Model_BrokenZRB);
  EXPECT_TRUE(designations.empty());
  expectErrors(log, {"Failed to initialize CacheDesignation - Different size"});

  const zrb::Bundle one = cacheBundle({{0x0, 0x3000}});
  ASSERT_EQ(updateCacheDesignations(designations, one), StatusCode::OK);
  ASSERT_EQ(designations.size(), 1u);
  const zrb::CacheDesignation& area = designations[0];
  EXPECT_EQ(area.name, "cache_0");
  // The area runs from the end of the input, 0x0 + 0x1000, to the start of the output at 0x3000.
  // That makes 0x2000 bytes, which the record carries in layerHash.
  EXPECT_EQ(area.layerHash, 0x2000u);  // the size
  EXPECT_EQ(area.cacheType, static_cast<uint8_t>(CacheType::Default));
  EXPECT_TRUE(area.legacyDesignations.empty());
  ASSERT_EQ(area.entries.size(), 1u);
  EXPECT_EQ(area.entries[0].value, 0);
  ASSERT_EQ(area.entries[0].designations.size(), 1u);
  const zrb::Designation& d = area.entries[0].designations[0];
  EXPECT_EQ(d.address, 0x1000u);
  // A set flag marks the address as absolute. With a cleared flag it would count as an offset from
  // the core's DDR area, as the getCoreDesignations test shows.
  EXPECT_TRUE(d.flag);
  EXPECT_EQ(d.legacyCore, CoreId{});
  // The core is recorded in config, while legacyCore keeps its default value. Code that looks for
  // an area's core has to read config.
  EXPECT_EQ(d.config.core, kC0Core0);
  EXPECT_EQ(d.memoryKind, 6u);
  EXPECT_EQ(d.legacyCoreMode, 15u);
}

TEST(UpdateCacheDesignationsTest, AreasAndTheirRefusals) {
  // Reported as the output start when a core has no output. A missing input is reported as an end
  // of 0, so the "no input" case fails on its size of 0x3000 bounds instead of being taken as an
  // area.
  constexpr uint64_t kNone = ~0ull;
  auto invalid = [](uint64_t end, uint64_t start) {
    return fmt::format("[0x10001] Failed to initialize CacheDesignation -Invalid cache area (0x{:x} ~ 0x{:x})", end,
                       start);
  };
  struct Case {
    const char* name;
    zrb::Bundle bundle;
    Edit edit;
    std::string message;  // empty: accepted
    uint64_t size;
  };
  // An area needs an input end at or below the output start and the same size on each core; a size
  // of 0 is fine if the cores agree on it. A first gap of 0 still counts as the reference, so 0
  // followed by 0x100 is refused as different.
  const std::vector<Case> cases = {
      {"equal gaps", cacheBundle({{0x0, 0x3000}, {0x10000, 0x13000}}), [](zrb::Bundle&) {}, "", 0x2000},
      {"empty gaps everywhere", cacheBundle({{0x0, 0x1000}, {0x10000, 0x11000}}), [](zrb::Bundle&) {}, "", 0},
      {"an empty first gap and a second one",
       cacheBundle({{0x0, 0x1000}, {0x10000, 0x11100}}), [](zrb::Bundle&) {},
       "Failed to initialize CacheDesignation - Different size", 0},
      {"output inside the inputs", cacheBundle({{0x0, 0x800}}), [](zrb::Bundle&) {}, invalid(0x1000, 0x800), 0},
      {"no output on the core", cacheBundle({{0x0, 0x3000}}),
       [](zrb::Bundle& b) { editOutput(b, [](auto& o) { o.designations.clear(); }); }, invalid(0x1000, kNone), 0},
      {"no input on the core", cacheBundle({{0x0, 0x3000}}),
       [](zrb::Bundle& b) { editInput(b, [](auto& in) { in.designations.clear(); }); }, invalid(0, 0x3000), 0},
      {"sized by the sequence capacity", cacheBundle({{0x0, 0x8000}}),
       [](zrb::Bundle& b) {
         editInput(b, [](auto& in) {
           // The capacity multiplies the original item: 8 * 2 * 3 * 100 = 4800 bytes. The area is
           // what remains up to 0x8000, that is 32768 - 4800 = 27968.
           in.maxSequenceLength = 8;
           in.originalHeight = 2, in.originalWidth = 3, in.originalChannel = 100;
         });
       },
       "", 0x8000 - 4800},
      {"a capacity whose product passes 32 bits", cacheBundle({{0x0, 0x8000}}),
       [](zrb::Bundle& b) {
         editInput(b, [](auto& in) {
           // 0x10000 * 0x10000 is 2^32. In 32 bits the input would shrink to 0 bytes and the area
           // would seem valid, whereas the expected message shows the full end of 0x100000000.
           in.maxSequenceLength = 0x10000;
           in.originalChannel = 0x10000, in.originalHeight = in.originalWidth = 1;
         });
       },
       invalid(0x100000000, 0x8000), 0},
      {"sized by the sequence maxima", cacheBundle({{0x0, 0x8000}}),
       [](zrb::Bundle& b) {
         editRule(b, [](auto& r) { r.maxSize = 10; });
         editInput(b, [](auto& in) {
           in.ioType = 4;
           in.channelSequenceIndex = 0;
           in.originalChannel = 7;  // 70 channels, aligned to 128
           // The channel count comes from the rule, 7 * 10 = 70 rounded up to 128, and not from
           // the NPU channel value of 5. Height and width are the NPU ones, so the input takes 2 *
           // 3 * 128 = 768 bytes.
           in.height = 2, in.width = 3, in.channel = 5;
         });
       },
       "", 0x8000 - 2 * 3 * 128},
      {"a file's own areas", cacheBundle({{0x0, 0x800}}),
       [](zrb::Bundle& b) {
         // These addresses would be refused if a gap were computed, as the case "output inside the
         // inputs" shows. Success with 77 unchanged means that areas stored in the file take
         // precedence.
         zrb::CacheDesignation own;
         own.name = "kv";
         own.layerHash = 77;
         b.setCacheDesignations({own});
       },
       "", 77},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The table is const and the edit changes its argument, so each case works on a copy.
    zrb::Bundle bundle = c.bundle;
    c.edit(bundle);
    std::vector<zrb::CacheDesignation> designations;
    LogCapture log;
    const StatusCode status = updateCacheDesignations(designations, bundle);
    EXPECT_EQ(status, c.message.empty() ? StatusCode::OK : StatusCode::Model_BrokenZRB);
    expectError(log, c.message);
    if (c.message.empty()) {
      ASSERT_EQ(designations.size(), 1u);
      EXPECT_EQ(designations[0].layerHash, c.size);
    } else {
      EXPECT_TRUE(designations.empty());
    }
  }
}

TEST(UpdateCacheDesignationsTest, GlobalModeUsesTheGlobalCoresOnly) {
  zrb::Bundle bundle = cacheBundle({{0x0, 0x3000}});
  zrb::Input in = bundle.getInputs()[0];
  zrb::Output out = bundle.getOutputs()[0];
  in.designations = {designation(CoreMode::Global, kC0Global, 0x100)};
  out.designations = {designation(CoreMode::Global, kC0Global, 0x2100)};
  bundle.setInputs({in});
  bundle.setOutputs({out});
  // Core0 is among the records but has no buffer here. One designation comes out, for the Global
  // core, with 0x2100 - (0x100 + 0x1000) = 0x1000 bytes.
  bundle.setCores(coreRecords(CoreMode::Global, {kC0Core0, kC0Global}));
  std::vector<zrb::CacheDesignation> designations;
  ASSERT_EQ(updateCacheDesignations(designations, bundle), StatusCode::OK);
  ASSERT_EQ(designations[0].entries[0].designations.size(), 1u);
  EXPECT_EQ(designations[0].entries[0].designations[0].config.core, kC0Global);
  EXPECT_EQ(designations[0].layerHash, 0x1000u);

  // Without a rule that has a cache there is no area.
  editRule(bundle, [](auto& r) { r.flag = false; });
  // One more stale entry makes sure that the list is also emptied on the path that succeeds
  // without computing an area.
  designations.push_back({});
  EXPECT_EQ(updateCacheDesignations(designations, bundle), StatusCode::OK);
  EXPECT_TRUE(designations.empty());
}

TEST(NPUOpDescTest, ACacheAreaFailureKeepsTheBuffers) {
  // Gaps of 0 and 0x100 differ, so the cache areas fail while the buffers themselves are valid.
  const zrb::Bundle bundle = cacheBundle({{0x0, 0x1000}, {0x10000, 0x11100}});
  LogCapture log;
  StatusCode status = StatusCode::OK;
  const NPUOpDesc desc(bundle, status);
  EXPECT_EQ(status, StatusCode::Model_BrokenZRB);
  EXPECT_EQ(desc.mInputs.size(), 1u);
  EXPECT_EQ(desc.mOutputs.size(), 1u);
  // Cache areas come last in the constructor, so the parts built before them survive the failure.
  // The map has one entry per core even though this bundle lists no register words.
  EXPECT_EQ(desc.mCoreRmemAddresses.size(), 2u);
  EXPECT_TRUE(desc.mCacheDesignations.empty());
}

TEST(NPUOpDescTest, RebindingRepointsAndRebuildsTheCacheAreas) {
  const zrb::Bundle original = cacheBundle({{0x0, 0x3000}});
  StatusCode status = StatusCode::InternalError;
  NPUOpDesc desc(original, status);
  ASSERT_EQ(status, StatusCode::OK);
  ASSERT_EQ(desc.mCacheDesignations.size(), 1u);
  EXPECT_EQ(desc.mCacheDesignations[0].entries[0].designations[0].address, 0x1000u);

  // The relocated copy lies elsewhere.
  const zrb::Bundle relocated = cacheBundle({{0x40000, 0x44000}});
  // Rebinding repoints the descriptor and recomputes the cache areas from the new addresses: the
  // start is 0x40000 + 0x1000 = 0x41000 and the size 0x44000 - 0x41000 = 0x3000. Leaving out the
  // second step would keep the area at the old 0x1000.
  EXPECT_EQ(desc.rebindBundle(relocated), StatusCode::OK);
  EXPECT_EQ(desc.mBundle, &relocated);
  EXPECT_EQ(desc.mCacheDesignations[0].entries[0].designations[0].address, 0x41000u);
  EXPECT_EQ(desc.mCacheDesignations[0].layerHash, 0x3000u);
  EXPECT_EQ(desc.mInputs.size(), 1u);

  // Moving carries the bundle pointer and the areas over, so the new descriptor depends on the
  // lifetime of the relocated bundle and not on that of the first one.
  const NPUOpDesc moved = std::move(desc);
  EXPECT_EQ(moved.mBundle, &relocated);
  EXPECT_EQ(moved.mCacheDesignations.size(), 1u);
}

TEST(GetCoreDesignationsTest, ExpandedCoresAndTheirBufferAddresses) {
  zrb::Bundle bundle = placedBundle(CoreMode::Multi, {kC0Core1, kC0Core2, kC1Core1, kC0Global});
  editInput(bundle, [](zrb::Input& in) {
    // Clearing the flag turns 0x1000 into an offset, so the expected address for Core2 adds that
    // core's DDR base, while Core1's stays 0x1000.
    in.designations[1].flag = false;  // Core2's input: an offset from its DDR area
  });
  zrb::Output second = bundle.getOutputs()[0];
  // Dropping the first designation leaves this output without an address on Core1.
  second.designations.erase(second.designations.begin());  // not on Core1
  bundle.setOutputs({bundle.getOutputs()[0], second});
  StatusCode status = StatusCode::InternalError;
  const NPUOpDesc desc(bundle, status);
  ASSERT_EQ(status, StatusCode::OK);

  // Registers come from the cores in the second argument, here the Global core, while buffer
  // addresses come from the expanded cores in the third.
  const CoreDesignations multi = desc.getCoreDesignations(CoreMode::Multi, {kC0Global},
                                                          {kC0Core1, kC0Core2, kC1Core1}, kC0Global);
  EXPECT_EQ(multi.control_registers, std::vector<uint64_t>{address(kC0Global, MemoryType::ControlRegister)});
  EXPECT_EQ(multi.status_registers, std::vector<uint64_t>{address(kC0Global, MemoryType::StatusRegister)});
  ASSERT_EQ(multi.input_addresses.size(), 1u);
  // Three expanded cores are passed but two addresses come out, for Core1 and Core2; kC1Core1 adds
  // none.
  EXPECT_EQ(multi.input_addresses[0],
            (std::vector<uint64_t>{0x1000, 0x1000 + address(kC0Core2, MemoryType::DDR)}));
  ASSERT_EQ(multi.output_addresses.size(), 2u);
  EXPECT_EQ(multi.output_addresses[0], (std::vector<uint64_t>{0x8000, 0x8000}));
  // A core without a designation is skipped, not filled with a placeholder. Address lists may
  // therefore differ in length between buffers, and a position in one is not a core number.
  EXPECT_EQ(multi.output_addresses[1], (std::vector<uint64_t>{0x8000}));

  // Group modes use the group core; others the cores as given.
  const CoreDesignations global = desc.getCoreDesignations(CoreMode::Global4, {kC0Global}, {}, kC1Core1);
  EXPECT_EQ(global.input_addresses[0], std::vector<uint64_t>{0x1000});
  const CoreDesignations single = desc.getCoreDesignations(CoreMode::Single, {kC0Core2, kC0Core1}, {}, {});
  EXPECT_EQ(single.control_registers.size(), 2u);
  // The addresses follow the order of the cores passed in: Core2 was named first, so its DDR-based
  // address leads, although Core1 comes first in the bundle.
  EXPECT_EQ(single.input_addresses[0], (std::vector<uint64_t>{0x1000 + address(kC0Core2, MemoryType::DDR), 0x1000}));

  try {
    // Core3 is not among the bundle's cores, so the checked lookup throws instead of returning an
    // empty result.
    desc.getCoreDesignations(CoreMode::Single, {kC0Core3}, {}, {});
    FAIL() << "a core without addresses was looked up";
  } catch (const std::out_of_range& error) {
    // The exact text is part of the expectation. It is the wording of std::map::at in the MSVC
    // standard library; other standard libraries phrase it differently.
    EXPECT_STREQ(error.what(), "invalid map<K, T> key");
  }
}

TEST(NPUOpDescTest, ACoreTheChipLacksIsTheCheckedLookupsError) {
  zrb::Bundle bundle = twoCoreBundle();
  // The cluster value is cast from a number that the platform does not have, which gets an unknown
  // core past the type system.
  bundle.setCores(coreRecords(CoreMode::Single, {{static_cast<Cluster>(0x30000), Core::Core0}}));
  StatusCode status = StatusCode::OK;
  // An unknown core surfaces as an exception from the constructor, not through the status
  // argument, so callers that look at the status alone would miss it.
  EXPECT_THROW(NPUOpDesc(bundle, status), std::out_of_range);
}

// The fixtures written as a file and loaded back describe the same operation.
TEST(NPUOpDescTest, ALoadedFileOfTheFixturesGivesTheSameDescriptor) {
  zrb::Bundle bundle = ruledBundle();
  zrb::Bundle cached = cacheBundle({{0x0, 0x3000}, {0x10000, 0x13000}});
  editInput(bundle, [](zrb::Input& in) {
    in.name = "tokens";
    in.perChannel = true;
    in.scales = {1.0f, 2.0f, 4.0f};
  });
  zrb::RelocEntry reloc;
  // Block, address entry and address list share the key 0x1000, and the block size of 0x200 is
  // read back after loading.
  reloc.blocks[0x1000] = {0x1000, 0x200, 1};
  reloc.addresses.emplace(0x1000, zrb::RelocAddr{{3, 4}, {}, {}});
  reloc.addressList = {0x1000};
  bundle.setRelocAddrs({reloc});
  testing::TempDir dir;
  ASSERT_TRUE(testing::zrbfile::writeZrb(testing::fixtures::modelFileOf({bundle, cached})).save(dir.file("m.zrb")));
  // Declared after the temporary directory and so destroyed before it, which means the directory
  // outlives the loaded file object.
  zrb::ZRB file;
  ASSERT_TRUE(file.load(dir.file("m.zrb"), true));
  ASSERT_EQ(file.getBundles().size(), 2u);

  StatusCode status = StatusCode::InternalError;
  const NPUOpDesc expected(bundle, status);
  ASSERT_EQ(status, StatusCode::OK);
  // Built from the loaded bundle and compared with the descriptor of the in-memory one. The edited
  // scales and the rule's links have to survive the file for the derived fields to match.
  const NPUOpDesc loaded(file.getBundles()[0], status);
  ASSERT_EQ(status, StatusCode::OK);
  EXPECT_EQ(loaded.mInputs[0].scale.scale_list, expected.mInputs[0].scale.scale_list);
  EXPECT_EQ(loaded.mInputs[0].reposition_maps, expected.mInputs[0].reposition_maps);
  EXPECT_EQ(loaded.mOutputs[0].buffer_info.max_height, expected.mOutputs[0].buffer_info.max_height);
  EXPECT_EQ(loaded.mCoreAddresses.size(), expected.mCoreAddresses.size());
  // The descriptor does not show these fields directly, so they are compared on the loaded bundle
  // itself.
  const zrb::Bundle& back = file.getBundles()[0];
  EXPECT_EQ(back.getInputs()[0].name, "tokens");
  EXPECT_EQ(back.getCores()[1].core, kC0Core1);
  EXPECT_EQ(back.getInputs()[0].designations[1].config.core, kC0Core1);
  ASSERT_EQ(back.getSequenceLengths()[0].inputAxes.count(0), 1u);
  EXPECT_EQ(back.getSequenceLengths()[0].inputAxes.at(0).at(0).axis, 1);
  EXPECT_EQ(back.getSequenceLengths()[0].rmemIds, bundle.getSequenceLengths()[0].rmemIds);
  EXPECT_EQ(back.getRmemIds().size(), 2u);
  ASSERT_EQ(back.getRelocAddrs().size(), 1u);
  EXPECT_EQ(back.getRelocAddrs()[0].blocks.at(0x1000).size, 0x200u);

  const NPUOpDesc withCache(file.getBundles()[1], status);
  ASSERT_EQ(status, StatusCode::OK);
  ASSERT_EQ(withCache.mCacheDesignations.size(), 1u);
  // Both cores have the same gap, 0x3000 - 0x1000 and 0x13000 - 0x11000, so the second bundle
  // yields one area of 0x2000 after the round trip as well.
  EXPECT_EQ(withCache.mCacheDesignations[0].layerHash, 0x2000u);
}

}  // namespace
}  // namespace ketrovan
