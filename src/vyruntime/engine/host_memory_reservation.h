// HostMemoryReservation: host memory a request holds, for the whole process,
// from its check until its allocations are done. Every request reserves
// against the same reading of the memory available (os::availableMemoryReading)
// less what the others hold and what was taken since that reading, so
// requests made together are served only while they fit. What a request
// really allocated counts as taken until the next reading shows it; the rest
// of its hold is free again as soon as it ends.
#pragma once

#include <cstdint>

namespace ketrovan {

class HostMemoryReservation {
 public:
  HostMemoryReservation() = default;
  ~HostMemoryReservation() { release(); }
  HostMemoryReservation(const HostMemoryReservation&) = delete;
  HostMemoryReservation& operator=(const HostMemoryReservation&) = delete;

  // Holds bytes more when they fit in what is left of the memory available
  // now; left gets what was left before. False, with nothing more held, when
  // they do not fit.
  bool reserve(uint64_t bytes, uint64_t& left);
  // What is left of the memory available now for a request (nothing held).
  // Every reading of the figure goes through the account.
  static uint64_t available();
  // Books bytes the request allocated and handed out (blocks made, arrays
  // and lists given to the caller), within the hold or beyond it.
  void spend(uint64_t bytes);
  // Ends the hold. What was spent counts as taken until the next reading of
  // the memory available, which shows what the allocations really took; the
  // rest of the hold leaves the account now.
  void release();

 private:
  uint64_t mBytes = 0;
  uint64_t mSpent = 0;
};

}  // namespace ketrovan
