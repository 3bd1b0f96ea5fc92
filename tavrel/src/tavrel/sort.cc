// Tensor::sort and Tensor::topk: every 1-D line along one dimension is ordered
// by a total order of its element type. Values map to unsigned keys that grow
// with the value, NaN above +inf and -0.0 equal to +0.0; a descending order
// inverts the keys; equal keys keep their positions' order. The order is thus
// fully determined, which the standard sorts need (a comparison on raw floats
// is no strict weak ordering once NaN appears). Long lines are radix-sorted on
// the keys (stable, so positions break ties by themselves); top-k keeps a heap
// of its k best candidates while it scans a line once. One scratch area serves
// every line of a call.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "tavrel/counts.h"
#include "tavrel/dispatch.h"
#include "tavrel/failure.h"
#include "tavrel/host_memory.h"
#include "tavrel/kernels.h"
#include "tavrel/loop.h"
#include "tavrel/operator_table.h"
#include "tavrel/tensor.h"

namespace ketrovan::tavrel {
namespace {

using internal::loadAt;
using internal::storeAt;

template <typename T>
using KeyOf = internal::UnsignedOf<sizeof(T)>;

// A key that grows with the value; bool elements count as 0 or 1.
template <typename T>
KeyOf<T> orderKey(T value) {
  using K = KeyOf<T>;
  if constexpr (std::is_same_v<T, bool>) {
    return value ? 1 : 0;
  } else if constexpr (std::is_floating_point_v<T>) {
    if (std::isnan(value)) return std::numeric_limits<K>::max();
    if (value == 0) return K(K(1) << (sizeof(K) * 8 - 1));
    const K bits = std::bit_cast<K>(value);
    const K sign = K(K(1) << (sizeof(K) * 8 - 1));
    return (bits & sign) != 0 ? K(~bits) : K(bits | sign);
  } else if constexpr (std::is_signed_v<T>) {
    return K(K(value) ^ K(K(1) << (sizeof(K) * 8 - 1)));
  } else {
    return K(value);
  }
}

template <typename K>
struct Entry {
  K key;
  uint32_t pos;
};

template <typename K>
bool ranksBefore(const Entry<K>& a, const Entry<K>& b) {
  return a.key < b.key || (a.key == b.key && a.pos < b.pos);
}

// One line: n elements stride bytes apart.
struct Line {
  const char* in;
  int64_t inStride;
  char* values;
  char* indices;
  int64_t outStride;  // elements of the outputs are outStride elements apart
};

template <typename T>
struct Sorter {
  using K = KeyOf<T>;
  using S = internal::Storage<T>;
  static constexpr int64_t kRadixMin = 64;

  // The call's scratch: two arrays of entries in one block, grown to the
  // longest line (all lines of a call are equally long) and advised into
  // huge pages, which the radix passes' scattered stores need.
  std::unique_ptr<void, decltype(&std::free)> block{nullptr, &std::free};
  int64_t capacity = 0;
  Entry<K>* a = nullptr;
  Entry<K>* b = nullptr;
  std::vector<uint32_t> counts;  // the radix histograms, reused by every line

  bool reserve(int64_t n) {
    if (n <= capacity) return true;
    const auto bytes = static_cast<std::size_t>(2 * n) * sizeof(Entry<K>);
    block.reset(std::malloc(bytes));
    if (block == nullptr) {
      VY_TAVREL_FAIL("Failed to allocate memory of bytesize: {}", bytes);
      capacity = 0;
      return false;
    }
    internal::adviseHugePages(block.get(), static_cast<int64_t>(bytes));
    capacity = n;
    a = static_cast<Entry<K>*>(block.get());
    b = a + n;
    return true;
  }

  K keyAt(const Line& line, int64_t pos, K flip) const {
    return K(orderKey<T>(static_cast<T>(loadAt<S>(line.in + pos * line.inStride))) ^ flip);
  }

  void gather(const Line& line, int64_t n, K flip) {
    for (int64_t p = 0; p < n; ++p) a[p] = {keyAt(line, p, flip), static_cast<uint32_t>(p)};
  }

