// Turning core errors and internal failures into Python exceptions.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "error.hpp"

namespace torvo::bind {

namespace py = pybind11;

// Raises `type` with `message` as a pending Python exception.
[[noreturn]] void raise_py(PyObject* type, const std::string& message);

// MemoryError "out of memory: a list of {entries} entries cannot be made".
[[noreturn]] void raise_out_of_memory(std::size_t entries);

// The Python exception of a core error: ValueError for DimensionMismatch and InvalidParameter,
// RuntimeError for every other kind; the message is the error's display text.
[[noreturn]] void torvo_err(const TorvoError& error);

// The value of a core result, or its error raised through torvo_err.
template <class T>
T unwrap(Result<T>&& result) {
  if (!result.ok()) torvo_err(result.error());
  return std::move(result).value();
}

// Reports InternalFailure (a broken invariant inside a call) as RuntimeError instead of ending the process,
// and a failed allocation as MemoryError: OutOfMemory with its own text, any other std::bad_alloc or
// std::length_error with a text saying the memory ran out.
void install_exception_translators();

}  // namespace torvo::bind
