// Device handles, overlapped requests and their events, aligned memory, the
// host's memory (its size and what is available now) and the timer resolution.
#include "os/device_io.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <tuple>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "os/os_clock.h"
#include "vyruntime/base/saturating.h"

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
// The last reading of the memory available and the test's answer, if any.
struct ReadingState {
  std::mutex mutex;
  std::optional<uint64_t> answer;
  uint64_t answerNumber = 0;
  MemoryReading reading;
  uint64_t readAtMs = 0;  // 0: never
  uint64_t readings = 0;
};

ReadingState& readingState() {
  static ReadingState state;
  return state;
}

// The start of a small system file (meminfo, statm, a control group's
// figures), at most limit bytes; empty when it cannot be read or is not a
// regular file. The reading runs under the host-memory account's lock: a FIFO
// or a device in a file's place must not hold it up, so the file is opened
// without waiting for a writer and looked at before it is read.
std::string readStart(const std::string& path, size_t limit = 4096) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return {};
  struct stat status {};
  std::string text;
  if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
    // System files say size 0 or a page: the text grows as it is read.
    constexpr size_t kChunk = 4096;
    while (text.size() < limit) {
      const size_t filled = text.size();
      text.resize(std::min(limit, filled + kChunk));
      const ssize_t n = ::read(fd, text.data() + filled, text.size() - filled);
      text.resize(filled + static_cast<size_t>(std::max<ssize_t>(n, 0)));
      if (n <= 0) break;
    }
  }
  ::close(fd);
  return text;
}

// The whole lines of a table file (the mount table, the process's groups):
// all of it up to limit bytes, and no line cut there.
std::string readLines(const std::string& path, size_t limit = 1 << 20) {
  std::string text = readStart(path, limit);
  if (text.size() == limit) text.resize(text.rfind('\n') + 1);
  return text;
}

// The next line of text (without its newline) into line; false at the end.
bool takeLine(std::string_view& text, std::string_view& line) {
  if (text.empty()) return false;
  const size_t end = text.find('\n');
  line = text.substr(0, end);
  text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  return true;
}

// The next field of text up to separator; the rest goes to text.
std::string_view takeField(std::string_view& text, char separator) {
  const size_t end = text.find(separator);
  const std::string_view field = text.substr(0, end);
  text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  return field;
}

// Whether the comma-separated list holds item.
bool listHas(std::string_view list, std::string_view item) {
  while (!list.empty()) {
    if (takeField(list, ',') == item) return true;
  }
  return false;
}

// A decimal number at the start of text, after blanks; the rest goes to text.
std::optional<uint64_t> takeNumber(std::string_view& text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  uint64_t value = 0;
  while (!text.empty() && text.front() >= '0' && text.front() <= '9') {
    if (__builtin_mul_overflow(value, 10, &value) ||
        __builtin_add_overflow(value, static_cast<uint64_t>(text.front() - '0'), &value)) {
      return std::nullopt;
    }
    text.remove_prefix(1);
  }
  return value;
}

uint64_t pageBytes() {
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  return pageSize > 0 ? static_cast<uint64_t>(pageSize) : 4096;
}

