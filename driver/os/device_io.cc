// Device handles, overlapped requests and their events, aligned memory, the
// host's memory size and the timer resolution.
#include "os/device_io.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <unistd.h>

#include "os/os_clock.h"

namespace ketrovan::os {

enum class IoStatus { Idle, Pending, Completed, Cancelled };

class IoState {
 public:
  IoState(bool manualReset, bool initiallySet) : event(manualReset, initiallySet) {}

  std::mutex mutex;
  IoStatus status = IoStatus::Idle;
  std::vector<uint8_t> reply;
  uint32_t bytes = 0;
  bool failed = false;
  bool delivered = true;
  uint8_t* output = nullptr;
  uint32_t outputSize = 0;
  Event event;
};

namespace {

struct Resolver {
  std::mutex mutex;
  DeviceResolver resolve;
};

Resolver& resolver() {
  static Resolver instance;
  return instance;
}

std::atomic<uint64_t> gNextHandle{1};
std::atomic<uint32_t> gTimerPeriodAnswer{0};

}  // namespace

Event::Event(bool manualReset, bool initiallySet) : mManualReset(manualReset), mIsSet(initiallySet) {}

void Event::set() {
  // Notified under the lock: a waiter that sees the event set may destroy it.
  std::lock_guard<std::mutex> lock(mMutex);
  mIsSet = true;
  mSet.notify_all();
}

void Event::reset() {
  std::lock_guard<std::mutex> lock(mMutex);
  mIsSet = false;
}

bool Event::consumeLocked() {
  if (!mIsSet) return false;
  if (!mManualReset) mIsSet = false;
  return true;
}

WaitResult Event::wait(uint32_t ms) {
  if (steppedClockInUse() && ms != kWaitForever) {
    {
      std::lock_guard<std::mutex> lock(mMutex);
      if (consumeLocked()) return WaitResult::Signalled;
    }
    advanceSteppedClock(ms);
    std::lock_guard<std::mutex> lock(mMutex);
    return consumeLocked() ? WaitResult::Signalled : WaitResult::TimedOut;
  }
  std::unique_lock<std::mutex> lock(mMutex);
  if (ms == kWaitForever) {
    mSet.wait(lock, [this] { return mIsSet; });
  } else if (!mSet.wait_for(lock, std::chrono::milliseconds(ms), [this] { return mIsSet; })) {
    return WaitResult::TimedOut;
  }
  consumeLocked();
  return WaitResult::Signalled;
}

bool PendingIo::complete(std::vector<uint8_t> reply, uint32_t bytes) {
  {
    std::lock_guard<std::mutex> lock(mState->mutex);
    if (mState->status != IoStatus::Pending) return false;
    mState->reply = std::move(reply);
    mState->bytes = bytes;
    mState->status = IoStatus::Completed;
    mState->delivered = false;
  }
  mState->event.set();
  return true;
}

bool PendingIo::cancelled() const {
  std::lock_guard<std::mutex> lock(mState->mutex);
  return mState->status == IoStatus::Cancelled;
}

void setDeviceResolver(DeviceResolver resolve) {
  std::lock_guard<std::mutex> lock(resolver().mutex);
  resolver().resolve = std::move(resolve);
}

IoRequest::IoRequest(bool manualReset, bool initiallySet)
    : mState(std::make_shared<IoState>(manualReset, initiallySet)) {}

IoRequest::~IoRequest() { cancel(); }

WaitResult IoRequest::wait(uint32_t ms) {
  if (mState->event.wait(ms) == WaitResult::TimedOut) return WaitResult::TimedOut;
  std::lock_guard<std::mutex> lock(mState->mutex);
  if (mState->status == IoStatus::Completed && !mState->delivered) {
    // The reply reaches host memory only here, on the thread that waits for it.
    const size_t n = std::min<size_t>(mState->reply.size(), mState->outputSize);
    if (n != 0) std::memcpy(mState->output, mState->reply.data(), n);
    mState->delivered = true;
  }
  return WaitResult::Signalled;
}

uint32_t IoRequest::bytesReturned() const {
  std::lock_guard<std::mutex> lock(mState->mutex);
  return mState->status == IoStatus::Completed ? mState->bytes : 0;
}

bool IoRequest::failed() const {
  std::lock_guard<std::mutex> lock(mState->mutex);
  return mState->status == IoStatus::Completed && mState->failed;
}

bool IoRequest::cancel() {
  std::lock_guard<std::mutex> lock(mState->mutex);
  if (mState->status != IoStatus::Pending) return false;
  mState->status = IoStatus::Cancelled;
  return true;
}

std::unique_ptr<DeviceFile> DeviceFile::open(std::string_view path, bool shareRead,
                                             OpenError& error) {
  std::shared_ptr<DeviceObject> device;
  {
    std::lock_guard<std::mutex> lock(resolver().mutex);
    if (resolver().resolve) device = resolver().resolve(path);
  }
  if (!device) {
    error = OpenError::NotFound;
    return nullptr;
  }
  const uint64_t handle = gNextHandle.fetch_add(1);
  if (!device->openHandle(handle, shareRead)) {
    error = OpenError::SharingViolation;
    return nullptr;
  }
  error = OpenError::None;
  return std::unique_ptr<DeviceFile>(new DeviceFile(std::move(device), handle));
}

DeviceFile::DeviceFile(std::shared_ptr<DeviceObject> device, uint64_t handle)
    : mDevice(std::move(device)), mHandle(handle) {}

DeviceFile::~DeviceFile() { mDevice->closeHandle(mHandle); }

bool DeviceFile::control(uint32_t code, const void* input, uint32_t inputSize, void* output,
                         uint32_t outputSize, IoRequest& request) {
  IoState& state = *request.mState;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    state.status = IoStatus::Pending;
    state.reply.clear();
    state.bytes = 0;
    state.failed = false;
    state.delivered = true;
    state.output = static_cast<uint8_t*>(output);
    state.outputSize = outputSize;
  }
  state.event.reset();
  IoCall call;
  call.code = code;
  if (inputSize != 0) {
    const auto* bytes = static_cast<const uint8_t*>(input);
    call.input.assign(bytes, bytes + inputSize);
  }
  call.output = static_cast<uint8_t*>(output);
  call.outputSize = outputSize;
  const int64_t written = mDevice->control(mHandle, call, PendingIo(request.mState));
  if (written == kIoPending) return false;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    state.status = IoStatus::Completed;
    state.failed = written < 0;
    state.bytes = written < 0 ? 0 : static_cast<uint32_t>(written);
  }
  state.event.set();
  return true;
}

std::string errorMessage(OpenError error) {
  switch (error) {
    case OpenError::None:
      return "The operation completed successfully.";
    case OpenError::NotFound:
      return "The system cannot find the file specified.";
    case OpenError::SharingViolation:
      return "The process cannot access the file because it is being used by another process.";
  }
  return "Unknown error.";
}

void* alignedAlloc(size_t size, size_t alignment) {
  alignment = std::max(alignment, sizeof(void*));
  // Rounding up must not wrap to a block smaller than asked for.
  if (size > std::numeric_limits<size_t>::max() - alignment) return nullptr;
  const size_t rounded = (std::max<size_t>(size, 1) + alignment - 1) / alignment * alignment;
  return std::aligned_alloc(alignment, rounded);
}

void alignedFree(void* block) { std::free(block); }

uint64_t physicalMemoryBytes() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || pageSize <= 0) return 0;
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize);
}

uint32_t beginTimerPeriod(uint32_t) { return gTimerPeriodAnswer.load(); }
uint32_t endTimerPeriod(uint32_t) { return gTimerPeriodAnswer.load(); }
void setTimerPeriodAnswer(uint32_t answer) { gTimerPeriodAnswer.store(answer); }

}  // namespace ketrovan::os
