// Element kernels of the data layout: float32 to and from the card's element
// types (plain copy, binary16, or int8 quantised with a buffer's Scale), the
// uint8-to-int8 shift, and the channel-first/channel-last transpositions.
//
// They work on raw element ranges handed over by the repositioning, take no lock
// and allocate nothing but the factor table of the channel-last per-channel
// kernels. Every result is defined element by element (convert_kernels_isa.h
// holds the one-element forms); the vector paths chosen at run time by CPU
// feature give bit-identical results. Counts are elements; a negative count
// converts nothing.
#pragma once

#include <cstdint>

#include <vyruntime/types.h>

namespace ketrovan {

// Host layout argument of the conversions: 1 is channel first, anything else is
// treated as channel last.
inline constexpr uint8_t kConvertChannelFirst = 1;

// count floats into card elements of npuType: Float32 copies, Float16 rounds to
// binary16, any other type quantises to int8 with scale (uniform, or per channel
// as the layout orders the channels). False, with an error line and nothing
// written, when a per-channel scale does not fit: channels below 1, count not a
// multiple of channels, or fewer factors than channels.
bool convertToNPUType(void* dst, const float* src, const Scale& scale, int32_t channels, int32_t count,
                      uint8_t layout, DataType npuType);
// The reverse: card elements of npuType back into count floats.
bool convertFromNPUType(float* dst, const void* src, const Scale& scale, int32_t channels, int32_t count,
                        uint8_t layout, DataType npuType);

// q = floor(factor·x + 0.5) (product and sum each rounded to single precision),
// saturated to [-128, 127]; NaN gives -128. Elements [start, end); a range
// with a negative start, like an empty one, converts nothing.
void quantizeUniform(int8_t* dst, const float* src, float factor, int32_t start, int32_t end);
// channels blocks of count / channels elements, block c with factor c.
bool quantizeChannelFirst(int8_t* dst, const float* src, const Scale& scale, int32_t channels, int32_t count);
// Element j with factor j mod channels.
bool quantizeChannelLast(int8_t* dst, const float* src, const Scale& scale, int32_t channels, int32_t count);

// y = float(q)·factor. Factor choice and ranges as for quantisation.
void dequantizeUniform(float* dst, const int8_t* src, float factor, int32_t start, int32_t end);
bool dequantizeChannelFirst(float* dst, const int8_t* src, const Scale& scale, int32_t channels, int32_t count);
bool dequantizeChannelLast(float* dst, const int8_t* src, const Scale& scale, int32_t channels, int32_t count);

// IEEE binary32 to binary16, round to nearest even; a NaN keeps its sign and the
// top ten payload bits (1 when those are zero), so it never becomes infinity.
void floatToHalf(uint16_t* dst, const float* src, int32_t count);
// Exact binary16 to binary32; NaN payloads are kept, not quietened.
void halfToFloat(float* dst, const uint16_t* src, int32_t count);
// u - 128 by flipping the top bit.
void uint8ToInt8(int8_t* dst, const uint8_t* src, int32_t count);

// P = h·w positions and k channels: transposeCHWToHWC writes
// dst[p·k + c] = src[c·P + p], transposeHWCToCHW dst[c·P + p] = src[p·k + c].
// Instantiated for int8_t, uint16_t and float (the card's element widths).
template <typename T>
void transposeCHWToHWC(T* dst, const T* src, int32_t h, int32_t w, int32_t k);
template <typename T>
void transposeHWCToCHW(T* dst, const T* src, int32_t h, int32_t w, int32_t k);

}  // namespace ketrovan
