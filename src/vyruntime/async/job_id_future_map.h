// JobIdFutureMap<T>: the store that the asynchronous job manager keeps per kind
// of value (completion promises, completion futures, output lists). A map from
// job number to value with an open flag and a blocking take under a deadline;
// every insertion and the close wake all waiters, since waiters for different job
// numbers share one condition variable. Explicitly instantiated in its .cc for
// the manager's three value types.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>

namespace ketrovan {

// Results of put and take (plain integers, not StatusCode values).
inline constexpr int kMapDone = 0;
inline constexpr int kMapTimeout = 1;
inline constexpr int kMapClosed = 2;

template <typename T>
class JobIdFutureMap {
 public:
  // Stores value under jobId, replacing any; kMapClosed (value not stored) once closed.
  int put(int32_t jobId, T&& value);
  // Moves the value of jobId out and erases it; waits up to timeoutMs (0 or less:
  // check once). A closed map still gives up the values it holds.
  int take(int32_t jobId, T& out, int64_t timeoutMs);
  // Copies the value of jobId and leaves it stored; waits as take does. A
  // member template, so the stores of values that cannot be copied lack it.
  template <typename Copy = T>
  int peek(int32_t jobId, Copy& out, int64_t timeoutMs);
  void close();

  // Moves out the entry with the smallest job number; false when the map is empty.
  bool takeFirst(int32_t& jobId, T& out);
  bool contains(int32_t jobId) const;
  // Entries held.
  size_t size() const;

 private:
  // Waits until jobId is stored, the map is closed or timeoutMs has passed;
  // the entry of jobId or the end.
  typename std::map<int32_t, T>::iterator waitForEntry(std::unique_lock<std::mutex>& lock, int32_t jobId,
                                                       int64_t timeoutMs);

  std::map<int32_t, T> mMap;
  bool mOpen = true;
  mutable std::mutex mMutex;
  std::condition_variable mCond;
};

}  // namespace ketrovan
