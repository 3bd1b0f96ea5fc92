// OpDesc: one layer of a model variant's description, read from the layer's
// object in the decoded description. A layer either names the NPU bundle that
// computes it (bundleIndex) or is marked isUnsupported and runs on the host.
// Construction reads the keys every layer has, then the attribute group of the
// layer's type: the keys the host kernels of that type use. Afterwards the
// record is only read, by the graph walk and the host kernels.
//
// Only nlohmann's forward declarations are included here; the decoder itself
// stays in the sources that read descriptions.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include <vyruntime/status.h>

#include "tavrel/array_view.h"
#include "tavrel/dtype.h"
#include "tavrel/indexing.h"
#include "tavrel/tensor.h"
#include "vyruntime/op_desc/host_entry.h"

namespace ketrovan {

namespace jsonread {
class Misfit;
}

// What the shapes tell of a tensor before it is computed: its rank and its
// first dimension (its items, at rank 4).
struct Extent {
  int64_t rank = 0;
  int64_t first = 1;
  bool operator==(const Extent&) const = default;
};
using MaybeExtent = std::optional<Extent>;  // none: not known

// The extent of a defined tensor; none for the undefined tensor.
MaybeExtent extentOf(const tavrel::Tensor& tensor);

class OpDesc {
 public:
  // Reads one layer. defaultBundleIndex is the index an NPU layer without a
  // "bundleIndex" key gets. status is OK, NotImplemented for a type without
  // attribute group, an unsupported cast or resize mode (the object complete
  // either way), or Model_BrokenZRB for an integer that does not fit its field
  // or a list of dimensions or axes (a shape, newShape, srcShape, axes, perm,
  // repeats, starts/ends/steps) of more than 32 entries, checked before it is
  // read, or for values (scale, bias, pow, constant, constant2) that do not
  // fill the shape given for them (one error line naming the layer and the
  // key; the keys after it are not read). A malformed layer (not an object, a missing required key, a key
  // of the wrong kind) raises the JSON library's exception.
  OpDesc(const nlohmann::json& layer, int32_t defaultBundleIndex, StatusCode& status);

  // The layer's key as a float32 tensor of its values (one dimension, or the
  // shape under key + "_shape" when that key holds a non-empty list); the
  // undefined tensor when the layer has no such key.
  // A shape entry that does not fit 32 bits, a shape of more than 32 entries,
  // or values that do not fill the shape (its product past int64 included)
  // give the undefined tensor, noted in misfit.
  tavrel::Tensor readConstantTensor(const nlohmann::json& layer, const std::string& key,
                                    jsonread::Misfit& misfit) const;
  // Sets constant, constant2 and the three is_const_ flags. A constant with no
  // element stays the undefined tensor.
  void readConstantInputs(const nlohmann::json& layer, jsonread::Misfit& misfit);

  // Views of perm, split and repeats in the form the tensor library takes
  // shapes; made on demand so copies and moves never point at another
  // object's storage.
  tavrel::ArrayView<int64_t> permView() const { return perm; }
  tavrel::ArrayView<int64_t> splitView() const { return split; }
  tavrel::ArrayView<int64_t> repeatsView() const { return repeats; }

  // ---- host execution (run_cpu.cc and the kernel files beside it). Inputs are
  // the tensors of inputList in order. No kernel writes into its inputs or the
  // layer's constants. Refusals log an error naming the layer and give
  // Model_PredictError; a layer type without entry gives NotImplemented.
  using Tensors = std::vector<tavrel::Tensor>;

  // Runs the layer on the host; status is OK or the failure (a Split piece
  // past the pieces and an empty dataformats list where a layer reads it are
  // refusals).
  tavrel::Tensor runCPU(const Tensors& inputs, StatusCode& status) const;

  // The extent of the result runCPU gives for inputs of these extents, where
  // their ranks and first dimensions and the layer's attributes tell it; none
  // where it depends on tensor values or on other dimensions, or an input's
  // extent is not known (result_extent.cc). Where runCPU fails, any.
  MaybeExtent resultExtent(const std::vector<MaybeExtent>& inputs) const;

  // Operands of two- and three-operand layers: runtime inputs combined with
  // constant and constant2 by the is_const_ flags. A position nothing can fill
  // gets the undefined tensor.
  std::pair<tavrel::Tensor, tavrel::Tensor> prepareInputs2(const Tensors& inputs) const;
  std::array<tavrel::Tensor, 3> prepareInputs3(const Tensors& inputs) const;
  // The index values (as read and checked) with size added to every negative
  // one, as a one-dimensional int64 tensor.
  static tavrel::Tensor wrapNegativeIndices(const std::vector<int64_t>& indices, int64_t size);

  StatusCode predictReshape(const Tensors& inputs, tavrel::Tensor& result) const;
  StatusCode predictReduce(const Tensors& inputs, tavrel::Tensor& result) const;
  StatusCode predictResize(const Tensors& inputs, tavrel::Tensor& result) const;
  StatusCode predictBridge(const Tensors& inputs, tavrel::Tensor& result) const;

  StatusCode predictGatherND(const tavrel::Tensor& data, const tavrel::Tensor& indices,
                             int32_t batchDims, tavrel::Tensor& result) const;

