// Repositioning: moves one batch item between a caller's host array and one NPU
// buffer. Inputs are converted to the NPU element type, brought from channel
// first into channel last order and placed by the buffer's copy plan (or the
// channel-chunked layout); outputs take the reverse way. The tensor forms move
// one item per buffer.
//
// Every operation checks the request's sequence triple and the buffer before it
// writes: a buffer without memory ({null, 0}) is skipped; any other buffer must
// hold what the layout writes or reads (Model_BufferSizeMismatched). Host arrays
// must hold N elements per item (N = the item volume times the triple's product).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <vyruntime/status.h>
#include <vyruntime/types.h>

namespace ketrovan {

struct NPUIODesc;
namespace tavrel {
class Tensor;
}

// seqlenHWC: empty for {1, 1, 1}, else three factors of at least 1. layout: the
// host array's layout, kLayoutHWC or kLayoutCHW.
StatusCode repositionInput(const Buffer& buffer, const float* src, const NPUIODesc& desc, uint8_t layout,
                           const std::vector<int32_t>& seqlenHWC);
StatusCode repositionInput(const Buffer& buffer, const int8_t* src, const NPUIODesc& desc, uint8_t layout,
                           const std::vector<int32_t>& seqlenHWC);
StatusCode repositionInput(const Buffer& buffer, const uint8_t* src, const NPUIODesc& desc, uint8_t layout,
                           const std::vector<int32_t>& seqlenHWC);
StatusCode repositionOutput(float* dst, const Buffer& buffer, const NPUIODesc& desc, uint8_t layout,
                            const std::vector<int32_t>& seqlenHWC);
StatusCode repositionOutput(int8_t* dst, const Buffer& buffer, const NPUIODesc& desc, uint8_t layout,
                            const std::vector<int32_t>& seqlenHWC);

// The layout work on data already in the NPU element type, elements of `width`
// bytes (1, 2 or 4). The caller vouches for the sizes: dst (NPU side) holds what
// the layout writes, src N elements; and the reverse for outputs.
StatusCode repositionInputElements(int8_t* dst, const int8_t* src, uint32_t width, const NPUIODesc& desc,
                                   uint8_t layout, const std::vector<int32_t>& seqlenHWC);
StatusCode repositionOutputElements(int8_t* dst, const int8_t* src, uint32_t width, const NPUIODesc& desc,
                                    uint8_t layout, const std::vector<int32_t>& seqlenHWC);

// One item of the tensor (uint8, int8 or float32) into each buffer, in order. A
// rank-4 tensor holds one item per buffer along its first dimension; any other
// rank is one item.
StatusCode tensorToBuffers(const tavrel::Tensor& tensor, const std::vector<Buffer>& buffers, const NPUIODesc& desc,
                           const std::string& name, uint8_t layout, const std::vector<int32_t>& seqlenHWC);
// One item from each buffer into the contiguous tensor (int8 or float32).
StatusCode buffersToTensor(tavrel::Tensor& tensor, const std::vector<Buffer>& buffers, const NPUIODesc& desc,
                           const std::string& name, uint8_t layout, const std::vector<int32_t>& seqlenHWC);

}  // namespace ketrovan
