// The tensor object: element-type tables, construction over new or caller
// memory, queries, single-value reads and writes, relu, and the value-list
// conversions. Stride and size arithmetic is 64-bit: it matches 32-bit results
// wherever those are defined and cannot overflow silently past them.
#include "tavrel/tensor.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "tavrel/convert.h"
#include "tavrel/counts.h"
#include "tavrel/dispatch.h"
#include "tavrel/expanding_array.h"
#include "tavrel/failure.h"
#include "tavrel/free_functions.h"
#include "tavrel/host_memory.h"
#include "tavrel/loop.h"
#include "tavrel/view_strides.h"

namespace ketrovan::tavrel {
namespace {

// Indexed by the numeric code of DType, so the names must stay in the enum's order. The extra last
// entry, at index kNumDTypes, is what dtypeName falls back on.
constexpr std::array<std::string_view, kNumDTypes + 1> kDTypeNames = {
    "uint8", "int8", "int16", "int32", "int64", "float32", "float64", "bool", "undefined"};

template <DType D>
struct SizeEntry {
  static constexpr uint8_t value = sizeof(internal::CppType<D>);
};
constexpr auto kElementSizes = internal::makeDTypeTable<SizeEntry>();
static_assert(kElementSizes.size() == kNumDTypes, "one element size per element type with data");
static_assert(kElementSizes[static_cast<int>(DType::kBool)] == 1, "bool elements are one byte");

// Multiplication that wraps instead of overflowing: strides of shapes too large
// to allocate stay defined, and such tensors never get memory anyway.
int64_t wrappingMul(int64_t a, int64_t b) {
  // The product is formed in uint64_t because signed overflow is undefined behaviour. The result
  // is taken modulo 2^64: 2^62 times 4 gives 0.
  return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}

// Stores a 64-bit integer as an element of type T keeps it.
template <typename T>
void storeInteger(char* out, int64_t value) {
  // Bool is split off because narrowing would lose truth: 256 cut to one byte is 0, while the test
  // against zero stores 1. Integer types narrower than 64 bits keep the low bits, so 300 becomes
  // 44 as uint8.
  if constexpr (std::is_same_v<T, bool>) {
    internal::storeAt<uint8_t>(out, value != 0 ? 1 : 0);
  } else {
    internal::storeAt<T>(out, static_cast<T>(value));
  }
}

}  // namespace

std::string_view dtypeName(DType dtype) {
  const auto code = static_cast<std::size_t>(dtype);
  return kDTypeNames[code < kDTypeNames.size() ? code : kNumDTypes];
}

uint8_t elementSize(DType dtype) {
  // The check guards the index, since the table has no entry for kUndefined. Such a type gets size
  // 0, which also makes every dense stride of its tensors 0.
  return internal::dtypeHasData(dtype) ? kElementSizes[static_cast<int>(dtype)] : 0;
}

template <>
std::string ArrayView<int64_t>::toString() const {
  return fmt::format("[{}]", fmt::join(begin(), end(), ", "));
}

template <int N, typename T>
ExpandingArray<N, T>::ExpandingArray(const std::vector<T>& values) {
  const auto count = static_cast<int32_t>(values.size());
  // The count must match exactly; on a mismatch the constructor logs and copies none of the
  // values.
  if (count != N) {
    VY_TAVREL_FAIL("Expected {} values, but instead got {}", N, count);
    return;
  }
  for (int i = 0; i < N; ++i) mValues[i] = values[i];
}

// The constructor template is defined in this source file, so each N and T used elsewhere needs an
// explicit instantiation here to link.
template class ExpandingArray<2, int64_t>;
template class ExpandingArray<4, int64_t>;

namespace internal {

// Byte strides of a row-major layout, built from the innermost dimension outwards: shape [2, 3, 4]
// with 4-byte elements gives [48, 16, 4]. A size of 0 multiplies as 1, so the outer strides stay
// nonzero: [2, 0, 4] gives [16, 16, 4].
std::vector<int64_t> denseStrides(ArrayView<int64_t> shape, int64_t elementSize) {
  std::vector<int64_t> strides(shape.size());
  int64_t running = elementSize;
  for (int32_t d = shape.size() - 1; d >= 0; --d) {
    strides[d] = running;
    running = wrappingMul(running, shape[d] == 0 ? 1 : shape[d]);
  }
  return strides;
}

// Returns -1 when the byte count does not fit in int64 or a size is negative, and 0 for an empty
// shape. The signs are tested one by one because two negative sizes multiply to a positive count.
// The test for 0 comes first, so a shape holding both a 0 and a negative size counts as empty.
int64_t blockBytes(ArrayView<int64_t> shape, int64_t elementSize) {
  int64_t count = 0;
  int64_t bytes = 0;
  if (!elementCount(shape, count) || __builtin_mul_overflow(count, elementSize, &bytes)) return -1;
  if (count == 0) return 0;
  return std::any_of(shape.begin(), shape.end(), [](int64_t size) { return size < 0; }) ? -1 : bytes;
}

// Sums |stride| * (size - 1) over the dimensions: shape [2, 3] with strides [12, 4] spans 12 + 8 =
// 20 bytes. That measures between element starts, so the last element's own bytes are not
// included. On a false return span may hold a partial sum and must not be used.
bool byteSpan(ArrayView<int64_t> shape, const int64_t* strides, int64_t& span) {
  span = 0;
  if (std::find(shape.begin(), shape.end(), 0) != shape.end()) return true;
  for (int32_t d = 0; d < shape.size(); ++d) {
    int64_t reach = 0;
    // |INT64_MIN| has no int64; no layout reaches with it past one element.
    if (shape[d] > 1 && (strides[d] == INT64_MIN ||
                         __builtin_mul_overflow(std::llabs(strides[d]), shape[d] - 1, &reach) ||
                         __builtin_add_overflow(span, reach, &span))) {
      return false;
    }
  }
  return true;
}

bool countFits(const char* op, ArrayView<int64_t> shape, int64_t& count) {
  if (elementCount(shape, count)) return true;
  VY_TAVREL_FAIL("{}: a tensor of shape {} holds too many elements.", op, shape.toString());
  return false;
}

bool countFits(const char* op, ArrayView<int64_t> shape) {
  int64_t count = 0;
  return countFits(op, shape, count);
}

bool spanFits(const char* op, const Tensor& t) {
  int64_t span = 0;
  // A tensor for which hasStrides is false passes without its strides being read.
  if (!hasStrides(t) || byteSpan(t.mShape, t.mStrides.data(), span)) return true;
  VY_TAVREL_FAIL("{}: a tensor of shape {} and byte strides {} reaches past a 64-bit offset.", op,
                 ArrayView<int64_t>(t.mShape).toString(), ArrayView<int64_t>(t.mStrides).toString());
  return false;
}

}  // namespace internal

// The shape is one dimension of size 0, not rank 0: a rank-0 shape would count as one element.
TensorData::TensorData() : mShape{0}, mDType(DType::kUndefined) {}

TensorData::TensorData(ArrayView<int64_t> shape, OptionalDType dtype)
    : mShape(shape.vec()), mDType(dtype), mElementSize(elementSize(dtype.code())) {
  mStrides = internal::denseStrides(shape, mElementSize);
  const int64_t bytes = internal::blockBytes(shape, mElementSize);
  // The sign test must come first: -1 cast to size_t would ask malloc for an enormous block, and
  // the allowance is only to be charged for a real size.
  void* block = bytes >= 0 && internal::spendBlockAllowance(bytes) ? std::malloc(static_cast<std::size_t>(bytes))
                                                                    : nullptr;
  if (block == nullptr) {
    // malloc(0) may return null, which is no failure, so only a nonzero size is logged. A size of
    // -1 from blockBytes is reported here too.
    if (bytes != 0) VY_TAVREL_FAIL("Failed to allocate memory of bytesize: {}", bytes);
    return;
  }
  internal::adviseHugePages(block, bytes);
  // Copies of the tensor share this block, and the last owner frees it; mBase is only a plain
  // pointer into it.
  mStorage = std::shared_ptr<void>(block, std::free);
  mBase = block;
}

// Wraps caller memory as a dense row-major tensor. mStorage is not set, so nothing here frees the
// data: the caller must keep it alive for as long as this tensor or a view of it is used, and it
// must hold the whole shape.
TensorData::TensorData(void* data, ArrayView<int64_t> shape, OptionalDType dtype)
    : mBase(data), mShape(shape.vec()), mDType(dtype), mElementSize(elementSize(dtype.code())) {
  mStrides = internal::denseStrides(shape, mElementSize);
}

// A 0 anywhere makes the count 0, even after sizes whose product overflows; a
// count past int64 saturates (kernels refuse such a tensor through counts.h).
int64_t Tensor::numel() const {
  int64_t count = 0;
  return internal::elementCount(mShape, count) ? count : std::numeric_limits<int64_t>::max();
}

int64_t Tensor::size(int64_t dim) const {
  const int64_t n = this->dim();
  if (dim < -n || dim >= n) {
    VY_TAVREL_FAIL("size: dim ({}) is out of range (ndim: {})", dim, n);
    return 0;
  }
  return mShape[dim < 0 ? dim + n : dim];
}

// Compares each stride with the one a dense layout would have, innermost first. The stride of a
// size-1 dimension is never stepped along, so it is ignored: shape [2, 1, 3] of 4-byte elements
// with strides [12, 999, 4] is contiguous.
bool Tensor::is_contiguous() const {
  int64_t expected = mElementSize;
  for (int64_t d = dim() - 1; d >= 0; --d) {
    if (mShape[d] == 0) return true;
    if (mShape[d] != 1 && mStrides[d] != expected) return false;
    expected = wrappingMul(expected, mShape[d]);
  }
  return true;
}

void* Tensor::data() const {
  // Adding mOffset, in bytes, to a null base would give a non-null pointer and defeat the null
  // tests of callers.
  return mBase == nullptr ? nullptr : static_cast<char*>(mBase) + mOffset;
}

// Reads the element at the tensor's offset, whatever the element count, and converts it to T.
// Failures are logged and return T{}, so a returned 0 alone does not tell them from a stored 0.
template <typename T>
T Tensor::item() const {
  const auto* first = static_cast<const char*>(data());
  const DType code = mDType.code();
  if (code != DType::kI64 && code != DType::kF32 && code != DType::kBool) {
    VY_TAVREL_FAIL("Not yet implemented.");
    return T{};
  }
  if (first == nullptr || numel() == 0) {
    VY_TAVREL_FAIL("item: the tensor holds no element.");
    return T{};
  }
  if (code == DType::kI64) return static_cast<T>(internal::loadAt<int64_t>(first));
  if (code == DType::kBool) return static_cast<T>(internal::loadAt<uint8_t>(first));
  const float value = internal::loadAt<float>(first);
  if constexpr (std::is_same_v<T, int>) {
    // A plain cast of NaN or of a float outside the integer's range is undefined behaviour, hence
    // the conversion helpers for both integer results.
    return internal::truncToInt32(value);
  } else if constexpr (std::is_same_v<T, int64_t>) {
    return internal::truncToInt64(value);
  } else {
    return static_cast<T>(value);
  }
}

template int Tensor::item<int>() const;
template float Tensor::item<float>() const;
template int64_t Tensor::item<int64_t>() const;
template double Tensor::item<double>() const;

namespace internal {

void assignValue(void* out, DType dtype, int value) {
  // The visitor runs only for a type with data; otherwise out is left untouched. The caller
  // provides room for one element of dtype.
  const bool known = visitDType(dtype, [&](auto tag) {
    storeInteger<typename decltype(tag)::type>(static_cast<char*>(out), value);
  });
  if (!known) VY_TAVREL_FAIL("Invalid dtype");
}

}  // namespace internal

Tensor Tensor::relu() const {
  // A one-element tensor of the same type serves as the zero operand, so maximum does the
  // elementwise work. Its block comes from malloc uninitialised, so the 0 must be written before
  // use.
  Tensor zero(ArrayView<int64_t>(int64_t{1}), mDType);
  if (internal::lacksMemory(zero)) return Tensor();
  internal::assignValue(zero.data(), mDType.code(), 0);
  return maximum(zero);
}

Tensor from_vector(const std::vector<int64_t>& values) { return from_vector(values, DType::kI64); }

Tensor from_vector(const std::vector<int64_t>& values, OptionalDType dtype) {
  if (!internal::dtypeHasData(dtype.code())) {
    VY_TAVREL_FAIL("Invalid dtype");
    return Tensor();
  }
  const int64_t count = static_cast<int64_t>(values.size());
  Tensor result(ArrayView<int64_t>(count), dtype);
  if (internal::lacksMemory(result)) return Tensor();
  auto* out = static_cast<char*>(result.data());
  internal::visitDType(dtype.code(), [&](auto tag) {
    using T = typename decltype(tag)::type;
    for (int64_t i = 0; i < count; ++i) storeInteger<T>(out + i * result.mElementSize, values[i]);
  });
  return result;
}

std::vector<double> to_vector(const Tensor& tensor) {
  // Converting and then densifying puts the elements in row-major order without gaps, which the
  // single memcpy below relies on. Integers beyond 2^53 may be rounded on the way to double.
  const Tensor dense = tensor.to(DType::kF64).contiguous();
  // A failed conversion gives an empty vector, the same result as a tensor without elements.
  if (dense.dtype() != DType::kF64 || dense.data() == nullptr) return {};
  std::vector<double> values(static_cast<std::size_t>(dense.numel()));
  // An empty vector may hold no buffer at all, which memcpy must not be given.
  if (!values.empty()) std::memcpy(values.data(), dense.data(), values.size() * sizeof(double));
  return values;
}

// The result shares the input's memory and offset; only shape and strides are replaced. Strides
// are in bytes, one per size, and the caller must keep every reachable element inside the block.
// Overlap is possible: over 4-byte elements, size [2, 3] with stride [4, 4] views elements 0, 1, 2
// and 1, 2, 3.
Tensor as_strided(const Tensor& input, ArrayView<int64_t> size, ArrayView<int64_t> stride) {
  Tensor result = input;
  result.mShape = size.vec();
  result.mStrides = stride.vec();
  return result;
}

}  // namespace ketrovan::tavrel
