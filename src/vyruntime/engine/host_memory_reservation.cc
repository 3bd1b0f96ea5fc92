// The process's one account of host memory held by requests and taken since
// the last reading of the memory available.
#include "vyruntime/engine/host_memory_reservation.h"

#include <mutex>

#include "os/device_io.h"
#include "vyruntime/base/saturating.h"

namespace ketrovan {
namespace {

struct Account {
  std::mutex mutex;
  uint64_t reading = 0;  // the number of the reading the figures below go with
  uint64_t held = 0;     // held by requests whose allocations are not done
  uint64_t taken = 0;    // spent by requests done since the reading
};

Account& account() {
  static Account instance;
  return instance;
}

// What is left of the memory available now. Read under the account's mutex
// only: no request ends between the reading and forgetting what was taken
// before it, so nothing done is missed by both.
uint64_t leftLocked(Account& books) {
  const os::MemoryReading reading = os::availableMemoryReading();
  if (reading.number != books.reading) {
    books.reading = reading.number;
    books.taken = 0;
  }
  const uint64_t used = saturatingAdd(books.held, books.taken);
  return reading.bytes > used ? reading.bytes - used : 0;
}

}  // namespace

uint64_t HostMemoryReservation::available() {
  Account& books = account();
  std::lock_guard<std::mutex> lock(books.mutex);
  return leftLocked(books);
}

bool HostMemoryReservation::reserve(uint64_t bytes, uint64_t& left) {
  Account& books = account();
  std::lock_guard<std::mutex> lock(books.mutex);
  left = leftLocked(books);
  if (bytes > left) return false;
  books.held += bytes;
  mBytes += bytes;
  return true;
}

void HostMemoryReservation::spend(uint64_t bytes) { mSpent = saturatingAdd(mSpent, bytes); }

void HostMemoryReservation::release() {
  if (mBytes == 0 && mSpent == 0) return;
  Account& books = account();
  std::lock_guard<std::mutex> lock(books.mutex);
  books.held -= mBytes;
  books.taken = saturatingAdd(books.taken, mSpent);
  mBytes = 0;
  mSpent = 0;
}

}  // namespace ketrovan