// What the soft limit on resource leaves over used bytes; UINT64_MAX without a limit.
uint64_t limitHeadroom(int resource, std::optional<uint64_t> used) {
  struct rlimit limit {};
  if (::getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
  const auto cap = static_cast<uint64_t>(limit.rlim_cur);
  if (!used) return cap;
  return cap > *used ? cap - *used : 0;
}

// Field `index` of /proc/self/statm (pages) in bytes.
std::optional<uint64_t> statmBytes(const std::string& statm, int index) {
  std::string_view text = statm;
  std::optional<uint64_t> pages;
  for (int i = 0; i <= index; ++i) {
    pages = takeNumber(text);
    if (!pages) return std::nullopt;
  }
  uint64_t bytes = 0;
  if (__builtin_mul_overflow(*pages, pageBytes(), &bytes)) return std::nullopt;
  return bytes;
}

// A file that holds one decimal number and perhaps a newline; nullopt for
// anything else ("max", a damaged or unreadable file).
std::optional<uint64_t> fileNumber(const std::string& path) {
  const std::string text = readStart(path, 64);
  std::string_view rest = text;
  const std::optional<uint64_t> value = takeNumber(rest);
  return rest == "\n" || rest.empty() ? value : std::nullopt;
}

// The number after key in a file of "key number" lines into value, 0 when the
// file has no such line; false when the line's number is damaged.
bool keyedNumber(std::string_view text, std::string_view key, uint64_t& value) {
  value = 0;
  std::string_view line;
  while (takeLine(text, line)) {
    if (takeField(line, ' ') != key) continue;
    const std::optional<uint64_t> number = takeNumber(line);
    if (!number || !line.empty()) return false;
    value = *number;
    return true;
  }
  return true;
}

// The files of a memory controller's hierarchy: its limit, its usage, and the
// keys among its statistics of the file pages on the active and inactive
// lists and of those dirty or under writeback (v1's totals take in the groups
// below, as its usage does).
struct MemoryController {
  const char* limit;
  const char* usage;
  const char* activeFile;
  const char* inactiveFile;
  const char* dirtyFile;
  const char* writebackFile;
};
constexpr MemoryController kControllerV1{"memory.limit_in_bytes", "memory.usage_in_bytes", "total_active_file",
                                         "total_inactive_file",   "total_dirty",           "total_writeback"};
constexpr MemoryController kControllerV2{"memory.max",    "memory.current", "active_file",
                                         "inactive_file", "file_dirty",     "file_writeback"};
// Limits from here up mean none: v1 shows "no limit" as a number near 2^63.
constexpr uint64_t kNoMemoryLimit = uint64_t{1} << 62;

// The bytes of a group's file pages (memory.stat) the kernel can reclaim
// before it holds the group to its limit: those on the active and the
// inactive list, as MemAvailable counts them, less the dirty ones and those
// under writeback, which must be written first. A damaged count of file pages
// counts as none; a damaged dirty or writeback count leaves nothing that is
// sure to be clean.
uint64_t reclaimableFileBytes(std::string_view stat, const MemoryController& controller) {
  uint64_t file = 0, unclean = 0, bytes = 0;
  for (const char* key : {controller.activeFile, controller.inactiveFile}) {
    if (keyedNumber(stat, key, bytes)) file = saturatingAdd(file, bytes);
  }
  for (const char* key : {controller.dirtyFile, controller.writebackFile}) {
    if (!keyedNumber(stat, key, bytes)) return 0;
    unclean = saturatingAdd(unclean, bytes);
  }
  return file > unclean ? file - unclean : 0;
}

// What the limit of the group in dir leaves over its usage; nullopt when the
// group has no readable limit. An unreadable usage counts as none. Clean file
// pages are left out of the usage.
std::optional<uint64_t> groupHeadroom(const std::string& dir, const MemoryController& controller) {
  const std::optional<uint64_t> limit = fileNumber(dir + "/" + controller.limit);
  if (!limit || *limit >= kNoMemoryLimit) return std::nullopt;
  uint64_t used = fileNumber(dir + "/" + controller.usage).value_or(0);
  used -= std::min(used, reclaimableFileBytes(readStart(dir + "/memory.stat", 16384), controller));
  return *limit > used ? *limit - used : 0;
}

// A field of the mount table with its octal escapes ("\040" for a blank)
// decoded; nullopt when one stands for a NUL, which no path holds. A backslash
// without three octal digits after it stays as it is.
std::optional<std::string> mountField(std::string_view field) {
  auto octal = [field](size_t at) { return at < field.size() && field[at] >= '0' && field[at] <= '7'; };
  std::string decoded;
  decoded.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] != '\\' || !octal(i + 1) || !octal(i + 2) || !octal(i + 3) || field[i + 1] > '3') {
      decoded.push_back(field[i]);
      continue;
    }
    const int value = (field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0');
    if (value == 0) return std::nullopt;
    decoded.push_back(static_cast<char>(value));
    i += 3;
  }
  return decoded;
}

// The least headroom of the group at path under mount and of every group
// above it up to mount itself (a container may see its own group there);
// nullopt when none has a limit or path is not a plain absolute one.
std::optional<uint64_t> hierarchyHeadroom(const std::string& mount, std::string_view path,
                                          const MemoryController& controller) {
  if (path.empty() || path.front() != '/') return std::nullopt;
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    const std::string_view part = takeField(path, '/');
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") parts.push_back(part);
  }
  std::optional<uint64_t> least;
  for (size_t depth = parts.size() + 1; depth-- > 0;) {
    std::string dir = mount;
    for (size_t i = 0; i < depth; ++i) dir.append("/").append(parts[i]);
    const std::optional<uint64_t> room = groupHeadroom(dir, controller);
    if (room) least = std::min(least.value_or(UINT64_MAX), *room);
  }
  return least;
}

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

