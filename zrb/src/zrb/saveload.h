// The container frame shared by the readers of format versions 2 to 7: a byte
// reader that keeps its own position, the whole-file byte-sum checksum, and the
// magic and boundary-marker checks every section goes through.
//
// Everything the file says about sizes is outside input: readers ask fits()
// before they loop over a count or allocate for a length, so a lying count fails
// quickly instead of looping or allocating.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <new>
#include <optional>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "vyruntime/base/log.h"

namespace ketrovan::zrb {

static_assert(std::endian::native == std::endian::little, "the file's words are read in place");

// A magic as the uint32 its four characters make when read little-endian.
constexpr uint32_t magicWord(const char (&text)[5]) {
  return static_cast<uint32_t>(static_cast<uint8_t>(text[0])) |
         static_cast<uint32_t>(static_cast<uint8_t>(text[1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(text[2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(text[3])) << 24;
}

inline constexpr uint32_t kBoundaryMarker = 0x12345678;
inline constexpr uint32_t kBoundaryMarkerSwapped = 0x78563412;
// Files are read in chunks that stay in the second-level cache, so the checksum
// pass sums each chunk while the read has just brought it there.
inline constexpr uint64_t kChunkSize = 0x40000;

// Sum of the bytes, modulo 2^32. SAD against zero adds 8 bytes at a time into
// 64-bit lanes, so the pass runs at memory speed.
inline uint32_t byteSum(const uint8_t* data, uint64_t n) {
  uint64_t sum = 0;
  uint64_t i = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  __m128i acc0 = zero, acc1 = zero, acc2 = zero, acc3 = zero;
  for (; i + 64 <= n; i += 64) {
    const auto* p = reinterpret_cast<const __m128i*>(data + i);
    acc0 = _mm_add_epi64(acc0, _mm_sad_epu8(_mm_loadu_si128(p), zero));
    acc1 = _mm_add_epi64(acc1, _mm_sad_epu8(_mm_loadu_si128(p + 1), zero));
    acc2 = _mm_add_epi64(acc2, _mm_sad_epu8(_mm_loadu_si128(p + 2), zero));
    acc3 = _mm_add_epi64(acc3, _mm_sad_epu8(_mm_loadu_si128(p + 3), zero));
  }
  const __m128i acc = _mm_add_epi64(_mm_add_epi64(acc0, acc1), _mm_add_epi64(acc2, acc3));
  uint64_t lanes[2];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), acc);
  sum = lanes[0] + lanes[1];
#endif
  for (; i < n; ++i) sum += data[i];
  return static_cast<uint32_t>(sum);
}

struct LoaderV2 {
  std::ifstream file;
  std::string path;
  uint64_t size = 0;
  uint64_t position = 0;
  // Set by the first read that came up short: the file ended before its content
  // did, even when no later check notices (a count at the very end reads as 0).
  bool shortRead = false;

  explicit LoaderV2(const std::string& filePath) : path(filePath) {
    file.open(filePath, std::ios::binary | std::ios::in);
    if (!file.is_open()) {
      VY_LOG_INFO("open failed");
      return;
    }
    file.seekg(0, std::ios::end);
    const std::streamoff end = file.tellg();
    size = end > 0 ? static_cast<uint64_t>(end) : 0;
    file.seekg(0, std::ios::beg);
    position = 0;
  }

  bool isOpen() const { return file.is_open(); }
  uint64_t remaining() const { return position < size ? size - position : 0; }

  // One value at the position; zero when the file comes up short, and the
  // position advances by the width either way.
  template <typename T>
  T read() {
    static_assert(std::is_arithmetic_v<T>);
    T value{};
    file.read(reinterpret_cast<char*>(&value), sizeof(T));
    position += sizeof(T);
    if (file.gcount() != static_cast<std::streamsize>(sizeof(T))) {
      VY_LOG_ERROR("Failed to read zrb, {} != {}", 0, 1);
      shortRead = true;
      value = T{};
      resync();
    }
    return value;
  }

  // n bytes at the position into buffer, leaving the position where it was.
  uint64_t peek(void* buffer, uint64_t n) {
    file.read(static_cast<char*>(buffer), static_cast<std::streamsize>(n));
    const auto got = static_cast<uint64_t>(std::max<std::streamsize>(file.gcount(), 0));
    resync();
    return got;
  }

  void skip(uint64_t n) {
    position += n;
    resync();
  }

  // peek and skip of the same length in one pass: the bytes are fetched once and
  // the stream's buffer is kept for the small fields that follow.
  uint64_t readBlock(void* buffer, uint64_t n) {
    file.read(static_cast<char*>(buffer), static_cast<std::streamsize>(n));
    const auto got = static_cast<uint64_t>(std::max<std::streamsize>(file.gcount(), 0));
    position += n;
    if (got != n) {
      shortRead = true;
      resync();
    }
    return got;
  }

  // Whether count items of at least itemBytes each fit in what is left of the file.
  bool fits(uint64_t count, uint64_t itemBytes) {
    if (count <= remaining() / itemBytes) return true;
    VY_LOG_ERROR("Failed to read zrb, {} items of {} bytes exceed the {} bytes left", count,
                 itemBytes, remaining());
    return false;
  }

  // The byte sum of the whole file less the bytes of the stored checksum word;
  // empty when the file cannot be read in full.
  std::optional<uint32_t> getChecksumVerified(uint32_t stored) {
    uint8_t* chunk = chunkBuffer();
    file.clear();
    file.seekg(0, std::ios::beg);
    uint32_t sum = 0;
    for (uint64_t done = 0; done < size;) {
      const uint64_t n = std::min(kChunkSize, size - done);
      file.read(reinterpret_cast<char*>(chunk), static_cast<std::streamsize>(n));
      if (file.gcount() != static_cast<std::streamsize>(n)) {
        VY_LOG_ERROR("Failed to read zrb for checksum");
        resync();
        return std::nullopt;
      }
      sum += byteSum(chunk, n);
      done += n;
    }
    for (int shift = 0; shift < 32; shift += 8) sum -= (stored >> shift) & 0xff;
    resync();
    return sum;
  }

  // One buffer of a chunk (256 KiB, or the whole file when smaller), aligned to 32
  // bytes, shared by the checksum pass and the copies of section binaries.
  uint8_t* chunkBuffer() {
    if (!mChunk) {
      const uint64_t length = std::max<uint64_t>(std::min(kChunkSize, size), 1);
      mChunk.reset(new (std::align_val_t{32}) uint8_t[length]);
    }
    return mChunk.get();
  }

 private:
  struct AlignedDelete {
    void operator()(uint8_t* p) const { ::operator delete[](p, std::align_val_t{32}); }
  };

  // Puts the stream back at position after a short read or a seek.
  void resync() {
    file.clear();
    file.seekg(static_cast<std::streamoff>(position), std::ios::beg);
  }

  std::unique_ptr<uint8_t[], AlignedDelete> mChunk;
};

}  // namespace ketrovan::zrb
