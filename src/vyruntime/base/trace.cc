// The trace-event recorder and its scoped span.
#include "vyruntime/base/trace.h"

#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "os/os_thread.h"

namespace ketrovan {
namespace {

constexpr size_t kLineSize = 256;
constexpr const char* kTooLong = "{\"err\": \"Too long\"}";

// The process id is a system call away; keep it, and forget it in a forked child.
std::atomic<int32_t> gProcessId{0};

int32_t currentProcessId() {
  int32_t pid = gProcessId.load(std::memory_order_relaxed);
  if (pid == 0) {
    static const bool registered = [] {
      return ::pthread_atfork(nullptr, nullptr, [] { gProcessId.store(0, std::memory_order_relaxed); }) == 0;
    }();
    (void)registered;
    pid = static_cast<int32_t>(::getpid());
    gProcessId.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

// Kept per thread, and looked up again in a forked child, whose thread has a new id.
int32_t currentThreadId() {
  thread_local int32_t tid = 0;
  thread_local int32_t tidProcess = 0;
  const int32_t pid = currentProcessId();
  if (tidProcess != pid) {
    tid = static_cast<int32_t>(::gettid());
    tidProcess = pid;
  }
  return tid;
}

int64_t steadyMicroseconds() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::steady_clock::now().time_since_epoch());
  return static_cast<int64_t>(ns.count() / 1000);
}

bool needsEscape(const std::string& text) {
  for (unsigned char c : text) {
    if (c == '"' || c == '\\' || c < 0x20) return true;
  }
  return false;
}

// Names are runtime literals that need no escaping; anything else is escaped so
// that the file stays valid JSON.
const char* jsonText(const std::string& text, std::string& scratch) {
  if (!needsEscape(text)) return text.c_str();
  scratch.clear();
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      scratch += '\\';
      scratch += static_cast<char>(c);
    } else if (c < 0x20) {
      char code[8];
      std::snprintf(code, sizeof code, "\\u%04x", c);
      scratch += code;
    } else {
      scratch += static_cast<char>(c);
    }
  }
  return scratch.c_str();
}

}  // namespace

TraceRecorder::~TraceRecorder() { stop(); }

bool TraceRecorder::start(const std::string& path) {
  std::lock_guard control(mControlMutex);
  {
    std::lock_guard lock(mMutex);
    if (mEnabled) return true;
  }
  std::FILE* file = std::fopen(path.c_str(), "w");
  if (file == nullptr) return false;
  // Flushed at once: a buffered opening would hide a file that takes no bytes.
  if (std::fwrite("[\n", 2, 1, file) != 1 || std::fflush(file) != 0) {
    std::fclose(file);
    return false;
  }
  // No writer runs while recording is off, so the file is ours alone here.
  mFile = file;
  mEventsWritten = 0;
  std::lock_guard lock(mMutex);
  for (auto& buffer : mBuffers) buffer.accepting = true;
  mEnabled = true;
  mEnabledFast.store(true, std::memory_order_release);
  return true;
}

bool TraceRecorder::record(const std::string& name, const TraceCategory& category, char phase) {
  if (!mEnabledFast.load(std::memory_order_acquire)) return false;
  // Copies and ids outside the lock; the time stamp under it, so the file's order
  // is the order of the time stamps.
  TraceEvent event{name, category.text(), currentProcessId(), currentThreadId(), 0, phase};

  std::lock_guard lock(mMutex);
  if (!mEnabled) return false;
  TraceEventBuffer& buffer = mBuffers[mCurrent];
  if (!buffer.accepting) return false;
  event.ts = steadyMicroseconds();
  buffer.events.push_back(std::move(event));

  if (buffer.events.size() > kFlushThreshold && mFlushFinished) {
    // Hand the full buffer to a new writer. The previous writer has finished (it
    // set mFlushFinished under this mutex as its last step), so joining it here
    // is immediate; doing all of it under the mutex means stop() either sees this
    // writer or runs entirely before the swap.
    const uint8_t full = mCurrent;
    mCurrent = static_cast<uint8_t>(full ^ 1);
    mFlushFinished = false;
    if (mWriter.joinable()) mWriter.join();
    std::string refused;
    if (!os::startThread(mWriter, [this, full] { flush(full); }, refused)) {
      // No thread to be had: keep filling the same buffer and try again later.
      mCurrent = full;
      mFlushFinished = true;
    }
  }
  return true;
}

void TraceRecorder::flush(uint8_t index) {
  std::vector<TraceEvent>& events = mBuffers[index].events;
  if (mFile != nullptr) {
    char line[kLineSize];
    std::string nameScratch, categoryScratch;
    for (const TraceEvent& event : events) {
      const int length = std::snprintf(
          line, sizeof line, "{\"name\":\"%s\",\"cat\":\"%s\",\"ph\":\"%c\",\"pid\":%d,\"tid\":%d,\"ts\":%lld}",
          jsonText(event.name, nameScratch), jsonText(event.cat, categoryScratch), event.ph,
          event.pid, event.tid, static_cast<long long>(event.ts));
      const char* text = length < 0 || static_cast<size_t>(length) >= kLineSize ? kTooLong : line;
      // Every event but the first of the file follows a separator. (The file
      // position after "[\n" is 2, beyond 3 once an event is written.)
      if (mEventsWritten > 0) std::fputs(",\n", mFile);
      std::fputs(text, mFile);
      std::fflush(mFile);
      ++mEventsWritten;
    }
  }
  events.clear();
  std::lock_guard lock(mMutex);
  mFlushFinished = true;
}

void TraceRecorder::stop() {
  std::lock_guard control(mControlMutex);
  std::thread writer;
  {
    std::lock_guard lock(mMutex);
    mEnabled = false;
    mEnabledFast.store(false, std::memory_order_release);
    for (auto& buffer : mBuffers) buffer.accepting = false;
    writer = std::move(mWriter);
  }
  // The writer takes mMutex as its last step: join it without holding the lock.
  if (writer.joinable()) writer.join();
  flush(0);
  flush(1);
  for (auto& buffer : mBuffers) buffer.events.shrink_to_fit();
  if (mFile != nullptr) {
    std::fputs("\n]\n", mFile);
    std::fclose(mFile);
    mFile = nullptr;
  }
  std::lock_guard lock(mMutex);
  mCurrent = 0;
  mFlushFinished = true;
}

TraceScope::TraceScope(TraceRecorder* recorder, TraceCategory category, std::string name)
    : mRecorder(recorder), mName(std::move(name)), mCategory(std::move(category)) {
  if (mRecorder != nullptr) mRecorder->record(mName, mCategory, 'B');
}

TraceScope::~TraceScope() {
  if (mRecorder != nullptr) mRecorder->record(mName, mCategory, 'E');
}

}  // namespace ketrovan
