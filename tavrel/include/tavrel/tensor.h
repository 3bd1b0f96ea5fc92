// tavrel::Tensor, the value type of the tensor library: an n-dimensional array
// of one of eight element types laid out by byte strides over a block that is
// either shared by every tensor viewing it or owned by the caller. Views share
// the block; operations that compute values return new dense tensors. Nothing
// here throws: failures are logged and a fallback tensor (as a rule the
// undefined tensor) is returned.
//
// Tensor::IterImpl walks a tensor element by element in row-major order; the
// library's own element-wise operations go through the run-based loop engine
// instead, which shares the iterator's notion of a run of evenly spaced bytes.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "tavrel/array_view.h"
#include "tavrel/dtype.h"

namespace ketrovan::tavrel {

// A constant record of one element-wise operation: its name and a kernel per
// element type (defined in the library's sources).
struct OperatorTable;

namespace indexing {
struct TensorIndex;
}  // namespace indexing

// The fields of a tensor. Byte strides and offsets; element i0..i(n-1) lies at
// mBase + mOffset + sum(ik * mStrides[k]).
struct TensorData {
  // The undefined tensor: no storage, shape [0], no strides, dtype kUndefined.
  TensorData();
  // Allocates an uninitialised dense block of numel x element size bytes. On
  // failure the error is logged and the tensor keeps a null base pointer.
  TensorData(ArrayView<int64_t> shape, OptionalDType dtype);
  // Dense view of caller memory; owns nothing.
  TensorData(void* data, ArrayView<int64_t> shape, OptionalDType dtype);

  std::shared_ptr<void> mStorage;  // empty over caller memory
  void* mBase = nullptr;
  std::vector<int64_t> mShape;
  std::vector<int64_t> mStrides;
  int64_t mOffset = 0;
  OptionalDType mDType;
  uint8_t mElementSize = 0;
};

// Where a run of evenly spaced elements starts and how long it is; dimensions
// from `first` to the last are walked by adding `unit` bytes alone.
struct ContiguousRun {
  int64_t unit;
  int32_t first;
  int64_t bytes;
};

class Tensor : public TensorData {
 public:
  using TensorData::TensorData;
  Tensor() = default;
  Tensor(const TensorData& data) : TensorData(data) {}  // NOLINT: a tensor is its fields

  template <typename T>
  class IterImpl;

  // ---- queries
  bool defined() const { return mDType.code() != DType::kUndefined; }
  DType dtype() const { return mDType.code(); }
  int64_t dim() const { return static_cast<int64_t>(mShape.size()); }
  int64_t numel() const;
  // Size of one dimension, negative dims counting from the end.
  int64_t size(int64_t dim) const;
  bool is_contiguous() const;
  // Address of the first element (base plus offset); null when the block is.
  void* data() const;
  const std::shared_ptr<void>& storage() const { return mStorage; }
  // The first element converted to T (int, float, int64_t or double).
  template <typename T>
  T item() const;

  ContiguousRun findContiguousRun(const std::vector<int64_t>* ratios) const;

  // ---- conversion
  Tensor to(OptionalDType dtype) const;

  // ---- views and shape operations
  Tensor view(ArrayView<int64_t> shape) const;
  Tensor reshape(ArrayView<int64_t> shape) const;
  Tensor expand(ArrayView<int64_t> sizes) const;
  Tensor flatten(int64_t startDim = 0, int64_t endDim = -1) const;
  Tensor permute(ArrayView<int64_t> dims) const;
  Tensor transpose(int64_t dim0, int64_t dim1) const;
  Tensor squeeze() const;
  Tensor squeeze(int64_t dim) const;
  Tensor unsqueeze(int64_t dim) const;
  Tensor flip(ArrayView<int64_t> dims) const;

  // ---- indexing (indexing.cc). Integer, slice, None and Ellipsis indices give
  // views; a position outside its dimension is refused (undefined tensor). A
  // bool tensor as the first index selects by mask.
  Tensor index(ArrayView<indexing::TensorIndex> indices) const;
  Tensor index(const std::vector<indexing::TensorIndex>& indices) const;
  Tensor index(std::initializer_list<indexing::TensorIndex> indices) const;
  // Writes rhs (broadcast, same dtype) into index(indices); a double becomes a
  // 0-d float32 tensor first. A refused index writes nothing.
  Tensor& index_put_(const std::vector<indexing::TensorIndex>& indices, const Tensor& rhs);
  Tensor& index_put_(const std::vector<indexing::TensorIndex>& indices, double value);
  Tensor select(int64_t dim, int64_t index) const;
  Tensor slice(int64_t dim, std::optional<int64_t> start = std::nullopt,
               std::optional<int64_t> end = std::nullopt) const;
  // Copies of the slices along dim listed by a 1-D index (negative positions
  // count from the end), and of the elements at the kI64 index's positions.
  Tensor index_select(int64_t dim, const Tensor& index) const;
  Tensor gather(int64_t dim, const Tensor& index) const;

