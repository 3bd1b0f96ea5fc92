// Thread starts and the test hook that makes the system refuse them.
#include "os/os_thread.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <system_error>

namespace ketrovan::os {
namespace {

constexpr uint64_t kSystemAnswer = std::numeric_limits<uint64_t>::max();
std::atomic<uint64_t> gStartsLeft{kSystemAnswer};

// Takes one start from the hook's allowance; false when none is left.
bool granted() {
  uint64_t left = gStartsLeft.load();
  while (left != kSystemAnswer) {
    if (left == 0) return false;
    if (gStartsLeft.compare_exchange_weak(left, left - 1)) return true;
  }
  return true;
}

}  // namespace

bool startThread(std::thread& thread, std::function<void()> body, std::string& error) {
  if (!granted()) {
    error = std::make_error_code(std::errc::resource_unavailable_try_again).message();
    return false;
  }
  try {
    thread = std::thread(std::move(body));
  } catch (const std::system_error& refused) {
    error = refused.what();
    return false;
  }
  return true;
}

void setThreadStartsLeft(std::optional<uint64_t> starts) {
  gStartsLeft.store(starts ? std::min(*starts, kSystemAnswer - 1) : kSystemAnswer);
}

}  // namespace ketrovan::os
