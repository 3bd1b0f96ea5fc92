// Model descriptions: shapes, layer graphs and their refusals, graph dumps, and
// the variants of a model file, read on one thread and on several.
#include "vyruntime/model/model_desc.h"

#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/env_guard.h"
#include "support/log_capture.h"
#include "support/model_desc_writer.h"
#include "support/model_fixtures.h"
#include "support/temp_dir.h"
#include "support/zrb_writer.h"
#include "vyruntime/model/npu_op_desc.h"
#include "zrb/zrb.h"

namespace ketrovan {
namespace {

using nlohmann::json;
using testing::EnvGuard;
using testing::LogCapture;
using testing::TempDir;
using testing::modeldesc::Description;
using testing::modeldesc::hostLayer;
using testing::modeldesc::npuLayer;
using Shape = std::vector<int64_t>;
using Names = std::vector<std::string>;

// When this variable is set, reading a description also writes its graph to the named file. The
// tests switch it on through EnvGuard.
constexpr const char* kDumpGraph = "VYRUNTIME_DEV_DUMP_GRAPH";

// Descriptors of bundles: they refer to their bundles, which must stay put.
std::vector<NPUOpDesc> descriptorsOf(const std::deque<zrb::Bundle>& store, size_t first) {
  std::vector<NPUOpDesc> descs;
  // Starting at first leaves out the bundles of earlier calls, so descriptor 0 of the result
  // belongs to store[first]. Layer bundle indices count from there.
  for (size_t i = first; i < store.size(); ++i) {
    StatusCode status = StatusCode::InternalError;
    // The constructor reports through status, so it is reset before each descriptor and an OK left
    // by the one before cannot hide a failure.
    descs.emplace_back(store[i], status);
    EXPECT_EQ(status, StatusCode::OK);
  }
  return descs;
}

std::string readText(const std::string& path) {
  // Read as binary so that the comparison with an expected dump is byte for byte. A file that
  // cannot be opened gives an empty string, which then fails the caller's comparison.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Each test gets its own instance, and so its own directory, bundle store and file counter. The
// usual path is bundles() for the descriptors, then init() to write a document and read it into a
// ModelDesc. Descriptors refer into the store, so they must not outlive the test.
class ModelDescTest : public ::testing::Test {
 protected:
  // NPU operation descriptors of bundles with one input and the given numbers
  // of outputs, one per bundle.
  std::vector<NPUOpDesc> bundles(const std::vector<size_t>& outputCounts) {
    // Taken before the new bundles are added; a test may call this several times and gets
    // descriptors of the new ones alone.
    const size_t first = store.size();
    for (const size_t count : outputCounts) {
      zrb::Bundle& bundle = store.emplace_back();
      bundle.setInputs({testing::fixtures::input(1, 1, 8)});
      // The shapes of these outputs need not match the description: reading compares how many
      // outputs a layer and its bundle have, as the shape cases with other sizes show.
      bundle.setOutputs(std::vector<zrb::Output>(count, testing::fixtures::output(1, 1, 4)));
    }
    return descriptorsOf(store, first);
  }

  // Writes the document as a description file and reads it.
  StatusCode init(ModelDesc& desc, const json& document, std::vector<NPUOpDesc>& npuOpDescs) {
    // The counter gives each document its own file, so several reads in one test do not overwrite
    // each other.
    const std::string path = dir.file("desc" + std::to_string(files++) + ".bin");
    // EXPECT and not ASSERT, because a fatal assertion needs a function that returns void.
    EXPECT_TRUE(testing::modeldesc::writeMsgpack(path, document));
    return desc.init(path, npuOpDescs);
  }
  StatusCode init(ModelDesc& desc, const Description& description, std::vector<NPUOpDesc>& npuOpDescs) {
    return init(desc, description.toJson(), npuOpDescs);
  }
  // The exception text of reading raw bytes as a description.
  std::string raised(const std::string& bytes) {
    const std::string path = dir.file("raw" + std::to_string(files++) + ".bin");
    // The temporary stream is closed at the end of this statement, so the bytes are on disk before
    // init opens the file.
    std::ofstream(path, std::ios::binary) << bytes;
    std::vector<NPUOpDesc> npuOpDescs = bundles({1});
    ModelDesc desc;
    try {
      desc.init(path, npuOpDescs);
    } catch (const json::exception& e) {
      return e.what();
    }
    // Reached when nothing was thrown. The empty text equals none of the expected ones, so a
    // document that is read without an exception fails its case. The returned status is not looked
    // at.
    return {};
  }

  TempDir dir;
  // Clears the variable for the length of a test, so a value from the surrounding environment
  // cannot cause dumps or extra messages. A test that wants a dump declares a second guard, which
  // is destroyed before this one.
  EnvGuard noDump{kDumpGraph, std::nullopt};
  int files = 0;
  // A deque, because emplace_back leaves references to its existing elements valid. A vector would
  // move its bundles when it grows, and descriptors made earlier would refer to freed memory.
  std::deque<zrb::Bundle> store;
};

// One NPU layer "n" from "in" to "out".
Description singleNpu(const Shape& inShape = {1, 8}, const Shape& outShape = {1, 4}) {
  return {{"in"}, {"out"}, {{"in", inShape}, {"out", outShape}}, {npuLayer("n", "DeepLearning", {"in"}, {"out"})}};
}

// The cases fix how a leading dimension is dropped. An input of four dimensions loses its first,
// whatever its value: {2, -32, 8, 3} becomes {-32, 8, 3}, while {1, 224, 224} is kept. An output
// loses a leading 1 alone: {1, 1000} becomes {1000}, {2, 1000} is kept and {1} becomes empty.
// Negative sizes pass through, and rawInputShapes keeps the full form.
TEST_F(ModelDescTest, InputAndOutputShapes) {
  struct Case {
    Shape in, out;
    Shape input, rawInput, output;
  };
  const Case cases[] = {
      {{1, 3, 224, 224}, {1, 1000}, {3, 224, 224}, {1, 3, 224, 224}, {1000}},
      {{1, 224, 224}, {2, 1000}, {1, 224, 224}, {1, 224, 224}, {2, 1000}},
      {{2, -32, 8, 3}, {}, {-32, 8, 3}, {2, -32, 8, 3}, {}},
      {{}, {1}, {}, {}, {}},
  };
  for (const Case& c : cases) {
    ModelDesc desc;
    auto npu = bundles({1});
    ASSERT_EQ(init(desc, singleNpu(c.in, c.out), npu), StatusCode::OK);
    EXPECT_EQ(desc.inputShapes, std::vector<Shape>{c.input});
    EXPECT_EQ(desc.rawInputShapes, std::vector<Shape>{c.rawInput});
    EXPECT_EQ(desc.outputShapes, std::vector<Shape>{c.output});
    // The NPU operation gets the shapes as the description gives them.
    EXPECT_EQ(npu[0].mOutputShapes, std::vector<Shape>{c.out});
  }
}

TEST_F(ModelDescTest, NpuOnlyGraphAfterAnInputLayer) {
  json input = npuLayer("images", "input", {}, {"x"});
  // Taking the key out makes the input layer log a warning, which is the evidence below that the
  // layer was read before it was dropped.
  input.erase("removeActList");
  const Description d{{"x"},
                      {"c"},
                      {{"x", {1, 3, 8, 8}}, {"a", {1, 4}}, {"b", {1, 5}}, {"c", {1, 6}}, {"c2", {7}}},
                      {input, npuLayer("l0", "DeepLearning", {"x"}, {"a"}),
                       npuLayer("l1", "DeepLearning", {"a"}, {"b"}),
                       npuLayer("l2", "DeepLearning", {"b", "a"}, {"c", "c2"})}};
  LogCapture log;
  ModelDesc desc;
  // One count per NPU layer: "l2" has the two outputs "c" and "c2", so its bundle needs two as
  // well.
  auto npu = bundles({1, 1, 2});
  ASSERT_EQ(init(desc, d, npu), StatusCode::OK);
  // The input layer is read (its missing list warns) and dropped.
  EXPECT_EQ(log.messages(), Names{"No removeActList on \"images\""});
  ASSERT_EQ(desc.opDescs.size(), 3u);
  // Without an index in the description, NPU layers take bundles in layer order. The input layer
  // uses up no number, so "l0" gets bundle 0.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(desc.opDescs[i].bundleIndex, i);
  EXPECT_EQ(desc.getFirstSupportedOpDesc(), &desc.opDescs[0]);
  EXPECT_EQ(desc.getLastSupportedOpDesc(), &desc.opDescs[2]);
  EXPECT_FALSE(desc.isSingleNPULayer);
  EXPECT_FALSE(desc.supportBatchLLM);
  EXPECT_EQ(npu[0].mInputNames, Names{"x"});
  EXPECT_EQ(npu[0].mOutputNames, Names{"a"});
  EXPECT_EQ(npu[1].mOutputShapes, (std::vector<Shape>{{1, 5}}));
  EXPECT_EQ(npu[2].mInputNames, (Names{"b", "a"}));
  EXPECT_EQ(npu[2].mOutputNames, (Names{"c", "c2"}));
  EXPECT_EQ(npu[2].mOutputShapes, (std::vector<Shape>{{1, 6}, {7}}));
  EXPECT_EQ(desc.modelInputList, Names{"x"});
  // The model's outputs come from its own list and not from the last layer, whose second output
  // "c2" does not appear here.
  EXPECT_EQ(desc.modelOutputList, Names{"c"});
}

// A host layer on either side of the NPU layer: the first and the last supported layer are then
// the same one in the middle. One NPU layer is not enough for isSingleNPULayer; there must be no
// host layers either.
TEST_F(ModelDescTest, HostNpuHostGraph) {
  json pre = hostLayer("pre", "MultiplyConstant", {"x"}, {"pre"}, {1, 8});
  pre["constant"] = {0.5};
  json post = hostLayer("post", "Relu", {"y"}, {"post"}, {1, 4});
  post["removeActList"] = {"y", "pre"};
  const Description d{{"x"},
                      {"post"},
                      {{"x", {1, 8}}, {"pre", {1, 8}}, {"y", {1, 4}}, {"post", {1, 4}}},
                      {pre, npuLayer("core", "DeepLearning", {"pre"}, {"y"}), post},
                      true};
  ModelDesc desc;
  auto npu = bundles({1});
  ASSERT_EQ(init(desc, d, npu), StatusCode::OK);
  ASSERT_EQ(desc.opDescs.size(), 3u);
  EXPECT_TRUE(desc.opDescs[0].isUnsupported);
  // Host layers have no bundle, and -1 marks that. Code that uses the index to pick a descriptor
  // has to rule out these layers first.
  EXPECT_EQ(desc.opDescs[0].bundleIndex, -1);
  // Host layers do not count for the default index.
  EXPECT_EQ(desc.opDescs[1].bundleIndex, 0);
  EXPECT_EQ(desc.opDescs[2].removeActList, (Names{"y", "pre"}));
  EXPECT_EQ(desc.getFirstSupportedOpDesc(), &desc.opDescs[1]);
  EXPECT_EQ(desc.getLastSupportedOpDesc(), &desc.opDescs[1]);
  EXPECT_FALSE(desc.isSingleNPULayer);
  EXPECT_TRUE(desc.supportBatchLLM);
  EXPECT_EQ(npu[0].mInputNames, Names{"pre"});

  // Moves keep, copies re-point the layer pointers.
  ModelDesc copy = desc;
  // The pointer leads into the object's own opDescs. A plain member-wise copy would leave the copy
  // pointing into the original and dangling once that is gone.
  EXPECT_EQ(copy.getFirstSupportedOpDesc(), &copy.opDescs[1]);
  const OpDesc* first = desc.getFirstSupportedOpDesc();
  ModelDesc moved = std::move(desc);
  // Moving a vector hands over its storage, so the element's address stays the same and the
  // pointer is valid in the new object without adjustment. The old object must not be asked for
  // its layers afterwards.
  EXPECT_EQ(moved.getFirstSupportedOpDesc(), first);
  EXPECT_EQ(moved.getFirstSupportedOpDesc(), &moved.opDescs[1]);
}

// Keys nobody reads may hold anything: nested lists and maps, binary values.
TEST_F(ModelDescTest, UnreadKeysOfAnyShape) {
  Description d = singleNpu({1, 4}, {1, 2});
  json nested = json::array({json::array({1, 2.5, "s"}), json::object({{"k", json::array({json::array()})}}),
                             json::binary({1, 2, 3}), nullptr, true});
  // Together with the five elements above this makes 45. MessagePack's short list form ends at 15
  // elements, so the longer form with a separate length is read as well.
  for (int i = 0; i < 40; ++i) nested.push_back(json::array({i, json::object({{"i", i}})}));
  d.layers[0]["notes"] = nested;
  json document = d.toJson();
  document["info"]["compiler"] = {{"version", {1, 2}}, {"blob", json::binary({9})}};
  // The unread value now stands in three places: in a layer, in "info" and at the top of the
  // document.
  document["unlisted"] = nested;
  ModelDesc desc;
  auto npu = bundles({1});
  ASSERT_EQ(init(desc, document, npu), StatusCode::OK);
  EXPECT_EQ(desc.opDescs.size(), 1u);
  EXPECT_EQ(npu[0].mOutputShapes, (std::vector<Shape>{{1, 2}}));
}

// Lists and maps nested one in another, levels deep around value.
json nestedArrays(int levels, json value = nullptr) {
  // Wraps from the inside out: two levels around null give [[null]]. Zero levels return the value
  // itself.
  for (int i = 0; i < levels; ++i) value = json::array({std::move(value)});
  return value;
}
json nestedMaps(int levels, json value = nullptr) {
  // The same with maps of one key: two levels around null give {"k": {"k": null}}. Maps are tested
  // apart from lists because they nest through a different kind of MessagePack element.
  for (int i = 0; i < levels; ++i) value = json::object({{"k", std::move(value)}});
  return value;
}

// Nesting is refused past 64 levels before the decoder goes deeper, whatever
// the depth (a payload of 200,000 levels overflowed the decoder's stack); a
// description nesting exactly 64 levels in a key nobody reads is taken.
TEST_F(ModelDescTest, NestingPastTheBoundIsRefusedBeforeTheDecoderRecurses) {
  const auto deepInfo = [](const json& nested) {
    json document = singleNpu().toJson();
    document["info"]["notes"] = nested;  // the document and info are two levels
    return testing::modeldesc::toMsgpack(document);
  };
  // Writes the nesting directly as bytes: the opening of a level, repeated, then one nil in the
  // middle. Encoding a json value of that depth would recurse once per level too and could exhaust
  // the stack in the test itself.
  const auto repeated = [](const std::string& level, size_t times) {
    std::string bytes;
    for (size_t i = 0; i < times; ++i) bytes += level;
    return bytes + '\xc0';
  };
  struct Case {
    const char* what;
    std::string bytes;
    bool taken;
  };
  // deepInfo adds two levels, so 62 gives exactly 64 and 63 gives 65, the smallest nesting that is
  // refused. In the raw cases "\x91" opens a list of one element, and "\x81\xa1k" a map of one
  // entry with the key "k".
  const Case cases[] = {
      {"arrays to 64", deepInfo(nestedArrays(62)), true},
      {"maps to 64", deepInfo(nestedMaps(62)), true},
      {"arrays to 65", deepInfo(nestedArrays(63)), false},
      {"maps to 65", deepInfo(nestedMaps(63)), false},
      {"200,000 arrays", repeated("\x91", 200000), false},
      {"200,000 maps", repeated("\x81\xa1k", 200000), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir.file("deep" + std::to_string(files++) + ".bin");
    std::ofstream(path, std::ios::binary) << c.bytes;
    LogCapture log;
    ModelDesc desc;
    auto npu = bundles({1});
    if (c.taken) {
      EXPECT_EQ(desc.init(path, npu), StatusCode::OK);
      // A description at the limit is read without a warning, so the bound is not announced as it
      // comes near.
      EXPECT_TRUE(log.lines().empty());
      continue;
    }
    // The refusal is a status and a log line, not one of the decoder's exceptions, so the call
    // needs no try block even for 200,000 levels.
    EXPECT_EQ(desc.init(path, npu), StatusCode::Model_BrokenZRB);
    EXPECT_EQ(log.messages(), Names{"The model description \"" + path +
                                    "\" nests lists or maps deeper than 64 levels: the model file is broken."});
    EXPECT_EQ(log.lines().front().front(), 'E');
    EXPECT_TRUE(desc.opDescs.empty());
  }
}

// Each name of the layer order is one layer: a name given again is refused
// before its layer is built a second time.
TEST_F(ModelDescTest, ALayerNamedTwiceInTheOrderIsRefused) {
  const Description d{{"x"},
                      {"z"},
                      {{"x", {1}}, {"y", {1}}, {"z", {1}}},
                      {npuLayer("n", "DeepLearning", {"x"}, {"y"}), hostLayer("h", "Relu", {"y"}, {"z"}, {1})}};
  json document = d.toJson();
  // Replaces the order in the finished document, since the Description lists each of its layers
  // once. The layer "h" itself is defined once and is valid.
  document["info"]["layerOrder"] = {"n", "h", "h"};
  LogCapture log;
  ModelDesc desc;
  auto npu = bundles({1});
  EXPECT_EQ(init(desc, document, npu), StatusCode::Model_BrokenZRB);
  EXPECT_EQ(log.messages(), Names{"The layer order names \"h\" more than once: the model file is broken."});
  // "n" and the first "h" are kept. The refusal comes when the name is met again, not in a pass
  // before the layers are read.
  EXPECT_EQ(desc.opDescs.size(), 2u);
}

// Each name of the model's input and output lists is one tensor, its shape
// copied once: a name given again is refused before any shape is read.
TEST_F(ModelDescTest, ANameTheInputOrOutputListGivesTwiceIsRefused) {
  struct Case {
    Names inputs;
    Names outputs;
    std::string message;
  };
  // The message names the first name that is met a second time: in x, w, w, x that is "w", since
  // its repeat comes before that of "x". In the last case both lists are wrong and the input list
  // is reported, so it is checked first. A name in both lists is no repeat; the third case has "x"
  // as input and output and is refused for "y".
  const Case cases[] = {
      {{"x", "x"}, {"y"}, "The model input list names \"x\" more than once: the model file is broken."},
      {{"x", "w", "w", "x"}, {"y"}, "The model input list names \"w\" more than once: the model file is broken."},
      {{"x"}, {"y", "x", "y"}, "The model output list names \"y\" more than once: the model file is broken."},
      {{"x", "x"}, {"y", "y"}, "The model input list names \"x\" more than once: the model file is broken."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const Description d{c.inputs, c.outputs, {{"x", {1}}, {"w", {1}}, {"y", {1}}},
                        {npuLayer("n", "DeepLearning", {"x"}, {"y"})}};
    LogCapture log;
    ModelDesc desc;
    auto npu = bundles({1});
    EXPECT_EQ(init(desc, d, npu), StatusCode::Model_BrokenZRB);
    testing::expectError(log, c.message);
    // Empty lists show that the refusal comes before the shapes are copied, so no partial set is
    // left for a caller to use.
    EXPECT_TRUE(desc.inputShapes.empty());
    EXPECT_TRUE(desc.outputShapes.empty());
  }
}

// Shapes of srcShapeMap are read as int64 and hold at most 32 dimensions,
// wherever a list names them: a model input or output, an NPU layer's output.
TEST_F(ModelDescTest, ShapesThatDoNotFitAreRefused) {
  const Shape longest(32, 1);
  const Shape tooLong(33, 1);
  // The shape is json and not Shape, because some cases hold numbers an int64_t cannot: an
  // unsigned value above its range and a floating-point one.
  struct Case {
    const char* tensor;
    json shape;
    std::string message;  // empty: taken
  };
  // 32 dimensions are taken and 33 refused, for inputs and outputs alike. 2 to the power of 63 is
  // 9223372036854775808, one more than the largest int64 value, and 1e19 is larger still. The
  // index in the message counts from 0, so the second element is [1]. A fractional or negative
  // number within the range, as in {-2.5, 4}, is no reason for refusal.
  const Case cases[] = {
      {"in", longest, ""},
      {"out", longest, ""},
      {"in", tooLong, "srcShapeMap: the shape of \"in\" has 33 dimensions, more than the 32 a tensor may have: the "
                      "model file is broken."},
      {"out", tooLong, "srcShapeMap: the shape of \"out\" has 33 dimensions, more than the 32 a tensor may have: "
                       "the model file is broken."},
      {"mid", tooLong, "srcShapeMap: the shape of \"mid\" has 33 dimensions, more than the 32 a tensor may have: "
                       "the model file is broken."},
      {"in", {1, uint64_t{1} << 63}, "srcShapeMap: \"in\"[1] holds 9223372036854775808, which does not fit a 64-bit "
                                     "integer: the model file is broken."},
      {"mid", {1, 1e19}, "srcShapeMap: \"mid\"[1] holds 1e+19, which does not fit a 64-bit integer: the model file "
                         "is broken."},
      {"out", {-2.5, 4}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Description d{{"in"},
                  {"out"},
                  {{"in", {1, 8}}, {"mid", {1, 4}}, {"out", {1, 4}}},
                  {npuLayer("a", "DeepLearning", {"in"}, {"mid"}), npuLayer("b", "DeepLearning", {"mid"}, {"out"})}};
    json document = d.toJson();
    // "mid" stands in neither model list. It is read as the output of NPU layer "a", which shows
    // that this path applies the same limits as the model's own inputs and outputs.
    document["info"]["srcShapeMap"][c.tensor] = c.shape;
    LogCapture log;
    ModelDesc desc;
    auto npu = bundles({1, 1});
    if (c.message.empty()) {
      EXPECT_EQ(init(desc, document, npu), StatusCode::OK);
      continue;
    }
    EXPECT_EQ(init(desc, document, npu), StatusCode::Model_BrokenZRB);
    EXPECT_EQ(log.messages(), Names{c.message});
  }
}

// Explicit indices need not follow the layer order, and two layers may name the same bundle. The
// descriptor then holds the names and shapes of the layer read last, so it describes bundle 1 as
// "c" sees it, not as "a" does.
TEST_F(ModelDescTest, BundleIndexKeysAndLaterLayersOfOneBundle) {
  const Description d{{"x"},
                      {"z"},
                      {{"x", {1}}, {"y", {2}}, {"z", {3}}, {"w", {4}}},
                      {npuLayer("a", "DeepLearning", {"x"}, {"y"}, 1), npuLayer("b", "DeepLearning", {"y"}, {"z"}, 0),
                       npuLayer("c", "DeepLearning", {"z"}, {"w"}, 1)}};
  ModelDesc desc;
  auto npu = bundles({1, 1});
  ASSERT_EQ(init(desc, d, npu), StatusCode::OK);
  EXPECT_EQ(desc.opDescs[0].bundleIndex, 1);
  EXPECT_EQ(desc.opDescs[1].bundleIndex, 0);
  EXPECT_EQ(npu[0].mOutputNames, Names{"z"});
  // "c" replaced what "a" wrote.
  EXPECT_EQ(npu[1].mInputNames, Names{"z"});
  EXPECT_EQ(npu[1].mOutputNames, Names{"w"});
  EXPECT_EQ(npu[1].mOutputShapes, (std::vector<Shape>{{4}}));
}

TEST_F(ModelDescTest, SingleNpuLayerAndTheBatchFlag) {
  ModelDesc single;
  auto npu = bundles({1});
  ASSERT_EQ(init(single, singleNpu(), npu), StatusCode::OK);
  EXPECT_TRUE(single.isSingleNPULayer);

  Description flagged = singleNpu();
  flagged.supportBatchLLM = false;
  ModelDesc off;
  // Reuses the descriptors of the first read; names and shapes are written again, so they need no
  // reset between two descriptions.
  ASSERT_EQ(init(off, flagged, npu), StatusCode::OK);
  EXPECT_FALSE(off.supportBatchLLM);

  json numeric = singleNpu().toJson();
  // A 1 is not converted to true: the flag must be a boolean in the document. The value is set in
  // the json because Description holds the flag as a boolean.
  numeric["info"]["supportBatchLLM"] = 1;
  std::string bytes;
  json::to_msgpack(numeric, bytes);
  EXPECT_EQ(raised(bytes), "[json.exception.type_error.302] type must be boolean, but is number");
}

TEST_F(ModelDescTest, RefusalsWithTheirStatus) {
  struct Case {
    const char* what;
    Description d;
    std::vector<size_t> outputs;
    StatusCode status;
    std::string message;
    // Empty in all cases but one. Layers are handled in order, so when "b" is refused for want of
    // a second bundle, "a" has already written its output "y" to the first descriptor. A refusal
    // does not undo such writes.
    Names written = {};  // what the first descriptor holds afterwards
  };
  // Valid indices run from 0 to one less than the number of bundles, so 2 is refused with two
  // bundles. The value past 32 bits, 2 to the power of 40 or 1099511627776, is refused as it is
  // read; cut down to its lower 32 bits it would be 0 and name a bundle that exists.
  const Case cases[] = {
      {"host layers only",
       {{"x"}, {"y"}, {{"x", {1}}, {"y", {1}}}, {hostLayer("h", "Relu", {"x"}, {"y"}, {1})}},
       {1},
       StatusCode::Model_BrokenZRB,
       "The ZRB file must contain at least one supported OpDesc, but none were found."},
      {"no layer order", {{"x"}, {"y"}, {{"x", {1}}, {"y", {1}}}, {}}, {1}, StatusCode::Model_BrokenZRB,
       "The ZRB file must contain at least one supported OpDesc, but none were found."},
      {"index past the bundles",
       {{"x"}, {"y"}, {{"x", {1}}, {"y", {1}}}, {npuLayer("n", "DeepLearning", {"x"}, {"y"}, 2)}},
       {1, 1},
       StatusCode::Model_BrokenZRB,
       "NPU layer \"n\" names bundle 2, but the model file has 2 bundles"},
      {"index past 32 bits",
       {{"x"}, {"y"}, {{"x", {1}}, {"y", {1}}}, {[] {
          json layer = npuLayer("n", "DeepLearning", {"x"}, {"y"});
          layer["bundleIndex"] = uint64_t{1} << 40;
          return layer;
        }()}},
       {1},
       StatusCode::Model_BrokenZRB,
       "Layer \"n\": \"bundleIndex\" holds 1099511627776, which does not fit a 32-bit integer: the model file is "
       "broken."},
      {"negative index",
       {{"x"}, {"y"}, {{"x", {1}}, {"y", {1}}}, {npuLayer("n", "DeepLearning", {"x"}, {"y"}, -1)}},
       {1},
       StatusCode::Model_BrokenZRB,
       "NPU layer \"n\" names bundle -1, but the model file has 1 bundles"},
      {"more NPU layers than bundles",
       {{"x"}, {"z"}, {{"x", {1}}, {"y", {1}}, {"z", {1}}},
        {npuLayer("a", "DeepLearning", {"x"}, {"y"}), npuLayer("b", "DeepLearning", {"y"}, {"z"})}},
       {1},
       StatusCode::Model_BrokenZRB,
       "NPU layer \"b\" names bundle 1, but the model file has 1 bundles",
       {"y"}},
      {"outputs unlike the bundle's",
       {{"x"}, {"y"}, {{"x", {1}}, {"y", {1}}}, {npuLayer("n", "DeepLearning", {"x"}, {"y"})}},
       {2},
       StatusCode::Model_BrokenZRB,
       "NPU layer \"n\" has 1 outputs, but bundle 0 has 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    ModelDesc desc;
    auto npu = bundles(c.outputs);
    EXPECT_EQ(init(desc, c.d, npu), c.status);
    ASSERT_FALSE(log.lines().empty());
    // The last message is compared and not the whole list, so a case may log other lines before
    // its refusal.
    EXPECT_EQ(log.messages().back(), c.message);
    EXPECT_EQ(log.lines().back().front(), 'E');
    EXPECT_EQ(npu[0].mOutputNames, c.written);
    for (size_t i = 1; i < npu.size(); ++i) EXPECT_TRUE(npu[i].mOutputNames.empty());
  }
}

// The host layer type "Floor" is refused as not implemented. Reading stops there: the layer after
// it leaves no trace in its descriptor, and the steps that follow the layers do not run.
TEST_F(ModelDescTest, RefusedLayerStopsAtOnceAndKeepsWhatWasRead) {
  EnvGuard dump(kDumpGraph, dir.file("graph.dot"));
  const Description d{{"x"},
                      {"z"},
                      {{"x", {1}}, {"y", {1}}, {"z", {1}}},
                      {npuLayer("a", "DeepLearning", {"x"}, {"y"}), hostLayer("b", "Floor", {"y"}, {"z"}, {1}),
                       npuLayer("c", "DeepLearning", {"z"}, {"w"})}};
  ModelDesc desc;
  auto npu = bundles({1, 1});
  EXPECT_EQ(init(desc, d, npu), StatusCode::NotImplemented);
  // The refused layer is itself in the list, as its last element, so after a failure opDescs may
  // hold a layer that was not fully accepted.
  ASSERT_EQ(desc.opDescs.size(), 2u);
  EXPECT_EQ(desc.opDescs[1].layerName, "b");
  EXPECT_EQ(npu[0].mOutputNames, Names{"y"});
  EXPECT_TRUE(npu[1].mOutputNames.empty());
  // Null although "a" is an NPU layer that was read: the pointers are not set until the layers are
  // through. Nobody may use them after a failed init.
  EXPECT_EQ(desc.getFirstSupportedOpDesc(), nullptr);
  EXPECT_FALSE(std::filesystem::exists(dir.file("graph.dot")));
}

TEST_F(ModelDescTest, MalformedDocumentsRaiseTheDecodersErrors) {
  const auto bytesOf = [](const json& document) {
    std::string bytes;
    json::to_msgpack(document, bytes);
    return bytes;
  };
  const json good = singleNpu().toJson();
  // Each edit works on its own copy of the good document, so a case has one defect and the order
  // of the cases does not matter.
  const auto edited = [&](const std::function<void(json&)>& edit) {
    json document = good;
    edit(document);
    return bytesOf(document);
  };
  // One complete document and one nil byte after it. Byte positions in the messages count from 1,
  // so the surplus byte stands at the position equal to the size.
  const std::string trailing = bytesOf(good) + '\xc0';
  // The first entries break the encoding, the later ones the structure. "\xdd" opens a list with a
  // four-byte length: six bytes announce 4294967295 elements and hold one, so the input ends at
  // byte 7. In the structural cases an absent key of "info" raises the not-found error, while a
  // layer that the order names but the document lacks, "ghost", is met as null and raises the type
  // error.
  const std::pair<std::string, std::string> cases[] = {
      {trailing, "[json.exception.parse_error.110] parse error at byte " + std::to_string(trailing.size()) +
                     ": syntax error while parsing MessagePack value: expected end of input; last byte: 0xC0"},
      {"", "[json.exception.parse_error.110] parse error at byte 1: syntax error while parsing MessagePack value: "
           "unexpected end of input"},
      // Lists that announce four thousand million elements get no room for them.
      {std::string("\xdd\xff\xff\xff\xff\x01", 6),
       "[json.exception.parse_error.110] parse error at byte 7: syntax error while parsing MessagePack value: "
       "unexpected end of input"},
      {std::string("\x81\xa4info\x91\xdd\xff\xff\xff\xf0\xc0", 13),
       "[json.exception.parse_error.110] parse error at byte 14: syntax error while parsing MessagePack value: "
       "unexpected end of input"},
      {edited([](json& d) { d.erase("info"); }), "[json.exception.out_of_range.403] key 'info' not found"},
      {bytesOf(json::array({1})), "[json.exception.type_error.305] cannot use operator[] with a string argument with array"},
      {edited([](json& d) { d["info"] = 3; }),
       "[json.exception.type_error.305] cannot use operator[] with a string argument with number"},
      {edited([](json& d) { d["info"].erase("modelOutputList"); }),
       "[json.exception.out_of_range.403] key 'modelOutputList' not found"},
      {edited([](json& d) { d["info"]["srcShapeMap"].erase("in"); }), "[json.exception.out_of_range.403] key 'in' not found"},
      {edited([](json& d) { d["info"]["srcShapeMap"].erase("out"); }), "[json.exception.out_of_range.403] key 'out' not found"},
      {edited([](json& d) { d["info"]["srcShapeMap"] = json::array(); }),
       "[json.exception.type_error.305] cannot use operator[] with a string argument with array"},
      {edited([](json& d) { d["info"]["srcShapeMap"]["in"] = "1x8"; }),
       "[json.exception.type_error.302] type must be array, but is string"},
      {edited([](json& d) { d["info"]["layerOrder"] = {7}; }),
       "[json.exception.type_error.302] type must be string, but is number"},
      {edited([](json& d) { d["info"]["layerOrder"] = "n"; }),
       "[json.exception.type_error.302] type must be array, but is string"},
      {edited([](json& d) { d["info"]["layerOrder"] = {"n", "ghost"}; }),
       "[json.exception.type_error.305] cannot use operator[] with a string argument with null"},
      {edited([](json& d) { d["n"] = {1, 2}; }),
       "[json.exception.type_error.305] cannot use operator[] with a string argument with array"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(raised(bytes), text);
}

TEST_F(ModelDescTest, UnopenableDescriptionFile) {
  // The second path is a directory. On Linux a stream can open one for reading and fail on the
  // first read, so it has to end in the same status as a file that does not exist.
  for (const std::string& path : {dir.file("missing.bin"), dir.path().string()}) {
    LogCapture log;
    ModelDesc desc;
    auto npu = bundles({1});
    EXPECT_EQ(desc.init(path, npu), StatusCode::Model_FailedToOpenModelDescFile);
    // The path is recorded even though the file could not be read.
    EXPECT_EQ(desc.path, path);
    EXPECT_EQ(log.messages(), Names{"Failed to open model description JSON file, " + path});
    EXPECT_EQ(log.lines()[0].front(), 'E');
  }
}

// Without a description file the names, shapes and the one layer are made up from the bundle
// itself. A dimension that varies with the sequence length is given as the negative of its base
// size.
TEST_F(ModelDescTest, SynthesisedDescriptionOfASingleBundle) {
  // Input 0's width and output 1's height vary with one sequence length of at most 4.
  zrb::Bundle& bundle = store.emplace_back();
  zrb::Input in = testing::fixtures::input(1, 128, 64);
  in.widthSequenceIndex = 0;
  zrb::Output varying = testing::fixtures::output(7, 5, 3);
  varying.heightSequenceIndex = 0;
  zrb::SequenceLength rule;
  rule.type = 0;
  rule.maxSize = 4;
  // Input 0 varies along axis 1, its width, and output 1 along axis 0, its height. The indices set
  // on the input and the output above lead to this rule, which is number 0 in the bundle.
  rule.inputAxes = {{0, {testing::fixtures::axis(1)}}};
  rule.outputAxes = {{1, {testing::fixtures::axis(0)}}};
  bundle.setInputs({in});
  bundle.setOutputs({testing::fixtures::output(1, 1, 1000), varying});
  bundle.setSequenceLengths({rule});
  std::vector<NPUOpDesc> npu = descriptorsOf(store, store.size() - 1);
  // 128 times the greatest length of 4 gives 512. This shows that the rule reached the descriptor;
  // the made-up shapes below still have to use the base size 128.
  ASSERT_EQ(npu[0].mInputs[0].buffer_info.max_width, 512u);

  ModelDesc desc;
  ASSERT_EQ(desc.init(std::nullopt, npu), StatusCode::OK);
  EXPECT_EQ(desc.path, "");
  EXPECT_EQ(desc.modelInputList, Names{"input_0"});
  EXPECT_EQ(desc.modelOutputList, (Names{"output_0", "output_1"}));
  // The bundle's height, width and channels with a 1 put in front, and the varying width made
  // negative: 1, 128, 64 becomes 1, 1, -128, 64. inputShapes then drops that leading 1 again,
  // while the output shapes kept in the descriptor retain it.
  EXPECT_EQ(desc.rawInputShapes, (std::vector<Shape>{{1, 1, -128, 64}}));
  EXPECT_EQ(desc.inputShapes, (std::vector<Shape>{{1, -128, 64}}));
  EXPECT_EQ(desc.outputShapes, (std::vector<Shape>{{1, 1, 1000}, {-7, 5, 3}}));
  ASSERT_EQ(desc.opDescs.size(), 1u);
  const OpDesc& model = desc.opDescs[0];
  EXPECT_EQ(model.layerName, "model");
  EXPECT_EQ(model.layerType, "DeepLearning");
  EXPECT_EQ(model.bundleIndex, 0);
  EXPECT_TRUE(model.removeActList.empty());
  EXPECT_TRUE(desc.isSingleNPULayer);
  EXPECT_EQ(npu[0].mInputNames, Names{"input_0"});
  EXPECT_EQ(npu[0].mOutputShapes, (std::vector<Shape>{{1, 1, 1, 1000}, {1, -7, 5, 3}}));

  // The names and the layer can be made up for exactly one bundle. With none there is nothing to
  // describe, and with two the order and the links between them are unknown.
  for (const size_t count : {size_t{0}, size_t{2}}) {
    LogCapture log;
    ModelDesc none;
    auto several = bundles(std::vector<size_t>(count, 1));
    EXPECT_EQ(none.init(std::nullopt, several), StatusCode::Model_BrokenZRB);
    EXPECT_EQ(log.messages(),
              Names{"If metadata is not given, the number of bundle has to be " + std::string("1, but it is ") +
                    std::to_string(count)});
  }
}

// A three-layer graph behind an input layer: a host constant, an NPU layer and
// a host layer, with the tensor nodes in byte-wise key order.
Description threeLayers() {
  // A host layer's output tensor goes by the layer's name and not by the name in its output list:
  // "const_w" lists "w" and "act" lists "z", yet the shape map, the next layer and the dump use
  // "const_w" and "act".
  json constant = hostLayer("const_w", "inputConstant", {"x"}, {"w"}, {3});
  constant["constant"] = {1, 2, 3};
  return {{"x"},
          {"act"},
          {{"x", {1, 3}}, {"y", {1, 3}}, {"const_w", {3}}, {"act", {1, 3}}, {"empty", {}}},
          {npuLayer("images", "input", {}, {"x"}), constant,
           npuLayer("mm", "MatMul", {"x", "const_w"}, {"y"}), hostLayer("act", "Relu", {"y"}, {"z"}, {1, 3})}};
}

// Layers are numbered from 1 without the input layer. No edge leads from "x" to the constant
// although the layer lists it as input. A tensor gets a node for being in the shape map, so the
// unused "empty" appears too, and the model's input and output are blue. The comparison is exact,
// including the blank lines between the blocks.
constexpr const char* kThreeLayerDump = R"(digraph network {
  "op_const_w" [shape=plaintext label=<
    <table align='center'>
      <tr><td>1</td><td>const_w</td></tr>
      <tr><td colspan='2' bgcolor='#befd0f'>inputConstant</td></tr>
    </table>>]
  "op_const_w" -> "tensor_const_w"

  "tensor_x" -> "op_mm"
  "tensor_const_w" -> "op_mm"
  "op_mm" [shape=plaintext label=<
    <table align='center'>
      <tr><td>2</td><td>mm</td></tr>
      <tr><td colspan='2' bgcolor='#0f0da9'>MatMul</td></tr>
    </table>>]
  "op_mm" -> "tensor_y"

  "tensor_y" -> "op_act"
  "op_act" [shape=plaintext label=<
    <table align='center'>
      <tr><td>3</td><td>act</td></tr>
      <tr><td colspan='2' bgcolor='#8a4fd3'>Relu</td></tr>
    </table>>]
  "op_act" -> "tensor_act"

  "tensor_act" [label="act\n[1, 3]" color=blue]
  "tensor_const_w" [label="const_w\n[3]"]
  "tensor_empty" [label="empty\n[]"]
  "tensor_x" [label="x\n[1, 3]" color=blue]
  "tensor_y" [label="y\n[1, 3]"]
}
)";

TEST_F(ModelDescTest, GraphDumpOfThreeLayers) {
  const std::string target = dir.file("graph.dot");
  // The old content is longer than the new graph, so a dump that wrote over it without truncating
  // would leave dots at the end and fail the comparison.
  std::ofstream(target) << "an older graph that is longer than the new one" << std::string(4096, '.');
  EnvGuard dump(kDumpGraph, target);
  ModelDesc desc;
  auto npu = bundles({1});
  ASSERT_EQ(init(desc, threeLayers(), npu), StatusCode::OK);
  EXPECT_EQ(readText(target), kThreeLayerDump);
}

TEST_F(ModelDescTest, GraphDumpEscapesNamesAndSharesColours) {
  const std::string target = dir.file("graph.dot");
  EnvGuard dump(kDumpGraph, target);
  const Description d{{"a\"b"},
                      {"\xc3\xa9"},
                      {{"a\"b", {1}}, {"\xc3\xa9", {1}}, {"Z", {1}}},
                      {npuLayer("<x&y>", "relu", {"a\"b"}, {"Z"}), hostLayer("r2", "relu", {"Z"}, {"\xc3\xa9"}, {1}),
                       hostLayer("r3", "aDDinG", {"Z"}, {"\xc3\xa9"}, {1})}};
  ModelDesc desc;
  auto npu = bundles({1});
  ASSERT_EQ(init(desc, d, npu), StatusCode::OK);
  const std::string text = readText(target);
  // The names stand in two kinds of text. In a quoted node name the quote mark gets a backslash
  // and the angle brackets stay; in the table, which is markup, the brackets and the ampersand are
  // replaced instead.
  EXPECT_NE(text.find("  \"tensor_a\\\"b\" -> \"op_<x&y>\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("<tr><td>1</td><td>&lt;x&amp;y&gt;</td></tr>"), std::string::npos) << text;
  // Layers of one type share a colour; short hashes keep six digits.
  const std::string relu = "<tr><td colspan='2' bgcolor='#fd04f3'>relu</td></tr>";
  EXPECT_NE(text.find(relu), std::string::npos) << text;
  // Searching again from one past the first match finds the second layer of the type, so both must
  // have the same colour.
  EXPECT_NE(text.find(relu, text.find(relu) + 1), std::string::npos) << text;
  EXPECT_NE(text.find("bgcolor='#00cf64'>aDDinG<"), std::string::npos) << text;
  // Byte-wise key order: "Z" < "a\"b" < the two-byte "\xc3\xa9".
  const size_t z = text.find("\"tensor_Z\" ["), ab = text.find("\"tensor_a\\\"b\" ["),
               e = text.find("\"tensor_\xc3\xa9\" [");
  // Checked before the order because a failed find returns the largest size_t, which would satisfy
  // "less than" trivially. With e found, the two comparisons also prove that the other nodes
  // exist.
  ASSERT_NE(e, std::string::npos) << text;
  EXPECT_LT(z, ab);
  EXPECT_LT(ab, e);
  EXPECT_NE(text.find("[label=\"a\\\"b\\n[1]\" color=blue]"), std::string::npos) << text;
}

TEST_F(ModelDescTest, GraphDumpTargetsThatCannotBeOpened) {
  // The first target lies in a directory that does not exist, and the second is empty. A variable
  // that is set but empty is not the same as an unset one: the dump is tried and fails with an
  // empty name in the message.
  for (const std::string& target : {dir.file("no/such/dir/graph.dot"), std::string()}) {
    EnvGuard dump(kDumpGraph, target);
    LogCapture log;
    ModelDesc desc;
    auto npu = bundles({1});
    // A dump that fails is logged and nothing more; the description is still read in full.
    EXPECT_EQ(init(desc, threeLayers(), npu), StatusCode::OK);
    EXPECT_EQ(log.messages(), Names{"Failed to open a file, " + target});
    EXPECT_EQ(desc.opDescs.size(), 3u);
  }
}

// "0" is no "off" for this variable: it names a file in the working directory.
TEST_F(ModelDescTest, GraphDumpVariableSetToZeroNamesAFile) {
  const std::filesystem::path previous = std::filesystem::current_path();
  // The working directory belongs to the whole process. It is changed for this one call and put
  // back before the results are checked, so later tests and the removal of the temporary directory
  // are not affected.
  std::filesystem::current_path(dir.path());
  EnvGuard dump(kDumpGraph, "0");
  ModelDesc desc;
  auto npu = bundles({1});
  const StatusCode status = init(desc, threeLayers(), npu);
  std::filesystem::current_path(previous);
  EXPECT_EQ(status, StatusCode::OK);
  EXPECT_EQ(readText(dir.file("0")), kThreeLayerDump);
}

// Two variants carried as metadata records of one model file: both read, and
// the dump keeps the graph of the second.
TEST_F(ModelDescTest, VariantsFromAModelFilesRecords) {
  Description small = singleNpu({1, 3, 32, 32}, {1, 10});
  Description large = singleNpu({1, 3, 64, 64}, {1, 10});
  // The layer's key in the document stays "n"; the name it carries changes. The dump uses that
  // name, which makes the two graphs distinguishable.
  large.layers[0]["layerName"] = "n64";
  testing::zrbfile::ModelFile file = testing::zrbfile::sampleModelFile();
  file.metadata = {testing::modeldesc::descriptionRecord(small.toJson()),
                   testing::modeldesc::descriptionRecord(large.toJson())};
  const std::string modelPath = dir.file("model.zrb");
  ASSERT_TRUE(testing::zrbfile::writeZrb(file).save(modelPath));
  zrb::ZRB zrb;
  ASSERT_TRUE(zrb.load(modelPath, true));
  ASSERT_EQ(zrb.getMetadata().size(), 2u);

  const std::string target = dir.file("graph.dot");
  EnvGuard dump(kDumpGraph, target);
  std::vector<ModelDesc> variants;
  auto npu = bundles({1});
  for (const auto& record : zrb.getMetadata()) {
    ModelDesc desc;
    ASSERT_EQ(desc.init(record.path, npu), StatusCode::OK);
    EXPECT_EQ(desc.path, record.path);
    // Growing this vector relocates the variants already in it, so the layer pointer checked below
    // has to lead into the element's own list after that.
    variants.push_back(std::move(desc));
  }
  EXPECT_EQ(variants[0].inputShapes, (std::vector<Shape>{{3, 32, 32}}));
  EXPECT_EQ(variants[1].inputShapes, (std::vector<Shape>{{3, 64, 64}}));
  EXPECT_EQ(variants[1].getFirstSupportedOpDesc(), &variants[1].opDescs[0]);
  const std::string text = readText(target);
  EXPECT_NE(text.find("op_n64"), std::string::npos);
  // The quotes matter: without them the search would also find the start of "op_n64". The first
  // variant's node must be gone, so a later dump replaces the file and does not add to it.
  EXPECT_EQ(text.find("\"op_n\""), std::string::npos);
}

// Models created on several threads read their descriptions at once; each
// thread has its own descriptors and result.
TEST_F(ModelDescTest, DescriptionsReadOnSeveralThreads) {
  const std::string path = dir.file("shared.bin");
  Description d = threeLayers();
  d.layers.push_back(hostLayer("cast", "Cast", {"act"}, {"c"}, {1, 3}));
  d.layers.back()["data_type"] = "int8";
  ASSERT_TRUE(testing::modeldesc::writeMsgpack(path, d.toJson()));
  constexpr int kThreads = 6;
  std::vector<std::vector<NPUOpDesc>> npu;
  // Called before a thread starts, because bundles() appends to the shared store. While the
  // threads run, each uses its own descriptors and the store does not grow.
  for (int t = 0; t < kThreads; ++t) npu.push_back(bundles({1}));
  std::vector<StatusCode> results(kThreads, StatusCode::InternalError);
  // Both vectors have their full size from the start and each thread writes its own element, so no
  // lock is needed. Adding elements from the threads would be a data race.
  std::vector<ModelDesc> descs(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value; by reference, a thread could see the number the loop has already
    // moved on to.
    threads.emplace_back([&, t] {
      // Twenty rounds make it likely that the reads overlap. An unsupported layer ends the loop
      // early, since reading the same file again would give the same answer, and the status is
      // left for the check below.
      for (int round = 0; round < 20 && results[t] != StatusCode::NotImplemented; ++round) {
        ModelDesc desc;
        results[t] = desc.init(path, npu[t]);
        descs[t] = std::move(desc);
      }
    });
  }
  // The results may not be read until their threads have finished.
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(results[t], StatusCode::OK);
    // The three layers and "cast"; the input layer in front is dropped, so "cast" is at index 3.
    EXPECT_EQ(descs[t].opDescs.size(), 4u);
    EXPECT_EQ(descs[t].opDescs[3].data_type, tavrel::DType::kI8);
    EXPECT_EQ(npu[t][0].mOutputNames, Names{"y"});
  }
}

// Names match in case, in length and in trailing spaces. The last case needs the explicit length:
// built from the literal alone, both strings would end at the zero byte, and the test would
// compare "a" with "a".
TEST(Contains, ExactBytes) {
  EXPECT_TRUE(contains("a", {"b", "a"}));
  EXPECT_FALSE(contains("A", {"a"}));
  EXPECT_FALSE(contains("a", {"a "}));
  EXPECT_FALSE(contains("", {}));
  EXPECT_TRUE(contains(std::string("a\0b", 3), {std::string("a\0b", 3)}));
}

}  // namespace
}  // namespace ketrovan
