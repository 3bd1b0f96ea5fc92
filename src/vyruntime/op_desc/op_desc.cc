// Reading one layer of a model description: the keys every layer has, then the
// attribute group of its type. A malformed layer leaves as the JSON library's
// exception (see json_read.h).
#include "vyruntime/op_desc/op_desc.h"

#include <cstring>

#include "vyruntime/base/log.h"
#include "vyruntime/op_desc/json_read.h"
#include "vyruntime/op_desc/op_desc_type.h"

namespace ketrovan {
namespace {

using nlohmann::json;
using tavrel::DType;
using jsonread::arrayOf;
using jsonread::integerOf;
using jsonread::optional;
using jsonread::required;
using jsonread::scalarOf;

template <typename T>
void read(const json& layer, const char* key, T& member) {
  member = scalarOf<T>(required(layer, key));
}

template <typename T>
void read(const json& layer, const char* key, std::vector<T>& member) {
  member = arrayOf<T>(required(layer, key));
}

tavrel::Tensor oneDimensional(const void* values, int64_t count, DType dtype) {
  const int64_t shape[1] = {count};
  tavrel::Tensor tensor(tavrel::ArrayView<int64_t>(shape, 1), dtype);
  if (count > 0 && tensor.data() != nullptr) {
    std::memcpy(tensor.data(), values, static_cast<size_t>(count) * tavrel::elementSize(dtype));
  }
  return tensor;
}

}  // namespace

const std::unordered_map<std::string, DType> OpDesc::dtypeNames = {
    {"float64", DType::kF64}, {"float32", DType::kF32}, {"int64", DType::kI64}, {"int32", DType::kI32},
    {"int8", DType::kI8},     {"uint8", DType::kU8},    {"bool", DType::kBool},
};

tavrel::Tensor vectorToTensor(const std::vector<double>& values) {
  return oneDimensional(values.data(), static_cast<int64_t>(values.size()), DType::kF64);
}

tavrel::Tensor vectorToTensor(const std::vector<int32_t>& values) {
  return oneDimensional(values.data(), static_cast<int64_t>(values.size()), DType::kI32);
}

tavrel::Tensor OpDesc::readConstantTensor(const json& layer, const std::string& key) const {
  const json* values = optional(layer, key.c_str());
  if (values == nullptr) return {};
  tavrel::Tensor tensor = vectorToTensor(arrayOf<double>(*values)).to(dtype);
  if (const json* shape = optional(layer, (key + "_shape").c_str())) {
    const std::vector<int32_t> narrow = arrayOf<int32_t>(*shape);
    if (!narrow.empty()) {
      const std::vector<int64_t> dims(narrow.begin(), narrow.end());
      tensor = tensor.reshape(dims);
    }
  }
  return tensor;
}

void OpDesc::readConstantInputs(const json& layer) {
  // A tensor with no dimension holds one element; the undefined tensor
  // (shape [0]) and a tensor with a zero extent hold none.
  const auto holdsElements = [](const tavrel::Tensor& tensor) {
    return tensor.dim() == 0 || tensor.numel() > 0;
  };
  if (tavrel::Tensor c = readConstantTensor(layer, "constant"); holdsElements(c)) constant = c;
  if (tavrel::Tensor c = readConstantTensor(layer, "constant2"); holdsElements(c)) constant2 = c;
  if (const json* flag = optional(layer, "is_const_first")) is_const_first = flag->get<bool>();
  if (const json* flag = optional(layer, "is_const_second")) is_const_second = flag->get<bool>();
  if (const json* flag = optional(layer, "is_const_third")) is_const_third = flag->get<bool>();
}

namespace {

// scale, bias and pow: the shape under key + "_shape" first, then the values,
// reshaped (also to no dimension) and converted to dtype.
tavrel::Tensor readShapedTensor(const json& layer, const std::string& key, DType dtype) {
  std::vector<int64_t> dims;
  read(layer, (key + "_shape").c_str(), dims);
  std::vector<double> values;
  read(layer, key.c_str(), values);
  return vectorToTensor(values).reshape(dims).to(dtype);
}

}  // namespace

OpDesc::OpDesc(const json& layer, int32_t defaultBundleIndex, StatusCode& status) {
  read(layer, "layerName", layerName);
  read(layer, "layerType", layerType);
  read(layer, "inputList", inputList);
  read(layer, "outputList", outputList);
  read(layer, "isUnsupported", isUnsupported);
  hostEntry = hostEntryOf(layerType);

  if (isUnsupported) {
    read(layer, "srcShape", srcShape);
    if (const json* formats = optional(layer, "dataformats")) {
      dataformats = arrayOf<std::string>(*formats);
    } else {
      dataformats = {"NCHW"};
    }
  } else if (const json* index = optional(layer, "bundleIndex")) {
    bundleIndex = integerOf<int32_t>(*index);
  } else {
    bundleIndex = defaultBundleIndex;
  }

  if (const json* remove = optional(layer, "removeActList")) {
    removeActList = arrayOf<std::string>(*remove);
  } else {
    VY_LOG_WARN("No removeActList on \"{}\"", layerName);
  }

  status = StatusCode::OK;
  const auto refuse = [&] {
    VY_LOG_ERROR("Layer {} is not implemented yet in cpp.", layerType);
    status = StatusCode::NotImplemented;
  };
  const auto readNormalization = [&] {
    scale = readShapedTensor(layer, "scale", dtype);
    bias = readShapedTensor(layer, "bias", dtype);
    read(layer, "epsilon", epsilon);
  };

  switch (OpDescTypeMapper::fromString(layerType)) {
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
      readConstantInputs(layer);
      break;

    case OpDescType::Mod:
      read(layer, "fmod", fmod);
      readConstantInputs(layer);
      break;

    case OpDescType::GridSample:
      read(layer, "align_corner", align_corner);
      read(layer, "grid_mode", grid_mode);
      read(layer, "grid_padding_mode", grid_padding_mode);
      readConstantInputs(layer);
      break;

    case OpDescType::ArgMax:
      read(layer, "axis", axis);
      read(layer, "keepdims", keepdims);
      break;

    case OpDescType::Cast: {
      std::string name;
      read(layer, "data_type", name);
      if (const auto found = dtypeNames.find(name); found != dtypeNames.end()) {
        data_type = found->second;
      } else {
        VY_LOG_ERROR("Unsupported cast: {}", name);
        status = StatusCode::NotImplemented;
      }
      break;
    }

    case OpDescType::Concatenate:
    case OpDescType::Flatten:
    case OpDescType::GatherElements:
    case OpDescType::Softmax:
      read(layer, "axis", axis);
      break;

    case OpDescType::Clip:
      read(layer, "clip_min_value", clip_min_value);
      read(layer, "clip_max_value", clip_max_value);
      break;

    case OpDescType::GatherND:
      readConstantInputs(layer);
      read(layer, "batch_dims", batch_dims);
      break;

    case OpDescType::Gather:
    case OpDescType::GatherConstant:
      readConstantInputs(layer);
      read(layer, "axis", axis);
      break;

    case OpDescType::InstanceNormalization:
      readNormalization();
      break;

    case OpDescType::GroupNormalization:
      readNormalization();
      read(layer, "num_group", num_group);
      break;

    case OpDescType::LayerNormalization:
      readNormalization();
      read(layer, "normalized_shape", normalized_shape);
      break;

    case OpDescType::Pow:
      pow = readShapedTensor(layer, "pow", dtype);
      break;

    case OpDescType::Pooling:
      read(layer, "pad_mode", pad_mode);
      read(layer, "pool_mode", pool_mode);
      read(layer, "kernel_height", kernel_height);
      read(layer, "kernel_width", kernel_width);
      read(layer, "stride_height", stride_height);
      read(layer, "stride_width", stride_width);
      read(layer, "pad_west", pad_west);
      read(layer, "pad_east", pad_east);
      read(layer, "pad_north", pad_north);
      read(layer, "pad_south", pad_south);
      read(layer, "is_include_pad", is_include_pad);
      break;

    case OpDescType::ReduceMax:
    case OpDescType::ReduceMean:
    case OpDescType::ReduceProd:
    case OpDescType::ReduceSum:
    case OpDescType::ReduceMin:
      read(layer, "keep_dims", keepdims);
      read(layer, "noop_with_empty_axes", noop_with_empty_axes);
      read(layer, "reduce_axes", axes);
      break;

    case OpDescType::Reshape:
      read(layer, "allowzero", allowzero);
      if (const json* shape = optional(layer, "newShape"); shape != nullptr && !shape->is_null()) {
        newShape = arrayOf<int64_t>(*shape);
      } else {
        newShape = srcShape;
      }
      readConstantInputs(layer);
      break;

    case OpDescType::Resize:
      read(layer, "resize_mode", resize_mode);
      if (resize_mode != "nearest" && resize_mode != "linear") {
        VY_LOG_ERROR("Unsupported Resize Mode: {}", resize_mode);
        status = StatusCode::NotImplemented;
      }
      break;

    case OpDescType::ScatterND:
      readConstantInputs(layer);
      read(layer, "reduction", reduction);
      break;

    case OpDescType::Slice:
      read(layer, "axes", axes);
      read(layer, "starts", starts);
      read(layer, "ends", ends);
      read(layer, "steps", steps);
      break;

    case OpDescType::Squeeze:
    case OpDescType::Unsqueeze:
    case OpDescType::Flip:
      read(layer, "axes", axes);
      break;

    case OpDescType::Tile:
      read(layer, "repeats", repeats);
      break;

    case OpDescType::TopKIndices:
    case OpDescType::TopKValues:
      readConstantInputs(layer);
      read(layer, "axis", axis);
      read(layer, "largest", largest);
      read(layer, "sorted", sorted);
      break;

    case OpDescType::Transpose:
      read(layer, "perm", perm);
      break;

    case OpDescType::Split:
      read(layer, "split", split);
      read(layer, "axis", axis);
      read(layer, "split_index", split_index);
      break;

    case OpDescType::NMS:
      read(layer, "max_output", max_output);
      read(layer, "iou_thres", iou_thres);
      read(layer, "score_thres", score_thres);
      read(layer, "is_center", is_center);
      break;

    case OpDescType::Shape:
      read(layer, "start", start);
      read(layer, "end", end);
      break;

    case OpDescType::ConstantOfShape:
      read(layer, "value", value);
      break;

    case OpDescType::Bridge:
      read(layer, "squeeze_axes", axes);
      read(layer, "unsqueeze_axes", unsqueeze_axes);
      read(layer, "permute_axes", perm);
      break;

    case OpDescType::Reverse:
      read(layer, "reverse_axes", reverse_axes);
      break;

    case OpDescType::MeloTTSPiecewiseRationalQuadraticTransform:
      read(layer, "filter_channels", filter_channels);
      read(layer, "num_bins", num_bins);
      read(layer, "tail_bound", tail_bound);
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
      refuse();
      break;
  }
}

}  // namespace ketrovan