std::optional<uint64_t> memAvailableBytes(std::string_view meminfo) {
  constexpr std::string_view kKey = "MemAvailable:";
  std::string_view line;
  while (takeLine(meminfo, line)) {
    if (line.substr(0, kKey.size()) != kKey) continue;
    line.remove_prefix(kKey.size());
    const std::optional<uint64_t> kib = takeNumber(line);
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    uint64_t bytes = 0;
    if (!kib || line.substr(0, 2) != "kB" || __builtin_mul_overflow(*kib, 1024, &bytes)) return std::nullopt;
    return bytes;
  }
  return std::nullopt;
}

std::optional<uint64_t> controlGroupHeadroom(const std::string& root) {
  // /proc/self/cgroup: "id:controllers:path" per hierarchy; v2's is "0::path".
  const std::string groups = readLines(root + "/proc/self/cgroup");
  std::optional<std::string_view> pathV1, pathV2;
  std::string_view text = groups, line;
  while (takeLine(text, line)) {
    const std::string_view id = takeField(line, ':');
    const std::string_view controllers = takeField(line, ':');
    if (id == "0" && controllers.empty()) {
      pathV2 = line;
    } else if (listHas(controllers, "memory")) {
      pathV1 = line;
    }
  }
  if (!pathV1 && !pathV2) return std::nullopt;
  // /proc/self/mounts: "device mount-point type options ..."; the first
  // mount of each hierarchy, else where systems usually mount it.
  std::optional<std::string> mountV1, mountV2;
  const std::string mounts = readLines(root + "/proc/self/mounts");
  text = mounts;
  while (takeLine(text, line)) {
    takeField(line, ' ');
    const std::optional<std::string> mount = mountField(takeField(line, ' '));
    const std::string_view type = takeField(line, ' ');
    const std::string_view options = takeField(line, ' ');
    if (!mount) continue;
    if (type == "cgroup2" && !mountV2) mountV2 = mount;
    if (type == "cgroup" && listHas(options, "memory") && !mountV1) mountV1 = mount;
  }
  std::optional<uint64_t> least;
  for (const auto& [path, mount, controller] :
       {std::tuple{pathV1, mountV1.value_or("/sys/fs/cgroup/memory"), kControllerV1},
        std::tuple{pathV2, mountV2.value_or("/sys/fs/cgroup"), kControllerV2}}) {
    if (!path) continue;
    const std::optional<uint64_t> room = hierarchyHeadroom(root + mount, *path, controller);
    if (room) least = std::min(least.value_or(UINT64_MAX), *room);
  }
  return least;
}

std::optional<uint64_t> systemAvailableBytes(const std::string& root) {
  const std::optional<uint64_t> available = memAvailableBytes(readStart(root + "/proc/meminfo"));
  const std::optional<uint64_t> headroom = controlGroupHeadroom(root);
  if (available && headroom) return std::min(*available, *headroom);
  return available ? available : headroom;
}

MemoryReading availableMemoryReading() {
  ReadingState& state = readingState();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (state.answer) return {*state.answer, state.answerNumber};
  // Every request asks: the files are read again only once the last reading
  // is 100 ms old.
  using std::chrono::milliseconds;
  const auto sinceStart = std::chrono::steady_clock::now().time_since_epoch();
  const uint64_t now = static_cast<uint64_t>(std::chrono::duration_cast<milliseconds>(sinceStart).count()) + 1;
  if (state.readAtMs != 0 && now - state.readAtMs < 100) return state.reading;
  const uint64_t physical = physicalMemoryBytes();
  uint64_t available = systemAvailableBytes("").value_or(physical != 0 ? physical : UINT64_MAX);
  // statm: size resident shared text lib data(+stack) dirty, in pages.
  const std::string statm = readStart("/proc/self/statm");
  available = std::min(available, limitHeadroom(RLIMIT_AS, statmBytes(statm, 0)));
  available = std::min(available, limitHeadroom(RLIMIT_DATA, statmBytes(statm, 5)));
  state.reading = {available, ++state.readings};
  state.readAtMs = now;
  return state.reading;
}

uint64_t availableMemoryBytes() { return availableMemoryReading().bytes; }

void setAvailableMemoryAnswer(std::optional<uint64_t> bytes) {
  ReadingState& state = readingState();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.answer = bytes;
  state.answerNumber = ++state.readings;
  state.readAtMs = 0;
}

uint32_t beginTimerPeriod(uint32_t) { return gTimerPeriodAnswer.load(); }
uint32_t endTimerPeriod(uint32_t) { return gTimerPeriodAnswer.load(); }
void setTimerPeriodAnswer(uint32_t answer) { gTimerPeriodAnswer.store(answer); }

}  // namespace ketrovan::os
