// Python classes of the records that cross the API besides the core types:
// LogLevel with set_log_level, CacheType, CacheInfo, DataType and BatchParam.
#include <vyruntime/functions.h>
#include <vyruntime/types.h>

#include "bindings.h"

namespace ketrovan::python {

// Exposes the log level control and plain data records to Python. LogLevel and CacheType are
// registered before the function and the record that use them, so the generated signatures name
// the Python types and not the C++ ones. The records have read-write fields and no checks on what
// is assigned.
void bindLogging(py::module_& m) {
  py::enum_<LogLevel>(m, "LogLevel")
      .value("Debug", LogLevel::Debug)
      .value("Info", LogLevel::Info)
      .value("Warn", LogLevel::Warn)
      .value("Err", LogLevel::Err)
      .value("Fatal", LogLevel::Fatal)
      .value("Off", LogLevel::Off);
  m.def("set_log_level", &setLogLevel);
}

void bindRecordTypes(py::module_& m) {
  py::enum_<CacheType>(m, "CacheType")
      .value("Default", CacheType::Default)
      .value("Batch", CacheType::Batch)
      .value("Error", CacheType::Error);

  py::class_<CacheInfo>(m, "CacheInfo")
      .def(py::init<>())
      .def_readwrite("cache_type", &CacheInfo::cache_type)
      .def_readwrite("name", &CacheInfo::name)
      .def_readwrite("layer_hash", &CacheInfo::layer_hash)
      .def_readwrite("size", &CacheInfo::size)
      .def_readwrite("num_batches", &CacheInfo::num_batches);

  py::enum_<DataType>(m, "DataType")
      .value("Float32", DataType::Float32)
      .value("Float16", DataType::Float16)
      .value("Int8", DataType::Int8)
      .value("Uint8", DataType::Uint8)
      .value("Error", DataType::Error);

  // Model.infer takes a list of these as param. pybind11 copies the elements into a C++ vector, so
  // changing an object from another thread does not reach a call that is already running.
  py::class_<BatchParam>(m, "BatchParam")
      .def(py::init<>())
      .def_readwrite("sequence_length", &BatchParam::sequence_length)
      .def_readwrite("cache_size", &BatchParam::cache_size)
      .def_readwrite("cache_id", &BatchParam::cache_id);
}

}  // namespace ketrovan::python
