// Buffer sizing, and the host-buffer pool of the accelerator.
#include "vyruntime/engine/memory_pool.h"

#include "vyruntime/card/accelerator_impl.h"
#include "vyruntime/engine/memory_pool_impl.h"

namespace ketrovan {
namespace {

// a * b into out, false when it does not fit in int64.
bool multiply(int64_t a, int64_t b, int64_t& out) { return !__builtin_mul_overflow(a, b, &out); }

int64_t elementSize(uint8_t dataType) {
  switch (static_cast<DataType>(dataType)) {
    case DataType::Float32:
      return 4;
    case DataType::Float16:
      return 2;
    default:
      return 1;
  }
}

// The device asks the driver for host buffers on this boundary.
constexpr uint64_t kBlockAlignment = 256;

// Factor triple i of seqlensHwc ({1, 1, 1} when it is empty); false when
// there is no triple.
bool factorTriple(const std::vector<std::vector<int>>& seqlensHwc, size_t i, int32_t factors[3]) {
  if (seqlensHwc.empty()) return true;
  if (i >= seqlensHwc.size() || seqlensHwc[i].size() != 3) return false;
  for (int k = 0; k < 3; ++k) factors[k] = seqlensHwc[i][k];
  return true;
}

}  // namespace

StatusCode ioBufferSizes(const std::vector<IOBufferGeometry>& geometries,
                         const std::vector<std::vector<int>>& seqlensHwc, std::vector<uint64_t>& sizes) {
  sizes.assign(geometries.size(), 0);
  for (size_t i = 0; i < geometries.size(); ++i) {
    int32_t factors[3] = {1, 1, 1};
    if (!factorTriple(seqlensHwc, i, factors)) {
      VY_LOG_ERROR("Failed to acquire a Buffer - seqlens_hwc[{}].size() != 3 (actual: {}).", i,
                   i < seqlensHwc.size() ? seqlensHwc[i].size() : 0);
      return StatusCode::Model_ShapeMismatched;
    }
    if (geometries[i].io_type == 5) continue;
    if (ioBufferBytes(geometries[i], factors, sizes[i]) != StatusCode::OK) {
      VY_LOG_ERROR(
          "Failed to acquire a Buffer - buffer {} of {} x {} x {} extended by ({}, {}, {}) has "
          "no valid size.",
          i, geometries[i].buffer_info.height, geometries[i].buffer_info.width, geometries[i].buffer_info.channel,
          factors[0], factors[1], factors[2]);
      return StatusCode::Model_ShapeMismatched;
    }
  }
  return StatusCode::OK;
}

uint64_t hostBlockBytes(uint64_t size) {
  // The heap keeps a header before each block, so aligned blocks lie whole
  // boundaries apart; from 128 KiB on it maps a block by itself, in pages,
  // with room to move it onto the boundary.
  constexpr uint64_t kHeapHeader = 16, kMappedBlock = 128 * 1024, kPage = 4096;
  // The books of a block: the driver's memory object and mapping record, the
  // card's entry for the mapping, and the device's and the pool's entries.
  constexpr uint64_t kBlockBookkeeping = 304;
  const bool mapped = size >= kMappedBlock;
  const uint64_t grain = mapped ? kPage : kBlockAlignment;
  const uint64_t extra = kHeapHeader + (mapped ? kBlockAlignment : 0) + grain - 1;
  if (size > UINT64_MAX - extra - kBlockBookkeeping) return UINT64_MAX;
  return (size + extra) / grain * grain + kBlockBookkeeping;
}

std::vector<uint64_t> itemBlockSizes(const std::vector<IOBufferGeometry>& geometries,
                                     const std::vector<std::vector<int>>& seqlensHwc) {
  std::vector<uint64_t> sizes(geometries.size(), 0);
  for (size_t i = 0; i < geometries.size(); ++i) {
    int32_t factors[3] = {1, 1, 1};
    uint64_t bytes = 0;
    if (geometries[i].io_type != 5 && factorTriple(seqlensHwc, i, factors) &&
        ioBufferBytes(geometries[i], factors, bytes) == StatusCode::OK) {
      sizes[i] = bytes;
    }
  }
  return sizes;
}

uint64_t itemHostBytes(const std::vector<IOBufferGeometry>& geometries, const std::vector<uint64_t>& sizes) {
  uint64_t perItem = 0;
  for (size_t i = 0; i < geometries.size(); ++i) {
    uint64_t cost = sizeof(Buffer);
    if (sizes[i] != 0 && __builtin_add_overflow(cost, hostBlockBytes(sizes[i]), &cost)) return UINT64_MAX;
    if (__builtin_add_overflow(perItem, cost, &perItem)) return UINT64_MAX;
  }
  return perItem;
}

StatusCode ioBufferBytes(const IOBufferGeometry& geometry, const int32_t factors[3], uint64_t& bytes) {
  const BufferInfo& info = geometry.buffer_info;
  int64_t rows = 0;
  int64_t rowLength = geometry.padded_width;
  int64_t channels = 0;
  int64_t total = 0;
  bool fits = multiply(info.height, factors[0], rows) && multiply(info.channel, factors[2], channels);
  if (fits && geometry.padded_width == 0) fits = multiply(info.width, factors[1], rowLength);
  if (fits && info.max_channel != 0 && geometry.channel_alignment > 1 && channels > 0) {
    const int64_t alignment = geometry.channel_alignment;
    const int64_t pieces = channels / alignment + (channels % alignment != 0 ? 1 : 0);
    fits = multiply(pieces, alignment, channels);
  }
  fits = fits && rows > 0 && rowLength > 0 && channels > 0 && multiply(rows, rowLength, total) &&
         multiply(total, channels, total) && multiply(total, elementSize(geometry.data_type), total);
  if (!fits) return StatusCode::Model_ShapeMismatched;
  bytes = static_cast<uint64_t>(total);
  return StatusCode::OK;
}

template class MemoryPool<AcceleratorImpl>;
template class BufferHold<AcceleratorImpl>;
template std::vector<std::vector<Buffer>> acquireBufferss<AcceleratorImpl>(
    MemoryPool<AcceleratorImpl>&, const std::vector<IOBufferGeometry>&, int,
    const std::vector<std::vector<int>>&, StatusCode&, BufferHold<AcceleratorImpl>*);

}  // namespace ketrovan