  // ---- building (building.cc)
  // Stores the record's constant (a fill record) in every element of the view.
  void fillWithTable(const OperatorTable& table);
  // A dense copy repeated repeats[k] times along dimension k (ranks aligned at
  // their ends); a shared copy when every repeat is 1.
  Tensor tile(ArrayView<int64_t> repeats) const;

  // ---- reductions (reduce_ops.cc), folded in a fixed sequential order. sum,
  // prod and cumsum count bool as kI64; max and min along a dim give the kI64
  // positions first, then the values.
  Tensor sum() const;
  Tensor sum(int64_t dim, bool keepdim = false) const;
  Tensor sum(ArrayView<int64_t> dims, bool keepdim = false) const;
  Tensor prod() const;
  Tensor prod(int64_t dim, bool keepdim = false) const;
  Tensor max() const;
  Tensor min() const;
  std::pair<Tensor, Tensor> max(int64_t dim, bool keepdim = false) const;
  std::pair<Tensor, Tensor> min(int64_t dim, bool keepdim = false) const;
  Tensor argmax(int64_t dim, bool keepdim = false) const;
  Tensor cumsum(int64_t dim) const;
  Tensor mean() const;
  Tensor mean(int64_t dim, bool keepdim = false) const;
  Tensor mean(ArrayView<int64_t> dims, bool keepdim = false) const;

  // ---- copying
  Tensor& copy_(const Tensor& src);
  Tensor clone() const;
  Tensor contiguous() const;

  // ---- element-wise dispatch
  // The result reaches promoteTypes(dtype, requested), or bool when boolResult
  // is set; the record's kernel for the input type must write that type.
  Tensor unaryOp(const OperatorTable& table, OptionalDType requested, bool boolResult) const;
  // Both operands are converted to promoteTypes(dtype, other's, requested) and
  // broadcast; the result is bool when boolResult is set.
  Tensor binaryOp(const OperatorTable& table, Tensor other, OptionalDType requested,
                  bool boolResult) const;

  // ---- unary operations
  Tensor abs() const;
  Tensor operator~() const;
  Tensor erf() const;
  Tensor exp() const;
  Tensor hardswish() const;
  Tensor log() const;
  Tensor logical_not() const;
  Tensor operator-() const;
  Tensor sigmoid() const;
  Tensor sqrt() const;
  Tensor square() const;
  Tensor tanh() const;

  // ---- binary operations; this tensor is the left operand. An int operand
  // takes this tensor's type; a double operand float32 unless this tensor is
  // float32 or float64.
  Tensor operator+(const Tensor& other) const;
  Tensor operator+(int other) const;
  Tensor operator+(double other) const;
  Tensor operator-(const Tensor& other) const;
  Tensor operator-(int other) const;
  Tensor operator*(const Tensor& other) const;
  Tensor operator*(int other) const;
  Tensor operator*(double other) const;
  Tensor operator/(const Tensor& other) const;
  Tensor operator/(double other) const;
  Tensor operator<(const Tensor& other) const;
  Tensor operator<(int other) const;
  Tensor operator<(double other) const;
  Tensor operator<=(const Tensor& other) const;
  Tensor operator<=(double other) const;
  Tensor operator>(const Tensor& other) const;
  Tensor operator>(double other) const;
  Tensor operator>=(const Tensor& other) const;
  Tensor operator>=(double other) const;
  Tensor operator==(const Tensor& other) const;
  Tensor operator&(const Tensor& other) const;
  Tensor logical_and(const Tensor& other) const;
  Tensor logical_or(const Tensor& other) const;
  Tensor logical_xor(const Tensor& other) const;
  Tensor maximum(const Tensor& other) const;
  // maximum with a zero of this tensor's type held in a [1] tensor.
  Tensor relu() const;
  Tensor fmod(const Tensor& other) const;
  Tensor remainder(const Tensor& other) const;
  Tensor clamp_max(double bound) const;
  Tensor clamp_min(double bound) const;
  Tensor pow(const Tensor& exponent) const;
  Tensor pow(int exponent) const;

