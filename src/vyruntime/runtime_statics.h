// The runtime's load-time objects, built in one place in a fixed order when the
// library is loaded and destroyed in reverse order when it is unloaded:
//   1. the logger set-up
//   2. the hardware description used for relocation
//   3. the process-wide repositioning host-memory pool
//   4. the hardware description of the configuration rules, vendor and product
//   5. the device layer's mutex
//   6. the driver layer's list of driver names
//   7. the trace-event recorder
// Each object is added here, in its slot, by the subsystem that owns it.
#pragma once

#include <mutex>

#include "driver_names.h"
#include "vyruntime/log_setup.h"

namespace ketrovan::internal {

struct RuntimeStatics {
  LoggerSetup loggerSetup;
  // Guards the host-buffer and card-memory maps of every card device; innermost.
  std::mutex deviceMutex;
  DriverNameList driverNames;
};

// The one instance; valid from load until unload.
RuntimeStatics& runtimeStatics();

}  // namespace ketrovan::internal
