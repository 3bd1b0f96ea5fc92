// Module-level functions over the runtime's exported free functions.
#include <string>

#include <pybind11/stl.h>

#include <vyruntime/functions.h>

#include "bindings.h"

namespace ketrovan::python {

bool holdsNul(const std::string& path) { return path.find('\0') != std::string::npos; }

void checkPath(const std::string& path, const char* what) {
  if (holdsNul(path)) throw py::value_error(std::string(what) + " holds a NUL character");
}

void bindFunctions(py::module_& m) {
  // A path holding a NUL is refused with each function's own failure result.
  m.def("start_tracing_events",
        [](const std::string& path) { return !holdsNul(path) && startTracingEvents(path.c_str()); });
  m.def("stop_tracing_events", &stopTracingEvents);
  m.def("get_model_summary",
        [](const std::string& path) { return holdsNul(path) ? std::string() : getModelSummary(path); });
  m.def("get_available_device_numbers", &getAvailableDeviceNumbers);
}

}  // namespace ketrovan::python
