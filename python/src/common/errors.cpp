#include "common/errors.hpp"

#include <new>
#include <stdexcept>
#include <string>

namespace torvo::bind {

void raise_py(PyObject* type, const std::string& message) {
  // The whole text, also past an embedded NUL (messages may quote the caller's own text).
  PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
  if (text != nullptr) {
    PyErr_SetObject(type, text);
    Py_DECREF(text);
  }
  throw py::error_already_set();
}

void raise_out_of_memory(std::size_t entries) {
  raise_py(PyExc_MemoryError, "out of memory: a list of " + std::to_string(entries) + " entries cannot be made");
}

void torvo_err(const TorvoError& error) {
  const bool value_error = error.kind() == TorvoError::Kind::DimensionMismatch ||
                           error.kind() == TorvoError::Kind::InvalidParameter;
  raise_py(value_error ? PyExc_ValueError : PyExc_RuntimeError, error.display());
}

namespace {
// An allocation failed that no setting is known to have driven.
constexpr const char* kOutOfMemory = "out of memory: this call asked for more memory than the machine could give";
}  // namespace

void install_exception_translators() {
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const InternalFailure& e) {
      PyErr_SetString(PyExc_RuntimeError, (std::string("internal error: ") + e.what()).c_str());
    } catch (const OutOfMemory& e) {
      PyErr_SetString(PyExc_MemoryError, e.what());
    } catch (const std::bad_alloc&) {
      // MemoryError with a text of ours rather than the C++ library's ("std::bad_alloc", "vector::reserve").
      PyErr_SetString(PyExc_MemoryError, kOutOfMemory);
    } catch (const std::length_error&) {
      PyErr_SetString(PyExc_MemoryError, kOutOfMemory);
    }
  });
}

}  // namespace torvo::bind
