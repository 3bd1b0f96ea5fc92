// Routing of the element conversions by card element type and scale, the
// element-by-element kernel set, the choice of the vector set, and the
// transpositions (pure moves, so any loop order gives the same bytes; their
// vector tiles use the 128-bit baseline every x86-64 CPU has).
#include "vyruntime/data_layout/convert_kernels.h"

#include <cpuid.h>
#include <emmintrin.h>

#include <cstring>
#include <vector>

#include "vyruntime/base/log.h"
#include "vyruntime/data_layout/convert_kernels_isa.h"

namespace ketrovan {
namespace convert {
namespace {

template <auto kOne, typename Out, typename In>
void scaledScalar(Out* dst, const In* src, float factor, int64_t n) {
  for (int64_t i = 0; i < n; ++i) dst[i] = kOne(src[i], factor);
}

template <auto kOne, typename Out, typename In>
void tableScalar(Out* dst, const In* src, const float* table, int32_t channels, int64_t n) {
  ChannelPhase phase(channels, 1);
  for (int64_t i = 0; i < n; ++i, phase.one()) dst[i] = kOne(src[i], table[phase.at()]);
}

template <auto kOne, typename Out, typename In>
void plainScalar(Out* dst, const In* src, int64_t n) {
  for (int64_t i = 0; i < n; ++i) dst[i] = kOne(src[i]);
}

const KernelSet kScalar{"scalar",
                        scaledScalar<quantizeOne, int8_t, float>,
                        tableScalar<quantizeOne, int8_t, float>,
                        scaledScalar<dequantizeOne, float, int8_t>,
                        tableScalar<dequantizeOne, float, int8_t>,
                        plainScalar<floatToHalfOne, uint16_t, float>,
                        plainScalar<halfToFloatOne, float, uint16_t>,
                        plainScalar<uint8ToInt8One, int8_t, uint8_t>,
                        nullptr,
                        nullptr,
                        nullptr};

}  // namespace

const KernelSet& scalarKernels() { return kScalar; }

const KernelSet& sse2Kernels() { return kSse2Set; }

const KernelSet* avx2Kernels() {
  // F16C by its CPUID bit: not every compiler knows it as a feature name.
  static const bool supported = [] {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    return __builtin_cpu_supports("avx2") && __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0 && (ecx & bit_F16C) != 0;
  }();
  return supported ? &kAvx2Set : nullptr;
}

const KernelSet& activeKernels() {
  static const KernelSet& chosen = [] () -> const KernelSet& {
    if (const KernelSet* wide = avx2Kernels()) return *wide;
    return sse2Kernels();
  }();
  return chosen;
}

}  // namespace convert

namespace {

// The factors of a per-channel scale, checked against the data they serve.
bool channelScaleFits(const char* kernel, const Scale& scale, int32_t channels, int32_t count) {
  if (channels < 1 || count % channels != 0 || scale.scale_list.size() < static_cast<size_t>(channels)) {
    VY_LOG_ERROR("{}: per-channel scale of {} factors does not fit {} elements of {} channels", kernel,
                 scale.scale_list.size(), count, channels);
    return false;
  }
  return true;
}

// Entry k holds the factor of channel k mod channels, so a vector step starting
// at any channel reads its factors contiguously.
std::vector<float> factorTable(const Scale& scale, int32_t channels) {
  std::vector<float> table(static_cast<size_t>(channels) + convert::kTableSlack);
  for (size_t k = 0; k < table.size(); ++k) table[k] = scale.scale_list[k % static_cast<size_t>(channels)];
  return table;
}

template <typename Out, typename In>
using UniformKernel = void (*)(Out*, const In*, float, int64_t);
template <typename Out, typename In>
using TableKernel = void (*)(Out*, const In*, const float*, int32_t, int64_t);

// Channel first: the uniform kernel once per block of count / channels elements.
template <typename Out, typename In>
bool perChannelFirst(const char* name, UniformKernel<Out, In> convert::KernelSet::*kernel, Out* dst, const In* src,
                     const Scale& scale, int32_t channels, int32_t count) {
  if (count <= 0) return true;
  if (!channelScaleFits(name, scale, channels, count)) return false;
  const int64_t block = count / channels;
  const auto run = convert::activeKernels().*kernel;
  for (int32_t c = 0; c < channels; ++c) run(dst + c * block, src + c * block, scale.scale_list[c], block);
  return true;
}

// Channel last: the table kernel over the whole range.
template <typename Out, typename In>
bool perChannelLast(const char* name, TableKernel<Out, In> convert::KernelSet::*kernel, Out* dst, const In* src,
                    const Scale& scale, int32_t channels, int32_t count) {
  if (count <= 0) return true;
  if (!channelScaleFits(name, scale, channels, count)) return false;
  const std::vector<float> table = factorTable(scale, channels);
  (convert::activeKernels().*kernel)(dst, src, table.data(), channels, count);
  return true;
}


}  // namespace

void quantizeUniform(int8_t* dst, const float* src, float factor, int32_t start, int32_t end) {
  if (start >= 0 && end > start) convert::activeKernels().quantize(dst + start, src + start, factor, end - start);
}

bool quantizeChannelFirst(int8_t* dst, const float* src, const Scale& scale, int32_t channels, int32_t count) {
  return perChannelFirst("quantizeChannelFirst", &convert::KernelSet::quantize, dst, src, scale, channels, count);
}

bool quantizeChannelLast(int8_t* dst, const float* src, const Scale& scale, int32_t channels, int32_t count) {
  return perChannelLast("quantizeChannelLast", &convert::KernelSet::quantizeTable, dst, src, scale, channels, count);
}

void dequantizeUniform(float* dst, const int8_t* src, float factor, int32_t start, int32_t end) {
  if (start >= 0 && end > start) convert::activeKernels().dequantize(dst + start, src + start, factor, end - start);
}

bool dequantizeChannelFirst(float* dst, const int8_t* src, const Scale& scale, int32_t channels, int32_t count) {
  return perChannelFirst("dequantizeChannelFirst", &convert::KernelSet::dequantize, dst, src, scale, channels, count);
}

bool dequantizeChannelLast(float* dst, const int8_t* src, const Scale& scale, int32_t channels, int32_t count) {
  return perChannelLast("dequantizeChannelLast", &convert::KernelSet::dequantizeTable, dst, src, scale, channels,
                        count);
}

void floatToHalf(uint16_t* dst, const float* src, int32_t count) {
  if (count > 0) convert::activeKernels().floatToHalf(dst, src, count);
}

void halfToFloat(float* dst, const uint16_t* src, int32_t count) {
  if (count > 0) convert::activeKernels().halfToFloat(dst, src, count);
}

void uint8ToInt8(int8_t* dst, const uint8_t* src, int32_t count) {
  if (count > 0) convert::activeKernels().uint8ToInt8(dst, src, count);
}

namespace {

// Quantisation or dequantisation by the scale: uniform, channel first when the
// host data is channel first and holds more than one position, else channel last.
template <typename Out, typename In>
bool scaled(Out* dst, const In* src, const Scale& scale, int32_t channels, int32_t count, uint8_t layout,
            void (*uniform)(Out*, const In*, float, int32_t, int32_t),
            bool (*first)(Out*, const In*, const Scale&, int32_t, int32_t),
            bool (*last)(Out*, const In*, const Scale&, int32_t, int32_t)) {
  if (scale.is_uniform) {
    uniform(dst, src, scale.scale, 0, count);
    return true;
  }
  if (layout == kConvertChannelFirst && channels != count) return first(dst, src, scale, channels, count);
  return last(dst, src, scale, channels, count);
}

}  // namespace

bool convertToNPUType(void* dst, const float* src, const Scale& scale, int32_t channels, int32_t count,
                      uint8_t layout, DataType npuType) {
  if (count <= 0) return true;
  switch (npuType) {
    case DataType::Float32:
      std::memcpy(dst, src, static_cast<size_t>(count) * sizeof(float));
      return true;
    case DataType::Float16:
      floatToHalf(static_cast<uint16_t*>(dst), src, count);
      return true;
    default:
      return scaled(static_cast<int8_t*>(dst), src, scale, channels, count, layout, quantizeUniform,
                    quantizeChannelFirst, quantizeChannelLast);
  }
}

bool convertFromNPUType(float* dst, const void* src, const Scale& scale, int32_t channels, int32_t count,
                        uint8_t layout, DataType npuType) {
  if (count <= 0) return true;
  switch (npuType) {
    case DataType::Float32:
      std::memcpy(dst, src, static_cast<size_t>(count) * sizeof(float));
      return true;
    case DataType::Float16:
      halfToFloat(dst, static_cast<const uint16_t*>(src), count);
      return true;
    default:
      return scaled(dst, static_cast<const int8_t*>(src), scale, channels, count, layout, dequantizeUniform,
                    dequantizeChannelFirst, dequantizeChannelLast);
  }
}

namespace {

template <typename T>
__m128i unpackLow(__m128i a, __m128i b) {
  if constexpr (sizeof(T) == 1) return _mm_unpacklo_epi8(a, b);
  if constexpr (sizeof(T) == 2) return _mm_unpacklo_epi16(a, b);
  if constexpr (sizeof(T) == 4) return _mm_unpacklo_epi32(a, b);
}

template <typename T>
__m128i unpackHigh(__m128i a, __m128i b) {
  if constexpr (sizeof(T) == 1) return _mm_unpackhi_epi8(a, b);
  if constexpr (sizeof(T) == 2) return _mm_unpackhi_epi16(a, b);
  if constexpr (sizeof(T) == 4) return _mm_unpackhi_epi32(a, b);
}

constexpr int64_t kStreamTransposeBytes = int64_t{8} << 20;

// Transposes one N × N tile of 16-byte rows. Each stage interleaves row k with
// row k + N/2, which moves the top bit of the row index to the bottom of the
// column index and the top column bit to the bottom of the row; log2(N)
// stages swap the two indices.

template <typename T>
void transposeTile(T* dst, int64_t dstStride, const T* src, int64_t srcStride) {
  constexpr int kN = 16 / sizeof(T);
  __m128i r[kN], t[kN];
  for (int i = 0; i < kN; ++i) r[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i * srcStride));
  for (int width = 1; width < kN; width *= 2) {
    for (int k = 0; k < kN / 2; ++k) {
      t[2 * k] = unpackLow<T>(r[k], r[k + kN / 2]);
      t[2 * k + 1] = unpackHigh<T>(r[k], r[k + kN / 2]);
    }
    for (int i = 0; i < kN; ++i) r[i] = t[i];
  }
  for (int i = 0; i < kN; ++i) _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i * dstStride), r[i]);
}

