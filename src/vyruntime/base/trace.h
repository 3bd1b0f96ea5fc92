// The trace-event recorder: components mark their steps with scoped spans
// (TraceScope) whose begin and end events the one process-wide recorder keeps in
// memory and writes as a Chrome trace-event JSON array (viewable in Perfetto or
// chrome://tracing). Recording is off until start(); events recorded while off
// are dropped after one atomic check, so spans on hot paths cost little.
//
// Events go into one of two buffers; when the current one holds more than
// 100000 events it is handed to a one-shot writer thread and the other buffer
// takes the new events. The hand-over (swap, join of the previous writer, start
// of the next) happens under the recorder's mutex, so a concurrent stop always
// sees the writer it must wait for.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace ketrovan {

struct TraceEvent {
  std::string name;
  std::string cat;
  int32_t pid = 0;
  int32_t tid = 0;
  int64_t ts = 0;  // microseconds of the steady clock since its epoch, truncated
  char ph = 'B';   // 'B' begin or 'E' end
};

struct TraceEventBuffer {
  std::vector<TraceEvent> events;
  bool accepting = false;
};

// A span's category, a type of its own so that a category and a name, both
// text, cannot be passed in each other's place. The default is the empty category.
class TraceCategory {
 public:
  TraceCategory() = default;
  explicit TraceCategory(std::string text) : mText(std::move(text)) {}
  const std::string& text() const { return mText; }

 private:
  std::string mText;
};

class TraceRecorder {
 public:
  // A buffer holding more events than this is handed to a writer thread.
  static constexpr size_t kFlushThreshold = 100000;

  TraceRecorder() = default;
  // Completes a recording still running (stop) and closes its file.
  ~TraceRecorder();
  TraceRecorder(const TraceRecorder&) = delete;
  TraceRecorder& operator=(const TraceRecorder&) = delete;

  // Opens (truncates) the file and writes "[\n"; true when recording is on
  // afterwards. While on, a further start returns true and keeps the first file.
  bool start(const std::string& path);
  // Appends one event; true when it was stored, false while recording is off.
  bool record(const std::string& name, const TraceCategory& category, char phase);
  // Writes the events of one buffer to the file and empties it; the body of the
  // writer thread.
  void flush(uint8_t index);
  // Turns recording off, waits for the writer, writes the buffered events and
  // "\n]\n", and closes the file. Does nothing visible while off.
  void stop();

  bool isEnabled() const { return mEnabledFast.load(std::memory_order_acquire); }

 private:
  // Serialises start and stop, which open, write and close the file; taken
  // before mMutex, never while holding it.
  std::mutex mControlMutex;
  // Guards the flags, the buffers' contents and the writer handle.
  std::mutex mMutex;
  std::array<TraceEventBuffer, 2> mBuffers;
  std::thread mWriter;
  std::FILE* mFile = nullptr;
  // Event lines written to the current file: all but the first get a separator.
  uint64_t mEventsWritten = 0;
  bool mEnabled = false;
  uint8_t mCurrent = 0;
  bool mFlushFinished = true;
  // A copy of mEnabled read without the lock: the cheap exit while off.
  std::atomic<bool> mEnabledFast{false};
};

// A scoped span: records a begin event when built and the matching end event
// when destroyed, with the recorder and the category first, then the name.
class TraceScope {
 public:
  TraceScope(TraceRecorder* recorder, TraceCategory category, std::string name);
  ~TraceScope();
  TraceScope(const TraceScope&) = delete;
  TraceScope& operator=(const TraceScope&) = delete;

 private:
  TraceRecorder* mRecorder;
  std::string mName;
  TraceCategory mCategory;
};

}  // namespace ketrovan
