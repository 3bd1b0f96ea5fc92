// Result tensors into the caller's arrays and vectors (see the header).
#include "vyruntime/inference/result_arrays.h"

#include <algorithm>
#include <memory>
#include <new>
#include <utility>

#include "vyruntime/base/log.h"
#include "vyruntime/base/shape_text.h"

namespace ketrovan {
namespace {

// Bytes of a dense row-major block of this shape: 0 when a size is 0 (however
// large the others), -1 when a size is negative or the product does not fit
// 64 bits. A view's element count may fit while its bytes do not.
int64_t denseBytes(const std::vector<int64_t>& shape, int64_t elementSize) {
  if (std::find(shape.begin(), shape.end(), 0) != shape.end()) return 0;
  int64_t bytes = elementSize;
  for (int64_t size : shape) {
    if (size < 0 || __builtin_mul_overflow(bytes, size, &bytes)) return -1;
  }
  return bytes;
}

template <typename T>
StatusCode moveResult(tavrel::Tensor& tensor, tavrel::DType wanted, const std::string& what, NDArray<T>& array) {
  if (tensor.dtype() != wanted) {
    VY_LOG_ERROR("Can't convert Tensor (dtype: {}) to NDArray.", static_cast<int>(tensor.dtype()));
    return StatusCode::Model_DtypeMismatched;
  }
  tavrel::Tensor dense;
  if (const StatusCode status = denseResult(tensor, what, dense); status != StatusCode::OK) return status;
  NDArray<T> result;
  result.mShape.assign(dense.mShape.begin(), dense.mShape.end());
  result.mCount = dense.numel();
  // Shares the storage; the data pointer is the first element.
  result.mData = internal::NDArrayData(std::shared_ptr<void>(dense.storage(), dense.data()));
  array = std::move(result);
  tensor = tavrel::Tensor();
  return StatusCode::OK;
}

}  // namespace

std::string outputLabel(size_t index, const std::string& name) {
  std::string label = "Output " + std::to_string(index);
  return name.empty() ? label : label + " (\"" + name + "\")";
}

StatusCode refuseResult(const std::string& what, const std::vector<int64_t>& shape, int64_t bytes) {
  if (bytes < 0) {
    VY_LOG_ERROR("{} of shape {} cannot be held in host memory: its size in bytes does not fit 64 bits.", what,
                 formatShape(shape));
  } else {
    VY_LOG_ERROR("{} of shape {} cannot be held in host memory: no memory for its {} bytes.", what,
                 formatShape(shape), bytes);
  }
  return StatusCode::BadAlloc;
}

StatusCode denseResult(const tavrel::Tensor& tensor, const std::string& what, tavrel::Tensor& dense,
                       tavrel::OptionalDType type) {
  if (!tensor.defined()) {
    VY_LOG_ERROR("{} holds no tensor.", what);
    return StatusCode::InternalError;
  }
  const tavrel::DType target = type.has_value() ? type.code() : tensor.dtype();
  const int64_t bytes = denseBytes(tensor.mShape, tavrel::elementSize(target));
  // Refused before the tensor library is asked for a block it cannot size.
  if (bytes < 0) return refuseResult(what, tensor.mShape, bytes);
  if (target != tensor.dtype()) {
    dense = tensor.to(target);
  } else if (tensor.storage() == nullptr) {
    // A view of memory the tensor does not own (a model input handed back as
    // an output) is copied, so the result never outlives what it points into.
    dense = tensor.clone();
  } else {
    dense = tensor.contiguous();
  }
  if (!dense.defined() || (dense.data() == nullptr && bytes > 0)) {
    dense = tavrel::Tensor();
    return refuseResult(what, tensor.mShape, bytes);
  }
  return StatusCode::OK;
}

StatusCode moveToNDArray(tavrel::Tensor& tensor, const std::string& what, NDArray<int8_t>& array) {
  return moveResult(tensor, tavrel::DType::kI8, what, array);
}

StatusCode moveToNDArray(tavrel::Tensor& tensor, const std::string& what, NDArray<float>& array) {
  return moveResult(tensor, tavrel::DType::kF32, what, array);
}

StatusCode tensorToVector(const tavrel::Tensor& tensor, const std::string& what, std::vector<float>& values) {
  if (tensor.dtype() != tavrel::DType::kF32) {
    VY_LOG_ERROR("Dtype not matched. {} vs. {}", static_cast<int>(tavrel::DType::kF32),
                 static_cast<int>(tensor.dtype()));
    return StatusCode::Model_DtypeMismatched;
  }
  tavrel::Tensor dense;
  if (const StatusCode status = denseResult(tensor, what, dense); status != StatusCode::OK) return status;
  // denseResult checked that the bytes fit.
  const int64_t count = dense.numel();
  const int64_t bytes = count * static_cast<int64_t>(sizeof(float));
  if (static_cast<uint64_t>(count) > values.max_size()) return refuseResult(what, tensor.mShape, bytes);
  const auto* first = static_cast<const float*>(dense.data());
  try {
    values.assign(first, first + count);
  } catch (const std::bad_alloc&) {
    return refuseResult(what, tensor.mShape, bytes);
  }
  return StatusCode::OK;
}

}  // namespace ketrovan