template <typename T>
void transposeScalar(T* dst, const T* src, int64_t rows, int64_t cols, int64_t i0, int64_t i1, int64_t j0,
                     int64_t j1) {
  for (int64_t j = j0; j < j1; ++j)
    for (int64_t i = i0; i < i1; ++i) dst[j * rows + i] = src[i * cols + j];
}

// Tiles of kN × kN over the bulk, in blocks walked along the longer dimension,
// so that the many rows of the short side are each read or written a whole
// cache line (or four, when they are written) per visit, while the long side
// streams. Inside a block the side with the longer pitch (where a power-of-two
// pitch puts every row into one cache set) is walked so that only a tile's
// worth of its lines is open at a time; destinations of few long rows always
// go a destination line at a time. The border goes element by element.
template <int64_t kN, typename T, typename Tile>
void tiledTranspose(T* dst, const T* src, int64_t rows, int64_t cols, Tile tile) {
  constexpr int64_t kLine = 64 / sizeof(T);
  const int64_t rowsBulk = rows / kN * kN, colsBulk = cols / kN * kN;
  const auto block = [&](int64_t i0, int64_t i1, int64_t j0, int64_t j1) {
    if (cols >= rows) {
      for (int64_t i = i0; i < i1; i += kN)
        for (int64_t j = j0; j < j1; j += kN) tile(dst + j * rows + i, src + i * cols + j);
    } else {
      for (int64_t j = j0; j < j1; j += kN)
        for (int64_t i = i0; i < i1; i += kN) tile(dst + j * rows + i, src + i * cols + j);
    }
  };
  if (cols >= rows) {
    // Few long source rows: a band of four lines of each at a time.
    for (int64_t j0 = 0; j0 < colsBulk; j0 += 4 * kLine)
      for (int64_t i0 = 0; i0 < rowsBulk; i0 += kLine)
        block(i0, i0 + kLine < rowsBulk ? i0 + kLine : rowsBulk, j0,
              j0 + 4 * kLine < colsBulk ? j0 + 4 * kLine : colsBulk);
  } else {
    // Few long destination rows: four lines of each per visit.
    for (int64_t i0 = 0; i0 < rowsBulk; i0 += 4 * kLine)
      for (int64_t j0 = 0; j0 < colsBulk; j0 += kLine)
        block(i0, i0 + 4 * kLine < rowsBulk ? i0 + 4 * kLine : rowsBulk, j0,
              j0 + kLine < colsBulk ? j0 + kLine : colsBulk);
  }
  transposeScalar(dst, src, rows, cols, 0, rowsBulk, colsBulk, cols);
  transposeScalar(dst, src, rows, cols, rowsBulk, rows, 0, cols);
}

