// File-system paths across the Python boundary, taken and given as the os
// module does (os.fsencode, os.fsdecode): str, bytes or os.PathLike in, str
// out. A file name that is not UTF-8 reaches Python as a str with surrogate
// escapes (sys.argv, os.listdir); through these it still names its file.
#pragma once

#include <string>

#include <pybind11/pybind11.h>

namespace ketrovan::python {

// A path argument: the bytes os.fsencode gives for it.
struct FsPath {
  std::string bytes;
};

// Text holding a path the runtime gave back, as os.fsdecode makes it a str.
pybind11::str fsDecoded(const std::string& bytes);

}  // namespace ketrovan::python

namespace pybind11::detail {

// Anything os.fsencode takes converts; any other object (no str, no bytes,
// no __fspath__) is left to the next overload. What os.fsencode raises for
// an object it takes goes through as it is: a str that cannot be encoded its
// UnicodeEncodeError, an os.PathLike its __fspath__'s own exception or the
// TypeError for a result that is neither str nor bytes.
template <>
struct type_caster<ketrovan::python::FsPath> {
  PYBIND11_TYPE_CASTER(ketrovan::python::FsPath, const_name("Union[str, bytes, os.PathLike]"));

  bool load(handle source, bool /*convert*/) {
    PyObject* raw = source.ptr();
    if (!PyUnicode_Check(raw) && !PyBytes_Check(raw) &&
        PyObject_HasAttrString(reinterpret_cast<PyObject*>(Py_TYPE(raw)), "__fspath__") == 0) {
      return false;
    }
    object path = reinterpret_steal<object>(PyOS_FSPath(raw));
    if (!path) throw error_already_set();
    if (PyUnicode_Check(path.ptr())) {
      path = reinterpret_steal<object>(PyUnicode_EncodeFSDefault(path.ptr()));
      if (!path) throw error_already_set();
    }
    value.bytes.assign(PyBytes_AS_STRING(path.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(path.ptr())));
    return true;
  }
};

}  // namespace pybind11::detail
