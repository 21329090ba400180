// Argument conversion: every Python argument reaches the core through these helpers.
//
// Converters raise TypeError or OverflowError with texts that read like Python ("expected a
// sequence of numbers, got str", "sequence item 2: expected an integer from 0 to ..., got -1"), never
// naming an internal type. `arg` wraps one conversion so that such an error is raised again, of the
// same class, as "argument '{name}': {message}" with the first error as its cause; others pass unchanged.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/errors.hpp"
#include "learner/eval_set.hpp"
#include "platform/matrix.hpp"
#include "platform/page_release.hpp"

namespace torvo::bind {

namespace py = pybind11;

// Re-raises a TypeError or OverflowError as "argument '{name}': {message}" (cause kept); others unchanged.
[[noreturn]] void reraise_as_argument_error(const char* name, py::error_already_set& error);

template <class F>
auto arg(const char* name, F&& convert) -> decltype(convert()) {
  try {
    return convert();
  } catch (py::error_already_set& e) {
    reraise_as_argument_error(name, e);
  }
}

// --- raw converters (the host's exceptions, no argument frame) -------------------------------

// A two-dimensional float64 NumPy array of any strides or memory order, as a matrix.
Matrix to_matrix(py::handle obj);
// The matrix of an array already accepted as two-dimensional float64: a packed (C-contiguous,
// aligned) array is read where it lies, through a read-only export held as long as the matrix lives;
// any other layout is copied. A caller writing into the array during the call gets unspecified
// values for that call, never a crash; the matrix itself never writes into it.
Matrix to_array2(const py::array& array);
bool is_float64_matrix(py::handle obj);

std::uint64_t to_u64(py::handle obj);
std::int64_t to_i64(py::handle obj);
double to_f64(py::handle obj);
bool to_bool(py::handle obj);
std::string to_str(py::handle obj);
std::vector<double> to_f64_list(py::handle obj);
std::vector<std::int64_t> to_i64_list(py::handle obj);
// A sequence of sequences of numbers (rows may differ in length).
std::vector<std::vector<double>> to_f64_rows(py::handle obj);
// As to_i64_list; OverflowError for a value outside the signed 32-bit range.
std::vector<std::int32_t> to_i32_list(py::handle obj);
std::vector<std::uint64_t> to_u64_list(py::handle obj);
std::vector<std::string> to_str_list(py::handle obj);
// Integers in -128..127; OverflowError outside.
std::vector<std::int8_t> to_i8_list(py::handle obj);

// --- framed converters: TypeError "argument '{name}': ..." ------------------------------------

inline Matrix arg_matrix(const char* name, py::handle obj) {
  return arg(name, [&] { return to_matrix(obj); });
}
inline std::uint64_t arg_u64(const char* name, py::handle obj) {
  return arg(name, [&] { return to_u64(obj); });
}
inline std::int64_t arg_i64(const char* name, py::handle obj) {
  return arg(name, [&] { return to_i64(obj); });
}
inline double arg_f64(const char* name, py::handle obj) {
  return arg(name, [&] { return to_f64(obj); });
}
inline bool arg_bool(const char* name, py::handle obj) {
  return arg(name, [&] { return to_bool(obj); });
}
inline std::string arg_str(const char* name, py::handle obj) {
  return arg(name, [&] { return to_str(obj); });
}
inline std::vector<double> arg_f64_list(const char* name, py::handle obj) {
  return arg(name, [&] { return to_f64_list(obj); });
}
inline std::vector<std::int64_t> arg_i64_list(const char* name, py::handle obj) {
  return arg(name, [&] { return to_i64_list(obj); });
}
inline std::vector<std::int32_t> arg_i32_list(const char* name, py::handle obj) {
  return arg(name, [&] { return to_i32_list(obj); });
}
inline std::vector<std::uint64_t> arg_u64_list(const char* name, py::handle obj) {
  return arg(name, [&] { return to_u64_list(obj); });
}
inline std::vector<std::string> arg_str_list(const char* name, py::handle obj) {
  return arg(name, [&] { return to_str_list(obj); });
}

// None (or an omitted argument) gives nothing; anything else goes through `convert`.
template <class F>
auto optional_arg(py::handle obj, F&& convert) -> std::optional<decltype(convert(obj))> {
  if (!obj || obj.is_none()) return std::nullopt;
  return convert(obj);
}

// --- targets, weights, treatments, coordinates, evaluation sets ------------------------------

// Classification when y's dtype.kind is "b", "i" or "u", or (without a readable dtype) when y
// converts to a list of integers.
bool is_integer(py::handle y);
// `y` itself, or a boolean array cast to int64 (False and True are the labels 0 and 1).
py::object as_int_labels(py::handle y);
// Non-negative integer labels; a boolean array is first cast to int64. `hint` follows the refusal of
// a negative label.
std::vector<std::uint64_t> extract_class_labels(py::handle y, std::string_view hint = {});
void check_finite_target(const std::vector<double>& values);

// `y` of fit must be one-dimensional, of integers or booleans (classification) or floats
// (regression). An array of another shape or element type is a TypeError "argument 'y': ..." that
// says so; `target_arg` gives a failed conversion of `y` the same frame.
void check_target_form(py::handle y);
[[noreturn]] void reraise_as_target_error(py::error_already_set& error);

template <class F>
auto target_arg(F&& convert) -> decltype(convert()) {
  try {
    return convert();
  } catch (py::error_already_set& e) {
    reraise_as_target_error(e);
  }
}
void validate_sample_weight(const std::vector<double>& weights, std::size_t n_rows);
std::vector<std::uint64_t> extract_treatment_labels(const std::vector<std::int64_t>& arms);
std::vector<std::pair<double, double>> parse_coords(py::handle coords);

// The core's eval set: `Classif` when y_val holds integers (labels checked as fit checks y), else
// `Regress` with finite values.
std::optional<EvalSet> parse_eval_set(const std::optional<std::pair<py::object, py::object>>& eval_set);

// --- results back to Python -------------------------------------------------------------------

py::array_t<double> to_numpy(const std::vector<double>& values);
py::array_t<double> to_numpy(const Matrix& matrix);
// The same without a copy: the array takes the buffer over.
py::array_t<double> to_numpy(std::vector<double>&& values);
py::array_t<double> to_numpy(Matrix&& matrix);

// Hands a vector's buffer to NumPy as an array of `Out` (of the same size as T) without a copy: the
// vector moves onto the heap and a capsule frees it with the array. Freeing hundreds of megabytes
// is slow on one thread, so the pool gives a large buffer's pages back first.
template <class Out, class T, class Alloc>
py::array_t<Out> adopt_vector(std::vector<T, Alloc>&& values, std::vector<py::ssize_t> shape) {
  static_assert(sizeof(Out) == sizeof(T));
  using Storage = std::vector<T, Alloc>;
  auto* owned = new Storage(std::move(values));
  py::capsule free_when_done(owned, [](void* p) {
    auto* storage = static_cast<Storage*>(p);
    release_pages_in_parallel(storage->data(), storage->size() * sizeof(T));
    delete storage;
  });
  return py::array_t<Out>(std::move(shape), reinterpret_cast<Out*>(owned->data()), free_when_done);
}

}  // namespace torvo::bind
