// Host-layer descriptions read from a layer's JSON: keys, attribute groups,
// constants, refusals and the decoders' errors.
#include "vyruntime/op_desc/op_desc.h"

#include <cmath>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/model_desc_writer.h"
#include "tavrel/free_functions.h"
#include "vyruntime/op_desc/json_read.h"

namespace ketrovan {
namespace {

using nlohmann::json;
using tavrel::DType;
using testing::LogCapture;
using testing::modeldesc::hostLayer;
using testing::modeldesc::npuLayer;

// Layers reach OpDesc decoded from MessagePack, so the tests' layers make the
// same trip: integers come back unsigned or signed, floats as doubles.
json viaMsgpack(const json& layer) { return json::from_msgpack(json::to_msgpack(layer)); }

// The layer takes the MessagePack trip here, so callers pass plain json. The caller's status
// receives the outcome and the object comes back whatever that outcome is, which lets tests look
// at the fields of a refused layer. defaultBundleIndex is the index an NPU layer gets when it has
// no "bundleIndex" key.
OpDesc build(const json& layer, StatusCode& status, int32_t defaultBundleIndex = 0) {
  return OpDesc(viaMsgpack(layer), defaultBundleIndex, status);
}

// For layers that must be accepted. The status starts as InternalError, so the expectation passes
// only if the constructor itself writes OK. The check is an EXPECT because ASSERT macros need a
// function returning void; on a failure the test goes on with the returned object, and the dumped
// layer shows which one it was.
OpDesc buildOk(const json& layer) {
  StatusCode status = StatusCode::InternalError;
  OpDesc op = build(layer, status);
  EXPECT_EQ(status, StatusCode::OK) << layer.dump();
  return op;
}

// Works on its own copy, so a shared base layer can be reused for the next case. update() replaces
// whole values of the top-level keys: a key already in the layer takes the new value, a list is
// not appended to, and keys not named stay as they were.
json withKeys(json layer, const json& keys) {
  layer.update(keys);
  return layer;
}

// Elements come back as doubles whatever the tensor's type, so one comparison serves float32,
// float64 and int32 tensors. A float32 element is compared as it was rounded: 0.5 stays 0.5, but
// 0.1 has to be written double(0.1f).
std::vector<double> values(const tavrel::Tensor& tensor) { return tavrel::to_vector(tensor); }

// The line refusing values that do not fill the shape under key + "_shape".
std::string unfilledLine(const std::string& layer, const std::string& key, size_t values, const std::string& shape) {
  // The wording follows the count: 1 gives "holds 1 value, which does not fit", while 0 and 3 give
  // "holds 0 values, which do not fit" and "holds 3 values, which do not fit". The shape is passed
  // in as finished text, brackets included.
  return fmt::format("Layer \"{}\": \"{}\" holds {} {}, which {} not fit \"{}_shape\" {}: the model file is broken.",
                     layer, key, values, values == 1 ? "value" : "values", values == 1 ? "does" : "do", key, shape);
}

// The exception a layer raises, as its text; empty when it raises none.
std::string raised(const json& layer) {
  // Unlike build(), the layer goes to the constructor as given, so the caller applies viaMsgpack.
  // Only the json library's exceptions become text; another exception type leaves the function and
  // fails the test. The status is not looked at, so a layer refused through its status alone also
  // yields the empty string.
  StatusCode status = StatusCode::OK;
  try {
    OpDesc op(layer, 0, status);
  } catch (const json::exception& e) {
    return e.what();
  }
  return {};
}

// Where a layer runs decides which keys are read. An NPU layer takes its bundle index and leaves
// srcShape and dataformats empty even when the layer carries them; a host layer takes those two
// and has index -1 even when it carries a "bundleIndex".
TEST(OpDesc, PlacementKeysOfNpuAndHostLayers) {
  struct Case {
    const char* what;
    json layer;
    int32_t bundleIndex;
    std::vector<std::string> dataformats;
    std::vector<int64_t> srcShape;
  };
  // Columns after the layer are the expected bundleIndex, dataformats and srcShape. The three
  // possible sources of the index give different numbers, so a mix-up shows: 7 is the default
  // handed to build(), 2 or 3 comes from the key, and -1 marks a host layer.
  const Case cases[] = {
      {"npu, no index", npuLayer("a", "Relu", {"x"}, {"y"}), 7, {}, {}},
      {"npu, index", npuLayer("a", "Relu", {"x"}, {"y"}, 2), 2, {}, {}},
      {"npu keeps host keys out",
       withKeys(npuLayer("a", "Relu", {"x"}, {"y"}), {{"srcShape", {1, 2}}, {"dataformats", {"NHWC"}}}),
       7, {}, {}},
      {"host", hostLayer("a", "Relu", {"x"}, {"y"}, {1, 3}), -1, {"NCHW"}, {1, 3}},
      {"host ignores index", withKeys(hostLayer("a", "Relu", {"x"}, {"y"}, {4}), {{"bundleIndex", 3}}), -1,
       {"NCHW"}, {4}},
      {"host formats", withKeys(hostLayer("a", "Relu", {}, {}, {}), {{"dataformats", {"NHWC", "NC"}}}), -1,
       {"NHWC", "NC"}, {}},
  };
  for (const Case& c : cases) {
    StatusCode status = StatusCode::InternalError;
    const OpDesc op = build(c.layer, status, 7);
    EXPECT_EQ(status, StatusCode::OK) << c.what;
    EXPECT_EQ(op.bundleIndex, c.bundleIndex) << c.what;
    EXPECT_EQ(op.dataformats, c.dataformats) << c.what;
    EXPECT_EQ(op.srcShape, c.srcShape) << c.what;
  }
  // A layer with no attribute group of its own exercises the common keys and the defaults. The
  // fields below hold these values when no key sets them, so code that uses an OpDesc can meet
  // them: an undefined constant, and clip limits spanning the whole finite float range.
  const OpDesc op = buildOk(npuLayer("conv_1", "DeepLearning", {"in0", "in1"}, {"out"}));
  EXPECT_EQ(op.layerName, "conv_1");
  EXPECT_EQ(op.layerType, "DeepLearning");
  EXPECT_EQ(op.inputList, (std::vector<std::string>{"in0", "in1"}));
  EXPECT_EQ(op.outputList, std::vector<std::string>{"out"});
  EXPECT_FALSE(op.isUnsupported);
  EXPECT_EQ(op.dtype, DType::kF32);
  EXPECT_FALSE(op.constant.defined());
  EXPECT_EQ(op.score_thres, -99999.0);
  EXPECT_EQ(op.clip_min_value, std::numeric_limits<float>::lowest());
  EXPECT_EQ(op.clip_max_value, std::numeric_limits<float>::max());
}

// A missing removeActList is tolerated, unlike the other common keys, whose absence raises an
// exception. The two blocks each own a LogCapture, so the second starts with no lines from the
// first and can demand that a present list logs nothing.
TEST(OpDesc, MissingRemoveActListIsAWarningWithTheLayerName) {
  {
    LogCapture log;
    // The quotes inside the name show that the line prints it verbatim, without escaping: the
    // expected text has the inner quotes directly next to the outer ones.
    json layer = npuLayer("conv \"7\"", "Relu", {}, {});
    layer.erase("removeActList");
    const OpDesc op = buildOk(layer);
    EXPECT_TRUE(op.removeActList.empty());
    // ASSERT rather than EXPECT, since the next lines index element 0 and would read past the end
    // of an empty list.
    ASSERT_EQ(log.messages().size(), 1u);
    EXPECT_EQ(log.messages()[0], "No removeActList on \"conv \"7\"\"");
    // messages() holds the bare text, while lines() keeps the severity letter in front: 'W' here,
    // and 'E' for a refused cast further down.
    EXPECT_EQ(log.lines()[0].front(), 'W');
  }
  {
    LogCapture log;
    const OpDesc op = buildOk(withKeys(npuLayer("a", "Relu", {}, {}), {{"removeActList", {"t1", "t2"}}}));
    EXPECT_EQ(op.removeActList, (std::vector<std::string>{"t1", "t2"}));
    EXPECT_TRUE(log.lines().empty());
  }
}

// A layer of the wrong structure is reported by an exception, not through the status. Error 403 is
// a required key that is absent, 302 a value of the wrong kind, and 305 a layer that is no object
// at all. Code constructing an OpDesc from a layer it did not write must be ready for both ways of
// failing.
TEST(OpDesc, MalformedLayersRaiseTheDecodersErrors) {
  const json npu = npuLayer("a", "Relu", {"x"}, {"y"});
  const json host = hostLayer("a", "Relu", {"x"}, {"y"}, {1});
  // Takes the layer by value, so erasing a key leaves the shared npu and host layers whole for the
  // following rows.
  const auto without = [](json layer, const char* key) {
    layer.erase(key);
    return layer;
  };
  // The texts are compared in full and are the json library's own wording, so a library release
  // that rewords them changes this table without any change in OpDesc. Kinds are not converted
  // into each other where it matters: 0 is no boolean for "isUnsupported", and true is no number
  // inside "constant".
  const std::pair<json, std::string> cases[] = {
      {without(npu, "layerName"), "[json.exception.out_of_range.403] key 'layerName' not found"},
      {without(npu, "layerType"), "[json.exception.out_of_range.403] key 'layerType' not found"},
      {without(npu, "inputList"), "[json.exception.out_of_range.403] key 'inputList' not found"},
      {without(npu, "outputList"), "[json.exception.out_of_range.403] key 'outputList' not found"},
      {without(npu, "isUnsupported"), "[json.exception.out_of_range.403] key 'isUnsupported' not found"},
      {without(host, "srcShape"), "[json.exception.out_of_range.403] key 'srcShape' not found"},
      {npuLayer("a", "Softmax", {}, {}), "[json.exception.out_of_range.403] key 'axis' not found"},
      {npuLayer("a", "Pow", {}, {}), "[json.exception.out_of_range.403] key 'pow_shape' not found"},
      {withKeys(npu, {{"layerName", 5}}), "[json.exception.type_error.302] type must be string, but is number"},
      {withKeys(npu, {{"layerType", nullptr}}), "[json.exception.type_error.302] type must be string, but is null"},
      {withKeys(npu, {{"inputList", "x"}}), "[json.exception.type_error.302] type must be array, but is string"},
      {withKeys(npu, {{"inputList", {1}}}), "[json.exception.type_error.302] type must be string, but is number"},
      {withKeys(npu, {{"outputList", json::object()}}), "[json.exception.type_error.302] type must be array, but is object"},
      {withKeys(npu, {{"isUnsupported", 0}}), "[json.exception.type_error.302] type must be boolean, but is number"},
      {withKeys(npu, {{"bundleIndex", "1"}}), "[json.exception.type_error.302] type must be number, but is string"},
      {withKeys(npu, {{"removeActList", nullptr}}), "[json.exception.type_error.302] type must be array, but is null"},
      {withKeys(host, {{"srcShape", {1, "2"}}}), "[json.exception.type_error.302] type must be number, but is string"},
      {withKeys(host, {{"dataformats", "NCHW"}}), "[json.exception.type_error.302] type must be array, but is string"},
      {withKeys(npuLayer("a", "Reshape", {}, {}), {{"allowzero", 1}}),
       "[json.exception.type_error.302] type must be boolean, but is number"},
      {withKeys(npuLayer("a", "AddingConstant", {}, {}), {{"constant", {"1"}}}),
       "[json.exception.type_error.302] type must be number, but is string"},
      {withKeys(npuLayer("a", "AddingConstant", {}, {}), {{"constant", {true}}}),
       "[json.exception.type_error.302] type must be number, but is boolean"},
      {withKeys(npuLayer("a", "AddingConstant", {}, {}), {{"constant", {1}}, {"constant_shape", 1}}),
       "[json.exception.type_error.302] type must be array, but is number"},
      {json(nullptr), "[json.exception.type_error.305] cannot use operator[] with a string argument with null"},
      {json::array({1}), "[json.exception.type_error.305] cannot use operator[] with a string argument with array"},
      {json("layer"), "[json.exception.type_error.305] cannot use operator[] with a string argument with string"},
      {json(3), "[json.exception.type_error.305] cannot use operator[] with a string argument with number"},
  };
  for (const auto& [layer, text] : cases) {
    // The MessagePack trip is made here because raised() does not make it. Layers that are no
    // object, such as null or 3, survive the trip as the same kind, so the constructor meets them
    // unchanged.
    EXPECT_EQ(raised(viaMsgpack(layer)), text) << layer.dump();
  }
}

// One row per attribute group: the extra keys and what must land where.
struct GroupCase {
  // The type selects the group of attributes read, the keys are laid over a plain NPU layer of
  // that type, and check inspects the resulting object. A null check would throw when called, so
  // each row supplies one.
  const char* type;
  json keys;
  std::function<void(const OpDesc&)> check;
};

TEST(OpDesc, AttributeGroupsAndTheirKeyAliases) {
  // Several keys can end in one field: "squeeze_axes", "reduce_axes" and "axes" all fill axes,
  // "perm" and "permute_axes" both fill perm, and "keep_dims" and "keepdims" both fill keepdims.
  // Renaming a key in one group therefore leaves the others alone. The lower-case "reducemin" row
  // shows that a type need not be in the usual letter case.
  const GroupCase cases[] = {
      {"Transpose", {{"perm", {0, 2, 1}}},
       [](const OpDesc& op) {
         EXPECT_EQ(op.perm, (std::vector<int64_t>{0, 2, 1}));
         // The view must show the same entries as the vector behind it; whether it also points
         // into that very vector is tested separately with copied and moved objects.
         EXPECT_EQ(op.permView().vec(), op.perm);
       }},
      {"Bridge", {{"squeeze_axes", {0}}, {"unsqueeze_axes", {1, 2}}, {"permute_axes", {2, 0, 1}}},
       [](const OpDesc& op) {
         EXPECT_EQ(op.axes, std::vector<int32_t>{0});
         EXPECT_EQ(op.unsqueeze_axes, (std::vector<int32_t>{1, 2}));
         EXPECT_EQ(op.permView().vec(), (std::vector<int64_t>{2, 0, 1}));
       }},
      {"ReduceMean", {{"keep_dims", true}, {"noop_with_empty_axes", true}, {"reduce_axes", {-1, 1}}},
       [](const OpDesc& op) {
         EXPECT_TRUE(op.keepdims);
         EXPECT_TRUE(op.noop_with_empty_axes);
         EXPECT_EQ(op.axes, (std::vector<int32_t>{-1, 1}));
       }},
      {"reducemin", {{"keep_dims", false}, {"noop_with_empty_axes", false}, {"reduce_axes", json::array()}},
       [](const OpDesc& op) { EXPECT_FALSE(op.keepdims); }},
      {"ArgMax", {{"axis", -2}, {"keepdims", true}},
       [](const OpDesc& op) {
         EXPECT_EQ(op.axis, -2);
         EXPECT_TRUE(op.keepdims);
       }},
      {"Concatenate", {{"axis", 3}}, [](const OpDesc& op) { EXPECT_EQ(op.axis, 3); }},
      {"GatherElements", {{"axis", 1}}, [](const OpDesc& op) { EXPECT_EQ(op.axis, 1); }},
      {"Clip", {{"clip_min_value", -1.5}, {"clip_max_value", 6}},
       [](const OpDesc& op) {
         // The fields are floats, hence the f suffix in the expectations. The upper limit is
         // written as the integer 6 in the layer, so a whole number is accepted where a float is
         // wanted.
         EXPECT_EQ(op.clip_min_value, -1.5f);
         EXPECT_EQ(op.clip_max_value, 6.0f);
       }},
      {"GatherND", {{"batch_dims", 1}, {"constant", {0, 1}}, {"is_const_second", true}},
       [](const OpDesc& op) {
         EXPECT_EQ(op.batch_dims, 1);
         EXPECT_EQ(values(op.constant), (std::vector<double>{0, 1}));
         EXPECT_TRUE(op.is_const_second);
       }},
      {"GatherConstant", {{"axis", 0}, {"constant", {5}}, {"is_const_first", true}},
       [](const OpDesc& op) {
         EXPECT_TRUE(op.is_const_first);
         EXPECT_EQ(values(op.constant), std::vector<double>{5});
       }},
      {"InstanceNormalization",
       {{"scale_shape", {2}}, {"scale", {1, 2}}, {"bias_shape", {2}}, {"bias", {0.5, 0.25}}, {"epsilon", 1e-5}},
       [](const OpDesc& op) {
         EXPECT_EQ(values(op.scale), (std::vector<double>{1, 2}));
         EXPECT_EQ(values(op.bias), (std::vector<double>{0.5, 0.25}));
         // Compared with the double 1e-5 and not 1e-5f: the field keeps double precision.
         // Narrowing it to float would break this equality, because 1e-5 has no exact float32
         // form.
         EXPECT_EQ(op.epsilon, 1e-5);
       }},
      {"GroupNormalization",
       {{"scale_shape", {1}}, {"scale", {1}}, {"bias_shape", {1}}, {"bias", {0}}, {"epsilon", 0.1},
        {"num_group", 4}},
       [](const OpDesc& op) { EXPECT_EQ(op.num_group, 4); }},
      {"LayerNormalization",
       {{"scale_shape", {1}}, {"scale", {1}}, {"bias_shape", {1}}, {"bias", {0}}, {"epsilon", 0.1},
        {"normalized_shape", {8, 16}}},
       [](const OpDesc& op) { EXPECT_EQ(op.normalized_shape, (std::vector<int64_t>{8, 16})); }},
      {"Pooling",
       {{"pad_mode", "same"}, {"pool_mode", "avg"}, {"kernel_height", 3}, {"kernel_width", 5},
        {"stride_height", 2}, {"stride_width", 1}, {"pad_west", 1}, {"pad_east", 2}, {"pad_north", 3},
        {"pad_south", 4}, {"is_include_pad", true}},
       [](const OpDesc& op) {
         EXPECT_EQ(op.pad_mode, "same");
         EXPECT_EQ(op.pool_mode, "avg");
         EXPECT_EQ(std::vector<int32_t>({op.kernel_height, op.kernel_width, op.stride_height, op.stride_width,
                                         op.pad_west, op.pad_east, op.pad_north, op.pad_south}),
                   (std::vector<int32_t>{3, 5, 2, 1, 1, 2, 3, 4}));
         EXPECT_TRUE(op.is_include_pad);
       }},
      {"ScatterND", {{"reduction", "add"}}, [](const OpDesc& op) { EXPECT_EQ(op.reduction, "add"); }},
      {"Slice", {{"axes", {1}}, {"starts", {0}}, {"ends", {-1}}, {"steps", {2}}},
       [](const OpDesc& op) {
         EXPECT_EQ(op.axes, std::vector<int32_t>{1});
         EXPECT_EQ(op.starts, std::vector<int32_t>{0});
         EXPECT_EQ(op.ends, std::vector<int32_t>{-1});
         EXPECT_EQ(op.steps, std::vector<int32_t>{2});
       }},
      {"Flip", {{"axes", {-1}}}, [](const OpDesc& op) { EXPECT_EQ(op.axes, std::vector<int32_t>{-1}); }},
      {"Tile", {{"repeats", {1, 3}}},
       [](const OpDesc& op) { EXPECT_EQ(op.repeatsView().vec(), (std::vector<int64_t>{1, 3})); }},
      {"TopKValues", {{"axis", -1}, {"largest", true}, {"sorted", false}, {"constant", {3}}},
       [](const OpDesc& op) {
         EXPECT_TRUE(op.largest);
         EXPECT_FALSE(op.sorted);
         EXPECT_EQ(values(op.constant), std::vector<double>{3});
       }},
      {"Split", {{"split", {2, 6}}, {"axis", 1}, {"split_index", 1}},
       [](const OpDesc& op) {
         EXPECT_EQ(op.splitView().vec(), (std::vector<int64_t>{2, 6}));
         EXPECT_EQ(op.axis, 1);
         EXPECT_EQ(op.split_index, 1);
       }},
      {"NMS", {{"max_output", 100}, {"iou_thres", 0.45}, {"score_thres", 0.25}, {"is_center", true}},
       [](const OpDesc& op) {
         EXPECT_EQ(op.max_output, 100);
         // The thresholds are held as doubles, so 0.45 compares equal to the literal without
         // rounding. With a float field this line would fail, while 0.25 below, exact in binary,
         // would still pass.
         EXPECT_EQ(op.iou_thres, 0.45);
         EXPECT_EQ(op.score_thres, 0.25);
         EXPECT_TRUE(op.is_center);
       }},
      {"Shape", {{"start", 1}, {"end", -1}},
       [](const OpDesc& op) {
         EXPECT_EQ(op.start, 1);
         EXPECT_EQ(op.end, -1);
       }},
      {"ConstantOfShape", {{"value", 0.1}}, [](const OpDesc& op) { EXPECT_EQ(op.value, 0.1f); }},
      {"Reverse", {{"reverse_axes", {0, 2}}},
       [](const OpDesc& op) { EXPECT_EQ(op.reverse_axes, (std::vector<int64_t>{0, 2})); }},
      {"MeloTTSPiecewiseRationalQuadraticTransform", {{"filter_channels", 192}, {"num_bins", 10}, {"tail_bound", 5}},
       [](const OpDesc& op) {
         EXPECT_EQ(op.filter_channels, 192);
         EXPECT_EQ(op.num_bins, 10);
         EXPECT_EQ(op.tail_bound, 5.0f);
       }},
      {"Mod", {{"fmod", 1}, {"constant", {2}}},
       [](const OpDesc& op) {
         EXPECT_EQ(op.fmod, 1);
         EXPECT_EQ(values(op.constant), std::vector<double>{2});
       }},
      {"GridSample", {{"align_corner", 1}, {"grid_mode", "bilinear"}, {"grid_padding_mode", "zeros"}},
       [](const OpDesc& op) {
         EXPECT_EQ(op.align_corner, 1);
         EXPECT_EQ(op.grid_mode, "bilinear");
         EXPECT_EQ(op.grid_padding_mode, "zeros");
       }},
      {"Where", {{"constant", {1}}, {"constant2", {2, 3}}, {"is_const_second", true}, {"is_const_third", true}},
       [](const OpDesc& op) {
         EXPECT_EQ(values(op.constant2), (std::vector<double>{2, 3}));
         // The layer has no "is_const_first" key, so this checks that the flag stays false instead
         // of being required or taken from one of its neighbours.
         EXPECT_FALSE(op.is_const_first);
         EXPECT_TRUE(op.is_const_second);
         EXPECT_TRUE(op.is_const_third);
       }},
      // Keys of other groups are not read: a Relu carrying them keeps the defaults.
      {"Relu", {{"axis", 4}, {"perm", {1, 0}}, {"constant", {1}}},
       [](const OpDesc& op) {
         EXPECT_EQ(op.axis, 0);
         EXPECT_TRUE(op.perm.empty());
         EXPECT_FALSE(op.constant.defined());
       }},
  };
  for (const GroupCase& c : cases) {
    // Names the type in any failure inside check, whose expectations sit on lines shared by no
    // other row but do not say which layer was built.
    SCOPED_TRACE(c.type);
    const OpDesc op = buildOk(withKeys(npuLayer("l", c.type, {"x"}, {"y"}), c.keys));
    c.check(op);
  }
}

// An absent "newShape" and one that is null are treated alike: both fall back to the recorded
// srcShape.
TEST(OpDesc, ReshapeTakesNewShapeOrTheRecordedShape) {
  const json npu = npuLayer("r", "Reshape", {"x"}, {"y"});
  const json host = hostLayer("r", "Reshape", {"x"}, {"y"}, {1, 12});
  // With srcShape [1, 12], a given [3, -1] wins and its -1 is kept unresolved, while null or no
  // key yields [1, 12]. The NPU row ends up empty, because srcShape is not read for an NPU layer
  // and so there is nothing to fall back on.
  const std::pair<json, std::vector<int64_t>> cases[] = {
      {withKeys(host, {{"allowzero", true}, {"newShape", {3, -1}}}), {3, -1}},
      {withKeys(host, {{"allowzero", false}, {"newShape", nullptr}}), {1, 12}},
      {withKeys(host, {{"allowzero", false}}), {1, 12}},
      {withKeys(npu, {{"allowzero", false}, {"newShape", nullptr}}), {}},
  };
  for (const auto& [layer, shape] : cases) {
    EXPECT_EQ(buildOk(layer).newShape, shape) << layer.dump();
  }
  EXPECT_TRUE(buildOk(withKeys(host, {{"allowzero", true}})).allowzero);
}

TEST(OpDesc, ConstantsAreFloat32InTheirShape) {
  struct Case {
    json keys;
    bool defined;
    std::vector<int64_t> shape;
    std::vector<double> values;
  };
  // No values means an undefined tensor whose mShape still reads [0], even if the shape key says
  // [0, 3]. Without a usable shape the tensor is flat: one value gives [1]. A -1 is worked out
  // from the count, so four values in [-1, 1] become [4, 1]. In the last row 4000000000 is exact
  // in float32, 0.1 is rounded, and 1e300 is past the range and becomes infinity.
  const Case cases[] = {
      {{{"constant", json::array()}}, false, {0}, {}},
      {{{"constant", json::array()}, {"constant_shape", {0, 3}}}, false, {0}, {}},
      {{{"constant", {2.5}}}, true, {1}, {2.5}},
      {{{"constant", {2.5}}, {"constant_shape", json::array()}}, true, {1}, {2.5}},
      {{{"constant", {2.5}}, {"constant_shape", {1, 1}}}, true, {1, 1}, {2.5}},
      {{{"constant", {1, 2, 3, 4}}, {"constant_shape", {2, 2}}}, true, {2, 2}, {1, 2, 3, 4}},
      {{{"constant", {1, 2, 3, 4}}, {"constant_shape", {-1, 1}}}, true, {4, 1}, {1, 2, 3, 4}},
      // Any number kind of the description, rounded to float32.
      {{{"constant", {-7, 4000000000u, 0.1, 1e300}}}, true, {4},
       {-7, 4e9, double(0.1f), std::numeric_limits<double>::infinity()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys.dump());
    const OpDesc op = buildOk(withKeys(npuLayer("c", "AddingConstant", {"x"}, {"y"}), c.keys));
    EXPECT_EQ(op.constant.defined(), c.defined);
    EXPECT_EQ(op.constant.mShape, c.shape);
    // Type and values are asked only of a defined tensor; for the empty rows the defined flag and
    // mShape above are the whole expectation.
    if (c.defined) {
      EXPECT_EQ(op.constant.dtype(), DType::kF32);
      EXPECT_EQ(values(op.constant), c.values);
    }
    EXPECT_FALSE(op.constant2.defined());
  }
  // The tensor is the layer's own: it shares nothing with another layer's.
  const json layer = withKeys(npuLayer("c", "AddingConstant", {}, {}), {{"constant", {1}}});
  // Both objects are alive when their addresses are compared. If the first were destroyed before
  // the second was built, its memory could be reused and equal addresses would prove nothing.
  const OpDesc a = buildOk(layer), b = buildOk(layer);
  EXPECT_NE(a.constant.data(), b.constant.data());
}

// The method reads from the json handed to it and not from the layer the object was built from, so
// a plain Relu serves as the object and the key may have any name. The shape is looked up under
// the same name plus "_shape".
TEST(OpDesc, ReadConstantTensorOfAnyKey) {
  const OpDesc op = buildOk(npuLayer("c", "Relu", {}, {}));
  const json layer = viaMsgpack({{"weights", {1, 2, 3, 4, 5, 6}}, {"weights_shape", {3, 2}}, {"empty", json::array()}});
  // One Misfit is passed to all three reads and inspected at the end, so a misfit noted by any of
  // them and kept there fails the last check.
  jsonread::Misfit misfit;
  const tavrel::Tensor w = op.readConstantTensor(layer, "weights", misfit);
  EXPECT_EQ(w.mShape, (std::vector<int64_t>{3, 2}));
  EXPECT_EQ(w.dtype(), DType::kF32);
  // An absent key gives the undefined tensor with no exception and no misfit, so the caller
  // decides whether the key was required.
  EXPECT_FALSE(op.readConstantTensor(layer, "missing", misfit).defined());
  // An empty list is a tensor of no element, not the undefined tensor.
  const tavrel::Tensor e = op.readConstantTensor(layer, "empty", misfit);
  EXPECT_TRUE(e.defined());
  EXPECT_EQ(e.numel(), 0);
  EXPECT_FALSE(misfit.found());
}

TEST(OpDesc, ShapedTensorsTakeTheirShapeAlsoWhenEmpty) {
  // An empty shape is taken literally here: one value in [] is a tensor with no dimension. The
  // same input under "constant" gives shape [1], so the two kinds of key must not be merged into
  // one reading rule.
  const OpDesc pow = buildOk(withKeys(npuLayer("p", "Pow", {}, {}), {{"pow_shape", json::array()}, {"pow", {2}}}));
  EXPECT_EQ(pow.pow.dim(), 0);
  EXPECT_EQ(pow.pow.dtype(), DType::kF32);
  EXPECT_EQ(values(pow.pow), std::vector<double>{2});

  const OpDesc norm = buildOk(withKeys(
      npuLayer("n", "InstanceNormalization", {}, {}),
      {{"scale_shape", {2, 1}}, {"scale", {1.5, 2}}, {"bias_shape", {1, 2}}, {"bias", {0, 1}}, {"epsilon", 0}}));
  EXPECT_EQ(norm.scale.mShape, (std::vector<int64_t>{2, 1}));
  EXPECT_EQ(norm.bias.mShape, (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(norm.scale.dtype(), DType::kF32);
}

// Names are compared letter for letter: "Float32" is refused although "float32" is accepted, and
// neither the short "float" nor the empty string falls back to a default type.
TEST(OpDesc, CastNamesAreMatchedExactly) {
  const std::pair<const char*, DType> accepted[] = {
      {"float64", DType::kF64}, {"float32", DType::kF32}, {"int64", DType::kI64}, {"int32", DType::kI32},
      {"int8", DType::kI8},     {"uint8", DType::kU8},    {"bool", DType::kBool},
  };
  for (const auto& [name, dtype] : accepted) {
    EXPECT_EQ(buildOk(withKeys(npuLayer("c", "Cast", {}, {}), {{"data_type", name}})).data_type, dtype) << name;
  }
  for (const char* name : {"int16", "Float32", "float", ""}) {
    // A fresh capture in each round keeps the count at one message per name; a capture shared by
    // the loop would pile them up.
    LogCapture log;
    StatusCode status = StatusCode::OK;
    build(withKeys(hostLayer("c", "Cast", {}, {}, {}), {{"data_type", name}}), status);
    EXPECT_EQ(status, StatusCode::NotImplemented) << name;
    ASSERT_EQ(log.messages().size(), 1u) << name;
    EXPECT_EQ(log.messages()[0], std::string("Unsupported cast: ") + name);
    EXPECT_EQ(log.lines()[0].front(), 'E');
  }
}

TEST(OpDesc, ResizeModes) {
  for (const char* mode : {"nearest", "linear"}) {
    EXPECT_EQ(buildOk(withKeys(npuLayer("r", "Resize", {}, {}), {{"resize_mode", mode}})).resize_mode, mode);
  }
  // A different letter case and a trailing space are each enough to miss the accepted names, so
  // the value is neither trimmed nor folded before the comparison.
  for (const char* mode : {"Linear", "cubic", "nearest "}) {
    LogCapture log;
    StatusCode status = StatusCode::OK;
    const OpDesc op = build(withKeys(npuLayer("r", "Resize", {}, {}), {{"resize_mode", mode}}), status);
    EXPECT_EQ(status, StatusCode::NotImplemented);
    // The refused mode is still stored in the object, so the status, and not the field, tells
    // whether the layer can be used.
    EXPECT_EQ(op.resize_mode, mode);
    ASSERT_EQ(log.messages().size(), 1u);
    EXPECT_EQ(log.messages()[0], std::string("Unsupported Resize Mode: ") + mode);
  }
}

// Each type is tried as an NPU layer and as a host layer, because the refusal must not depend on
// the placement. Exactly one message is expected, which also means that building these layers logs
// no other warning.
TEST(OpDesc, RefusedTypesAreNotImplementedWhereverTheyRun) {
  // The list mixes letter cases, as in "minimum" and "unpack", and a row passes only with a single
  // message. A type whose name is not recognized would log an extra line before the refusal, as
  // Conv2D does below, so these names are all known ones.
  const char* refused[] = {"Floor", "minimum", "Rsqrt", "AddPartial", "DeviceBridge", "StridedSlice",
                           "unpack", "Erf", "HardSwish", "GemmConstant", "NonMaxSuppression"};
  for (const char* type : refused) {
    for (const bool host : {false, true}) {
      LogCapture log;
      StatusCode status = StatusCode::OK;
      const json layer = host ? hostLayer("x", type, {"a"}, {"b"}, {1}) : npuLayer("x", type, {"a"}, {"b"});
      const OpDesc op = build(layer, status);
      EXPECT_EQ(status, StatusCode::NotImplemented) << type;
      // The object is complete all the same.
      EXPECT_EQ(op.layerName, "x");
      EXPECT_EQ(log.messages(), std::vector<std::string>{std::string("Layer ") + type + " is not implemented yet in cpp."});
    }
  }
  // An unknown type logs two lines in a fixed order: first that the name has no known meaning,
  // then the ordinary refusal. Both lines give the layer's type and not its name, and the status
  // is the same as for a known type that is refused.
  LogCapture log;
  StatusCode status = StatusCode::OK;
  build(npuLayer("x", "Conv2D", {}, {}), status);
  EXPECT_EQ(status, StatusCode::NotImplemented);
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"Unknown string representation of OpDescType: Conv2D",
                                                      "Layer Conv2D is not implemented yet in cpp."}));
  // "Input" in any letter case is an ordinary layer type here.
  EXPECT_EQ(buildOk(npuLayer("in", "Input", {}, {"x"})).layerType, "Input");
}

// A plain cast from a double outside the target's range is undefined in C++, so the range has to
// be settled before the conversion. Integers drop their fraction toward zero, and floats past the
// range become infinite.
TEST(OpDesc, NumbersNarrowWithoutUndefinedConversions) {
  const auto axisOf = [](const json& value) {
    return buildOk(withKeys(npuLayer("s", "Softmax", {}, {}), {{"axis", value}})).axis;
  };
  // Truncation, not rounding or flooring: 2.9 gives 2 and -2.9 gives -2, where flooring would give
  // -3.
  EXPECT_EQ(axisOf(2.9), 2);
  EXPECT_EQ(axisOf(-2.9), -2);
  EXPECT_EQ(axisOf(true), 1);
  // The value lies below the smallest int32, yet dropping the fraction gives exactly -2147483648,
  // which fits. The range test must therefore judge the truncated value; comparing the raw double
  // with the limit would refuse this one. The next line is the same case at the upper end.
  EXPECT_EQ(axisOf(-2147483648.5), std::numeric_limits<int32_t>::min());
  EXPECT_EQ(axisOf(2147483647.9), 2147483647);

  const auto clipOf = [](const json& value) {
    return buildOk(withKeys(npuLayer("c", "Clip", {}, {}), {{"clip_min_value", value}, {"clip_max_value", 0}}))
        .clip_min_value;
  };
  // As a double this number lies slightly beyond the lowest float, but the nearest float is still
  // lowest(). Treating everything past the limit as infinite would break this line, while 1e300
  // below really is out of reach.
  EXPECT_EQ(clipOf(-3.4028235e38), std::numeric_limits<float>::lowest());
  EXPECT_EQ(clipOf(1e300), std::numeric_limits<float>::infinity());
  EXPECT_EQ(clipOf(-1e300), -std::numeric_limits<float>::infinity());
  // Checked with isnan because a NaN compares unequal to everything, itself included. It is let
  // through for a float field, whereas an integer field refuses it.
  EXPECT_TRUE(std::isnan(clipOf(std::nan(""))));

  const OpDesc host = buildOk(hostLayer("h", "Relu", {}, {}, std::vector<int64_t>{}));
  EXPECT_TRUE(host.srcShape.empty());
  // 9.2e18 is just below 2^63, about 9.223e18, so it fits an int64 and is kept exactly as
  // 9200000000000000000. The 3.5 beside it loses its fraction and becomes 3.
  const OpDesc big = buildOk(withKeys(hostLayer("h", "Relu", {}, {}, {}), {{"srcShape", {-64, 9.2e18, 3.5}}}));
  EXPECT_EQ(big.srcShape, (std::vector<int64_t>{-64, 9200000000000000000, 3}));
}

// Every integer key of a layer, read in its field's type: the limits and a
// fraction truncated into them are taken; a value past them, or a float that
// is no number, refuses the layer with one line naming it and the key.
struct IntegerKey {
  const char* type;
  json keys;                  // the group's other keys
  const char* key;
  // A list is built as [1, value], the leading 1 being a harmless entry. The refusal must then
  // name index [1], which shows that the position is reported and not just the key.
  bool list;                  // the value goes to element 1 of a list
  bool wide;                  // int64 rather than int32
  // Null for the "_shape" keys: their entries end in a tensor's shape, not in a field of their
  // own, so the test judges them by the fill check instead.
  std::function<int64_t(const OpDesc&)> field;  // where it lands; null: not kept as given
};

TEST(OpDesc, IntegersOutsideTheirFieldRefuseTheLayer) {
  const json norm = {{"scale_shape", {1}}, {"scale", {1}}, {"bias_shape", {1}}, {"bias", {0}}, {"epsilon", 0.1}};
  const json pooling = {{"pad_mode", "same"}, {"pool_mode", "avg"}, {"kernel_height", 3}, {"kernel_width", 3},
                        {"stride_height", 1}, {"stride_width", 1}, {"pad_west", 0}, {"pad_east", 0},
                        {"pad_north", 0}, {"pad_south", 0}, {"is_include_pad", false}};
  const auto with = [](json keys, const json& more) {
    keys.update(more);
    return keys;
  };
  // Each row leaves the tested key out of its other keys or has it overwritten later. Other keys
  // the group needs must be present, since a missing one would raise an exception before the
  // integer's range mattered.
  const IntegerKey cases[] = {
      {"DeepLearning", json::object(), "bundleIndex", false, false, [](const OpDesc& op) { return op.bundleIndex; }},
      {"Mod", {{"constant", {2}}}, "fmod", false, false, [](const OpDesc& op) { return op.fmod; }},
      {"GridSample", {{"grid_mode", "bilinear"}, {"grid_padding_mode", "zeros"}}, "align_corner", false, false,
       [](const OpDesc& op) { return op.align_corner; }},
      {"ArgMax", {{"keepdims", true}}, "axis", false, false, [](const OpDesc& op) { return op.axis; }},
      {"GatherND", json::object(), "batch_dims", false, false, [](const OpDesc& op) { return op.batch_dims; }},
      {"GroupNormalization", norm, "num_group", false, false, [](const OpDesc& op) { return op.num_group; }},
      {"Pooling", pooling, "kernel_height", false, false, [](const OpDesc& op) { return op.kernel_height; }},
      {"Pooling", pooling, "stride_width", false, false, [](const OpDesc& op) { return op.stride_width; }},
      {"Pooling", pooling, "pad_south", false, false, [](const OpDesc& op) { return op.pad_south; }},
      {"Split", {{"split", {1}}, {"axis", 0}}, "split_index", false, false,
       [](const OpDesc& op) { return op.split_index; }},
      {"NMS", {{"iou_thres", 0.5}, {"score_thres", 0.5}, {"is_center", true}}, "max_output", false, false,
       [](const OpDesc& op) { return op.max_output; }},
      {"Shape", {{"start", 0}}, "end", false, false, [](const OpDesc& op) { return op.end; }},
      {"MeloTTSPiecewiseRationalQuadraticTransform", {{"filter_channels", 4}, {"tail_bound", 5}}, "num_bins", false,
       false, [](const OpDesc& op) { return op.num_bins; }},
      {"ReduceSum", {{"keep_dims", true}, {"noop_with_empty_axes", false}}, "reduce_axes", true, false,
       [](const OpDesc& op) { return op.axes.at(1); }},
      {"Slice", {{"axes", {0}}, {"starts", {0}}, {"ends", {1}}}, "steps", true, false,
       [](const OpDesc& op) { return op.steps.at(1); }},
      {"Unsqueeze", json::object(), "axes", true, false, [](const OpDesc& op) { return op.axes.at(1); }},
      {"Bridge", {{"squeeze_axes", {0}}, {"permute_axes", {0}}}, "unsqueeze_axes", true, false,
       [](const OpDesc& op) { return op.unsqueeze_axes.at(1); }},
      {"AddingConstant", {{"constant", {1}}}, "constant_shape", true, false, nullptr},
      {"Transpose", json::object(), "perm", true, true, [](const OpDesc& op) { return op.perm.at(1); }},
      {"Bridge", {{"squeeze_axes", {0}}, {"unsqueeze_axes", {0}}}, "permute_axes", true, true,
       [](const OpDesc& op) { return op.perm.at(1); }},
      {"Split", {{"axis", 0}, {"split_index", 0}}, "split", true, true, [](const OpDesc& op) { return op.split.at(1); }},
      {"Tile", json::object(), "repeats", true, true, [](const OpDesc& op) { return op.repeats.at(1); }},
      {"Reverse", json::object(), "reverse_axes", true, true, [](const OpDesc& op) { return op.reverse_axes.at(1); }},
      {"LayerNormalization", norm, "normalized_shape", true, true,
       [](const OpDesc& op) { return op.normalized_shape.at(1); }},
      {"Reshape", {{"allowzero", false}}, "newShape", true, true, [](const OpDesc& op) { return op.newShape.at(1); }},
      {"Pow", {{"pow", {2}}}, "pow_shape", true, true, nullptr},
      {"InstanceNormalization", with(norm, {{"scale", {1, 1}}}), "scale_shape", true, true, nullptr},
      {"Relu", json::object(), "srcShape", true, true, [](const OpDesc& op) { return op.srcShape.at(1); }},
  };
  // The 32-bit limits are held as int64 on purpose: kMin32 - 1 is used below as a refused value,
  // and in int32 that subtraction would overflow.
  constexpr int64_t kMin32 = std::numeric_limits<int32_t>::min(), kMax32 = std::numeric_limits<int32_t>::max();
  constexpr int64_t kMin64 = std::numeric_limits<int64_t>::min(), kMax64 = std::numeric_limits<int64_t>::max();
  const double nan = std::nan(""), infinity = std::numeric_limits<double>::infinity();
  // value, what the field holds
  const std::pair<json, int64_t> taken32[] = {{kMax32, kMax32}, {kMin32, kMin32}, {2147483647.9, kMax32},
                                              {-2147483648.9, kMin32}, {-2.9, -2}};
  const std::pair<json, int64_t> taken64[] = {{kMax64, kMax64}, {kMin64, kMin64}, {9.2e18, 9200000000000000000},
                                              {-9.2e18, -9200000000000000000}, {2.9, 2}};
  // value, its text in the line
  const std::pair<json, std::string> refused32[] = {
      {uint64_t{1} << 31, "2147483648"}, {kMin32 - 1, "-2147483649"}, {uint64_t{1} << 40, "1099511627776"},
      {1e10, "10000000000.0"},           {-2147483649.0, "-2147483649.0"}, {nan, "NaN"}, {-infinity, "-Infinity"}};
  // 2^63 and the largest uint64 exist only as unsigned integers; reading them as signed would wrap
  // to negative numbers that look valid. 9.3e18 is just above 2^63, about 9.223e18, while the
  // accepted 9.2e18 is just below it.
  const std::pair<json, std::string> refused64[] = {{uint64_t{1} << 63, "9223372036854775808"},
                                                    {std::numeric_limits<uint64_t>::max(), "18446744073709551615"},
                                                    {9.3e18, "9.3e+18"},
                                                    {-9.3e18, "-9.3e+18"},
                                                    {infinity, "Infinity"}};
  for (const IntegerKey& c : cases) {
    SCOPED_TRACE(c.key);
    // srcShape is read for host layers only; on an NPU layer the bad value would be ignored and no
    // refusal would come.
    const bool host = std::string(c.key) == "srcShape";
    const json base = withKeys(host ? hostLayer("l", c.type, {}, {}, {1}) : npuLayer("l", c.type, {}, {}), c.keys);
    const auto layerWith = [&](const json& value) { return withKeys(base, {{c.key, c.list ? json{1, value} : value}}); };
    // The two tables are copied into vectors because arrays of different sizes have no common type
    // for the conditional, while two vectors of the same element type do.
    for (const auto& [value, held] : c.wide ? std::vector(std::begin(taken64), std::end(taken64))
                                            : std::vector(std::begin(taken32), std::end(taken32))) {
      SCOPED_TRACE(value.dump());
      if (c.field) {
        EXPECT_EQ(c.field(buildOk(layerWith(value))), held);
        continue;
      }
      // The shape of values: its entry is taken as given, and the values
      // refuse the layer unless they fill [1, held].
      const std::string valuesKey(c.key, std::strlen(c.key) - std::strlen("_shape"));
      const size_t count = c.keys.at(valuesKey).size();
      LogCapture log;
      StatusCode status = StatusCode::InternalError;
      build(layerWith(value), status);
      // The shape [1, held] needs exactly held values. InstanceNormalization has two scale values,
      // so 2.9, truncated to 2, gives the filled shape [1, 2] and is accepted. With held at
      // 9223372036854775807 the same two values refuse the layer, and the line shows the number as
      // it was read, which proves the entry itself passed the range check.
      if (held == static_cast<int64_t>(count)) {
        EXPECT_EQ(status, StatusCode::OK);
        EXPECT_TRUE(log.messages().empty());
      } else {
        EXPECT_EQ(status, StatusCode::Model_BrokenZRB);
        EXPECT_EQ(log.messages(), std::vector<std::string>{unfilledLine("l", valuesKey, count,
                                                                        fmt::format("[1, {}]", held))});
      }
    }
    for (const auto& [value, text] : c.wide ? std::vector(std::begin(refused64), std::end(refused64))
                                            : std::vector(std::begin(refused32), std::end(refused32))) {
      // The trace uses the expected text, since dump() would show null for NaN and for both
      // infinities.
      SCOPED_TRACE(text);
      LogCapture log;
      StatusCode status = StatusCode::OK;
      build(layerWith(value), status);
      EXPECT_EQ(status, StatusCode::Model_BrokenZRB);
      EXPECT_EQ(log.messages(), std::vector<std::string>{fmt::format(
                                    "Layer \"l\": \"{}\"{} holds {}, which does not fit a {}-bit integer: the model "
                                    "file is broken.",
                                    c.key, c.list ? "[1]" : "", text, c.wide ? 64 : 32)});
    }
  }
}

// Every list of a tensor's dimensions or axes holds at most 32 entries,
// checked before it is read: 32 are taken, 33 or 100,000 refuse the layer with
// one line naming it and the key.
TEST(OpDesc, ListsOfDimensionsOrAxesHoldAtMost32Entries) {
  const json norm = {{"scale_shape", {1}}, {"scale", {1}}, {"bias_shape", {1}}, {"bias", {0}}, {"epsilon", 0.1}};
  const json slice = {{"axes", {0}}, {"starts", {0}}, {"ends", {1}}, {"steps", {1}}};
  const json bridge = {{"squeeze_axes", {0}}, {"unsqueeze_axes", {0}}, {"permute_axes", {0}}};
  struct ListKey {
    const char* type;
    json keys;  // the group's other keys
    const char* key;
    // For a shape key the list's length is seen as the tensor's number of dimensions, so dim()
    // stands in for size() in those rows.
    std::function<size_t(const OpDesc&)> entries;  // where the list lands, as its length
  };
  const ListKey cases[] = {
      {"Relu", json::object(), "srcShape", [](const OpDesc& op) { return op.srcShape.size(); }},
      {"AddingConstant", {{"constant", {1}}}, "constant_shape",
       [](const OpDesc& op) { return static_cast<size_t>(op.constant.dim()); }},
      {"Where", {{"constant", {1}}, {"constant2", {1}}}, "constant2_shape",
       [](const OpDesc& op) { return static_cast<size_t>(op.constant2.dim()); }},
      {"InstanceNormalization", norm, "scale_shape", [](const OpDesc& op) { return static_cast<size_t>(op.scale.dim()); }},
      {"GroupNormalization", withKeys(norm, {{"num_group", 1}}), "bias_shape",
       [](const OpDesc& op) { return static_cast<size_t>(op.bias.dim()); }},
      {"Pow", {{"pow", {2}}}, "pow_shape", [](const OpDesc& op) { return static_cast<size_t>(op.pow.dim()); }},
      {"LayerNormalization", norm, "normalized_shape", [](const OpDesc& op) { return op.normalized_shape.size(); }},
      {"ReduceMean", {{"keep_dims", true}, {"noop_with_empty_axes", false}}, "reduce_axes",
       [](const OpDesc& op) { return op.axes.size(); }},
      {"Reshape", {{"allowzero", false}}, "newShape", [](const OpDesc& op) { return op.newShape.size(); }},
      {"Slice", slice, "axes", [](const OpDesc& op) { return op.axes.size(); }},
      {"Slice", slice, "starts", [](const OpDesc& op) { return op.starts.size(); }},
      {"Slice", slice, "ends", [](const OpDesc& op) { return op.ends.size(); }},
      {"Slice", slice, "steps", [](const OpDesc& op) { return op.steps.size(); }},
      {"Squeeze", json::object(), "axes", [](const OpDesc& op) { return op.axes.size(); }},
      {"Unsqueeze", json::object(), "axes", [](const OpDesc& op) { return op.axes.size(); }},
      {"Flip", json::object(), "axes", [](const OpDesc& op) { return op.axes.size(); }},
      {"Tile", json::object(), "repeats", [](const OpDesc& op) { return op.repeats.size(); }},
      {"Transpose", json::object(), "perm", [](const OpDesc& op) { return op.perm.size(); }},
      {"Bridge", bridge, "squeeze_axes", [](const OpDesc& op) { return op.axes.size(); }},
      {"Bridge", bridge, "unsqueeze_axes", [](const OpDesc& op) { return op.unsqueeze_axes.size(); }},
      {"Bridge", bridge, "permute_axes", [](const OpDesc& op) { return op.perm.size(); }},
      {"Reverse", json::object(), "reverse_axes", [](const OpDesc& op) { return op.reverse_axes.size(); }},
  };
  for (const ListKey& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.key);
    const bool host = std::string(c.key) == "srcShape";
    const json base = withKeys(host ? hostLayer("l", c.type, {}, {}, {1}) : npuLayer("l", c.type, {}, {}), c.keys);
    // Thirty-two ones are chosen to be valid everywhere: as a shape their product is 1, which the
    // single value of each "_shape" row fills. As axes they are 32 repeats of axis 1, and they are
    // accepted, so repeated axes are not rejected at this stage.
    EXPECT_EQ(c.entries(buildOk(withKeys(base, {{c.key, std::vector<int64_t>(32, 1)}}))), 32u);
    // With 33 ones the product is still 1 and the value would still fill the shape, so only the
    // length can cause the refusal. The 100,000 entries check that the outcome is the same far
    // past the limit, and that the line still reports the full count.
    for (const size_t entries : {size_t{33}, size_t{100000}}) {
      LogCapture log;
      StatusCode status = StatusCode::OK;
      build(withKeys(base, {{c.key, std::vector<int64_t>(entries, 1)}}), status);
      EXPECT_EQ(status, StatusCode::Model_BrokenZRB);
      EXPECT_EQ(log.messages(),
                std::vector<std::string>{fmt::format("Layer \"l\": \"{}\" holds {} entries, more than the 32 of a list "
                                                     "of dimensions or axes: the model file is broken.",
                                                     c.key, entries)});
    }
  }
}

// Every key read as values in a shape (scale, bias, pow, constant, constant2):
// values that fill it are taken; fewer or more values than its sizes give, or
// sizes whose product passes int64, refuse the layer with one line naming it
// and the key, before the tensor library is asked. An empty shape is one value
// with no dimension, or for a constant no shape at all.
TEST(OpDesc, ValuesThatDoNotFillTheirShapeRefuseTheLayer) {
  const json norm = {{"scale_shape", {1}}, {"scale", {1}}, {"bias_shape", {1}}, {"bias", {0}}, {"epsilon", 0.1}};
  struct ValuesKey {
    const char* type;
    json keys;  // the group's other keys
    const char* key;
    bool constant;  // an empty shape is no shape, and values filling no element are no tensor
    std::function<tavrel::Tensor(const OpDesc&)> member;
  };
  const ValuesKey keys[] = {
      {"LayerNormalization", withKeys(norm, {{"normalized_shape", {2}}}), "scale", false,
       [](const OpDesc& op) { return op.scale; }},
      {"LayerNormalization", withKeys(norm, {{"normalized_shape", {2}}}), "bias", false,
       [](const OpDesc& op) { return op.bias; }},
      {"InstanceNormalization", norm, "scale", false, [](const OpDesc& op) { return op.scale; }},
      {"GroupNormalization", withKeys(norm, {{"num_group", 1}}), "bias", false,
       [](const OpDesc& op) { return op.bias; }},
      {"Pow", json::object(), "pow", false, [](const OpDesc& op) { return op.pow; }},
      {"AddingConstant", json::object(), "constant", true, [](const OpDesc& op) { return op.constant; }},
      {"Where", {{"constant", {1}}}, "constant2", true, [](const OpDesc& op) { return op.constant2; }},
      {"Mod", {{"fmod", 0}}, "constant", true, [](const OpDesc& op) { return op.constant; }},
      {"GatherND", {{"batch_dims", 0}}, "constant", true, [](const OpDesc& op) { return op.constant; }},
  };
  constexpr int64_t kMax32 = std::numeric_limits<int32_t>::max();
  struct Fill {
    std::vector<int64_t> shape;
    size_t values;
    // Two expectations per row because constants read an empty shape differently. An empty
    // optional means refused, which is not the same as an optional holding an empty shape.
    std::optional<std::vector<int64_t>> taken;  // the tensor's shape; none: refused
    std::optional<std::vector<int64_t>> takenAsConstant;
  };
  // A named empty vector is needed for the row with no dimensions: writing {} in its place would
  // make an empty optional, and the row would then expect a refusal.
  const std::vector<int64_t> none{};
  // With 4 values, [-1, 2] resolves to [2, 2], but [-1, 3] leaves a remainder and [-1, -1] has two
  // unknowns. [-2, -2] multiplies to 4 and is refused all the same, as its sizes are negative.
  // Three sizes of 2147483647 multiply to about 2^93, past int64; a leading 0 does not save such a
  // shape, although it holds no element.
  const Fill fills[] = {
      {{2, 2}, 4, {{2, 2}}, {{2, 2}}},
      {{4}, 4, {{4}}, {{4}}},
      {{-1, 2}, 4, {{2, 2}}, {{2, 2}}},
      {{}, 1, none, {{1}}},
      {{}, 2, std::nullopt, {{2}}},
      {{4}, 3, std::nullopt, std::nullopt},
      {{2, 2}, 5, std::nullopt, std::nullopt},
      {{2, 2}, 1, std::nullopt, std::nullopt},
      {{-1, 3}, 4, std::nullopt, std::nullopt},
      {{-1, -1}, 4, std::nullopt, std::nullopt},
      {{-2, -2}, 4, std::nullopt, std::nullopt},
      {{-1, 0}, 0, std::nullopt, std::nullopt},
      {{kMax32, kMax32, kMax32}, 3, std::nullopt, std::nullopt},
      {{-1, kMax32, kMax32, kMax32}, 0, std::nullopt, std::nullopt},
      {{0, kMax32, kMax32, kMax32}, 0, std::nullopt, std::nullopt},
  };
  for (const ValuesKey& k : keys) {
    const std::string shapeKey = std::string(k.key) + "_shape";
    for (const Fill& f : fills) {
      SCOPED_TRACE(fmt::format("{} {} {} {}", k.type, k.key, json(f.shape).dump(), f.values));
      // 1.5 is exact in float32, so the values read back compare equal without rounding. Building
      // the lists from vectors keeps them arrays even when they are empty. These keys are laid
      // over the group's own, replacing for instance the "scale" already in norm.
      const json given = {{k.key, std::vector<double>(f.values, 1.5)}, {shapeKey, f.shape}};
      const json layer = withKeys(npuLayer("l", k.type, {}, {}), withKeys(k.keys, given));
      const std::optional<std::vector<int64_t>>& taken = k.constant ? f.takenAsConstant : f.taken;
      LogCapture log;
      StatusCode status = StatusCode::InternalError;
      const OpDesc op = build(layer, status);
      if (taken) {
        EXPECT_EQ(status, StatusCode::OK);
        EXPECT_TRUE(log.messages().empty());
        const tavrel::Tensor t = k.member(op);
        EXPECT_EQ(t.mShape, *taken);
        EXPECT_EQ(t.dtype(), DType::kF32);
        EXPECT_EQ(values(t), std::vector<double>(f.values, 1.5));
      } else {
        EXPECT_EQ(status, StatusCode::Model_BrokenZRB);
        // The shape is printed as the layer gives it, with a -1 left as -1. It is joined with ", "
        // by hand because dump() would write [2,2] without the space that the logged line has.
        const std::string shape = fmt::format("[{}]", fmt::join(f.shape, ", "));
        EXPECT_EQ(log.messages(), std::vector<std::string>{unfilledLine("l", k.key, f.values, shape)});
      }
    }
  }
}

// A view kept inside the object and copied along with it would still point at the source's vector,
// and would dangle once that source was gone. Any new member that refers to another member has to
// pass this test as well.
TEST(OpDesc, CopiesAndMovesKeepTheirOwnViews) {
  std::vector<OpDesc> layers;
  layers.push_back(buildOk(withKeys(npuLayer("t", "Transpose", {}, {}), {{"perm", {1, 0}}})));
  // The vector holds 17 elements at the end, and growing to that size relocates the earlier ones,
  // so both copied and relocated objects reach the checks below.
  for (int i = 0; i < 16; ++i) layers.push_back(layers.front());  // grows, so every element moves
  for (const OpDesc& op : layers) {
    // Comparing addresses is the real test: equal contents alone would also pass if the view
    // pointed into another element's perm, as all of them hold [1, 0].
    EXPECT_EQ(op.permView().data(), op.perm.data());
    EXPECT_EQ(op.permView().vec(), (std::vector<int64_t>{1, 0}));
  }
}

TEST(VectorToTensor, OwnsACopyOfTheValues) {
  std::vector<double> doubles = {1.5, -2, 3};
  const tavrel::Tensor d = vectorToTensor(doubles);
  // Changing the source after the conversion reveals a tensor that merely borrows the vector's
  // memory: its first value would then read 9 instead of 1.5.
  doubles[0] = 9;
  EXPECT_EQ(d.dtype(), DType::kF64);
  EXPECT_EQ(d.mShape, std::vector<int64_t>{3});
  EXPECT_EQ(values(d), (std::vector<double>{1.5, -2, 3}));

  // The vector's element type decides the tensor's type: int32_t gives kI32 here and double gave
  // kF64 above, so nothing is converted to float32 as it is for a layer's constants.
  const tavrel::Tensor i = vectorToTensor(std::vector<int32_t>{7, -8});
  EXPECT_EQ(i.dtype(), DType::kI32);
  EXPECT_EQ(values(i), (std::vector<double>{7, -8}));

  // An empty vector still yields a typed tensor of shape [0], so callers can ask for its type and
  // shape without a special case.
  const tavrel::Tensor empty = vectorToTensor(std::vector<double>{});
  EXPECT_EQ(empty.mShape, std::vector<int64_t>{0});
  EXPECT_EQ(empty.dtype(), DType::kF64);
}

}  // namespace
}  // namespace ketrovan