// Large destinations of few long rows: kLine source rows at a time (one
// contiguous block, read once), transposed tile by tile into a staging block
// of kN destination lines, which then leave as whole 64-byte lines of
// streaming stores, so no write-combining buffer is flushed half full. Rows
// are aligned so that every destination row starts at the same offset within
// a line; the columns before the first line boundary and after the last whole
// line go element by element.
template <typename T>
void streamedTranspose(T* dst, const T* src, int64_t rows, int64_t cols) {
  constexpr int64_t kN = 16 / sizeof(T);
  constexpr int64_t kLine = 64 / sizeof(T);
  const auto misalignment = static_cast<int64_t>(reinterpret_cast<uintptr_t>(dst) % 64);
  const int64_t head = misalignment == 0 ? 0 : (64 - misalignment) / static_cast<int64_t>(sizeof(T));
  const int64_t bulkEnd = head + (rows - head) / kLine * kLine;
  const int64_t colsBulk = cols / kN * kN;
  alignas(64) T stage[kN * kLine];
  for (int64_t i0 = head; i0 < bulkEnd; i0 += kLine) {
    for (int64_t j = 0; j < colsBulk; j += kN) {
      for (int64_t i = 0; i < kLine; i += kN) transposeTile(stage + i, kLine, src + (i0 + i) * cols + j, cols);
      for (int64_t r = 0; r < kN; ++r) {
        T* line = dst + (j + r) * rows + i0;
        for (int64_t q = 0; q < kLine; q += kN)
          _mm_stream_si128(reinterpret_cast<__m128i*>(line + q),
                           _mm_load_si128(reinterpret_cast<const __m128i*>(stage + r * kLine + q)));
      }
    }
  }
  _mm_sfence();
  transposeScalar(dst, src, rows, cols, head, bulkEnd, colsBulk, cols);
  transposeScalar(dst, src, rows, cols, 0, head, 0, cols);
  transposeScalar(dst, src, rows, cols, bulkEnd, rows, 0, cols);
}

