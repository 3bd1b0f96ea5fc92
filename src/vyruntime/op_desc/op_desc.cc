// Reading one layer of a model description: the keys every layer has, then the
// attribute group of its type. A malformed layer leaves as the JSON library's
// exception (see json_read.h); an integer that does not fit its field, and
// values that do not fill the shape given for them, refuse the layer with a
// status.
#include "vyruntime/op_desc/op_desc.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "vyruntime/base/log.h"
#include "vyruntime/op_desc/host_kernels.h"
#include "vyruntime/op_desc/json_read.h"
#include "vyruntime/op_desc/op_desc_type.h"

namespace ketrovan {
namespace {

using nlohmann::json;
using tavrel::DType;
using jsonread::arrayOf;
using jsonread::dimensionsOf;
using jsonread::Misfit;
using jsonread::optional;
using jsonread::required;
using jsonread::scalarOf;

// The field's own type picks T, so changing a field in the header also changes the range its value
// is checked against. The nullopt passes no fallback value, and a missing key raises the JSON
// exception.
template <typename T>
void read(const json& layer, const char* key, T& member, Misfit& misfit) {
  member = scalarOf<T>(required(layer, key), key, std::nullopt, misfit);
}

// Being the more specialised template, this overload is the one chosen for vector fields. It sets
// no limit on the number of entries, unlike readDimensions.
template <typename T>
void read(const json& layer, const char* key, std::vector<T>& member, Misfit& misfit) {
  member = arrayOf<T>(required(layer, key), key, misfit);
}

// A list of dimensions or axes: at most kMaxShapeRank entries.
template <typename T>
void readDimensions(const json& layer, const char* key, std::vector<T>& member, Misfit& misfit) {
  member = dimensionsOf<T>(required(layer, key), key, misfit);
}

// Whether count values fill shape as reshape takes it: a 0 size holds
// nothing, and one -1 size stands for what the other sizes leave (beside a 0
// it could stand for any size, so for none). Any other negative size fits no
// values, nor do sizes whose product passes int64, also beside a 0: no stride
// of the tensor could be counted.
bool valuesFill(const std::vector<int64_t>& shape, int64_t count) {
  // Shape {2, -1, 3} with 12 values: one inferred size, product 6, and 12 % 6 is 0, so it fills
  // and the -1 stands for 2. With 10 values the remainder is 4 and the shape is refused.
  const auto inferred = std::count(shape.begin(), shape.end(), int64_t{-1});
  if (inferred > 1) return false;
  int64_t product = 1;
  bool empty = false;
  for (const int64_t size : shape) {
    if (size == -1) continue;
    if (size < 0) return false;
    // A 0 is noted but not multiplied in. The product therefore stays at least 1, which keeps the
    // remainder below from dividing by zero and lets the overflow check still see the sizes after
    // the 0.
    if (size == 0) {
      empty = true;
    } else if (__builtin_mul_overflow(product, size, &product)) {
      return false;
    }
  }
  // {0, 3} is filled by no values at all; {0, -1} by nothing, not even an empty list.
  if (empty) return inferred == 0 && count == 0;
  // An empty shape leaves the product at 1, so exactly one value fills it.
  return inferred == 1 ? count % product == 0 : count == product;
}

// Copies bytes without converting them: values must point to count elements laid out as dtype
// stores them. The two vectorToTensor overloads keep that pairing, double with kF64 and int32_t
// with kI32.
tavrel::Tensor oneDimensional(const void* values, int64_t count, DType dtype) {
  const int64_t shape[1] = {count};
  tavrel::Tensor tensor(tavrel::ArrayView<int64_t>(shape, 1), dtype);
  // An empty vector may give a null data pointer, which memcpy must not receive even for a length
  // of 0.
  if (count > 0 && tensor.data() != nullptr) {
    std::memcpy(tensor.data(), values, static_cast<size_t>(count) * tavrel::elementSize(dtype));
  }
  return tensor;
}

}  // namespace

// Cast layers look their "data_type" up here. A name that is not listed gives NotImplemented, so a
// new element type needs an entry before any layer can cast to it.
const std::unordered_map<std::string, DType> OpDesc::dtypeNames = {
    {"float64", DType::kF64}, {"float32", DType::kF32}, {"int64", DType::kI64}, {"int32", DType::kI32},
    {"int8", DType::kI8},     {"uint8", DType::kU8},    {"bool", DType::kBool},
};

// Stays in float64 whatever the layer's dtype is; shapedValues converts afterwards.
tavrel::Tensor vectorToTensor(const std::vector<double>& values) {
  return oneDimensional(values.data(), static_cast<int64_t>(values.size()), DType::kF64);
}

// nonMaxSuppression builds its rows with this overload and compares the converted result against
// it, so the int32 values must arrive here unchanged.
tavrel::Tensor vectorToTensor(const std::vector<int32_t>& values) {
  return oneDimensional(values.data(), static_cast<int64_t>(values.size()), DType::kI32);
}

namespace {

// The values as a tensor of dtype, in dims when given (else one dimension).
// Values that do not fill dims are noted in misfit, before the tensor library
// is asked, and give the undefined tensor.
tavrel::Tensor shapedValues(const std::vector<double>& values, const std::optional<std::vector<int64_t>>& dims,
                            const std::string& key, DType dtype, Misfit& misfit) {
  // Has to run before reshape, so that a bad shape becomes a refusal naming the layer and not an
  // error inside the tensor library.
  if (dims && !valuesFill(*dims, static_cast<int64_t>(values.size()))) {
    misfit.noteValues(key, values.size(), key + "_shape", hostkernels::shapeText(*dims));
    return {};
  }
  tavrel::Tensor tensor = vectorToTensor(values);
  // A -1 that valuesFill accepted is resolved here, so the result's shape may differ from dims.
  if (dims) tensor = tensor.reshape(*dims);
  return tensor.to(dtype);
}

}  // namespace

// An absent key and unusable values both give the undefined tensor; only the second also leaves a
// note in misfit, and that is how the constructor tells them apart.
tavrel::Tensor OpDesc::readConstantTensor(const json& layer, const std::string& key, Misfit& misfit) const {
  const json* values = optional(layer, key.c_str());
  if (values == nullptr) return {};
  const std::vector<double> given = arrayOf<double>(*values);
  const std::string shapeKey = key + "_shape";
  std::optional<std::vector<int64_t>> dims;
  if (const json* shape = optional(layer, shapeKey.c_str())) {
    // Read as 32-bit entries and widened afterwards, since valuesFill and reshape take int64. An
    // entry such as 3000000000 is therefore refused although dims could hold it.
    const std::vector<int32_t> narrow = dimensionsOf<int32_t>(*shape, shapeKey.c_str(), misfit);
    // The same misfit serves the whole layer, so a note left by an earlier key also ends the
    // reading here.
    if (misfit.found()) return {};
    // An empty shape is no shape: the values keep their one dimension.
    if (!narrow.empty()) dims.emplace(narrow.begin(), narrow.end());
  }
  return shapedValues(given, dims, key, dtype, misfit);
}

// Every key is optional. A layer without them keeps undefined constants and false flags, which is
// why types that may or may not carry a constant can call this freely.
void OpDesc::readConstantInputs(const json& layer, Misfit& misfit) {
  // A tensor with no dimension holds one element; the undefined tensor
  // (shape [0]) and a tensor with a zero extent hold none.
  const auto holdsElements = [](const tavrel::Tensor& tensor) {
    return tensor.dim() == 0 || tensor.numel() > 0;
  };
  // A "constant" of no values with shape [0, 3] passes valuesFill but holds no element, so it is
  // dropped here and the field stays undefined.
  if (tavrel::Tensor c = readConstantTensor(layer, "constant", misfit); holdsElements(c)) constant = c;
  if (tavrel::Tensor c = readConstantTensor(layer, "constant2", misfit); holdsElements(c)) constant2 = c;
  // get<bool> raises the JSON exception for anything but true or false; a 0 or 1 is not accepted
  // as a flag.
  if (const json* flag = optional(layer, "is_const_first")) is_const_first = flag->get<bool>();
  if (const json* flag = optional(layer, "is_const_second")) is_const_second = flag->get<bool>();
  if (const json* flag = optional(layer, "is_const_third")) is_const_third = flag->get<bool>();
}

namespace {

// scale, bias and pow: the shape under key + "_shape" first, then the values,
// reshaped (an empty shape holds one value, with no dimension) and converted
// to dtype.
tavrel::Tensor readShapedTensor(const json& layer, const std::string& key, DType dtype, Misfit& misfit) {
  // Unlike readConstantTensor, both keys are required and the shape is applied even when empty: []
  // with one value gives a tensor of rank 0, and [] with two values is refused.
  std::vector<int64_t> dims;
  readDimensions(layer, (key + "_shape").c_str(), dims, misfit);
  std::vector<double> values;
  read(layer, key.c_str(), values, misfit);
  if (misfit.found()) return {};
  return shapedValues(values, dims, key, dtype, misfit);
}

}  // namespace

// The order matters: the common keys come first, because the error lines, the choice of attribute
// group and the Reshape fallback use them. The type's own keys are read only once the common ones
// are known to fit.
OpDesc::OpDesc(const json& layer, int32_t defaultBundleIndex, StatusCode& status) {
  // An integer that does not fit its field refuses the layer: the first one is
  // named, and no later step reads what it would have filled.
  Misfit misfit;
  // Runs twice, after the common keys and after the attribute group. It overwrites whatever status
  // was set before, so a misfit takes precedence over NotImplemented.
  const auto misfitted = [&] {
    if (!misfit.found()) return false;
    VY_LOG_ERROR("Layer \"{}\": {}: the model file is broken.", layerName, misfit.text());
    status = StatusCode::Model_BrokenZRB;
    return true;
  };
  // Read before anything that can misfit, so that the error line can name the layer.
  read(layer, "layerName", layerName, misfit);
  read(layer, "layerType", layerType, misfit);
  read(layer, "inputList", inputList, misfit);
  read(layer, "outputList", outputList, misfit);
  read(layer, "isUnsupported", isUnsupported, misfit);
  hostEntry = hostEntryOf(layerType);

  // The two kinds of layer fill different fields: a host layer keeps bundleIndex at -1, while an
  // NPU layer keeps srcShape and dataformats empty.
  if (isUnsupported) {
    readDimensions(layer, "srcShape", srcShape, misfit);
    if (const json* formats = optional(layer, "dataformats")) {
      dataformats = arrayOf<std::string>(*formats);
    } else {
      // Only a missing key gets this default; a list that is present but empty is not replaced.
      dataformats = {"NCHW"};
    }
  } else if (const json* index = optional(layer, "bundleIndex")) {
    bundleIndex = scalarOf<int32_t>(*index, "bundleIndex", std::nullopt, misfit);
  } else {
    bundleIndex = defaultBundleIndex;
  }

  // A missing list is only warned about: removeActList stays empty and the layer is still read.
  if (const json* remove = optional(layer, "removeActList")) {
    removeActList = arrayOf<std::string>(*remove);
  } else {
    VY_LOG_WARN("No removeActList on \"{}\"", layerName);
  }

  // Set before the checks and the switch, because the code after it writes status only on failure.
  status = StatusCode::OK;
  if (misfitted()) return;
  const auto refuse = [&] {
    VY_LOG_ERROR("Layer {} is not implemented yet in cpp.", layerType);
    status = StatusCode::NotImplemented;
  };
  // Shared by the three normalisation types. scale and bias are required together with their
  // shapes, and both are converted to dtype.
  const auto readNormalization = [&] {
    scale = readShapedTensor(layer, "scale", dtype, misfit);
    bias = readShapedTensor(layer, "bias", dtype, misfit);
    read(layer, "epsilon", epsilon, misfit);
  };

  // There is no default label: an enumerator added without a case here would pass with status OK
  // and none of its attributes read.
  switch (OpDescTypeMapper::fromString(layerType)) {
    // These types have no keys of their own, and a constant in such a layer is not read.
    // AddingConstant, DivConstant and the like in the next group do read theirs.
    case OpDescType::Adding:
    case OpDescType::Abs:
    case OpDescType::Div:
    case OpDescType::Exp:
    case OpDescType::Input:
    case OpDescType::MatMul:
    case OpDescType::Multiply:
    case OpDescType::NonZero:
    case OpDescType::Not:
    case OpDescType::Relu:
    case OpDescType::Sqrt:
    case OpDescType::Sigmoid:
    case OpDescType::Softplus:
    case OpDescType::Sub:
    case OpDescType::Tanh:
    case OpDescType::Log:
    case OpDescType::HeaderView:
    case OpDescType::DeepLearning:
      break;

    case OpDescType::And:
    case OpDescType::AddingConstant:
    case OpDescType::DivConstant:
    case OpDescType::Equal:
    case OpDescType::Greater:
    case OpDescType::Less:
    case OpDescType::MultiplyConstant:
    case OpDescType::Or:
    case OpDescType::SubConstant:
    case OpDescType::Where:
    case OpDescType::Xor:
    case OpDescType::Expand:
    case OpDescType::Range:
    case OpDescType::InputConstant:
      readConstantInputs(layer, misfit);
      break;

    case OpDescType::Mod:
      read(layer, "fmod", fmod, misfit);
      readConstantInputs(layer, misfit);
      break;

    case OpDescType::GridSample:
      read(layer, "align_corner", align_corner, misfit);
      read(layer, "grid_mode", grid_mode, misfit);
      read(layer, "grid_padding_mode", grid_padding_mode, misfit);
      readConstantInputs(layer, misfit);
      break;

    case OpDescType::ArgMax:
      read(layer, "axis", axis, misfit);
      read(layer, "keepdims", keepdims, misfit);
      break;

    case OpDescType::Cast: {
      // Only the looked-up element type is kept; the name itself is not stored in the layer.
      std::string name;
      read(layer, "data_type", name, misfit);
      if (const auto found = dtypeNames.find(name); found != dtypeNames.end()) {
        data_type = found->second;
      } else {
        VY_LOG_ERROR("Unsupported cast: {}", name);
        // data_type stays kUndefined and reading goes on to the end, so the caller must check
        // status before using the layer.
        status = StatusCode::NotImplemented;
      }
      break;
    }

    case OpDescType::Concatenate:
    case OpDescType::Flatten:
    case OpDescType::GatherElements:
    case OpDescType::Softmax:
      read(layer, "axis", axis, misfit);
      break;

    // Both bounds are required, so the float limits given as defaults in the header are never what
    // a Clip layer ends up with.
    case OpDescType::Clip:
      read(layer, "clip_min_value", clip_min_value, misfit);
      read(layer, "clip_max_value", clip_max_value, misfit);
      break;

    case OpDescType::GatherND:
      readConstantInputs(layer, misfit);
      read(layer, "batch_dims", batch_dims, misfit);
      break;

    case OpDescType::Gather:
    case OpDescType::GatherConstant:
      readConstantInputs(layer, misfit);
      read(layer, "axis", axis, misfit);
      break;

    case OpDescType::InstanceNormalization:
      readNormalization();
      break;

    case OpDescType::GroupNormalization:
      readNormalization();
      read(layer, "num_group", num_group, misfit);
      break;

    case OpDescType::LayerNormalization:
      readNormalization();
      readDimensions(layer, "normalized_shape", normalized_shape, misfit);
      break;

    case OpDescType::Pow:
      pow = readShapedTensor(layer, "pow", dtype, misfit);
      break;

    case OpDescType::Pooling:
      read(layer, "pad_mode", pad_mode, misfit);
      read(layer, "pool_mode", pool_mode, misfit);
      read(layer, "kernel_height", kernel_height, misfit);
      read(layer, "kernel_width", kernel_width, misfit);
      read(layer, "stride_height", stride_height, misfit);
      read(layer, "stride_width", stride_width, misfit);
      read(layer, "pad_west", pad_west, misfit);
      read(layer, "pad_east", pad_east, misfit);
      read(layer, "pad_north", pad_north, misfit);
      read(layer, "pad_south", pad_south, misfit);
      read(layer, "is_include_pad", is_include_pad, misfit);
      break;

    case OpDescType::ReduceMax:
    case OpDescType::ReduceMean:
    case OpDescType::ReduceProd:
    case OpDescType::ReduceSum:
    case OpDescType::ReduceMin:
      // The key here is "keep_dims", whereas ArgMax spells it "keepdims"; both fill the same
      // field.
      read(layer, "keep_dims", keepdims, misfit);
      read(layer, "noop_with_empty_axes", noop_with_empty_axes, misfit);
      // "reduce_axes" lands in axes, the field that Slice, Squeeze, Unsqueeze and Flip fill from
      // "axes" and Bridge from "squeeze_axes".
      readDimensions(layer, "reduce_axes", axes, misfit);
      break;

    case OpDescType::Reshape:
      read(layer, "allowzero", allowzero, misfit);
      // An explicit null counts as a missing key; without the is_null test it would go to
      // dimensionsOf as if it were a list.
      if (const json* shape = optional(layer, "newShape"); shape != nullptr && !shape->is_null()) {
        newShape = dimensionsOf<int64_t>(*shape, "newShape", misfit);
      } else {
        // Relies on srcShape having been read above, which happens for host layers only; an NPU
        // layer without "newShape" gets an empty list.
        newShape = srcShape;
      }
      readConstantInputs(layer, misfit);
      break;

    case OpDescType::Resize:
      read(layer, "resize_mode", resize_mode, misfit);
      if (resize_mode != "nearest" && resize_mode != "linear") {
        VY_LOG_ERROR("Unsupported Resize Mode: {}", resize_mode);
        // As with an unsupported cast, the layer is still completed and resize_mode keeps the
        // refused name.
        status = StatusCode::NotImplemented;
      }
      break;

    case OpDescType::ScatterND:
      readConstantInputs(layer, misfit);
      read(layer, "reduction", reduction, misfit);
      break;

    case OpDescType::Slice:
      // The entries of these lists are 32-bit fields, so an end of 3000000000 refuses the layer.
      readDimensions(layer, "axes", axes, misfit);
      readDimensions(layer, "starts", starts, misfit);
      readDimensions(layer, "ends", ends, misfit);
      readDimensions(layer, "steps", steps, misfit);
      break;

    case OpDescType::Squeeze:
    case OpDescType::Unsqueeze:
    case OpDescType::Flip:
      readDimensions(layer, "axes", axes, misfit);
      break;

    case OpDescType::Tile:
      readDimensions(layer, "repeats", repeats, misfit);
      break;

    case OpDescType::TopKIndices:
    case OpDescType::TopKValues:
      readConstantInputs(layer, misfit);
      read(layer, "axis", axis, misfit);
      read(layer, "largest", largest, misfit);
      read(layer, "sorted", sorted, misfit);
      break;

    case OpDescType::Transpose:
      readDimensions(layer, "perm", perm, misfit);
      break;

    case OpDescType::Split:
      // Uses read and not readDimensions: the list has one entry per piece, not per dimension, so
      // the rank limit does not apply.
      read(layer, "split", split, misfit);
      read(layer, "axis", axis, misfit);
      read(layer, "split_index", split_index, misfit);
      break;

    case OpDescType::NMS:
      read(layer, "max_output", max_output, misfit);
      read(layer, "iou_thres", iou_thres, misfit);
      // Exactly -99999 switches the score filter off in suppress, which compares it with
      // kNoScoreThreshold; the header's default is the same number, so the three must change
      // together. With any other value only scores strictly above it are kept.
      read(layer, "score_thres", score_thres, misfit);
      read(layer, "is_center", is_center, misfit);
      break;

    case OpDescType::Shape:
      read(layer, "start", start, misfit);
      read(layer, "end", end, misfit);
      break;

    case OpDescType::ConstantOfShape:
      read(layer, "value", value, misfit);
      break;

    case OpDescType::Bridge:
      // Bridge has its own key names but reuses axes and perm; only unsqueeze_axes is a field of
      // its own.
      readDimensions(layer, "squeeze_axes", axes, misfit);
      readDimensions(layer, "unsqueeze_axes", unsqueeze_axes, misfit);
      readDimensions(layer, "permute_axes", perm, misfit);
      break;

    case OpDescType::Reverse:
      readDimensions(layer, "reverse_axes", reverse_axes, misfit);
      break;

    case OpDescType::MeloTTSPiecewiseRationalQuadraticTransform:
      read(layer, "filter_channels", filter_channels, misfit);
      read(layer, "num_bins", num_bins, misfit);
      read(layer, "tail_bound", tail_bound, misfit);
      break;

    // Refused types, the four whose host keys no description defines, and
    // names the table does not hold.
    case OpDescType::Floor:
    case OpDescType::Minimum:
    case OpDescType::Rsqrt:
    case OpDescType::AddPartial:
    case OpDescType::DeviceBridge:
    case OpDescType::StridedSlice:
    case OpDescType::Unpack:
    case OpDescType::Erf:
    case OpDescType::HardSwish:
    case OpDescType::GemmConstant:
    case OpDescType::NonMaxSuppression:
    case OpDescType::Unknown:
      // The common keys are already filled in at this point; only the status tells the caller that
      // the layer cannot be used.
      refuse();
      break;
  }
  // The result is not needed, as nothing follows. The call is what turns a misfit noted inside the
  // switch into Model_BrokenZRB; without it such a layer could leave with OK.
  misfitted();
}

}  // namespace ketrovan
