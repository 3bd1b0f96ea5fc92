// A fresh emulated platform on the real clock and the accelerator opened on its
// card 0, for the benchmarks that run work on the emulated card.
#pragma once

#include <memory>
#include <stdexcept>

#include "emu/emulated_platform.h"
#include "os/device_io.h"
#include "os/os_clock.h"
#include "vyruntime/accelerator_impl.h"

namespace ketrovan::bench {

class BenchCard {
 public:
  BenchCard() {
    emu::resetPlatform();
    os::useSteppedClock(false);
    os::setTimerPeriodAnswer(0);
    StatusCode status = StatusCode::InternalError;
    accelerator = AcceleratorImpl::create(0, status);
    if (status != StatusCode::OK) throw std::runtime_error("no accelerator");
  }
  ~BenchCard() {
    accelerator.reset();
    emu::resetPlatform();
  }
  BenchCard(const BenchCard&) = delete;
  BenchCard& operator=(const BenchCard&) = delete;

  std::shared_ptr<emu::EmulatedCard> card() const { return emu::card(0); }

  std::unique_ptr<AcceleratorImpl> accelerator;
};

}  // namespace ketrovan::bench
