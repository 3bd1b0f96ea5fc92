// JobIdFutureMap<T>: the store that the asynchronous job manager keeps per kind
// of value (completion promises, completion futures, output lists). A map from
// job number to value with an open flag and a blocking take under a deadline;
// every insertion and the close wake all waiters, since waiters for different job
// numbers share one condition variable. Explicitly instantiated in its .cc for
// the manager's three value types.
#pragma once

#include <condition_variable>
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
  void close();

  // Moves out the entry with the smallest job number; false when the map is empty.
  bool takeFirst(int32_t& jobId, T& out);

 private:
  std::map<int32_t, T> mMap;
  bool mOpen = true;
  std::mutex mMutex;
  std::condition_variable mCond;
};

}  // namespace ketrovan