// The same for destination rows that start at different offsets within a
// line (a row length that is not a multiple of 64 bytes), for at most
// kShiftedMaxCols columns: each row's whole lines begin `lead[r]` elements
// in. The staging block keeps two source blocks per destination row (the last
// and the current kLine source rows), so every row's next whole line, which
// spans both, leaves in one piece. Before the first and after the last
// streamed line each row goes element by element.
constexpr int64_t kShiftedMaxCols = 256;

template <typename T>
void shiftedStreamedTranspose(T* dst, const T* src, int64_t rows, int64_t cols) {
  constexpr int64_t kN = 16 / sizeof(T);
  constexpr int64_t kLine = 64 / sizeof(T);
  const int64_t colsBulk = cols / kN * kN;
  const int64_t blocks = rows / kLine;
  alignas(64) T stage[kShiftedMaxCols][2 * kLine];
  int64_t lead[kShiftedMaxCols];
  for (int64_t r = 0; r < colsBulk; ++r) {
    const auto misalignment = static_cast<int64_t>(reinterpret_cast<uintptr_t>(dst + r * rows) % 64);
    lead[r] = misalignment == 0 ? 0 : (64 - misalignment) / static_cast<int64_t>(sizeof(T));
  }
  for (int64_t b = 0; b < blocks; ++b) {
    const int64_t i0 = b * kLine;
    for (int64_t j = 0; j < colsBulk; j += kN) {
      for (int64_t i = 0; i < kLine; i += kN)
        transposeTile(&stage[j][kLine + i], 2 * kLine, src + (i0 + i) * cols + j, cols);
      if (b > 0) {
        for (int64_t r = j; r < j + kN; ++r) {
          T* line = dst + r * rows + (i0 - kLine) + lead[r];
          const T* staged = &stage[r][lead[r]];
          for (int64_t q = 0; q < kLine; q += kN)
            _mm_stream_si128(reinterpret_cast<__m128i*>(line + q),
                             _mm_loadu_si128(reinterpret_cast<const __m128i*>(staged + q)));
        }
      }
      for (int64_t r = j; r < j + kN; ++r) std::memcpy(&stage[r][0], &stage[r][kLine], 64);
    }
  }
  _mm_sfence();
  for (int64_t r = 0; r < colsBulk; ++r) {
    transposeScalar(dst, src, rows, cols, 0, lead[r], r, r + 1);
    transposeScalar(dst, src, rows, cols, (blocks - 1) * kLine + lead[r], rows, r, r + 1);
  }
  transposeScalar(dst, src, rows, cols, 0, rows, colsBulk, cols);
}