  // LSD radix sort on 11-bit digits (three passes for 32-bit keys); passes
  // whose digit is the same for every entry are skipped.
  void radix(int64_t n) {
    constexpr int kBits = 11;
    constexpr int kBuckets = 1 << kBits;
    constexpr int kPasses = (sizeof(K) * 8 + kBits - 1) / kBits;
    counts.assign(static_cast<std::size_t>(kPasses) * kBuckets, 0);
    for (int64_t i = 0; i < n; ++i) {
      const uint64_t key = a[i].key;
      for (int p = 0; p < kPasses; ++p) {
        ++counts[p * kBuckets + ((key >> (kBits * p)) & (kBuckets - 1))];
      }
    }
    Entry<K>* src = a;
    Entry<K>* dst = b;
    for (int p = 0; p < kPasses; ++p) {
      uint32_t* c = counts.data() + p * kBuckets;
      if (std::find(c, c + kBuckets, static_cast<uint32_t>(n)) != c + kBuckets) continue;
      uint32_t offset = 0;
      for (int d = 0; d < kBuckets; ++d) {
        const uint32_t here = c[d];
        c[d] = offset;
        offset += here;
      }
      const int shift = kBits * p;
      for (int64_t i = 0; i < n; ++i) {
        const Entry<K> e = src[i];
        dst[c[(static_cast<uint64_t>(e.key) >> shift) & (kBuckets - 1)]++] = e;
      }
      std::swap(src, dst);
    }
    if (src != a) std::swap(a, b);
  }

  // Writes the first count entries: each value is rebuilt from its key where
  // the key holds it whole, and read back from the line otherwise (zeros,
  // whose sign the key drops, NaN payloads, bool bytes).
  void write(const Line& line, int64_t count, K flip) const {
    const int64_t valueStep = line.outStride * int64_t{sizeof(S)};
    for (int64_t m = 0; m < count; ++m) {
      const uint32_t pos = a[m].pos;
      char* out = line.values + m * valueStep;
      const K key = K(a[m].key ^ flip);
      if (!valueFromKey(key, out)) std::memcpy(out, line.in + pos * line.inStride, sizeof(S));
      storeAt<int64_t>(line.indices + m * line.outStride * 8, pos);
    }
  }

  static bool valueFromKey(K key, char* out) {
    constexpr K kSign = K(K(1) << (sizeof(K) * 8 - 1));
    if constexpr (std::is_same_v<T, bool>) {
      return false;
    } else if constexpr (std::is_floating_point_v<T>) {
      if (key == kSign || key == std::numeric_limits<K>::max()) return false;
      storeAt<K>(out, (key & kSign) != 0 ? K(key ^ kSign) : K(~key));
      return true;
    } else if constexpr (std::is_signed_v<T>) {
      storeAt<K>(out, K(key ^ kSign));
      return true;
    } else {
      storeAt<K>(out, key);
      return true;
    }
  }

  void sort(const Line& line, int64_t n, bool descending) {
    const K flip = descending ? K(~K(0)) : K(0);
    if (!reserve(n)) return;
    gather(line, n, flip);
    if (n < kRadixMin) {
      std::sort(a, a + n, ranksBefore<K>);
    } else {
      radix(n);
    }
    write(line, n, flip);
  }

