#include "common/convert.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "platform/number_text.hpp"
#include "platform/parallel.hpp"

namespace torvo::bind {

namespace {

// Below this, one thread copies a matrix in less time than waking the pool takes.
constexpr std::size_t kParallelCopyBytes = std::size_t{16} << 20;
constexpr std::size_t kCopyPieceBytes = std::size_t{4} << 20;

std::string type_name(py::handle obj) { return Py_TYPE(obj.ptr())->tp_name; }

[[noreturn]] void raise_type_error(const std::string& message) { raise_py(PyExc_TypeError, message); }

[[noreturn]] void throw_pending() { throw py::error_already_set(); }

bool is_ndarray(py::handle obj) { return py::isinstance<py::array>(obj); }

// dtype.kind of an ndarray ('f', 'i', 'u', 'b', ...).
char array_kind(const py::array& a) { return a.dtype().kind(); }

void refuse_text(py::handle obj, const char* target) {
  if (PyUnicode_Check(obj.ptr())) raise_type_error(std::string("Can't extract `str` to `") + target + "`");
}

Py_ssize_t sequence_length(py::handle obj) {
  if (!PySequence_Check(obj.ptr())) {
    raise_type_error("'" + type_name(obj) + "' object cannot be converted to 'Sequence'");
  }
  const Py_ssize_t n = PySequence_Size(obj.ptr());
  if (n < 0) throw_pending();
  return n;
}

template <class T, class Item>
std::vector<T> convert_sequence(py::handle obj, Item&& item) {
  const Py_ssize_t n = sequence_length(obj);
  std::vector<T> out;
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    auto element = py::reinterpret_steal<py::object>(PySequence_GetItem(obj.ptr(), i));
    if (!element) throw_pending();
    out.push_back(item(element));
  }
  return out;
}

// A one-dimensional ndarray cast (by NumPy) to the element type T, then copied.
template <class T>
std::vector<T> copy_1d(const py::array& a) {
  auto typed = py::array_t<T, py::array::forcecast>::ensure(a);
  if (!typed) throw_pending();
  const auto n = static_cast<std::size_t>(typed.shape(0));
  std::vector<T> out(n);
  const auto stride = typed.strides(0);
  const char* base = reinterpret_cast<const char*>(typed.data());
  if (stride == static_cast<py::ssize_t>(sizeof(T))) {
    if (n) std::memcpy(out.data(), base, n * sizeof(T));
  } else {
    for (std::size_t i = 0; i < n; ++i) std::memcpy(&out[i], base + static_cast<py::ssize_t>(i) * stride, sizeof(T));
  }
  return out;
}

}  // namespace

void reraise_as_argument_error(const char* name, py::error_already_set& error) {
  if (!error.matches(PyExc_TypeError)) throw;
  const std::string message = std::string("argument '") + name + "': " + py::str(error.value()).cast<std::string>();
  py::raise_from(error, PyExc_TypeError, message.c_str());
  throw py::error_already_set();
}

bool is_float64_matrix(py::handle obj) {
  if (!is_ndarray(obj)) return false;
  auto a = py::reinterpret_borrow<py::array>(obj);
  return a.ndim() == 2 && a.dtype().equal(py::dtype::of<double>());
}

Matrix to_matrix(py::handle obj) {
  if (!is_ndarray(obj)) {
    raise_type_error("expected a two-dimensional float64 NumPy array, got '" + type_name(obj) + "'");
  }
  auto a = py::reinterpret_borrow<py::array>(obj);
  if (!a.dtype().equal(py::dtype::of<double>())) {
    raise_type_error("expected a two-dimensional float64 NumPy array, got an array of dtype " +
                     py::str(a.dtype()).cast<std::string>());
  }
  if (a.ndim() != 2) {
    raise_type_error("expected a two-dimensional float64 NumPy array, got a " + std::to_string(a.ndim()) +
                     "-dimensional array");
  }
  return to_array2(a);
}