  // ---- matrix product: the last dimension of this tensor times the first of
  // a 1-D or 2-D right operand, in the promoted type; float32 and float64 only.
  Tensor matmul(Tensor other) const;

  // ---- ordering along one dimension; each returns (kI64 positions, values).
  // NaN ranks above +inf, -0.0 equals +0.0, equal values keep their order.
  std::pair<Tensor, Tensor> sort(int64_t dim, bool descending) const;
  // The first k of sort(dim, largest); 0 <= k <= the dimension's size.
  std::pair<Tensor, Tensor> topk(int64_t k, int64_t dim, bool largest, bool sorted) const;

  // ---- masks, selection and clamping. A mask is a kBool tensor; the in-place
  // forms broadcast it to this tensor (leading 1s) and change nothing on refusal.
  Tensor& masked_fill_(const Tensor& mask, double value);
  // Refused when source holds fewer elements than the mask selects.
  Tensor& masked_scatter_(const Tensor& mask, const Tensor& source);
  Tensor& fill_(double value);
  Tensor masked_select(const Tensor& mask) const;
  // This tensor's element where cond is true, else other's, all broadcast.
  Tensor where(const Tensor& cond, const Tensor& other) const;
  // [count, dim()] kI64 multi-indices of the non-zero elements, row-major.
  Tensor nonzero() const;
  // t = x < min ? min : x; max < t ? max : t (NaN x stays NaN; min > max gives max).
  Tensor clamp(const Tensor& min, const Tensor& max) const;
  // Both bounds as 0-d float32 tensors.
  Tensor clamp(double min, double max) const;
};

// Row-major element iterator over a tensor's byte strides, optionally
// broadcasting size-1 dimensions by a ratio per dimension. T only fixes the
// pointer type handed out; steps always come from the tensor's strides.
template <typename T>
class Tensor::IterImpl {
  using Byte = std::conditional_t<std::is_const_v<T>, const char, char>;

 public:
  IterImpl(const Tensor& tensor, bool begin, const std::vector<int64_t>* ratios = nullptr);

  T& operator*() const { return *mCurrent; }
  T* get() const { return mCurrent; }
  IterImpl& operator++() {
    mCurrent = reinterpret_cast<T*>(reinterpret_cast<Byte*>(mCurrent) + mStep);
    if (mCurrent == mRunEnd) carry();
    return *this;
  }
  bool operator==(const IterImpl& other) const { return mCurrent == other.mCurrent; }
  bool operator!=(const IterImpl& other) const { return mCurrent != other.mCurrent; }

 private:
  // End of a run: moves the counters before the run and starts the next run,
  // or ends the walk.
  void carry();

  std::vector<int64_t> mShape;
  std::vector<int64_t> mStrides;
  std::vector<int64_t> mCounters;
  int64_t mStep = 0;
  T* mCurrent = nullptr;
  T* mRunEnd = nullptr;
  int64_t mRunBytes = 0;
  int32_t mRunFirstDim = 0;
};

#define VY_TAVREL_ITER_EXTERN(T)                     \
  extern template class Tensor::IterImpl<T>;         \
  extern template class Tensor::IterImpl<const T>;
VY_TAVREL_ITER_EXTERN(int8_t)
VY_TAVREL_ITER_EXTERN(uint8_t)
VY_TAVREL_ITER_EXTERN(int16_t)
VY_TAVREL_ITER_EXTERN(int32_t)
VY_TAVREL_ITER_EXTERN(int64_t)
VY_TAVREL_ITER_EXTERN(float)
VY_TAVREL_ITER_EXTERN(double)
VY_TAVREL_ITER_EXTERN(bool)
#undef VY_TAVREL_ITER_EXTERN

extern template int Tensor::item<int>() const;
extern template float Tensor::item<float>() const;
extern template int64_t Tensor::item<int64_t>() const;
extern template double Tensor::item<double>() const;

namespace internal {
// Writes one integer into an element of the given type ("Invalid dtype" for
// codes above 7).
void assignValue(void* out, DType dtype, int value);
}  // namespace internal

}  // namespace ketrovan::tavrel
