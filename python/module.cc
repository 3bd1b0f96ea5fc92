// Entry point of the vyruntime module: pybind11's interpreter check and module
// creation; the definition sets up numpy's array interface, then creates the
// version submodule, the class groups in their fixed order, and last the
// VyRuntimeError class with its translator.
#include <exception>
#include <string>
#include <utility>

#include <pybind11/numpy.h>

#include <vyruntime/functions.h>

#include "bindings.h"
#include "error_message.h"
#include "variant_handle.h"

namespace ketrovan::python {
namespace {

class VyRuntimeError : public std::exception {
 public:
  explicit VyRuntimeError(StatusCode code) : mMessage(errorMessage(code, getVyRuntimeVersion())) {}
  explicit VyRuntimeError(std::string message) : mMessage(std::move(message)) {}
  const char* what() const noexcept override { return mMessage.c_str(); }

 private:
  std::string mMessage;
};

void bindVersion(py::module_& m) {
  py::module_ version = m.def_submodule("version");
  version.attr("__version__") = getVyRuntimeVersion();
  version.attr("__git_version__") = getVyRuntimeGitVersion();
  version.attr("__vendor__") = getVyRuntimeVendor();
  version.attr("__product__") = getVyRuntimeProduct();
}

void bindError(py::module_& m) {
  // One class for the life of the process, whatever happens to the module.
  static const py::handle errorClass =
      py::exception<VyRuntimeError>(m, "VyRuntimeError", PyExc_RuntimeError).release();
  m.attr("VyRuntimeError") = errorClass;
  py::register_exception_translator([](std::exception_ptr error) {
    try {
      if (error) std::rethrow_exception(error);
    } catch (const VyRuntimeError& e) {
      PyErr_SetString(errorClass.ptr(), e.what());
    }
  });
}

}  // namespace

void checkStatus(StatusCode status) {
  if (status != StatusCode::OK) throw VyRuntimeError(status);
}

void raiseError(const std::string& text) { throw VyRuntimeError(text); }

namespace {

void defineModule(py::module_& m) {
  // numpy's array interface is fetched here, once and under the GIL, so no
  // thread's first array argument has to set it up while others wait for it.
  py::detail::npy_api::get();
  bindVersion(m);
  bindCoreTypes(m);
  bindModelConfig(m);
  bindLogging(m);
  bindRecordTypes(m);
  bindFunctions(m);
  bindAccelerator(m);
  bindArrays(m);
  bindFutures(m);
  // Both classes exist before their methods, so that the signature of
  // Model.get_model_variant_handle names the handle's class.
  ModelClass model(m, "Model");
  HandleClass handle(m, "ModelVariantHandle");
  bindModel(model);
  bindModelVariantHandle(handle);
  bindError(m);
}

// The module definition of the first initialisation stays untouched for the
// life of the process: the interpreter keeps a reference to it in its table
// of extensions. A later initialisation (which fails: the types are
// registered already) gets a definition of its own.
PyModuleDef* moduleDefinition() {
  static py::module_::module_def first;
  static bool used = false;
  if (!used) {
    used = true;
    return &first;
  }
  return new py::module_::module_def();
}

}  // namespace
}  // namespace ketrovan::python

// pybind11's standard module entry, with the module's creation inside the
// guarded block, so a failure there raises ImportError too.
extern "C" PYBIND11_EXPORT PyObject* PyInit_vyruntime() {
  PYBIND11_CHECK_PYTHON_VERSION
  PYBIND11_ENSURE_INTERNALS_READY
  try {
    auto m = ketrovan::python::py::module_::create_extension_module("vyruntime", nullptr,
                                                                     ketrovan::python::moduleDefinition());
    ketrovan::python::defineModule(m);
    return m.ptr();  // the creation's reference goes to the interpreter
  }
  PYBIND11_CATCH_INIT_EXCEPTIONS
}
