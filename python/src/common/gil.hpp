// Long work runs with the interpreter lock released; it is taken back before anything Python is touched.
#pragma once

#include <pybind11/pybind11.h>

#include <utility>

namespace torvo::bind {

template <class F>
decltype(auto) without_gil(F&& work) {
  pybind11::gil_scoped_release release;
  return std::forward<F>(work)();
}

}  // namespace torvo::bind
