// The operating-system calls of the driver-access layer, under our own names:
// opening a device path with or without sharing, overlapped control requests with
// their events, waits with a time-out, cancelling, aligned host memory, the
// host's memory (its size and what is available now) and the system timer
// resolution. Device paths resolve to device objects (the kernel side), which
// the emulated card provides.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ketrovan::os {

enum class WaitResult { Signalled, TimedOut };

// Wait without limit. Only for requests that complete at submission.
inline constexpr uint32_t kWaitForever = 0xFFFFFFFF;

// A waitable event, manual- or auto-reset. Timed waits go through the clock.
class Event {
 public:
  Event(bool manualReset, bool initiallySet);
  void set();
  void reset();
  // An auto-reset event is reset by the wait that sees it set.
  WaitResult wait(uint32_t ms);

 private:
  bool consumeLocked();

  std::mutex mMutex;
  std::condition_variable mSet;
  bool mManualReset;
  bool mIsSet;
};

// The state of one request shared between the host and the device; the device
// completes it, possibly later and from another thread.
class IoState;

// What a device object sees of a submitted request: the input, copied at
// submission, and the host's output buffer, valid only during submit().
struct IoCall {
  uint32_t code = 0;
  std::vector<uint8_t> input;
  uint8_t* output = nullptr;
  uint32_t outputSize = 0;
};

// A request the device answers later. The reply is kept here and handed to the
// host when its wait sees the completion, so a device thread never writes into
// host memory; a cancelled request drops its reply.
class PendingIo {
 public:
  explicit PendingIo(std::shared_ptr<IoState> state) : mState(std::move(state)) {}
  // Returns false when the host cancelled the request meanwhile.
  bool complete(std::vector<uint8_t> reply, uint32_t bytes);
  bool cancelled() const;

 private:
  std::shared_ptr<IoState> mState;
};

// The kernel side of one device path.
class DeviceObject {
 public:
  virtual ~DeviceObject() = default;
  // False when sharing forbids the open.
  virtual bool openHandle(uint64_t handle, bool shareRead) = 0;
  // Closing a handle releases what it holds and cancels its pending requests.
  virtual void closeHandle(uint64_t handle) = 0;
  // Either completes the call at once (returns the byte count written to the
  // output, or kIoFailed when the device refuses the request) or keeps
  // `pending` and returns kIoPending; the output buffer may be written before
  // returning kIoPending (an interim reply).
  virtual int64_t control(uint64_t handle, IoCall& call, PendingIo pending) = 0;
};

inline constexpr int64_t kIoPending = -1;
inline constexpr int64_t kIoFailed = -2;

// Device paths resolve through one resolver (the emulated platform installs it).
using DeviceResolver = std::function<std::shared_ptr<DeviceObject>(std::string_view path)>;
void setDeviceResolver(DeviceResolver resolver);

// One overlapped request: its event and its completion. Reused for one request
// at a time; the destructor cancels a request still pending.
class IoRequest {
 public:
  IoRequest(bool manualReset, bool initiallySet);
  ~IoRequest();
  IoRequest(const IoRequest&) = delete;
  IoRequest& operator=(const IoRequest&) = delete;

  // Waits for the completion; when it is there the reply is copied into the
  // output buffer given at submission.
  WaitResult wait(uint32_t ms);
  // Bytes the completed request wrote; 0 while pending.
  uint32_t bytesReturned() const;
  // True when the request completed and the device refused it.
  bool failed() const;
  // Cancels a pending request. False when it is no longer pending: a reply that
  // came meanwhile is then taken with wait.
  bool cancel();

 private:
  friend class DeviceFile;
  std::shared_ptr<IoState> mState;
};

enum class OpenError { None, NotFound, SharingViolation };

// An opened device path: our handle.
class DeviceFile {
 public:
  // shareRead false opens the device exclusively.
  static std::unique_ptr<DeviceFile> open(std::string_view path, bool shareRead, OpenError& error);
  ~DeviceFile();
  DeviceFile(const DeviceFile&) = delete;
  DeviceFile& operator=(const DeviceFile&) = delete;

  // Submits a control request. The request's event is reset first and set on
  // completion. True when the request completed at once (done or refused),
  // false when pending.
  bool control(uint32_t code, const void* input, uint32_t inputSize, void* output,
               uint32_t outputSize, IoRequest& request);

 private:
  DeviceFile(std::shared_ptr<DeviceObject> device, uint64_t handle);

  std::shared_ptr<DeviceObject> mDevice;
  uint64_t mHandle;
};

// The system's message text for an open failure.
std::string errorMessage(OpenError error);

// Aligned host memory; alignment a power of two. Null on failure.
void* alignedAlloc(size_t size, size_t alignment);
void alignedFree(void* block);
// Bytes of physical memory of the host; 0 when the system does not say.
uint64_t physicalMemoryBytes();
// A reading of the memory the process can have, and its number: every new
// reading, and every answer a test sets, has a number of its own.
struct MemoryReading {
  uint64_t bytes = 0;
  uint64_t number = 0;
};
// Bytes of memory the process can have now: systemAvailableBytes of the
// system itself, else physicalMemoryBytes(), lowered to what the process's own
// address-space and data limits leave it; UINT64_MAX when nothing is known.
// The figure is read again at most every 100 ms, under a mutex of its own.
// Tests may set the answer (nullopt goes back to the system's).
MemoryReading availableMemoryReading();
uint64_t availableMemoryBytes();
void setAvailableMemoryAnswer(std::optional<uint64_t> bytes);
// What the system under root (a directory laid out as the system's root; ""
// for the system itself) counts available: MemAvailable of its
// /proc/meminfo, lowered to controlGroupHeadroom; nullopt when neither is known.
std::optional<uint64_t> systemAvailableBytes(const std::string& root);
// What the memory limits of the process's control group, and of the groups
// above it, leave over their usage (clean file pages, which the kernel
// reclaims first, left out), cgroup v1 and v2, under root; nullopt when no
// limit is set or none is readable. Only regular files are read.
std::optional<uint64_t> controlGroupHeadroom(const std::string& root);
// The MemAvailable figure of a meminfo text, in bytes; nullopt when the text has
// no readable one.
std::optional<uint64_t> memAvailableBytes(std::string_view meminfo);

// System timer resolution: 0 on success. Tests may make it refuse.
uint32_t beginTimerPeriod(uint32_t ms);
uint32_t endTimerPeriod(uint32_t ms);
void setTimerPeriodAnswer(uint32_t answer);

}  // namespace ketrovan::os