// Copies count elements of a staging block to dst: the whole 64-byte lines
// of the destination as streaming stores, the partial lines at either end
// with ordinary ones.
template <typename T>
void streamOut(T* dst, const T* stage, int64_t count) {
  auto* d = reinterpret_cast<char*>(dst);
  const auto* s = reinterpret_cast<const char*>(stage);
  const auto bytes = count * static_cast<int64_t>(sizeof(T));
  const auto misalignment = static_cast<int64_t>(reinterpret_cast<uintptr_t>(d) % 64);
  const int64_t head = std::min(bytes, misalignment == 0 ? int64_t{0} : 64 - misalignment);
  const int64_t end = head + (bytes - head) / 64 * 64;
  std::memcpy(d, s, static_cast<size_t>(head));
  for (int64_t at = head; at < end; at += 64)
    for (int64_t q = 0; q < 64; q += 16)
      _mm_stream_si128(reinterpret_cast<__m128i*>(d + at + q),
                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + at + q)));
  std::memcpy(d + end, s + end, static_cast<size_t>(bytes - end));
}

// Large transposes of few short source rows into many short destination rows
// (channels-first to channels-last images): a band of columns at a time is
// transposed tile by tile into a staging block small enough for the first-level
// cache, which holds the band's whole destination, contiguous, and leaves as
// whole lines of streaming stores; the destination is never read for
// ownership. Rows are a multiple of the tile; the columns past the last whole
// tile go element by element. For bytes the block is 64 KiB (second-level
// cache), so that each source row is read a longer run per visit and the
// prefetcher follows it; wider elements measured best with 16 KiB.
template <typename T>
constexpr int64_t kBandStageBytes = sizeof(T) == 1 ? int64_t{64} << 10 : int64_t{16} << 10;

template <int64_t kN, typename T>
bool fitsBandedTranspose(int64_t rows, int64_t cols) {
  return rows < cols && rows % kN == 0 && rows * static_cast<int64_t>(sizeof(T)) * kN <= kBandStageBytes<T> &&
         rows * cols * static_cast<int64_t>(sizeof(T)) >= kStreamTransposeBytes;
}

template <int64_t kN, typename T, typename Tile>
void bandedTranspose(T* dst, const T* src, int64_t rows, int64_t cols, Tile tile) {
  const int64_t band = kBandStageBytes<T> / (rows * static_cast<int64_t>(sizeof(T))) / kN * kN;
  const int64_t colsBulk = cols / kN * kN;
  alignas(64) T stage[kBandStageBytes<T> / sizeof(T)];
  for (int64_t j0 = 0; j0 < colsBulk; j0 += band) {
    const int64_t j1 = std::min(j0 + band, colsBulk);
    for (int64_t i = 0; i < rows; i += kN)
      for (int64_t j = j0; j < j1; j += kN) tile(stage + (j - j0) * rows + i, src + i * cols + j);
    streamOut(dst + j0 * rows, stage, (j1 - j0) * rows);
  }
  _mm_sfence();
  transposeScalar(dst, src, rows, cols, 0, rows, colsBulk, cols);
}

}  // namespace

