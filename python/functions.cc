// Module-level functions over the runtime's exported free functions.
#include <string>

#include <pybind11/stl.h>

#include <vyruntime/functions.h>

#include "bindings.h"

namespace ketrovan::python {

void bindFunctions(py::module_& m) {
  m.def("start_tracing_events", [](const std::string& path) {
    // A path the C API would cut at an embedded NUL names no file that can be created.
    if (path.find('\0') != std::string::npos) return false;
    return startTracingEvents(path.c_str());
  });
  m.def("stop_tracing_events", &stopTracingEvents);
  m.def("get_model_summary", &getModelSummary);
  m.def("get_available_device_numbers", &getAvailableDeviceNumbers);
}

}  // namespace ketrovan::python