Matrix to_array2(const py::array& a) {
  const auto rows = static_cast<std::size_t>(a.shape(0));
  const auto cols = static_cast<std::size_t>(a.shape(1));
  if (rows == 0 || cols == 0) return Matrix(rows, cols);
  const char* base = static_cast<const char*>(a.data());
  const py::ssize_t rs = a.strides(0), cs = a.strides(1);
  const bool aligned = reinterpret_cast<std::uintptr_t>(base) % alignof(double) == 0;
  const bool packed = aligned && cs == sizeof(double) && rs == static_cast<py::ssize_t>(cols * sizeof(double));
  Matrix out = Matrix::uninitialized(rows, cols);
  double* const dst = out.data();
  auto copy_rows = [&](std::size_t first, std::size_t last) {
    if (packed) {
      const char* src = base + static_cast<py::ssize_t>(first) * rs;
      std::memcpy(dst + first * cols, src, (last - first) * cols * sizeof(double));
      return;
    }
    for (std::size_t r = first; r < last; ++r) {
      const char* src = base + static_cast<py::ssize_t>(r) * rs;
      for (std::size_t c = 0; c < cols; ++c) {
        std::memcpy(dst + r * cols + c, src + static_cast<py::ssize_t>(c) * cs, sizeof(double));
      }
    }
  };
  // A large matrix is copied by the pool in pieces, each faulting in its own fresh pages.
  const std::size_t bytes = rows * cols * sizeof(double);
  if (bytes < kParallelCopyBytes) {
    copy_rows(0, rows);
  } else {
    const std::size_t piece_rows = std::max<std::size_t>(1, kCopyPieceBytes / (cols * sizeof(double)));
    parallel_run((rows + piece_rows - 1) / piece_rows, [&](std::size_t i) {
      copy_rows(i * piece_rows, std::min(rows, (i + 1) * piece_rows));
    }, Grain::Fine);
  }
  return out;
}

std::uint64_t to_u64(py::handle obj) {
  auto index = py::reinterpret_steal<py::object>(PyNumber_Index(obj.ptr()));
  if (!index) throw_pending();
  const unsigned long long v = PyLong_AsUnsignedLongLong(index.ptr());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw_pending();
  return v;
}

std::int64_t to_i64(py::handle obj) {
  auto index = py::reinterpret_steal<py::object>(PyNumber_Index(obj.ptr()));
  if (!index) throw_pending();
  const long long v = PyLong_AsLongLong(index.ptr());
  if (v == -1 && PyErr_Occurred()) throw_pending();
  return v;
}

double to_f64(py::handle obj) {
  if (PyFloat_CheckExact(obj.ptr())) return PyFloat_AS_DOUBLE(obj.ptr());
  const double v = PyFloat_AsDouble(obj.ptr());
  if (v == -1.0 && PyErr_Occurred()) throw_pending();
  return v;
}

bool to_bool(py::handle obj) {
  if (PyBool_Check(obj.ptr())) return obj.ptr() == Py_True;
  if (type_name(obj) == "numpy.bool" || type_name(obj) == "numpy.bool_") return PyObject_IsTrue(obj.ptr()) == 1;
  raise_type_error("expected a bool, got '" + type_name(obj) + "'");
}

std::string to_str(py::handle obj) {
  if (!PyUnicode_Check(obj.ptr())) raise_type_error("expected a str, got '" + type_name(obj) + "'");
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(obj.ptr(), &size);
  if (data == nullptr) throw_pending();
  return std::string(data, static_cast<std::size_t>(size));
}

std::vector<double> to_f64_list(py::handle obj) {
  refuse_text(obj, "Vec");
  if (is_ndarray(obj)) {
    auto a = py::reinterpret_borrow<py::array>(obj);
    const char kind = array_kind(a);
    if (a.ndim() == 1 && (kind == 'f' || kind == 'i' || kind == 'u' || kind == 'b')) return copy_1d<double>(a);
  }
  return convert_sequence<double>(obj, [](py::handle item) { return to_f64(item); });
}