namespace convert {

template <typename T>
void transposeMatrix(const KernelSet& kernels, T* dst, const T* src, int64_t rows, int64_t cols) {
  if (rows == 1 || cols == 1) {
    std::memcpy(dst, src, static_cast<size_t>(rows * cols) * sizeof(T));
    return;
  }
  // Few rows or few columns: one pass over the destination, a fixed number of
  // streams read or written.
  const auto narrowRows = [&]<int64_t R>() {
    for (int64_t j = 0; j < cols; ++j)
      for (int64_t i = 0; i < R; ++i) dst[j * R + i] = src[i * cols + j];
  };
  const auto narrowCols = [&]<int64_t C>() {
    for (int64_t i = 0; i < rows; ++i)
      for (int64_t j = 0; j < C; ++j) dst[j * rows + i] = src[i * C + j];
  };
  if (rows == 3 && kernels.planesToTriples != nullptr)
    return kernels.planesToTriples(reinterpret_cast<uint8_t*>(dst), reinterpret_cast<const uint8_t*>(src), cols,
                                   sizeof(T));
  if (cols == 3 && kernels.triplesToPlanes != nullptr)
    return kernels.triplesToPlanes(reinterpret_cast<uint8_t*>(dst), reinterpret_cast<const uint8_t*>(src), rows,
                                   sizeof(T));
  switch (rows) {
    case 2: return narrowRows.template operator()<2>();
    case 3: return narrowRows.template operator()<3>();
    case 4: return narrowRows.template operator()<4>();
    default: break;
  }
  switch (cols) {
    case 2: return narrowCols.template operator()<2>();
    case 3: return narrowCols.template operator()<3>();
    case 4: return narrowCols.template operator()<4>();
    default: break;
  }
  // Large destinations of few long rows, whose rows all start at the same
  // offset within a cache line, are written a whole line at a time with
  // streaming stores.
  const bool stream = rows > cols && rows * cols * static_cast<int64_t>(sizeof(T)) >= kStreamTransposeBytes &&
                      rows * sizeof(T) % 64 == 0 && reinterpret_cast<uintptr_t>(dst) % sizeof(T) == 0;
  if (stream) return streamedTranspose(dst, src, rows, cols);
  // Rows of other lengths stream too where the element is too narrow for the
  // 8 x 8 tiles.
  const bool shiftedStream = sizeof(T) < 4 && rows > cols && cols <= kShiftedMaxCols &&
                             rows * cols * static_cast<int64_t>(sizeof(T)) >= kStreamTransposeBytes &&
                             reinterpret_cast<uintptr_t>(dst) % sizeof(T) == 0;
  if (shiftedStream) return shiftedStreamedTranspose(dst, src, rows, cols);
  // Few short rows into many short ones go through the staging block.
  if constexpr (sizeof(T) == 4) {
    if (kernels.transposeTile8 != nullptr) {
      auto* out = reinterpret_cast<uint32_t*>(dst);
      const auto* in = reinterpret_cast<const uint32_t*>(src);
      const auto tile = [&](uint32_t* d, const uint32_t* s) { kernels.transposeTile8(d, rows, s, cols); };
      if (fitsBandedTranspose<8, T>(rows, cols)) return bandedTranspose<8>(out, in, rows, cols, tile);
      return tiledTranspose<8>(out, in, rows, cols, tile);
    }
  }
  constexpr int64_t kN = 16 / sizeof(T);
  const auto tile = [&](T* d, const T* s) { transposeTile(d, rows, s, cols); };
  if (fitsBandedTranspose<kN, T>(rows, cols)) return bandedTranspose<kN>(dst, src, rows, cols, tile);
  tiledTranspose<kN>(dst, src, rows, cols, tile);
}

template void transposeMatrix<int8_t>(const KernelSet&, int8_t*, const int8_t*, int64_t, int64_t);
template void transposeMatrix<uint16_t>(const KernelSet&, uint16_t*, const uint16_t*, int64_t, int64_t);
template void transposeMatrix<float>(const KernelSet&, float*, const float*, int64_t, int64_t);

}  // namespace convert

namespace {

bool transposeShape(int32_t h, int32_t w, int32_t k, int64_t& positions) {
  if (h <= 0 || w <= 0 || k <= 0) return false;
  positions = static_cast<int64_t>(h) * w;
  return true;
}

}  // namespace

template <typename T>
void transposeCHWToHWC(T* dst, const T* src, int32_t h, int32_t w, int32_t k) {
  int64_t positions = 0;
  if (transposeShape(h, w, k, positions)) convert::transposeMatrix(convert::activeKernels(), dst, src, k, positions);
}

template <typename T>
void transposeHWCToCHW(T* dst, const T* src, int32_t h, int32_t w, int32_t k) {
  int64_t positions = 0;
  if (transposeShape(h, w, k, positions)) convert::transposeMatrix(convert::activeKernels(), dst, src, positions, k);
}

template void transposeCHWToHWC<int8_t>(int8_t*, const int8_t*, int32_t, int32_t, int32_t);
template void transposeCHWToHWC<uint16_t>(uint16_t*, const uint16_t*, int32_t, int32_t, int32_t);
template void transposeCHWToHWC<float>(float*, const float*, int32_t, int32_t, int32_t);
template void transposeHWCToCHW<int8_t>(int8_t*, const int8_t*, int32_t, int32_t, int32_t);
template void transposeHWCToCHW<uint16_t>(uint16_t*, const uint16_t*, int32_t, int32_t, int32_t);
template void transposeHWCToCHW<float>(float*, const float*, int32_t, int32_t, int32_t);

}  // namespace ketrovan
