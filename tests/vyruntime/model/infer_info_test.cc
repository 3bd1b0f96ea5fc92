// Per-request inference information: input extents, output extents and register
// values from the bundle's sequence-length rules, in the shape and batch forms.
#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include <gtest/gtest.h>
#include <tavrel/tensor.h>

#include "support/log_capture.h"
#include "support/model_fixtures.h"
#include "vyruntime/model/npu_op_desc.h"

namespace ketrovan {
namespace {

using namespace testing::fixtures;
using testing::expectError;
using testing::expectErrors;
using testing::LogCapture;
using Shapes = std::vector<std::vector<int64_t>>;
using Lists = std::vector<std::vector<int32_t>>;

// A descriptor with the bundle it refers to.
struct Operation {
  // Held through a pointer so that its address survives moving the Operation: the descriptor
  // refers to this object, and the tests edit it through `op.bundle` to change what later requests
  // see. Declared before the descriptor, so it is destroyed after it.
  std::unique_ptr<zrb::Bundle> bundle;
  std::unique_ptr<NPUOpDesc> desc;
};

// Copies the caller's bundle and builds the descriptor on that copy, so edits made by one test
// case stay out of the bundle passed in. The status starts as an error, so a constructor that
// never wrote it would fail the check.
Operation describe(const zrb::Bundle& bundle) {
  Operation op{std::make_unique<zrb::Bundle>(bundle), nullptr};
  StatusCode status = StatusCode::InternalError;
  op.desc = std::make_unique<NPUOpDesc>(*op.bundle, status);
  EXPECT_EQ(status, StatusCode::OK);
  return op;
}

// Input 0 of 1 x 1 x 3 per step, whose width a rule follows; output 0 whose
// width the rule extends. Registers: a sequence length (x2 + 1) and cache
// registers of types 2, 3 and 11.
zrb::Bundle sequenceBundle(uint8_t type = 0, uint8_t firstAxisType = 0) {
  zrb::SequenceLength rule;
  rule.type = type;
  rule.maxSize = 16;
  rule.maxCacheSize = 20;
  rule.word3 = 3;  // cache offset
  // The value bounds two things in the batch form: the number of entries, and the cache ids, which
  // must stay below it. With 4 here an id of 4 is refused as "4 > 3".
  rule.word4 = 4;  // largest batch count
  rule.flag = true;
  // Both lists hold positions in the register list set below: position 0 receives the sequence
  // length, positions 1 to 3 receive the length plus the cache size. A test that shortens or
  // reorders the registers has to keep these lists in step.
  rule.rmemIds = {0};
  rule.cacheRmemIds = {1, 2, 3};
  return widthRuleBundle(rule, {rmem(1, 0, 2.0f, 1.0f), rmem(2, 1), rmem(3, 2), rmem(11, 3)}, firstAxisType);
}

// With no rule, an input's sequence extent is its dimension divided by the step size: width 16
// over 1 gives 16, height 8 over 8 and channel 3 over 3 give 1. Outputs stay at 1 and registers at
// 0.
TEST(AcquireInferInfoTest, WithoutRulesTheExtentsAreDividedOnly) {
  zrb::Bundle bundle = placedBundle(CoreMode::Single, {kC0Core0});
  zrb::Input in = input(8, 1, 3);
  // The replacement input keeps the designations of the placed bundle's own input; only its step
  // dimensions change.
  in.designations = bundle.getInputs()[0].designations;
  bundle.setInputs({in});
  bundle.setOutputs({bundle.getOutputs()[0], bundle.getOutputs()[0]});
  bundle.setRmemIds({rmem(5, 0), rmem(6, 1)});
  const Operation op = describe(bundle);

  StatusCode status = StatusCode::InternalError;
  // The same extents in four layouts: with and without a batch dimension, channel last and channel
  // first. Format 7 is read as channel first, like 1, and is handed back unchanged in
  // `memory_format`.
  for (const auto& [shape, format] : std::vector<std::pair<std::vector<int64_t>, uint8_t>>{
           {{2, 8, 16, 3}, 0}, {{2, 3, 8, 16}, 1}, {{8, 16, 3}, 0}, {{3, 8, 16}, 7}}) {
    const InferInfo info = op.desc->acquireInferInfo({shape}, format, 0, status);
    EXPECT_EQ(status, StatusCode::OK);
    EXPECT_EQ(info.input_seqlens, (Lists{{1, 16, 1}}));
    EXPECT_EQ(info.output_seqlens, (Lists{{1, 1, 1}, {1, 1, 1}}));
    EXPECT_EQ(info.rmem_args, (Lists{{0, 0}}));
    EXPECT_EQ(info.memory_format, format);
  }

  // An entry is its sequence length, its cache size and its cache id, in that order. The batch
  // form returns one register list per entry, even when no rule fills the registers.
  const std::vector<BatchParam> three = {{1, 0, 0}, {1, 0, 1}, {1, 0, 2}};
  InferInfo info = op.desc->acquireInferInfo({{8, 16, 3}}, 0, three, status);
  EXPECT_EQ(status, StatusCode::OK);
  EXPECT_EQ(info.rmem_args, (Lists{{0, 0}, {0, 0}, {0, 0}}));
  // The vector type is spelled out because a bare `{}` could also initialize the integer cache
  // size and so select the shape form.
  info = op.desc->acquireInferInfo({{8, 16, 3}}, 0, std::vector<BatchParam>{}, status);
  EXPECT_EQ(status, StatusCode::OK);
  EXPECT_TRUE(info.rmem_args.empty());

  // The edit goes to the bundle the descriptor already refers to, so the next request sees it
  // without a new descriptor. It also stays in force for the tensor forms below, which is why
  // their three entries give one list.
  op.bundle->setIndex(4);  // one task for all entries
  info = op.desc->acquireInferInfo({{8, 16, 3}}, 0, three, status);
  EXPECT_EQ(status, StatusCode::OK);
  EXPECT_EQ(info.rmem_args, (Lists{{0, 0}}));

  // The tensor forms read the tensors' shapes.
  const std::vector<tavrel::Tensor> tensors = {
      tavrel::Tensor(tavrel::TensorData(std::vector<int64_t>{2, 3, 8, 16}, tavrel::DType::kF32))};
  EXPECT_EQ(op.desc->acquireInferInfoForTensors(tensors, 1, 0, status).input_seqlens, (Lists{{1, 16, 1}}));
  EXPECT_EQ(op.desc->acquireInferInfoForTensorsBatched(tensors, 1, three, status).rmem_args, (Lists{{0, 0}}));
  EXPECT_EQ(status, StatusCode::OK);
}

TEST(AcquireInferInfoTest, ShapeFormDerivesTheLengthWithTheCache) {
  // The first axis counts the cache: extent 10 with 4 cached gives length 6.
  const Operation op = describe(sequenceBundle(0, 1));
  StatusCode status = StatusCode::InternalError;
  InferInfo info = op.desc->acquireInferInfo({{1, 10, 3}}, 0, 4, status);
  ASSERT_EQ(status, StatusCode::OK);
  // The extents keep the full 10 that the input holds, cached steps included. Only the length
  // derived for the registers has the 4 cached steps taken off.
  EXPECT_EQ(info.input_seqlens, (Lists{{1, 10, 1}}));
  EXPECT_EQ(info.output_seqlens, (Lists{{1, 10, 1}}));
  // 6 * 2 + 1; then 6 + 4 for the cache registers of types 2, 3 and 11.
  EXPECT_EQ(info.rmem_args, (Lists{{13, 10, 10, 10}}));

  // Type 11 drops the whole channel groups of the cache past its offset.
  zrb::Bundle big = sequenceBundle(0, 0);
  // The first axis does not count the cache here, so the length stays 10 and the cache comes on
  // top: 10 + 130 = 140. The limit is raised to 1000 below because 140 would exceed the bundle's
  // 20.
  big.setRmemIds({rmem(1, 0), rmem(2, 1), rmem(10, 2), rmem(11, 3)});
  std::vector<zrb::SequenceLength> rules = big.getSequenceLengths();
  rules[0].maxCacheSize = 1000;
  big.setSequenceLengths(std::move(rules));
  const Operation wide = describe(big);
  info = wide.desc->acquireInferInfo({{1, 10, 3}}, 0, 130, status);
  ASSERT_EQ(status, StatusCode::OK);
  EXPECT_EQ(info.rmem_args, (Lists{{10, 140, 140, 140 - 128}}));
  // With a single cached step type 11 has nothing to drop, so it holds 10 + 1 = 11 like the other
  // cache registers.
  info = wide.desc->acquireInferInfo({{1, 10, 3}}, 0, 1, status);
  ASSERT_EQ(status, StatusCode::OK);
  EXPECT_EQ(info.rmem_args, (Lists{{10, 11, 11, 11}}));
}

// The cache size is added to a cache register exactly, not through float32,
// where 16,777,217 is 16,777,216 and 2^31 - 11 rounds to 2^31.
TEST(AcquireInferInfoTest, CacheRegistersAddTheCacheSizeExactly) {
  zrb::Bundle big = sequenceBundle(0, 0);
  big.setRmemIds({rmem(1, 0), rmem(2, 1), rmem(10, 2), rmem(3, 3, 1.0f, 0.5f)});
  std::vector<zrb::SequenceLength> rules = big.getSequenceLengths();
  // The largest 32-bit limit, so that no case is refused for its size and only the arithmetic is
  // tested. The second case lands exactly on the largest int32: 2147483637 + 10 = 2147483647.
  rules[0].maxCacheSize = 0xffffffffu;
  big.setSequenceLengths(std::move(rules));
  const Operation wide = describe(big);
  struct Case {
    int32_t cache;
    int32_t expected;  // 10, the sequence length, plus the cache size
  };
  for (const Case& c : std::vector<Case>{{16777217, 16777227}, {2147483637, 2147483647}, {130, 140}}) {
    SCOPED_TRACE(c.cache);
    StatusCode status = StatusCode::InternalError;
    const InferInfo info = wide.desc->acquireInferInfo({{1, 10, 3}}, 0, c.cache, status);
    ASSERT_EQ(status, StatusCode::OK);
    // The offset 0.5 of the last register is truncated away.
    EXPECT_EQ(info.rmem_args, (Lists{{10, c.expected, c.expected, c.expected}}));
  }
}

// A cache register's value that no 32-bit word holds (a file's offset of
// 1e10, or -3e9) is refused, not cut to its low bits; 2^32 - 1 is a word. A
// line past int64 (-3e38 per step and -3e38) is refused before type 11 takes
// its channel groups away, naming the value it would hold.
TEST(AcquireInferInfoTest, CacheRegistersPastThirtyTwoBitsAreRefused) {
  struct Case {
    uint8_t type;
    float scale;
    float offset;
    int32_t cache;
    StatusCode status;
    // Registers are returned as signed words, so an unsigned value above 2^31 - 1 shows up
    // negative: 4294967040 is 2^32 - 256 and reads as -256.
    int32_t stored;
    std::string held;  // what the refusal names
  };
  // For 10 steps the line gives 10 * -3e38 - 3e38 = -3.3e39. That is past the float32 range of
  // about 3.4e38, hence the "-inf" in the expected messages.
  constexpr float kHuge = -3e38f;
  // A scale of 0 leaves the offset alone as the line's value, whatever the length. The cache sizes
  // 63, 100 and 700 show that the refusal of type 11 does not depend on how much of the cache it
  // would drop.
  for (const Case& c : std::vector<Case>{{3, 0.0f, 1e10f, 0, StatusCode::Model_CacheOverflow, 0, "10000000000"},
                                         {10, 0.0f, -3e9f, 0, StatusCode::Model_CacheOverflow, 0, "-3000000000"},
                                         {11, 0.0f, 1e10f, 0, StatusCode::Model_CacheOverflow, 0, "10000000000"},
                                         {11, kHuge, kHuge, 63, StatusCode::Model_CacheOverflow, 0, "-inf"},
                                         {11, kHuge, kHuge, 100, StatusCode::Model_CacheOverflow, 0, "-inf"},
                                         {11, kHuge, kHuge, 700, StatusCode::Model_CacheOverflow, 0, "-inf"},
                                         {3, kHuge, kHuge, 700, StatusCode::Model_CacheOverflow, 0, "-inf"},
                                         {3, 0.0f, 4294967040.0f, 0, StatusCode::OK, -256, ""}}) {
    SCOPED_TRACE(::testing::Message() << int(c.type) << " " << c.offset << " " << c.cache);
    zrb::Bundle bundle = sequenceBundle(0, 0);
    bundle.setRmemIds({rmem(1, 0), rmem(c.type, 1, c.scale, c.offset)});
    std::vector<zrb::SequenceLength> rules = bundle.getSequenceLengths();
    // This bundle has two registers, so the rule's cache list shrinks to the one that exists.
    rules[0].cacheRmemIds = {1};
    // Above the largest length plus cache size used, 10 + 700. The limit does not bound the word a
    // type 3 register stores: the last case succeeds with 4294967040.
    rules[0].maxCacheSize = 1000;
    bundle.setSequenceLengths(std::move(rules));
    const Operation op = describe(bundle);
    StatusCode status = StatusCode::InternalError;
    LogCapture log;
    const InferInfo info = op.desc->acquireInferInfo({{1, 10, 3}}, 0, c.cache, status);
    ASSERT_EQ(status, c.status);
    if (c.status == StatusCode::OK) {
      EXPECT_EQ(info.rmem_args, (Lists{{10, c.stored}}));
    } else {
      expectError(log, "Cache register RmemId[1] would hold " + c.held + ", which no 32-bit register word holds");
    }
  }
}

TEST(AcquireInferInfoTest, ShapeFormFixedAndProductLengths) {
  // Rule 0 fixes input 0's height at 512; rule 1 multiplies input 0's height and width.
  zrb::Bundle bundle = sequenceBundle();
  std::vector<zrb::SequenceLength> rules = bundle.getSequenceLengths();
  rules[0].type = 1;
  rules[0].maxSize = 512;
  rules[0].inputAxes = {{0, {axis(0)}}};
  rules[0].outputAxes.clear();
  // The cache registers go with their list, since the bundle gets only two registers below, one
  // for each rule's length.
  rules[0].cacheRmemIds.clear();
  zrb::SequenceLength product;
  product.type = 2;
  product.inputAxes = {{0, {axis(0), axis(1)}}};
  product.rmemIds = {1};
  rules.push_back(product);
  bundle.setSequenceLengths(std::move(rules));
  bundle.setRmemIds({rmem(1, 0), rmem(1, 1)});
  zrb::Input in = bundle.getInputs()[0];
  // Links the input's height to rule 0 and unlinks its width. The product in rule 1 therefore
  // takes the fixed 512 for the height but the request's own 7 for the width, 3584 in all.
  in.heightSequenceIndex = 0;
  in.widthSequenceIndex = -1;
  bundle.setInputs({in});
  zrb::Output out = bundle.getOutputs()[0];
  out.widthSequenceIndex = -1;
  bundle.setOutputs({out});
  const Operation op = describe(bundle);

  StatusCode status = StatusCode::InternalError;
  const InferInfo info = op.desc->acquireInferInfo({{2, 7, 3}}, 0, 0, status);
  ASSERT_EQ(status, StatusCode::OK);
  EXPECT_EQ(info.rmem_args, (Lists{{512, 512 * 7}}));  // the linked height counts 512, not 2
  EXPECT_EQ(info.output_seqlens, (Lists{{1, 1, 1}}));  // fixed and product rules set no extent
}

TEST(AcquireInferInfoTest, ShapeFormRefusals) {
  using Edit = std::function<void(zrb::Bundle&)>;
  // Turns an edit of the first rule into an edit of the bundle. The rules are copied out, changed
  // and set back as a whole, so the change takes effect only through `setSequenceLengths`.
  auto rule = [](std::function<void(zrb::SequenceLength&)> edit) {
    return [edit](zrb::Bundle& b) {
      auto rules = b.getSequenceLengths();
      edit(rules[0]);
      b.setSequenceLengths(std::move(rules));
    };
  };
  struct Case {
    const char* name;
    Edit edit;
    Shapes shapes;
    int32_t cache;
    StatusCode status;
    std::string message;  // empty: no line
  };
  const Shapes ten = {{1, 10, 3}};
  // Some of the numbers: "off the relation" compares 10 * 1 + 4 = 14 with the channel extent, 3 /
  // 3 = 1. In "cache sum past 32 bits" the register gives 8 * 536870912 + 512 = 4294967808, which
  // 32 bits would cut to 512. The extent 2^32 + 10 would be cut to a valid 10, so the message must
  // show the full width.
  const std::vector<Case> cases = {
      {"batch-count rule", rule([](auto& r) { r.type = 3; }), ten, 0, StatusCode::Model_BrokenZRB, ""},
      {"extent above the maximum", [](zrb::Bundle&) {}, {{1, 17, 3}}, 0, StatusCode::Model_ShapeMismatched,
       "Sequence length of inputs[0] exceeds maximum value (17 > 16)"},
      {"off the relation", rule([](auto& r) { r.inputAxes[0].push_back(axis(2, 1.0f, 4.0f)); }), ten, 0,
       StatusCode::Model_ShapeMismatched, "Sequence length of inputs[0] violates the dependency (10*1+4 != 1)"},
      {"cache above its maximum", [](zrb::Bundle&) {}, ten, 11, StatusCode::Model_CacheOverflow,
       "Sum of sequence length and cache size exceeds max cache size (21 > 20)"},
      {"cache sum past 32 bits",
       [](zrb::Bundle& b) { b.setRmemIds({rmem(1, 0), rmem(2, 1, 536870912.0f, 512.0f), rmem(3, 2), rmem(11, 3)}); },
       {{1, 8, 3}}, 0, StatusCode::Model_CacheOverflow,
       "Sum of sequence length and cache size exceeds max cache size (4294967808 > 20)"},
      {"negative cache size", [](zrb::Bundle&) {}, ten, -1, StatusCode::Model_CacheOverflow,
       "Cache size must not be negative (-1)."},
      {"a rule without inputs", rule([](auto& r) { r.inputAxes.clear(); }), ten, 0, StatusCode::Model_BrokenZRB,
       "SequenceLength[0] names no input axis."},
      {"a first input without axes", rule([](auto& r) { r.inputAxes[0].clear(); }), ten, 0,
       StatusCode::Model_BrokenZRB, "SequenceLength[0] names no input axis."},
      {"too few shapes", [](zrb::Bundle&) {}, {}, 0, StatusCode::Model_ShapeMismatched, "Expected 1 input shapes, got 0."},
      {"a shape of rank 2", [](zrb::Bundle&) {}, {{10, 3}}, 0, StatusCode::Model_ShapeMismatched,
       "Input 0 has 2 dimensions; 3 or 4 expected."},
      {"a negative extent", [](zrb::Bundle&) {}, {{1, -10, 3}}, 0, StatusCode::Model_ShapeMismatched,
       "Input 0 has an invalid extent (height 1, width -10, channel 3)."},
      {"an extent past 32 bits", [](zrb::Bundle&) {}, {{1, (int64_t{1} << 32) + 10, 3}}, 0,
       StatusCode::Model_ShapeMismatched, "Input 0 has an invalid extent (height 1, width 4294967306, channel 3)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh bundle and descriptor, because its edit changes the bundle for good.
    const Operation op = describe(sequenceBundle());
    c.edit(*op.bundle);  // after the load check, which refuses some of these rules
    LogCapture log;
    // Every case here expects a refusal, so starting from OK makes a call that leaves the status
    // unwritten fail.
    StatusCode status = StatusCode::OK;
    op.desc->acquireInferInfo(c.shapes, 0, c.cache, status);
    EXPECT_EQ(status, c.status);
    expectError(log, c.message);
  }
}

// The first list puts a cache type where the rule expects its sequence register, the second a
// sequence type where it expects a cache register. Each list replaces the previous one whole, so
// one descriptor serves both rounds.
TEST(AcquireInferInfoTest, RegistersOfAChangedBundleAreCheckedPerRequest) {
  const Operation op = describe(sequenceBundle());
  for (const auto& [ids, message] : std::vector<std::pair<std::vector<zrb::RmemId>, std::string>>{
           {{rmem(2, 0), rmem(2, 1), rmem(3, 2), rmem(11, 3)}, "RmemId[0] is not a SequenceLength"},
           {{rmem(1, 0), rmem(1, 1), rmem(3, 2), rmem(11, 3)}, "RmemId[1] is not related to cache"}}) {
    op.bundle->setRmemIds(std::vector<zrb::RmemId>(ids));
    LogCapture log;
    StatusCode status = StatusCode::OK;
    op.desc->acquireInferInfo({{1, 10, 3}}, 0, 0, status);
    EXPECT_EQ(status, StatusCode::Model_BrokenZRB);
    expectErrors(log, {message});
  }
}

// Registers of types 15, 18 to 21 besides the rule's.
zrb::Bundle batchBundle(uint8_t type) {
  zrb::Bundle bundle = sequenceBundle(type);
  std::vector<zrb::SequenceLength> rules = bundle.getSequenceLengths();
  rules[0].cacheRmemIds = {1};
  // The entries used with this bundle reach 5 + 20 = 25, above the 20 that `sequenceBundle`
  // allows.
  rules[0].maxCacheSize = 1000;
  // A rule of type 3 takes its length from the number of batch entries, so it names no input axis,
  // and the input's width is unlinked from it below.
  if (type == 3) rules[0].inputAxes.clear();
  bundle.setSequenceLengths(std::move(rules));
  bundle.setRmemIds({rmem(1, 0), rmem(2, 1), rmem(15, 2), rmem(18, 3), rmem(19, 4), rmem(20, 5), rmem(21, 6)});
  if (type == 3) {
    zrb::Input in = bundle.getInputs()[0];
    in.widthSequenceIndex = -1;
    bundle.setInputs({in});
  }
  return bundle;
}

TEST(AcquireInferInfoTest, BatchFormRegistersPerEntry) {
  // The lengths 3 + 5 + 2 add up to the input's width of 10, which the derived rule requires. The
  // cache ids are distinct, below 4, and deliberately not in entry order.
  const std::vector<BatchParam> entries = {{3, 10, 2}, {5, 20, 0}, {2, 0, 1}};
  StatusCode status = StatusCode::InternalError;

  const Operation derived = describe(batchBundle(0));
  InferInfo info = derived.desc->acquireInferInfo({{1, 10, 3}}, 0, entries, status);
  ASSERT_EQ(status, StatusCode::OK);
  EXPECT_EQ(info.output_seqlens, (Lists{{1, 10, 1}}));
  // sequence, cache (length + cache size), cache id, count, total, lengths before, lengths before
  EXPECT_EQ(info.rmem_args, (Lists{{3, 13, 2, 3, 10, 0, 0}, {5, 25, 0, 3, 10, 3, 3}, {2, 2, 1, 3, 10, 8, 8}}));

  // With the counting rule the length is the number of entries, 3, so the output extent and the
  // type 19 total are 3 instead of 10. Type 20 still sums the lengths of earlier entries (0, 3,
  // 8), while type 21 counts the earlier entries (0, 1, 2).
  const Operation counted = describe(batchBundle(3));
  info = counted.desc->acquireInferInfo({{1, 10, 3}}, 0, entries, status);
  ASSERT_EQ(status, StatusCode::OK);
  EXPECT_EQ(info.output_seqlens, (Lists{{1, 3, 1}}));
  EXPECT_EQ(info.rmem_args, (Lists{{3, 13, 2, 3, 3, 0, 0}, {5, 25, 0, 3, 3, 3, 1}, {2, 2, 1, 3, 3, 8, 2}}));

  // One task for all entries: one list, whose sequence registers take the rule's length.
  derived.bundle->setIndex(4);
  info = derived.desc->acquireInferInfo({{1, 10, 3}}, 0, entries, status);
  ASSERT_EQ(status, StatusCode::OK);
  EXPECT_EQ(info.rmem_args, (Lists{{10, 20, 2, 3, 10, 0, 0}}));
}

TEST(AcquireInferInfoTest, BatchFormRefusals) {
  struct Case {
    const char* name;
    std::function<void(zrb::Bundle&)> edit;
    std::vector<BatchParam> entries;
    StatusCode status;
    std::string message;  // empty: no line
  };
  auto rule = [](std::function<void(zrb::SequenceLength&)> edit) {
    return [edit](zrb::Bundle& b) {
      auto rules = b.getSequenceLengths();
      edit(rules[0]);
      b.setSequenceLengths(std::move(rules));
    };
  };
  auto none = [](zrb::Bundle&) {};
  // The first two cases remove the rules, which shows that duplicate ids are refused without any.
  // In the second, the third entry repeats 3 before the fourth repeats 7, so 3 is named. In this
  // form `maxSize` bounds each entry, not the sum: 4, 6 and 0 pass a maximum of 6 although they
  // add up to 10.
  const std::vector<Case> cases = {
      {"duplicate cache id, before anything", [](zrb::Bundle& b) { b.setSequenceLengths({}); },
       {{5, 0, 0}, {5, 0, 0}}, StatusCode::Model_InvalidBatchParam,
       "Duplicated `cache_id` is detected (`cache_id` = 0). Please ensure that no duplicate `cache_id` exist across "
       "batches."},
      {"the first entry to repeat an earlier id names it", [](zrb::Bundle& b) { b.setSequenceLengths({}); },
       {{1, 0, 7}, {1, 0, 3}, {1, 0, 3}, {1, 0, 7}}, StatusCode::Model_InvalidBatchParam,
       "Duplicated `cache_id` is detected (`cache_id` = 3). Please ensure that no duplicate `cache_id` exist across "
       "batches."},
      {"lengths that do not add up", none, {{4, 0, 0}, {5, 0, 1}}, StatusCode::Model_InvalidBatchParam,
       "Sequence Length is mismatched between input and `BatchParam` (expected: 10, actual: 9)"},
      {"no entries", none, {}, StatusCode::Model_InvalidBatchParam,
       "Sequence Length is mismatched between input and `BatchParam` (expected: 10, actual: 0)"},
      {"entries within the maximum, their sum beyond it", rule([](auto& r) { r.maxSize = 6; }),
       {{4, 0, 0}, {6, 0, 1}, {0, 0, 2}}, StatusCode::OK, ""},
      {"an entry above the maximum", rule([](auto& r) { r.maxSize = 9; }), {{10, 0, 0}},
       StatusCode::Model_ShapeMismatched, "Sequence length of exceeds maximum value (10 > 9)"},
      {"a file without batch bound", rule([](auto& r) { r.word4 = 0; }), {{10, 0, 0}},
       StatusCode::Model_InvalidBatchParam, "Batch size exceeds maximum value (1 > 0)"},
      {"cache id at the bound", none, {{10, 0, 4}}, StatusCode::Model_InvalidBatchParam,
       "Cache Id exceeds maximum value (4 > 3)"},
      {"negative cache id", none, {{10, 0, -1}}, StatusCode::Model_InvalidBatchParam,
       "Cache Id exceeds maximum value (-1 > 3)"},
      {"extent above the capacity", [](zrb::Bundle& b) {
         zrb::Input in = b.getInputs()[0];
         // The input has a limit of its own besides the rule's: a width of 10 is within the rule's
         // 16 but above this 8.
         in.maxSequenceLength = 8;
         b.setInputs({in});
       },
       {{10, 0, 0}}, StatusCode::Model_ShapeMismatched, "Sequence length of inputs[0] exceeds maximum value (10 > 8)"},
      {"fixed rule", rule([](auto& r) { r.type = 1; }), {{10, 0, 0}}, StatusCode::Model_BrokenZRB, ""},
      {"product rule", rule([](auto& r) { r.type = 2; }), {{10, 0, 0}}, StatusCode::Model_BrokenZRB, ""},
      {"cache above its maximum", rule([](auto& r) { r.maxCacheSize = 14; }), {{10, 5, 0}},
       StatusCode::Model_CacheOverflow, "Sum of sequence length and cache size exceeds max cache size (15 > 14)"},
      {"negative cache size", none, {{10, -3, 0}}, StatusCode::Model_CacheOverflow,
       "Cache size must not be negative (-3)."},
      {"one task without entries", [](zrb::Bundle& b) { b.setIndex(4); }, {}, StatusCode::Model_InvalidBatchParam,
       "The bundle runs all batch entries as one task, which needs at least one `BatchParam`."},
      {"a rule without inputs", rule([](auto& r) { r.inputAxes.clear(); }), {{10, 0, 0}},
       StatusCode::Model_BrokenZRB, "SequenceLength[0] names no input axis."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Operation op = describe(batchBundle(0));
    c.edit(*op.bundle);
    LogCapture log;
    StatusCode status = StatusCode::OK;
    op.desc->acquireInferInfo({{1, 10, 3}}, 0, c.entries, status);
    EXPECT_EQ(status, c.status);
    expectError(log, c.message);
  }

  // Without entries a derived length of 0 is accepted, with no register lists.
  const Operation op = describe(batchBundle(0));
  StatusCode status = StatusCode::InternalError;
  const InferInfo info = op.desc->acquireInferInfo({{1, 0, 3}}, 0, std::vector<BatchParam>{}, status);
  EXPECT_EQ(status, StatusCode::OK);
  EXPECT_TRUE(info.rmem_args.empty());
}

// Requests only read the descriptor and its bundle: any number may run at once.
TEST(AcquireInferInfoTest, ConcurrentRequestsOnOneDescriptor) {
  const Operation op = describe(batchBundle(0));
  const std::vector<BatchParam> entries = {{3, 10, 2}, {5, 20, 0}, {2, 0, 1}};
  StatusCode status = StatusCode::InternalError;
  // Computed before any thread starts, so the threads compare their results with those of a
  // request that ran alone.
  const InferInfo expected = op.desc->acquireInferInfo({{1, 10, 3}}, 0, entries, status);
  ASSERT_EQ(status, StatusCode::OK);
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Everything is captured by reference, which holds because the threads are joined before these
    // locals go away. Each thread writes only its own status and results; the mismatch count is
    // shared and therefore atomic.
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        StatusCode own = StatusCode::InternalError;
        const InferInfo batch = op.desc->acquireInferInfo({{1, 10, 3}}, 0, entries, own);
        // Mixes the shape form into the batch requests with another format and a cache size, so
        // that different kinds of request overlap on the one descriptor.
        const InferInfo shape = op.desc->acquireInferInfo({{1, 10, 3}}, 1, 4, own);
        if (batch.rmem_args != expected.rmem_args || shape.memory_format != 1) ++mismatches;
      }
    });
  }
  // All threads must have ended before the count is read, and a `std::thread` destroyed while
  // still joinable would terminate the process.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace ketrovan
