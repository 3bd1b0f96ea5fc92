// A fresh emulated platform on the real clock and the accelerator opened on its
// card 0, for the benchmarks that run work on the emulated card.
#pragma once

#include <sys/resource.h>

#include <memory>
#include <stdexcept>

#include "emu/emulated_platform.h"
#include "os/device_io.h"
#include "os/os_clock.h"
#include "vyruntime/card/accelerator_impl.h"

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

// CPU time of the whole process (every thread) in microseconds and its
// voluntary context switches so far.
struct ProcessUsage {
  double cpuUs = 0;
  double switches = 0;

  static ProcessUsage now() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto us = [](const timeval& t) {
      return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec);
    };
    return {us(usage.ru_utime) + us(usage.ru_stime), static_cast<double>(usage.ru_nvcsw)};
  }
};

}  // namespace ketrovan::bench
