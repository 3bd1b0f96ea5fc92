// Repositioning one batch item between a caller's array and an NPU buffer: the
// geometry of a call, the buffer checks, element conversion, transposition and
// the copy-plan or channel-chunked placement, in both directions.
#include "vyruntime/data_layout/repositioning.h"

#include <cstring>
#include <limits>
#include <type_traits>

#include "tavrel/tensor.h"
#include "vyruntime/base/log.h"
#include "vyruntime/base/runtime_statics.h"
#include "vyruntime/base/trace.h"
#include "vyruntime/data_layout/convert_kernels.h"
#include "vyruntime/data_layout/copy_plan.h"
#include "vyruntime/data_layout/reposition.h"
#include "vyruntime/data_layout/reposition_pool.h"
#include "vyruntime/model/npu_op_desc.h"

namespace ketrovan {
namespace {

constexpr uint8_t kFormatChannelChunked = 4;
// Counts are kept in 64 bits here but handed to the kernels as int32_t, so makeGeometry holds them
// to this limit before any cast.
constexpr int64_t kMaxCount = std::numeric_limits<int32_t>::max();

// What one call moves, worked out from the descriptor and the request's triple.
struct Geometry {
  int64_t v = 0;   // host item volume
  int64_t S = 1;   // sequence steps
  int64_t N = 0;   // host elements of the item, v * S
  // Host height, width and channels of the whole item, each the original dimension times its
  // factor of the triple. Their product equals N.
  int64_t Hs = 0, Ws = 0, Cs = 0;
  int64_t V = 0;   // NPU step volume
  // True when the buffer arranges elements differently from a channel-last host item, so a copy
  // plan or the chunked copy must place them.
  bool need = false;
  // True when the host array is channel first and that order really differs from channel last, so
  // a transposition is required.
  bool inter = false;
  // Channel-chunked layout: alignment, row length and chunk count.
  int64_t t = 1, D = 0, G = 0;
};

// Types other than the two float types count as one byte wide. This function does not reject them;
// repositionableType does that where elements pass through scratch memory.
uint32_t npuWidth(uint8_t npuType) {
  switch (static_cast<DataType>(npuType)) {
    case DataType::Float32: return 4;
    case DataType::Float16: return 2;
    default: return 1;
  }
}

bool repositionableType(uint8_t npuType) {
  const auto type = static_cast<DataType>(npuType);
  return type == DataType::Float32 || type == DataType::Float16 || type == DataType::Int8;
}

// Fills g in dependency order: the dimensions and counts first, then the limit check, then the
// flags, and last the fields of the chosen placement. The later helpers divide no work by zero and
// cast without checking because they rely on an OK result from here.
StatusCode makeGeometry(const NPUIODesc& desc, bool isInput, uint8_t layout, const std::vector<int32_t>& seqlenHWC,
                        Geometry& g) {
  // An empty triple means a request without sequence scaling and is treated as 1, 1, 1, so S is 1
  // and the dimensions stay as described.
  static const std::vector<int32_t> kUnit{1, 1, 1};
  const std::vector<int32_t>& triple = seqlenHWC.empty() ? kUnit : seqlenHWC;
  if (triple.size() != 3 || triple[0] < 1 || triple[1] < 1 || triple[2] < 1) {
    VY_LOG_ERROR("Invalid sequence triple of {} values for a {} buffer.", triple.size(),
                 isInput ? "input" : "output");
    return StatusCode::Model_ShapeMismatched;
  }
  if (layout != kLayoutHWC && layout != kLayoutCHW) {
    VY_LOG_ERROR("Invalid memory format: 0x{:x}", layout);
    return StatusCode::Model_UnexpectedMemoryFormat;
  }
  const BufferInfo& info = desc.buffer_info;
  // The first operand is widened before multiplying, so the product is formed in 64 bits and can
  // be compared with the limit below.
  g.Hs = int64_t{info.original_height} * triple[0];
  g.Ws = int64_t{info.original_width} * triple[1];
  g.Cs = int64_t{info.original_channel} * triple[2];
  g.v = int64_t{info.original_height} * info.original_width * info.original_channel;
  g.S = int64_t{triple[0]} * triple[1] * triple[2];
  g.V = int64_t{info.height} * info.width * info.channel;
  // For an original item of 1 x 5 x 10 and a triple of 2, 1, 1, v is 50, S is 2 and N becomes 100.
  // Dividing the 64-bit maximum by 8 leaves room for checkBuffer to multiply S * V by an element
  // width of up to 4 bytes.
  if (g.Hs > kMaxCount || g.Ws > kMaxCount || g.Cs > kMaxCount || g.S > kMaxCount ||
      g.v * g.S > kMaxCount || g.V * g.S > std::numeric_limits<int64_t>::max() / 8) {
    VY_LOG_ERROR("The request's {} of {} x {} x {} elements does not fit 32 bits.", isInput ? "input" : "output",
                 g.Hs, g.Ws, g.Cs);
    return StatusCode::Model_ShapeMismatched;
  }
  g.N = g.v * g.S;
  g.need = needsReposition(desc, isInput, triple);
  // With one channel, or with a single position (N equal to Cs), both layouts list the elements in
  // the same order and transposing would change nothing. An item of 2 x 5 x 10 has N 100 and Cs
  // 10, so a channel-first array is transposed; 1 x 1 x 10 is not.
  g.inter = layout == kLayoutCHW && g.Cs != 1 && g.N != g.Cs;
  if (g.need && desc.memory_format == kFormatChannelChunked) {
    g.t = desc.channel_group_size;
    // A nonzero capacity fixes the row length of the buffer whatever the request's width; zero
    // means rows exactly as wide as the request. With Ws 5 and a capacity of 8, each row has three
    // padding positions.
    g.D = desc.sequence_capacity != 0 ? int64_t{desc.sequence_capacity} : g.Ws;
    if (g.t < 1 || g.D < g.Ws) {
      VY_LOG_ERROR("Channel-chunked buffer with alignment {} and rows of {} cannot hold rows of {} positions.", g.t,
                   g.D, g.Ws);
      return StatusCode::Model_BrokenZRB;
    }
    // Rounds up so that leftover channels get a chunk of their own: 10 channels in groups of 4
    // give 3 chunks, the last holding 2.
    g.G = (g.Cs + g.t - 1) / g.t;
  } else if (g.need && !desc.copy_plan.valid) {
    // A plan is demanded only on this path. Buffers that need no repositioning, and chunked ones,
    // go through even when their plan is not valid.
    VY_LOG_ERROR("The buffer's copy runs cannot be used: {}.",
                 desc.copy_plan.error.empty() ? "no copy runs" : desc.copy_plan.error);
    return StatusCode::Model_BrokenZRB;
  }
  return StatusCode::OK;
}

// Elements of the NPU buffer the layout touches.
int64_t npuElements(const NPUIODesc& desc, const Geometry& g) {
  // Without repositioning the buffer holds just the host elements. The chunked count includes
  // padding: 3 chunks, 2 rows, 8 positions and groups of 4 take 192 elements for a host item of 2
  // x 5 x 10, which has only 100.
  if (!g.need) return g.N;
  if (desc.memory_format == kFormatChannelChunked) return g.G * g.Hs * g.D * g.t;
  return g.S * g.V;
}

// OK to go on; `skip` when the buffer has no memory (nothing to move).
StatusCode checkBuffer(const Buffer& buffer, const NPUIODesc& desc, const Geometry& g, uint32_t width, bool& skip) {
  // Both conditions are required. A null pointer with a nonzero size is not skipped and fails the
  // check below.
  skip = buffer.data == nullptr && buffer.size == 0;
  if (skip) return StatusCode::OK;
  const uint64_t needed = static_cast<uint64_t>(npuElements(desc, g)) * width;
  // A buffer larger than needed is accepted; the copies touch only the needed part.
  if (buffer.data == nullptr || buffer.size < needed) {
    VY_LOG_ERROR("Buffer of {} bytes at {} is too small for {} bytes.", buffer.size,
                 static_cast<const void*>(buffer.data), needed);
    return StatusCode::Model_BufferSizeMismatched;
  }
  return StatusCode::OK;
}

// Calls run with a null pointer of the element type of `width` bytes.
// The call's geometry and the buffer's check; skip when the buffer has no memory.
StatusCode prepare(const Buffer& buffer, const NPUIODesc& desc, bool isInput, uint8_t layout,
                   const std::vector<int32_t>& seqlenHWC, uint32_t width, Geometry& g, bool& skip) {
  // The geometry comes first because the needed size is derived from it. A request with a bad
  // triple or layout therefore fails even when the buffer has no memory and would be skipped.
  skip = false;
  const StatusCode status = makeGeometry(desc, isInput, layout, seqlenHWC, g);
  if (status != StatusCode::OK) return status;
  return checkBuffer(buffer, desc, g, width, skip);
}

// The pointer only carries a type into the generic lambda, which reads it through decltype and
// never dereferences it. Float16 elements travel as their 16-bit patterns, so no arithmetic type
// is needed for them.
template <typename Run>
void byWidth(uint32_t width, Run run) {
  switch (width) {
    case 4: run(static_cast<float*>(nullptr)); break;
    case 2: run(static_cast<uint16_t*>(nullptr)); break;
    default: run(static_cast<int8_t*>(nullptr)); break;
  }
}

// Channel first to channel last (toHWC) or back, Hs x Ws positions of Cs channels.
void transpose(bool toHWC, int8_t* dst, const int8_t* src, const Geometry& g, uint32_t width) {
  // These casts cannot lose bits because makeGeometry has limited all three values to the int32_t
  // range.
  const auto h = static_cast<int32_t>(g.Hs), w = static_cast<int32_t>(g.Ws), k = static_cast<int32_t>(g.Cs);
  byWidth(width, [&](auto* tag) {
    using T = std::remove_pointer_t<decltype(tag)>;
    auto* to = reinterpret_cast<T*>(dst);
    const auto* from = reinterpret_cast<const T*>(src);
    if (toHWC) {
      transposeCHWToHWC(to, from, h, w, k);
    } else {
      transposeHWCToCHW(to, from, h, w, k);
    }
  });
}

// The channel-chunked layout: G planes of Hs rows of D positions of t elements.
void chunkedCopyIn(int8_t* dst, const int8_t* src, const Geometry& g, uint32_t width) {
  const size_t w = width;
  for (int64_t chunk = 0; chunk < g.G; ++chunk) {
    // Channels actually present in this chunk: with Cs 10 and t 4 the chunks hold 4, 4 and 2.
    const int64_t n = std::min(g.t, g.Cs - chunk * g.t);
    for (int64_t h = 0; h < g.Hs; ++h) {
      // The buffer orders chunk, row, position, then channel within the group, while the host
      // orders row, position, channel. With Hs 2, Ws 5, Cs 10, D 8 and t 4, chunk 1 of row 1
      // starts at buffer element (1 * 2 + 1) * 8 * 4 = 96 and reads from host element 1 * 5 * 10 +
      // 4 = 54.
      int8_t* row = dst + static_cast<size_t>(((chunk * g.Hs + h) * g.D) * g.t) * w;
      const int8_t* from = src + static_cast<size_t>(h * g.Ws * g.Cs + chunk * g.t) * w;
      for (int64_t x = 0; x < g.Ws; ++x) {
        std::memcpy(row + static_cast<size_t>(x * g.t) * w, from + static_cast<size_t>(x * g.Cs) * w,
                    static_cast<size_t>(n) * w);
        // The unused channels of the last group are zeroed at each position, so the buffer does
        // not keep values from an earlier use there.
        if (n < g.t) std::memset(row + static_cast<size_t>(x * g.t + n) * w, 0, static_cast<size_t>(g.t - n) * w);
      }
      // Positions past the request's width are zeroed too. With D 8, Ws 5 and t 4 that is 12
      // elements at the end of each row.
      if (g.D > g.Ws) {
        std::memset(row + static_cast<size_t>(g.Ws * g.t) * w, 0, static_cast<size_t>((g.D - g.Ws) * g.t) * w);
      }
    }
  }
}

// Uses the same offsets as chunkedCopyIn with the two sides swapped. Padding channels and
// positions are passed over, and the chunks together cover all Cs channels, so each host element
// is written once.
void chunkedCopyOut(int8_t* dst, const int8_t* src, const Geometry& g, uint32_t width) {
  const size_t w = width;
  for (int64_t chunk = 0; chunk < g.G; ++chunk) {
    const int64_t n = std::min(g.t, g.Cs - chunk * g.t);
    for (int64_t h = 0; h < g.Hs; ++h) {
      const int8_t* row = src + static_cast<size_t>(((chunk * g.Hs + h) * g.D) * g.t) * w;
      int8_t* to = dst + static_cast<size_t>(h * g.Ws * g.Cs + chunk * g.t) * w;
      for (int64_t x = 0; x < g.Ws; ++x) {
        std::memcpy(to + static_cast<size_t>(x * g.Cs) * w, row + static_cast<size_t>(x * g.t) * w,
                    static_cast<size_t>(n) * w);
      }
    }
  }
}

// Takes elements already in the buffer's type and host order. A channel-first item is first made
// channel last, since the copy plan and the chunked copy both read channel-last data; then it is
// placed in the buffer.
StatusCode inputElements(int8_t* dst, const int8_t* src, uint32_t width, const NPUIODesc& desc, const Geometry& g) {
  // Declared outside the branch because src may point into this block until the final copy has
  // finished.
  ScopedHostBuffer transposed;
  if (g.inter) {
    // When the buffer wants plain channel-last order, the transposition can write straight to it
    // and no scratch block is borrowed.
    if (!g.need) {
      transpose(true, dst, src, g, width);
      return StatusCode::OK;
    }
    const StatusCode status = transposed.acquire(repositionPool(), static_cast<uint64_t>(g.N) * width);
    if (status != StatusCode::OK) return status;
    transpose(true, transposed.data(), src, g, width);
    src = transposed.data();
  }
  if (!g.need) {
    // One run covers the item and the steps follow each other: the layouts agree.
    std::memcpy(dst, src, static_cast<size_t>(g.N) * width);
    return StatusCode::OK;
  }
  if (desc.memory_format == kFormatChannelChunked) {
    chunkedCopyIn(dst, src, g, width);
    return StatusCode::OK;
  }
  const BufferInfo& info = desc.buffer_info;
  // Asks the plan to clear elements that no run fills. Rows of 3 x 3 against reshaped 4 x 4
  // compare 9 with 16 and request the fill; 8 x 2 against 4 x 4 compare 16 with 16 and do not,
  // unless the buffer has one channel. The products are taken in 64 bits.
  const bool zeroFill = info.channel == 1 || uint64_t{info.original_width} * info.original_channel !=
                                                 uint64_t{info.reshaped_width} * info.reshaped_channel;
  // The plan describes a single step, so it is replayed S times with different strides on each
  // side. With v 6 and V 8, step 2 reads from host element 12 and writes to buffer element 16.
  for (int64_t i = 0; i < g.S; ++i) {
    executeCopyPlan(desc.copy_plan, dst + static_cast<size_t>(i * g.V) * width,
                    src + static_cast<size_t>(i * g.v) * width, width, zeroFill);
  }
  return StatusCode::OK;
}

// Runs inputElements backwards: the elements are gathered into channel-last order first and
// transposed to channel first last.
StatusCode outputElements(int8_t* dst, const int8_t* src, uint32_t width, const NPUIODesc& desc, const Geometry& g) {
  TraceScope trace(&internal::traceRecorder(), TraceCategory{}, "reposition data");
  // Here the buffer is already plain channel last, so it serves directly as the source of the
  // transposition.
  if (g.inter && !g.need) {
    transpose(false, dst, src, g, width);
    return StatusCode::OK;
  }
  // Holds the channel-last item when a transposition follows, since gathering and transposing
  // cannot share one destination. It must live until the last transpose has read it.
  ScopedHostBuffer gathered;
  int8_t* target = dst;
  if (g.inter) {
    const StatusCode status = gathered.acquire(repositionPool(), static_cast<uint64_t>(g.N) * width);
    if (status != StatusCode::OK) return status;
    target = gathered.data();
  }
  if (!g.need) {
    std::memcpy(target, src, static_cast<size_t>(g.N) * width);
  } else if (desc.memory_format == kFormatChannelChunked) {
    chunkedCopyOut(target, src, g, width);
  } else {
    // Host elements no run fills are cleared rather than left as they were.
    for (int64_t i = 0; i < g.S; ++i) {
      executeCopyPlan(desc.copy_plan, target + static_cast<size_t>(i * g.v) * width,
                      src + static_cast<size_t>(i * g.V) * width, width, true);
    }
  }
  // If inter is set, target is the gathered block at this point and dst has not been written yet.
  // Otherwise target was dst and the result is already in place.
  if (g.inter) transpose(false, dst, target, g, width);
  return StatusCode::OK;
}

}  // namespace

// For elements already in the buffer's type, given as raw bytes of the stated width. It takes no
// buffer size, so the caller must provide room for the full NPU layout, padding included.
StatusCode repositionInputElements(int8_t* dst, const int8_t* src, uint32_t width, const NPUIODesc& desc,
                                   uint8_t layout, const std::vector<int32_t>& seqlenHWC) {
  Geometry g;
  const StatusCode status = makeGeometry(desc, true, layout, seqlenHWC, g);
  if (status != StatusCode::OK) return status;
  return inputElements(dst, src, width, desc, g);
}

// Counterpart for outputs, also without a size check: src must cover the NPU layout and dst must
// have room for N elements of the given width.
StatusCode repositionOutputElements(int8_t* dst, const int8_t* src, uint32_t width, const NPUIODesc& desc,
                                    uint8_t layout, const std::vector<int32_t>& seqlenHWC) {
  Geometry g;
  const StatusCode status = makeGeometry(desc, false, layout, seqlenHWC, g);
  if (status != StatusCode::OK) return status;
  return outputElements(dst, src, width, desc, g);
}

// Converts first and places afterwards. The conversion is told the layout and channel count of the
// caller's array, so it must run while the elements are still in host order.
StatusCode repositionInput(const Buffer& buffer, const float* src, const NPUIODesc& desc, uint8_t layout,
                           const std::vector<int32_t>& seqlenHWC) {
  const uint32_t e = npuWidth(desc.npu_data_type);
  Geometry g;
  bool skip = false;
  StatusCode status = prepare(buffer, desc, true, layout, seqlenHWC, e, g, skip);
  if (status != StatusCode::OK || skip) return status;
  // If neither rearrangement nor transposition is needed, host order is buffer order and the
  // conversion can write straight into the buffer.
  const bool viaScratch = g.need || g.inter;
  if (viaScratch && !repositionableType(desc.npu_data_type)) {
    VY_LOG_ERROR("Invalid NPU data type {} for repositioning.", desc.npu_data_type);
    return StatusCode::Model_InvalidNPUDtype;
  }
  ScopedHostBuffer scratch;
  int8_t* converted = buffer.data;
  if (viaScratch) {
    // Sized by N rather than by the NPU layout, because the scratch block holds the item in host
    // order, without padding.
    status = scratch.acquire(repositionPool(), static_cast<uint64_t>(g.N) * e);
    if (status != StatusCode::OK) return status;
    converted = scratch.data();
  }
  if (!convertToNPUType(converted, src, desc.scale, static_cast<int32_t>(g.Cs), static_cast<int32_t>(g.N), layout,
                        static_cast<DataType>(desc.npu_data_type))) {
    return StatusCode::Model_InvalidScaleValue;
  }
  if (!viaScratch) return StatusCode::OK;
  return inputElements(buffer.data, converted, e, desc, g);
}

// The int8 values are taken as they are: no scale is applied, and the buffer is checked at one
// byte per element.
StatusCode repositionInput(const Buffer& buffer, const int8_t* src, const NPUIODesc& desc, uint8_t layout,
                           const std::vector<int32_t>& seqlenHWC) {
  Geometry g;
  bool skip = false;
  StatusCode status = prepare(buffer, desc, true, layout, seqlenHWC, 1, g, skip);
  if (status != StatusCode::OK || skip) return status;
  return inputElements(buffer.data, src, 1, desc, g);
}

StatusCode repositionInput(const Buffer& buffer, const uint8_t* src, const NPUIODesc& desc, uint8_t layout,
                           const std::vector<int32_t>& seqlenHWC) {
  Geometry g;
  bool skip = false;
  StatusCode status = prepare(buffer, desc, true, layout, seqlenHWC, 1, g, skip);
  if (status != StatusCode::OK || skip) return status;
  // Converts straight into the buffer when the orders agree. Otherwise the converted bytes need a
  // scratch block, as inputElements reads one array and writes another.
  if (!g.need && !g.inter) {
    uint8ToInt8(buffer.data, src, static_cast<int32_t>(g.N));
    return StatusCode::OK;
  }
  if (static_cast<DataType>(desc.npu_data_type) != DataType::Int8) {
    VY_LOG_ERROR("Invalid NPU data type {} for uint8 data that needs repositioning.", desc.npu_data_type);
    return StatusCode::Model_InvalidNPUDtype;
  }
  ScopedHostBuffer scratch;
  status = scratch.acquire(repositionPool(), static_cast<uint64_t>(g.N));
  if (status != StatusCode::OK) return status;
  uint8ToInt8(scratch.data(), src, static_cast<int32_t>(g.N));
  return inputElements(buffer.data, scratch.data(), 1, desc, g);
}

// Mirrors the float input path: elements are brought back to the caller's order in the NPU type
// first, and only then converted, so the conversion sees the layout it is told.
StatusCode repositionOutput(float* dst, const Buffer& buffer, const NPUIODesc& desc, uint8_t layout,
                            const std::vector<int32_t>& seqlenHWC) {
  TraceScope trace(&internal::traceRecorder(), TraceCategory{}, "reposition data");
  const uint32_t e = npuWidth(desc.npu_data_type);
  Geometry g;
  bool skip = false;
  StatusCode status = prepare(buffer, desc, false, layout, seqlenHWC, e, g, skip);
  if (status != StatusCode::OK || skip) return status;
  // Stays on the buffer itself when the orders agree, which saves the scratch copy; otherwise it
  // moves to the gathered elements below.
  const int8_t* source = buffer.data;
  ScopedHostBuffer scratch;
  if (g.need || g.inter) {
    if (!repositionableType(desc.npu_data_type)) {
      VY_LOG_ERROR("Invalid NPU data type {} for repositioning.", desc.npu_data_type);
      return StatusCode::Model_InvalidNPUDtype;
    }
    status = scratch.acquire(repositionPool(), static_cast<uint64_t>(g.N) * e);
    if (status != StatusCode::OK) return status;
    status = outputElements(scratch.data(), buffer.data, e, desc, g);
    if (status != StatusCode::OK) return status;
    source = scratch.data();
  }
  if (!convertFromNPUType(dst, source, desc.scale, static_cast<int32_t>(g.Cs), static_cast<int32_t>(g.N), layout,
                          static_cast<DataType>(desc.npu_data_type))) {
    return StatusCode::Model_InvalidScaleValue;
  }
  return StatusCode::OK;
}

// Hands the raw int8 values to the caller without applying the scale.
StatusCode repositionOutput(int8_t* dst, const Buffer& buffer, const NPUIODesc& desc, uint8_t layout,
                            const std::vector<int32_t>& seqlenHWC) {
  Geometry g;
  bool skip = false;
  StatusCode status = prepare(buffer, desc, false, layout, seqlenHWC, 1, g, skip);
  if (status != StatusCode::OK || skip) return status;
  return outputElements(dst, buffer.data, 1, desc, g);
}

namespace {

// Elements of one item, used as the stride between batch items. A 2 x 3 x 4 item with factors 1,
// 2, 1 gives 48, and an empty list leaves 24. Factors below 1 count as 1 here so that the size
// stays usable; makeGeometry rejects them later.
int64_t itemElements(const NPUIODesc& desc, const std::vector<int32_t>& seqlenHWC) {
  const BufferInfo& info = desc.buffer_info;
  int64_t n = int64_t{info.original_height} * info.original_width * info.original_channel;
  for (int32_t factor : seqlenHWC) n *= factor > 0 ? factor : 1;
  return n;
}

}  // namespace

StatusCode tensorToBuffers(const tavrel::Tensor& tensor, const std::vector<Buffer>& buffers, const NPUIODesc& desc,
                           const std::string& name, uint8_t layout, const std::vector<int32_t>& seqlenHWC) {
  TraceScope trace(&internal::traceRecorder(), TraceCategory{}, "convert to buffer");
  // Only a rank-4 tensor holds a batch; any other rank is one item.
  const int64_t batch = tensor.dim() == 4 ? tensor.size(0) : 1;
  // Each batch item goes to its own buffer, so the two counts must match exactly.
  if (static_cast<int64_t>(buffers.size()) != batch) {
    VY_LOG_ERROR("Batch size does not match, {} vs. {}", buffers.size(), batch);
    return StatusCode::Model_ShapeMismatched;
  }
  const tavrel::DType type = tensor.dtype();
  // Checked before the loop so that the default case of the switch below can only mean kF32.
  if (type != tavrel::DType::kU8 && type != tavrel::DType::kI8 && type != tavrel::DType::kF32) {
    VY_LOG_ERROR("\"{}\": unexpected dtype, {}", name, static_cast<int>(type));
    return StatusCode::Model_DtypeMismatched;
  }
  const int64_t n = itemElements(desc, seqlenHWC);
  // A tensor with more elements than needed passes, and the surplus is not read. A batch of 2 with
  // items of 48 needs at least 96.
  if (tensor.numel() < n * batch) {
    VY_LOG_ERROR("\"{}\" holds {} elements; {} items of {} expected.", name, tensor.numel(), batch, n);
    return StatusCode::Model_ShapeMismatched;
  }
  // The item offsets assume densely packed elements, so a strided tensor is packed first. The
  // result is held here for as long as the loop reads from it.
  const tavrel::Tensor dense = tensor.is_contiguous() ? tensor : tensor.contiguous();
  if (dense.data() == nullptr && !buffers.empty()) return StatusCode::BadAlloc;
  StatusCode status = StatusCode::OK;
  for (size_t i = 0; i < buffers.size(); ++i) {
    const size_t offset = static_cast<size_t>(n) * i;
    switch (type) {
      case tavrel::DType::kU8:
        status = repositionInput(buffers[i], static_cast<const uint8_t*>(dense.data()) + offset, desc, layout,
                                 seqlenHWC);
        break;
      case tavrel::DType::kI8:
        status = repositionInput(buffers[i], static_cast<const int8_t*>(dense.data()) + offset, desc, layout,
                                 seqlenHWC);
        break;
      default:
        status = repositionInput(buffers[i], static_cast<const float*>(dense.data()) + offset, desc, layout,
                                 seqlenHWC);
        break;
    }
    // The first failure ends the loop, leaving the buffers of earlier items already filled.
    if (status != StatusCode::OK) return status;
  }
  return status;
}

StatusCode buffersToTensor(tavrel::Tensor& tensor, const std::vector<Buffer>& buffers, const NPUIODesc& desc,
                           const std::string& name, uint8_t layout, const std::vector<int32_t>& seqlenHWC) {
  TraceScope trace(&internal::traceRecorder(), TraceCategory{}, "convert from buffer");
  const BufferInfo& info = desc.buffer_info;
  size_t items = buffers.size();
  if (tensor.dim() == 4) {
    if (static_cast<int64_t>(buffers.size()) != tensor.size(0)) {
      VY_LOG_ERROR("Batch size does not match, {} vs. {}", buffers.size(), tensor.size(0));
      return StatusCode::Model_ShapeMismatched;
    }
    // A dimension must equal the original one or, where a nonzero maximum is set, be a positive
    // multiple of it. For an original 3 with a maximum, 6 passes and 7 does not; with a maximum of
    // 0 only 3 passes. The multiple is not compared with the maximum.
    auto fits = [](int64_t dim, uint32_t value, uint32_t maximum) {
      return dim == value || (maximum != 0 && value != 0 && dim > 0 && dim % value == 0);
    };
    bool ok = false;
    // The axes after the batch follow the caller's layout. With any other layout value ok stays
    // false and the shape is refused.
    if (layout == kLayoutCHW) {
      ok = fits(tensor.size(1), info.original_channel, info.max_channel) &&
           fits(tensor.size(2), info.original_height, info.max_height) &&
           fits(tensor.size(3), info.original_width, info.max_width);
    } else if (layout == kLayoutHWC) {
      ok = fits(tensor.size(1), info.original_height, info.max_height) &&
           fits(tensor.size(2), info.original_width, info.max_width) &&
           fits(tensor.size(3), info.original_channel, info.max_channel);
    }
    if (!ok) {
      VY_LOG_ERROR(
          "Shape of \"{}\" is neither HWC nor CHW. ([{}, {}, {}] vs. [{}, {}, {}]) or mismatch with input's memory "
          "format, {}.",
          name, tensor.size(1), tensor.size(2), tensor.size(3), info.original_height, info.original_width,
          info.original_channel, layout);
      return StatusCode::Model_ShapeMismatched;
    }
  } else {
    // A count other than one is logged but does not end the call. No buffers at all leaves items
    // at 0 and is caught by the empty check below.
    if (buffers.size() != 1) {
      VY_LOG_ERROR("Buf batch size is not 1, even though tensor shape has no batch dim");
      // Without a batch dimension the tensor holds one item: only the first buffer is read.
      items = std::min<size_t>(items, 1);
    }
    VY_LOG_INFO("Ndim of \"{}\" is not 4. Assume mem_fmt is channel first.", name);
    // Replaces the caller's layout, so for these ranks the results are written channel first
    // whatever was passed in.
    layout = kLayoutCHW;
  }
  // Also reached by a rank-4 tensor whose batch size is 0, since its count matches an empty list.
  if (buffers.empty()) return StatusCode::InternalError;
  const tavrel::DType type = tensor.dtype();
  if (type != tavrel::DType::kI8 && type != tavrel::DType::kF32) {
    VY_LOG_ERROR("Unexpected dtype, {}", static_cast<int>(type));
    return StatusCode::Model_DtypeMismatched;
  }
  const int64_t n = itemElements(desc, seqlenHWC);
  // The results are written in place at dense offsets, so a strided tensor is refused instead of
  // packed: a packed copy would not carry them back to the caller's tensor.
  if (!tensor.is_contiguous() || tensor.data() == nullptr || tensor.numel() < n * static_cast<int64_t>(items)) {
    VY_LOG_ERROR("\"{}\" of {} elements cannot take {} items of {}.", name, tensor.numel(), items, n);
    return StatusCode::Model_ShapeMismatched;
  }
  for (size_t i = 0; i < items; ++i) {
    const size_t offset = static_cast<size_t>(n) * i;
    const StatusCode status =
        type == tavrel::DType::kI8
            ? repositionOutput(static_cast<int8_t*>(tensor.data()) + offset, buffers[i], desc, layout, seqlenHWC)
            : repositionOutput(static_cast<float*>(tensor.data()) + offset, buffers[i], desc, layout, seqlenHWC);
    // Items before the failing one have already been written to the tensor when the error is
    // returned.
    if (status != StatusCode::OK) return status;
  }
  return StatusCode::OK;
}

}  // namespace ketrovan
