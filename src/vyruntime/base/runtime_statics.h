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

#include "chipdesc/platform.h"
#include "driver_names.h"
#include "vyruntime/base/log_setup.h"
#include "vyruntime/base/trace.h"
#include "vyruntime/data_layout/reposition_pool.h"

namespace ketrovan::internal {

struct RuntimeStatics {
  LoggerSetup loggerSetup;                // 1
  Platform relocationPlatform;            // 2
  RepositionPool repositionPool;          // 3
  Platform configurationPlatform;         // 4
  // Guards the host-buffer and card-memory maps of every card device; innermost.
  std::mutex deviceMutex;                 // 5
  DriverNameList driverNames;             // 6
  TraceRecorder traceRecorder;            // 7
};

// The one instance; valid from load until unload.
RuntimeStatics& runtimeStatics();

// Slot 2: the hardware description that relocation reads; never changed after load.
const Platform& relocationPlatform();
// Slot 4: the hardware description of the configuration rules and of the vendor
// and product getters; never changed after load.
const Platform& configurationPlatform();
// Slot 7: the process-wide trace-event recorder.
TraceRecorder& traceRecorder();

}  // namespace ketrovan::internal