std::vector<std::int64_t> to_i64_list(py::handle obj) {
  refuse_text(obj, "Vec");
  if (is_ndarray(obj)) {
    auto a = py::reinterpret_borrow<py::array>(obj);
    const char kind = array_kind(a);
    if (a.ndim() == 1 && kind == 'i') return copy_1d<std::int64_t>(a);
    if (a.ndim() == 1 && kind == 'u') {
      const auto values = copy_1d<std::uint64_t>(a);
      std::vector<std::int64_t> out(values.size());
      for (std::size_t i = 0; i < values.size(); ++i) {
        if (values[i] > static_cast<std::uint64_t>(INT64_MAX)) {
          raise_py(PyExc_OverflowError, "Python int too large to convert to C long");
        }
        out[i] = static_cast<std::int64_t>(values[i]);
      }
      return out;
    }
  }
  return convert_sequence<std::int64_t>(obj, [](py::handle item) { return to_i64(item); });
}

std::vector<std::int32_t> to_i32_list(py::handle obj) {
  const auto values = to_i64_list(obj);
  std::vector<std::int32_t> out(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (values[i] < INT32_MIN || values[i] > INT32_MAX) {
      raise_py(PyExc_OverflowError, "Python int too large to convert to C int");
    }
    out[i] = static_cast<std::int32_t>(values[i]);
  }
  return out;
}

std::vector<std::int8_t> to_i8_list(py::handle obj) {
  const auto values = to_i64_list(obj);
  std::vector<std::int8_t> out(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (values[i] > 127) raise_py(PyExc_OverflowError, "signed char is greater than maximum");
    if (values[i] < -128) raise_py(PyExc_OverflowError, "signed char is less than minimum");
    out[i] = static_cast<std::int8_t>(values[i]);
  }
  return out;
}

std::vector<std::uint64_t> to_u64_list(py::handle obj) {
  refuse_text(obj, "Vec");
  if (is_ndarray(obj)) {
    // One-dimensional integer arrays in one copy, with the item-by-item path's values and errors.
    auto a = py::reinterpret_borrow<py::array>(obj);
    const char kind = array_kind(a);
    if (a.ndim() == 1 && kind == 'u') return copy_1d<std::uint64_t>(a);
    if (a.ndim() == 1 && kind == 'i') {
      const auto values = copy_1d<std::int64_t>(a);
      std::vector<std::uint64_t> out(values.size());
      for (std::size_t i = 0; i < values.size(); ++i) {
        if (values[i] < 0) raise_py(PyExc_OverflowError, "can't convert negative int to unsigned");
        out[i] = static_cast<std::uint64_t>(values[i]);
      }
      return out;
    }
  }
  return convert_sequence<std::uint64_t>(obj, [](py::handle item) { return to_u64(item); });
}

std::vector<std::string> to_str_list(py::handle obj) {
  refuse_text(obj, "Vec");
  return convert_sequence<std::string>(obj, [](py::handle item) { return to_str(item); });
}

bool is_integer(py::handle y) {
  PyObject* dtype = PyObject_GetAttrString(y.ptr(), "dtype");
  if (dtype != nullptr) {
    PyObject* kind = PyObject_GetAttrString(dtype, "kind");
    Py_DECREF(dtype);
    if (kind != nullptr) {
      if (PyUnicode_Check(kind)) {
        Py_ssize_t size = 0;
        const char* text = PyUnicode_AsUTF8AndSize(kind, &size);
        const bool integral = text != nullptr && size == 1 && (text[0] == 'b' || text[0] == 'i' || text[0] == 'u');
        PyErr_Clear();
        Py_DECREF(kind);
        return integral;
      }
      Py_DECREF(kind);
    }
  }
  PyErr_Clear();
  try {
    (void)to_i64_list(y);
    return true;
  } catch (py::error_already_set&) {
    return false;
  }
}

std::vector<std::uint64_t> extract_class_labels(py::handle y) {
  py::object source = py::reinterpret_borrow<py::object>(y);
  if (py::hasattr(source, "dtype") && py::hasattr(source.attr("dtype"), "kind")) {
    py::object kind = source.attr("dtype").attr("kind");
    if (py::isinstance<py::str>(kind) && kind.cast<std::string>() == "b") source = source.attr("astype")("int64");
  }
  PyErr_Clear();
  const auto values = to_i64_list(source);
  std::vector<std::uint64_t> labels(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (values[i] < 0) {
      raise_py(PyExc_ValueError, "negative class label " + std::to_string(values[i]) + " at index " +
                                     std::to_string(i) + "; class labels must be non-negative integers");
    }
    labels[i] = static_cast<std::uint64_t>(values[i]);
  }
  return labels;
}

