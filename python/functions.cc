// Module-level functions over the runtime's exported free functions.
#include <string>

#include <pybind11/stl.h>

#include <vyruntime/functions.h>

#include "bindings.h"
#include "fs_path.h"

namespace ketrovan::python {

py::str fsDecoded(const std::string& bytes) {
  PyObject* text = PyUnicode_DecodeFSDefaultAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
  if (text == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(text);
}

bool holdsNul(const std::string& path) { return path.find('\0') != std::string::npos; }

void checkPath(const std::string& path, const char* what) {
  if (holdsNul(path)) throw py::value_error(std::string(what) + " holds a NUL character");
}

void bindFunctions(py::module_& m) {
  // A path holding a NUL is refused with each function's own failure result.
  m.def("start_tracing_events",
        [](const FsPath& path) { return !holdsNul(path.bytes) && startTracingEvents(path.bytes.c_str()); });
  m.def("stop_tracing_events", &stopTracingEvents);
  // The summary shows the path as given.
  m.def("get_model_summary", [](const FsPath& path) {
    return fsDecoded(holdsNul(path.bytes) ? std::string() : getModelSummary(path.bytes));
  });
  m.def("get_available_device_numbers", &getAvailableDeviceNumbers);
}

}  // namespace ketrovan::python