  // The first k entries of sort(descending = largest).
  void topk(const Line& line, int64_t n, int64_t k, bool largest, bool sorted) {
    const K flip = largest ? K(~K(0)) : K(0);
    const bool select = k * 8 >= n;
    if (k == 0 || !reserve(select ? n : k)) return;
    if (select) {
      gather(line, n, flip);
      std::nth_element(a, a + (k - 1), a + n, ranksBefore<K>);
      if (sorted) std::sort(a, a + k, ranksBefore<K>);
      write(line, k, flip);
      return;
    }
    // Max-heap of the k best so far, its root the one that ranks last. A later
    // entry with the root's key ranks after it (its position is higher), so
    // only a strictly smaller key enters.
    for (int64_t p = 0; p < k; ++p) a[p] = {keyAt(line, p, flip), static_cast<uint32_t>(p)};
    std::make_heap(a, a + k, ranksBefore<K>);
    K worst = a[0].key;
    for (int64_t p = k; p < n; ++p) {
      const K key = keyAt(line, p, flip);
      if (key >= worst) continue;
      std::pop_heap(a, a + k, ranksBefore<K>);
      a[k - 1] = {key, static_cast<uint32_t>(p)};
      std::push_heap(a, a + k, ranksBefore<K>);
      worst = a[0].key;
    }
    std::sort(a, a + k, ranksBefore<K>);
    write(line, k, flip);
  }
};

using Pair = std::pair<Tensor, Tensor>;

// Checks dim and sizes a line walk: the tensor seen as [outer, n, inner].
struct Lines {
  int64_t dim = 0;
  int64_t outer = 1;
  int64_t n = 1;
  int64_t inner = 1;
};

bool lineShape(const Tensor& t, int64_t dim, const char* op, Lines& lines) {
  if (!internal::dtypeHasData(t.dtype())) {
    VY_TAVREL_FAIL("Operator \"{}\" is not implemented for dtype \"{}\".", op, dtypeName(t.dtype()));
    return false;
  }
  // A 0-d tensor is one line of one element along dimension 0 (or -1).
  const int64_t ndim = std::max<int64_t>(t.dim(), 1);
  if (dim < -ndim || dim >= ndim) {
    VY_TAVREL_FAIL("{}: dim ({}) is out of range (ndim: {})", op, dim, t.dim());
    return false;
  }
  lines.dim = dim < 0 ? dim + ndim : dim;
  if (t.dim() == 0) return true;
  lines.n = t.mShape[lines.dim];
  // The lines of a view whose sizes multiply past int64 cannot be counted,
  // nor its elements, which bound every output offset of the line walk.
  int64_t elements = 0;
  bool overflows = !internal::elementCount(t.mShape, elements);
  for (int64_t d = 0; d < t.dim(); ++d) {
    if (d == lines.dim) continue;
    int64_t& count = d < lines.dim ? lines.outer : lines.inner;
    overflows = overflows || __builtin_mul_overflow(count, t.mShape[d], &count);
  }
  if (overflows) {
    VY_TAVREL_FAIL("{}: a tensor of shape {} holds too many elements.", op, ArrayView<int64_t>(t.mShape).toString());
    return false;
  }
  if (lines.n > std::numeric_limits<uint32_t>::max()) {
    VY_TAVREL_FAIL("{}: dimension {} of size {} is too long to order.", op, lines.dim, lines.n);
    return false;
  }
  return true;
}

// Runs fn(line) over every line of t (viewed [outer, n, inner]) into values and
// indices of shape [outer, m, inner].
template <typename Fn>
void forEachLine(const Tensor& t, const Lines& lines, int64_t m, Tensor& values, Tensor& indices,
                 Fn fn) {
  // Outer and inner each fit, but with n = 0 their product need not.
  if (lines.outer == 0 || lines.inner == 0 || (lines.n == 0 && m == 0)) return;
  const Tensor x = t.reshape(std::vector<int64_t>{lines.outer, lines.n, lines.inner});
  const int64_t valueSize = values.mElementSize;
  for (int64_t i = 0; i < lines.outer; ++i) {
    for (int64_t j = 0; j < lines.inner; ++j) {
      const int64_t out = i * m * lines.inner + j;
      const Line line{static_cast<const char*>(x.data()) + i * x.mStrides[0] + j * x.mStrides[2],
                      x.mStrides[1], static_cast<char*>(values.data()) + out * valueSize,
                      static_cast<char*>(indices.data()) + out * 8, lines.inner};
      fn(line);
    }
  }
}

}  // namespace

std::pair<Tensor, Tensor> Tensor::sort(int64_t dim, bool descending) const {
  Lines lines;
  if (!lineShape(*this, dim, "sort", lines)) return {};
  Tensor values(mShape, mDType);
  Tensor indices(mShape, DType::kI64);
  if (internal::lacksMemory(*this) || internal::lacksMemory(values) ||
      internal::lacksMemory(indices)) {
    return {};
  }
  internal::visitDType(dtype(), [&](auto tag) {
    Sorter<typename decltype(tag)::type> sorter;
    forEachLine(*this, lines, lines.n, values, indices,
                [&](const Line& line) { sorter.sort(line, lines.n, descending); });
  });
  return {indices, values};
}

std::pair<Tensor, Tensor> Tensor::topk(int64_t k, int64_t dim, bool largest, bool sorted) const {
  if (dtype() == DType::kBool) {
    VY_TAVREL_FAIL("Operator \"topk\" is not implemented for dtype \"bool\".");
    return {};
  }
  Lines lines;
  if (!lineShape(*this, dim, "topk", lines)) return {};
  if (k < 0 || k > lines.n) {
    VY_TAVREL_FAIL("topk: k ({}) is out of range for dimension {} of size {}", k, lines.dim,
                   lines.n);
    return {};
  }
  std::vector<int64_t> shape = mShape;
  if (!shape.empty()) shape[lines.dim] = k;
  Tensor values(shape, mDType);
  Tensor indices(shape, DType::kI64);
  if (internal::lacksMemory(*this) || internal::lacksMemory(values) ||
      internal::lacksMemory(indices)) {
    return {};
  }
  internal::visitDType(dtype(), [&](auto tag) {
    Sorter<typename decltype(tag)::type> sorter;
    forEachLine(*this, lines, k, values, indices,
                [&](const Line& line) { sorter.topk(line, lines.n, k, largest, sorted); });
  });
  return {indices, values};
}

}  // namespace ketrovan::tavrel