namespace {

const std::string kTargetExpected =
    "expected one dimension of integers or booleans (classification) or of floats (regression)";

std::string shape_text(const py::array& a) {
  std::string text = "(";
  for (py::ssize_t d = 0; d < a.ndim(); ++d) {
    if (d > 0) text += ", ";
    text += std::to_string(a.shape(d));
  }
  return text + (a.ndim() == 1 ? ",)" : ")");
}

}  // namespace

void check_target_form(py::handle y) {
  if (!is_ndarray(y)) return;
  auto a = py::reinterpret_borrow<py::array>(y);
  if (a.ndim() != 1) raise_type_error("argument 'y': " + kTargetExpected + ", got an array of shape " + shape_text(a));
  const char kind = array_kind(a);
  if (kind != 'b' && kind != 'i' && kind != 'u' && kind != 'f' && kind != 'O') {
    raise_type_error("argument 'y': " + kTargetExpected + ", got an array of dtype " +
                     py::str(a.dtype()).cast<std::string>());
  }
}

void reraise_as_target_error(py::error_already_set& error) {
  if (!error.matches(PyExc_TypeError)) throw;
  const std::string message =
      "argument 'y': " + kTargetExpected + " (" + py::str(error.value()).cast<std::string>() + ")";
  py::raise_from(error, PyExc_TypeError, message.c_str());
  throw py::error_already_set();
}

void check_finite_target(const std::vector<double>& values) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (!std::isfinite(values[i])) {
      raise_py(PyExc_ValueError, "regression target contains non-finite value " + number_text(values[i]) +
                                     " at index " + std::to_string(i) +
                                     "; targets must be finite -- impute or filter missing values before fit");
    }
  }
}

void validate_sample_weight(const std::vector<double>& weights, std::size_t n_rows) {
  if (weights.size() != n_rows) {
    raise_py(PyExc_ValueError, "sample_weight has " + std::to_string(weights.size()) + " element(s) but x has " +
                                   std::to_string(n_rows) + " sample(s); one weight per sample is required");
  }
  bool any_nonzero = false;
  for (std::size_t i = 0; i < weights.size(); ++i) {
    const double w = weights[i];
    if (!std::isfinite(w)) {
      raise_py(PyExc_ValueError, "sample_weight[" + std::to_string(i) + "] is " + number_text(w) +
                                     "; all sample weights must be finite (no NaN/inf)");
    }
    if (w < 0.0) {
      raise_py(PyExc_ValueError,
               "sample_weight[" + std::to_string(i) + "] is " + number_text(w) + "; sample weights must be >= 0");
    }
    any_nonzero = any_nonzero || w != 0.0;
  }
  if (!any_nonzero) {
    raise_py(PyExc_ValueError, "all " + std::to_string(weights.size()) +
                                   " sample weights are zero; at least one sample must have positive weight");
  }
}

std::vector<std::uint64_t> extract_treatment_labels(const std::vector<std::int64_t>& arms) {
  std::vector<std::uint64_t> out(arms.size());
  for (std::size_t i = 0; i < arms.size(); ++i) {
    if (arms[i] < 0) {
      raise_py(PyExc_ValueError, "negative treatment arm " + std::to_string(arms[i]) + " at index " +
                                     std::to_string(i) +
                                     "; treatment must be encoded as non-negative integers (0=control, 1=treated, ...)");
    }
    out[i] = static_cast<std::uint64_t>(arms[i]);
  }
  return out;
}