  StatusCode nonMaxSuppression(const Tensors& inputs, tavrel::Tensor& result) const;

  StatusCode updateScatterNDtensor(const Tensors& inputs, tavrel::Tensor& result) const;
  using PositionCallback = std::function<StatusCode(const std::vector<int64_t>&)>;
  // Calls callback for every position of shape from coordinate depth on, in
  // row-major order; the first non-OK status ends the walk.
  static StatusCode forEachIndex(const std::vector<int64_t>& shape, std::vector<int64_t>& position,
                                 size_t depth, const PositionCallback& callback);
  // One tensor index per entry of row (int64, no dimension each); a row
  // without dimensions is one index holding it.
  static std::vector<tavrel::indexing::TensorIndex> tensorIndicesFromTensor(const tavrel::Tensor& row);

  StatusCode piecewiseRationalQuadraticTransform(const Tensors& inputs, tavrel::Tensor& result) const;
  static tavrel::Tensor rationalQuadraticSplineWithTails(
      const tavrel::Tensor& x, const tavrel::Tensor& widths, const tavrel::Tensor& heights,
      const tavrel::Tensor& derivatives, float tailBound, float minBinWidth, float minBinHeight,
      float minDerivative);
  static tavrel::Tensor rationalQuadraticSpline(const tavrel::Tensor& values, const tavrel::Tensor& widths,
                                                const tavrel::Tensor& heights,
                                                const tavrel::Tensor& derivatives, float left, float right,
                                                float bottom, float top, float minBinWidth,
                                                float minBinHeight, float minDerivative);
  static tavrel::Tensor findBinIndices(tavrel::Tensor knots, const tavrel::Tensor& values, double eps);

  std::string layerName;
  std::string layerType;  // letter case as written
  std::vector<std::string> inputList;
  std::vector<std::string> outputList;
  std::vector<int64_t> srcShape;  // host layers: the recorded output shape
  std::vector<std::string> removeActList;
  bool isUnsupported = false;
  HostEntry hostEntry = HostEntry::None;  // layerType's host entry, looked up once
  int32_t bundleIndex = -1;
  tavrel::DType dtype = tavrel::DType::kF32;  // element type of every constant tensor

  // Attributes. Each is read only by the attribute groups that use it and keeps
  // the value given here otherwise.
  std::vector<int64_t> perm;
  std::vector<int64_t> split;
  std::vector<int64_t> repeats;
  bool allowzero = false;
  int32_t axis = 0;
  int32_t batch_dims = 0;
  bool keepdims = false;
  std::vector<int32_t> axes;
  std::vector<int32_t> unsqueeze_axes;
  std::vector<int32_t> starts;
  std::vector<int32_t> ends;
  std::vector<int32_t> steps;
  std::vector<int64_t> reverse_axes;
  bool noop_with_empty_axes = false;
  int32_t split_index = 0;
  tavrel::Tensor pow;
  tavrel::Tensor constant;
  tavrel::Tensor constant2;
  tavrel::Tensor scale;
  tavrel::Tensor bias;
  bool is_const_first = false;
  bool is_const_second = false;
  bool is_const_third = false;
  int32_t max_output = 0;
  double iou_thres = 0.0;
  double score_thres = -99999.0;
  bool is_center = false;
  double epsilon = 0.0;
  int32_t num_group = 0;
  std::vector<int64_t> normalized_shape;
  bool largest = false;
  bool sorted = false;
  std::string reduction;
  int32_t fmod = 0;
  int32_t start = 0;
  int32_t end = 0;
  float value = 0.0f;
  tavrel::DType data_type = tavrel::DType::kUndefined;
  std::string resize_mode;
  std::vector<std::string> dataformats;  // host layers: "dataformats", or {"NCHW"}
  float clip_min_value = std::numeric_limits<float>::lowest();
  float clip_max_value = std::numeric_limits<float>::max();
  int32_t align_corner = 0;
  std::string grid_mode;
  std::string grid_padding_mode;
  std::string pool_mode;
  int32_t kernel_width = 0;
  int32_t kernel_height = 0;
  int32_t stride_width = 0;
  int32_t stride_height = 0;
  std::string pad_mode;
  int32_t pad_west = 0;
  int32_t pad_east = 0;
  int32_t pad_north = 0;
  int32_t pad_south = 0;
  bool is_include_pad = false;
  // Read by the GemmConstant kernel; no key of a description sets them.
  bool transposeFirst = false;
  bool transposeSecond = false;
  float productScale = 0.0f;
  float addendScale = 0.0f;
  std::vector<int64_t> newShape;
  int32_t filter_channels = 0;
  int32_t num_bins = 0;
  float tail_bound = 0.0f;
  // The names a Cast layer's "data_type" may hold, matched exactly: "float64",
  // "float32", "int64", "int32", "int8", "uint8" and "bool" (no int16). One
  // table for every layer.
  static const std::unordered_map<std::string, tavrel::DType> dtypeNames;
};

// A one-dimensional float64 tensor owning a copy of values.
tavrel::Tensor vectorToTensor(const std::vector<double>& values);
// A one-dimensional int32 tensor owning a copy of values.
tavrel::Tensor vectorToTensor(const std::vector<int32_t>& values);

}  // namespace ketrovan
