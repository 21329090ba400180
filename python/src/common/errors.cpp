#include "common/errors.hpp"

namespace torvo::bind {

void raise_py(PyObject* type, const std::string& message) {
  PyErr_SetString(type, message.c_str());
  throw py::error_already_set();
}

void torvo_err(const TorvoError& error) {
  const bool value_error = error.kind() == TorvoError::Kind::DimensionMismatch ||
                           error.kind() == TorvoError::Kind::InvalidParameter;
  raise_py(value_error ? PyExc_ValueError : PyExc_RuntimeError, error.display());
}

void install_exception_translators() {
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const InternalFailure& e) {
      PyErr_SetString(PyExc_RuntimeError, (std::string("internal error: ") + e.what()).c_str());
    }
  });
}

}  // namespace torvo::bind
