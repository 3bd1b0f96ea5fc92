// The tests' bounded poll.
#include "support/wait_until.h"

#include <thread>

namespace ketrovan::testing {

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    // Checked only after done() was false, so done() runs at least once even with a zero bound. A
    // slow done() can overrun the bound.
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace ketrovan::testing
