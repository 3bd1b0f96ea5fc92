// HostMemoryReservation: host memory a request holds, for the whole process,
// from its check until its allocations are done. Every request reserves
// against the same reading of the memory available (os::availableMemoryReading)
// less what the others hold and what was taken since that reading, so
// requests made together are served only while they fit.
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
  // Ends the hold. What it held counts as taken until the next reading of
  // the memory available, which shows what the allocations really took.
  void release();

 private:
  uint64_t mBytes = 0;
};

}  // namespace ketrovan
