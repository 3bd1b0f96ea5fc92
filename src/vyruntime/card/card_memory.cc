// Direct and interleaved card-memory transfers.
#include "vyruntime/card/card_memory.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "vyruntime/base/runtime_statics.h"
#include "vyruntime/base/trace.h"

namespace ketrovan {
namespace {

// Moves one range between a host buffer and the card, either with a single device call or, for
// interleaved memory, with up to four, one per channel window. Both public transfer functions
// share one routine that differs only in direction. Channel 0 uses the caller's buffer directly,
// while the other channels go through a scratch buffer in which their 256-byte pieces keep a
// spacing of 1024 bytes.
constexpr int kChannels = 4;
constexpr uint64_t kPiece = 256;
constexpr uint64_t kGroup = kPiece * kChannels;

// The windows of channels 0 to 3 start at 0x800000000, 0xA00000000, 0xC00000000 and 0xE00000000, 8
// GiB apart.
uint64_t window(int channel) { return static_cast<uint64_t>(channel + 4) << 33; }

bool interleaved(bool interleave, uint64_t address) {
  return interleave && address >= kInterleavedBegin && address < kInterleavedEnd;
}

// Scratch buffer of one interleaved transfer, given back on every path.
class Scratch {
 public:
  Scratch(Driver& device, uint64_t size) : mDevice(device) {
    // A null mBuffer marks the failed allocation, both for the caller's check and for the
    // destructor, which then frees nothing.
    if (device.allocateHostMemory(&mBuffer, size) != StatusCode::OK) mBuffer = nullptr;
  }
  ~Scratch() {
    if (mBuffer != nullptr) mDevice.freeHostMemory(mBuffer);
  }
  void* get() const { return mBuffer; }

 private:
  Driver& mDevice;
  void* mBuffer = nullptr;
};

}  // namespace

// For size 1500 and channel 1, bytes 256-511 go to scratch 0 and bytes 1280-1499 to scratch 1024,
// so the result is 1024 + 220 = 1244. The gaps between pieces are not filled. The 64-bit counters
// keep the last step from overflowing when size is near the int limit.
int interleaveData(void* scratch, const void* source, int channel, int size) {
  TraceScope trace(&internal::traceRecorder(), TraceCategory{}, "interleave data");
  auto* out = static_cast<uint8_t*>(scratch);
  const auto* in = static_cast<const uint8_t*>(source);
  int bytes = 0;
  for (int64_t k = 0, at = channel * int64_t{kPiece}; at < size; ++k, at += kGroup) {
    const int64_t n = std::min<int64_t>(kPiece, size - at);
    std::memcpy(out + k * kGroup, in + at, static_cast<size_t>(n));
    bytes = static_cast<int>(k * kGroup + n);
  }
  return bytes;
}

// Only this channel's pieces of buffer are touched, so calls for different channels complete one
// another.
void deinterleaveData(void* buffer, const void* scratch, int channel, int size) {
  TraceScope trace(&internal::traceRecorder(), TraceCategory{}, "Deinterleave data");
  auto* out = static_cast<uint8_t*>(buffer);
  const auto* in = static_cast<const uint8_t*>(scratch);
  for (int64_t k = 0, at = channel * int64_t{kPiece}; at < size; ++k, at += kGroup) {
    const int64_t n = std::min<int64_t>(kPiece, size - at);
    std::memcpy(out + at, in + k * kGroup, static_cast<size_t>(n));
  }
}

namespace {

// One transfer in either direction: channel 0 moves the whole range through
// window 0, channels 1-3 their pieces through the scratch buffer.
uint64_t transfer(Driver& device, bool toCard, uint64_t address, uint64_t offset, uint64_t size,
                  void* buffer, bool interleave) {
  if (size == 0) return 0;
  if (!interleaved(interleave, address)) {
    return toCard ? device.writeMemoryBuffer(address, offset, size, buffer)
                  : device.readMemoryBuffer(address, offset, size, buffer);
  }
  // The piece arithmetic works on int sizes.
  if (size > static_cast<uint64_t>(std::numeric_limits<int>::max())) return 0;
  // A wrapped window offset could name card memory the caller never meant.
  uint64_t windowOffset = 0;
  // Only the low 32 bits of the address enter the offset: address 0x812345000 with offset 0x100
  // gives 0x12345100.
  if (__builtin_add_overflow(offset, address & 0xFFFFFFFF, &windowOffset)) return 0;
  Scratch scratch(device, size);
  if (scratch.get() == nullptr) return 0;
  auto move = [&](int channel, uint64_t n, void* host) {
    const uint64_t done = toCard ? device.writeMemoryBuffer(window(channel), windowOffset, n, host)
                                 : device.readMemoryBuffer(window(channel), windowOffset, n, host);
    return done == n;
  };
  // On a read this fills the whole buffer, so it must come before the loop, whose channels
  // overwrite their own pieces; run last, it would undo them.
  if (!move(0, size, buffer)) return 0;
  const int bytes = static_cast<int>(size);
  for (int channel = 1; channel < kChannels; ++channel) {
    if (toCard) {
      const int n = interleaveData(scratch.get(), buffer, channel, bytes);
      // Short transfers leave channels without data: of 300 bytes, channel 1 gets 44 and channels
      // 2 and 3 are skipped.
      if (n != 0 && !move(channel, static_cast<uint64_t>(n), scratch.get())) return 0;
    } else {
      if (!move(channel, size, scratch.get())) return 0;
      deinterleaveData(buffer, scratch.get(), channel, bytes);
    }
  }
  return size;
}

}  // namespace

uint64_t writeCardMemory(Driver& device, uint64_t address, uint64_t offset, uint64_t size,
                         void* buffer, bool interleave) {
  return transfer(device, true, address, offset, size, buffer, interleave);
}

uint64_t readCardMemory(Driver& device, uint64_t address, uint64_t offset, uint64_t size,
                        void* buffer, bool interleave) {
  return transfer(device, false, address, offset, size, buffer, interleave);
}

}  // namespace ketrovan