namespace {

// Form 2: every item a tuple of exactly two numbers.
std::optional<std::vector<std::pair<double, double>>> coords_from_tuples(py::handle coords) {
  try {
    return convert_sequence<std::pair<double, double>>(coords, [](py::handle item) {
      if (!PyTuple_Check(item.ptr()) || PyTuple_GET_SIZE(item.ptr()) != 2) raise_type_error("not a pair");
      return std::pair{to_f64(PyTuple_GET_ITEM(item.ptr(), 0)), to_f64(PyTuple_GET_ITEM(item.ptr(), 1))};
    });
  } catch (py::error_already_set&) {
    return std::nullopt;
  }
}

// Form 3: every item a sequence of numbers.
std::optional<std::vector<std::vector<double>>> coords_from_lists(py::handle coords) {
  try {
    return convert_sequence<std::vector<double>>(coords, [](py::handle item) { return to_f64_list(item); });
  } catch (py::error_already_set&) {
    return std::nullopt;
  }
}

}  // namespace

std::vector<std::pair<double, double>> parse_coords(py::handle coords) {
  std::vector<std::pair<double, double>> pairs;
  if (is_float64_matrix(coords)) {
    const Matrix m = to_array2(py::reinterpret_borrow<py::array>(coords));
    if (m.cols() != 2) {
      raise_py(PyExc_ValueError, "coords array must have 2 columns (X, Y), got " + std::to_string(m.cols()));
    }
    for (std::size_t r = 0; r < m.rows(); ++r) pairs.emplace_back(m(r, 0), m(r, 1));
  } else if (PyUnicode_Check(coords.ptr())) {
    raise_py(PyExc_ValueError, "coords must be a numpy array (Nx2), list of (x, y) tuples, or list of [x, y] lists");
  } else if (auto tuples = coords_from_tuples(coords)) {
    pairs = std::move(*tuples);
  } else if (auto lists = coords_from_lists(coords)) {
    for (std::size_t i = 0; i < lists->size(); ++i) {
      const auto& item = (*lists)[i];
      if (item.size() != 2) {
        raise_py(PyExc_ValueError,
                 "coords[" + std::to_string(i) + "] must have 2 elements, got " + std::to_string(item.size()));
      }
      pairs.emplace_back(item[0], item[1]);
    }
  } else {
    raise_py(PyExc_ValueError, "coords must be a numpy array (Nx2), list of (x, y) tuples, or list of [x, y] lists");
  }
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const auto [x, y] = pairs[i];
    if (!std::isfinite(x) || !std::isfinite(y)) {
      raise_py(PyExc_ValueError, "coords[" + std::to_string(i) + "] = (" + number_text(x) + ", " + number_text(y) +
                                     ") must be finite (no NaN/inf) \u2014 non-finite coordinates silently corrupt "
                                     "spatial distance calculations");
    }
  }
  return pairs;
}

std::optional<EvalSet> parse_eval_set(const std::optional<std::pair<py::object, py::object>>& eval_set) {
  if (!eval_set) return std::nullopt;
  Matrix x = to_matrix(eval_set->first);
  const py::object& y = eval_set->second;
  if (is_integer(y)) return EvalSet{EvalSetClassif{std::move(x), extract_class_labels(y)}};
  auto values = to_f64_list(y);
  check_finite_target(values);
  return EvalSet{EvalSetRegress{std::move(x), std::move(values)}};
}

py::array_t<double> to_numpy(const std::vector<double>& values) {
  py::array_t<double> out(static_cast<py::ssize_t>(values.size()));
  if (!values.empty()) std::memcpy(out.mutable_data(), values.data(), values.size() * sizeof(double));
  return out;
}

py::array_t<double> to_numpy(const Matrix& matrix) {
  py::array_t<double> out({static_cast<py::ssize_t>(matrix.rows()), static_cast<py::ssize_t>(matrix.cols())});
  if (!matrix.empty()) {
    std::memcpy(out.mutable_data(), matrix.data(), matrix.rows() * matrix.cols() * sizeof(double));
  }
  return out;
}

py::array_t<double> to_numpy(std::vector<double>&& values) {
  const auto n = static_cast<py::ssize_t>(values.size());
  return adopt_vector<double>(std::move(values), {n});
}

py::array_t<double> to_numpy(Matrix&& matrix) {
  const auto rows = static_cast<py::ssize_t>(matrix.rows());
  const auto cols = static_cast<py::ssize_t>(matrix.cols());
  return adopt_vector<double>(std::move(matrix.values_mut()), {rows, cols});
}

}  // namespace torvo::bind
