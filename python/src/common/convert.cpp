/*
 * Converts Python arguments into the C++ values the models take (matrices, integers, floats,
 * bools, strings and lists of these) and converts model outputs back into NumPy arrays. On bad
 * input the converters replace the host's own message with a fixed TypeError, OverflowError or
 * ValueError text, and list converters prefix the index of the failing item. A two-dimensional
 * float64 array whose cells are packed and aligned is borrowed through the buffer protocol. Other
 * layouts are copied, large ones in parallel pieces. One-dimensional numeric ndarrays take a
 * single-copy path through NumPy's cast instead of item-by-item conversion.
 */
#include "common/convert.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>

#include "platform/number_text.hpp"
#include "platform/parallel.hpp"

namespace torvo::bind {

namespace {

// Below this, one thread copies a matrix in less time than waking the pool takes.
constexpr std::size_t kParallelCopyBytes = std::size_t{16} << 20;
// With 8-byte cells and 1000 columns, a piece is 4194304 / 8000 = 524 rows.
constexpr std::size_t kCopyPieceBytes = std::size_t{4} << 20;

std::string type_name(py::handle obj) { return Py_TYPE(obj.ptr())->tp_name; }

[[noreturn]] void raise_type_error(const std::string& message) { raise_py(PyExc_TypeError, message); }

[[noreturn]] void throw_pending() { throw py::error_already_set(); }

// The host's own conversion failure (TypeError, OverflowError) is pending: raise `message` in its place.
[[noreturn]] void replace_pending(PyObject* type, const std::string& message) {
  // The pending error is cleared first, so only the new message is raised and the host's message
  // is dropped.
  PyErr_Clear();
  raise_py(type, message);
}

[[noreturn]] void refuse_integer_range(py::handle value, const char* lowest, const char* highest) {
  // The repr keeps the whole integer, so -1 passed for an unsigned value shows as "got -1".
  raise_py(PyExc_OverflowError, std::string("expected an integer from ") + lowest + " to " + highest + ", got " +
                                    py::repr(value).cast<std::string>());
}

constexpr const char* kI64Min = "-9223372036854775808";
constexpr const char* kI64Max = "9223372036854775807";
constexpr const char* kU64Max = "18446744073709551615";

// An integer from the `index` protocol; TypeError "expected an integer, got {type}" otherwise.
py::object integer_of(py::handle obj) {
  // PyNumber_Index accepts ints and objects with __index__, such as NumPy integer scalars, but
  // refuses floats, so 3.0 is not taken as 3.
  auto index = py::reinterpret_steal<py::object>(PyNumber_Index(obj.ptr()));
  if (!index) {
    // An error from __index__ other than TypeError propagates unchanged.
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw_pending();
    replace_pending(PyExc_TypeError, "expected an integer, got " + type_name(obj));
  }
  return index;
}

bool is_ndarray(py::handle obj) { return py::isinstance<py::array>(obj); }

// dtype.kind of an ndarray ('f', 'i', 'u', 'b', ...).
char array_kind(const py::array& a) { return a.dtype().kind(); }

// What a list argument holds, for its messages ("expected a sequence of numbers, got str").
constexpr const char* kNumbers = "numbers";
constexpr const char* kIntegers = "integers";
constexpr const char* kTexts = "strings";
constexpr const char* kRows = "sequences of numbers";

// A text is a sequence of characters, never a list of values.
void refuse_text(py::handle obj, const char* items) {
  // str and bytes pass the sequence protocol; refusing them first keeps "abc" from being read as
  // three items.
  if (PyUnicode_Check(obj.ptr()) || PyBytes_Check(obj.ptr()))
    raise_type_error(std::string("expected a sequence of ") + items + ", got " + type_name(obj));
}

Py_ssize_t sequence_length(py::handle obj, const char* items) {
  if (!PySequence_Check(obj.ptr())) {
    raise_type_error(std::string("expected a sequence of ") + items + ", got " + type_name(obj));
  }
  const Py_ssize_t n = PySequence_Size(obj.ptr());
  // A negative size means the object's length failed; its error is thrown unchanged.
  if (n < 0) throw_pending();
  return n;
}

// An item's refusal (TypeError or OverflowError) says where it is: "sequence item 2: ...".
[[noreturn]] void refuse_item(std::size_t index, py::error_already_set& error) {
  // This runs inside the catch in convert_sequence, so the bare throw rethrows the original
  // exception when it is neither TypeError nor OverflowError.
  if (!error.matches(PyExc_TypeError) && !error.matches(PyExc_OverflowError)) throw;
  const std::string message =
      "sequence item " + std::to_string(index) + ": " + py::str(error.value()).cast<std::string>();
  PyObject* type = error.matches(PyExc_TypeError) ? PyExc_TypeError : PyExc_OverflowError;
  // raise_from chains the item's error as the cause of the new one. In to_f64_list, a str at index
  // 2 becomes "sequence item 2: expected a number, got str".
  py::raise_from(error, type, message.c_str());
  throw py::error_already_set();
}

template <class T, class Item>
std::vector<T> convert_sequence(py::handle obj, const char* items, Item&& item) {
  const Py_ssize_t n = sequence_length(obj, items);
  std::vector<T> out;
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    auto element = py::reinterpret_steal<py::object>(PySequence_GetItem(obj.ptr(), i));
    if (!element) throw_pending();
    try {
      // Nested lists collect one prefix per level. For to_f64_rows, a bad number in row 1, column
      // 0 reads "sequence item 1: sequence item 0: ...".
      out.push_back(item(element));
    } catch (py::error_already_set& e) {
      refuse_item(static_cast<std::size_t>(i), e);
    }
  }
  return out;
}

[[noreturn]] void refuse_item_range(std::size_t index, long long value, const char* lowest, const char* highest) {
  raise_py(PyExc_OverflowError, "sequence item " + std::to_string(index) + ": expected an integer from " + lowest +
                                    " to " + highest + ", got " + std::to_string(value));
}

// A one-dimensional ndarray cast (by NumPy) to the element type T, then copied.
template <class T>
std::vector<T> copy_1d(const py::array& a) {
  // forcecast lets NumPy cast the dtype, which may create a new array; a failed cast returns null
  // with its error pending.
  auto typed = py::array_t<T, py::array::forcecast>::ensure(a);
  if (!typed) throw_pending();
  const auto n = static_cast<std::size_t>(typed.shape(0));
  std::vector<T> out(n);
  const auto stride = typed.strides(0);
  const char* base = reinterpret_cast<const char*>(typed.data());
  // A unit stride is copied with one memcpy. Any other stride is read cell by cell, and because
  // the stride is signed, a reversed view is read in its own order.
  if (stride == static_cast<py::ssize_t>(sizeof(T))) {
    if (n) std::memcpy(out.data(), base, n * sizeof(T));
  } else {
    for (std::size_t i = 0; i < n; ++i) std::memcpy(&out[i], base + static_cast<py::ssize_t>(i) * stride, sizeof(T));
  }
  return out;
}

// A read-only export of a packed array's cells, holding the array for as long as a matrix reads
// them: while it lasts NumPy refuses to resize or free the memory, even with the interpreter lock
// released. Empty when the array exports something else; the caller copies then.
Matrix::Keeper export_cells(const py::array& a, const char* cells) {
  // The Py_buffer lives on the heap so its address stays fixed once the keeper owns it.
  auto view = std::make_unique<Py_buffer>();
  // An array that cannot export C-contiguous cells is not an error here: the error is cleared and
  // the caller copies instead.
  if (PyObject_GetBuffer(a.ptr(), view.get(), PyBUF_C_CONTIGUOUS) != 0) {
    PyErr_Clear();
    return nullptr;
  }
  // From here on, the keeper releases the export on every path, including the early return below.
  Matrix::Keeper keeper(view.release(), [](Py_buffer* exported) {
    // The last reader may be any thread; releasing touches the array, so it takes the lock.
    py::gil_scoped_acquire gil;
    PyBuffer_Release(exported);
    delete exported;
  });
  const auto* exported = static_cast<const Py_buffer*>(keeper.get());
  // The export must cover exactly the cells the matrix will read. A different buffer address or
  // length drops the keeper, which releases the export, and the caller copies instead.
  if (exported->buf != cells || exported->len != a.nbytes()) return nullptr;
  return keeper;
}

}  // namespace

void reraise_as_argument_error(const char* name, py::error_already_set& error) {
  // Works like refuse_item but prefixes "argument 'name': " and is used outside sequences.
  if (!error.matches(PyExc_TypeError) && !error.matches(PyExc_OverflowError)) throw;
  PyObject* type = error.matches(PyExc_TypeError) ? PyExc_TypeError : PyExc_OverflowError;
  const std::string message = std::string("argument '") + name + "': " + py::str(error.value()).cast<std::string>();
  py::raise_from(error, type, message.c_str());
  throw py::error_already_set();
}

bool is_float64_matrix(py::handle obj) {
  if (!is_ndarray(obj)) return false;
  auto a = py::reinterpret_borrow<py::array>(obj);
  // Only tests the array; it does not convert it. The dtype must equal float64 exactly, so a
  // float32 matrix gives false.
  return a.ndim() == 2 && a.dtype().equal(py::dtype::of<double>());
}

Matrix to_matrix(py::handle obj) {
  // The checks run in the order type, dtype, then ndim, so a three-dimensional int array is
  // refused for its dtype.
  if (!is_ndarray(obj)) {
    raise_type_error("expected a two-dimensional float64 NumPy array, got " + type_name(obj));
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
  // When either dimension is zero, the data pointer is never read.
  if (rows == 0 || cols == 0) return Matrix(rows, cols);
  const char* base = static_cast<const char*>(a.data());
  const py::ssize_t rs = a.strides(0), cs = a.strides(1);
  const bool aligned = reinterpret_cast<std::uintptr_t>(base) % alignof(double) == 0;
  // A C-ordered 3x4 float64 array has strides (32, 8) and is packed. The slice x[:, :2] keeps
  // strides (32, 8) with 2 columns, so rs 32 differs from 16 and the slice is copied.
  const bool packed = aligned && cs == sizeof(double) && rs == static_cast<py::ssize_t>(cols * sizeof(double));
  if (packed) {
    // The borrowed matrix reads NumPy's memory directly, and the keeper holds the export for as
    // long as the matrix lives.
    if (auto keeper = export_cells(a, base)) return Matrix::borrowed(rows, cols, reinterpret_cast<const double*>(base), std::move(keeper));
  }
  // The matrix is left uninitialized because every cell is written below.
  Matrix out = Matrix::uninitialized(rows, cols);
  double* const dst = out.data();
  auto copy_rows = [&](std::size_t first, std::size_t last) {
    // Packed rows reach this point only when export_cells refused, and each range is copied with
    // one memcpy.
    if (packed) {
      const char* src = base + static_cast<py::ssize_t>(first) * rs;
      std::memcpy(dst + first * cols, src, (last - first) * cols * sizeof(double));
      return;
    }
    for (std::size_t r = first; r < last; ++r) {
      const char* src = base + static_cast<py::ssize_t>(r) * rs;
      for (std::size_t c = 0; c < cols; ++c) {
        // Each cell is copied through memcpy, so a misaligned or strided source is never read as a
        // double in place.
        std::memcpy(dst + r * cols + c, src + static_cast<py::ssize_t>(c) * cs, sizeof(double));
      }
    }
  };
  // A large matrix is copied by the pool in pieces, each faulting in its own fresh pages.
  const std::size_t bytes = rows * cols * sizeof(double);
  // 2,000,000 cells are 16,000,000 bytes, below 16,777,216, so they are copied on one thread.
  if (bytes < kParallelCopyBytes) {
    copy_rows(0, rows);
  } else {
    const std::size_t piece_rows = std::max<std::size_t>(1, kCopyPieceBytes / (cols * sizeof(double)));
    // The piece count rounds up and the last piece is clipped to rows. Pieces cover disjoint row
    // ranges, so no two writers touch the same cells.
    parallel_run((rows + piece_rows - 1) / piece_rows, [&](std::size_t i) {
      copy_rows(i * piece_rows, std::min(rows, (i + 1) * piece_rows));
    }, Grain::Fine);
  }
  return out;
}

std::uint64_t to_u64(py::handle obj) {
  const py::object index = integer_of(obj);
  const unsigned long long v = PyLong_AsUnsignedLongLong(index.ptr());
  // All bits set is a legal result, so only PyErr_Occurred marks a failure. A negative int raises
  // OverflowError here and is reported as outside 0 to 18446744073709551615.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw_pending();
    PyErr_Clear();
    refuse_integer_range(index, "0", kU64Max);
  }
  return v;
}

std::int64_t to_i64(py::handle obj) {
  const py::object index = integer_of(obj);
  const long long v = PyLong_AsLongLong(index.ptr());
  if (v == -1 && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw_pending();
    PyErr_Clear();
    refuse_integer_range(index, kI64Min, kI64Max);
  }
  return v;
}

double to_f64(py::handle obj) {
  // An exact float is read directly. Anything else goes through PyFloat_AsDouble, which also takes
  // ints and objects with __float__ or __index__.
  if (PyFloat_CheckExact(obj.ptr())) return PyFloat_AS_DOUBLE(obj.ptr());
  const double v = PyFloat_AsDouble(obj.ptr());
  if (v == -1.0 && PyErr_Occurred()) {
    if (PyErr_ExceptionMatches(PyExc_TypeError))
      replace_pending(PyExc_TypeError, "expected a number, got " + type_name(obj));
    // An int too large for a double, such as 10**400, overflows here.
    if (PyErr_ExceptionMatches(PyExc_OverflowError))
      replace_pending(PyExc_OverflowError, "expected a number, got an integer too large for a float");
    throw_pending();
  }
  return v;
}

bool to_bool(py::handle obj) {
  // Only True, False and NumPy's bool scalars pass, so the ints 0 and 1 are refused.
  if (PyBool_Check(obj.ptr())) return obj.ptr() == Py_True;
  // The NumPy type is matched by its type name under either spelling, so nothing from NumPy is
  // imported.
  if (type_name(obj) == "numpy.bool" || type_name(obj) == "numpy.bool_") return PyObject_IsTrue(obj.ptr()) == 1;
  raise_type_error("expected a bool, got " + type_name(obj));
}

std::string to_str(py::handle obj) {
  // Subclasses of str pass this check, and bytes are refused.
  if (!PyUnicode_Check(obj.ptr())) raise_type_error("expected a str, got " + type_name(obj));
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(obj.ptr(), &size);
  if (data == nullptr) throw_pending();
  return std::string(data, static_cast<std::size_t>(size));
}

std::vector<double> to_f64_list(py::handle obj) {
  refuse_text(obj, kNumbers);
  if (is_ndarray(obj)) {
    auto a = py::reinterpret_borrow<py::array>(obj);
    const char kind = array_kind(a);
    // Float, integer and bool arrays are cast to float64 in one copy. Other kinds, such as object
    // arrays, go item by item.
    if (a.ndim() == 1 && (kind == 'f' || kind == 'i' || kind == 'u' || kind == 'b')) return copy_1d<double>(a);
  }
  return convert_sequence<double>(obj, kNumbers, [](py::handle item) { return to_f64(item); });
}

std::vector<std::int64_t> to_i64_list(py::handle obj) {
  refuse_text(obj, kIntegers);
  if (is_ndarray(obj)) {
    auto a = py::reinterpret_borrow<py::array>(obj);
    const char kind = array_kind(a);
    // Signed arrays of any width are cast to int64 in one copy.
    if (a.ndim() == 1 && kind == 'i') return copy_1d<std::int64_t>(a);
    if (a.ndim() == 1 && kind == 'u') {
      const auto values = copy_1d<std::uint64_t>(a);
      std::vector<std::int64_t> out(values.size());
      for (std::size_t i = 0; i < values.size(); ++i) {
        // 2**63 in a uint64 array is refused with its index, as the item-by-item path would refuse
        // it.
        if (values[i] > static_cast<std::uint64_t>(INT64_MAX)) {
          raise_py(PyExc_OverflowError, "sequence item " + std::to_string(i) + ": expected an integer from " +
                                            kI64Min + " to " + kI64Max + ", got " + std::to_string(values[i]));
        }
        out[i] = static_cast<std::int64_t>(values[i]);
      }
      return out;
    }
  }
  return convert_sequence<std::int64_t>(obj, kIntegers, [](py::handle item) { return to_i64(item); });
}

std::vector<std::int32_t> to_i32_list(py::handle obj) {
  // The values are converted as int64 first, then range-checked. 3000000000 at index 4 raises
  // "sequence item 4: expected an integer from -2147483648 to 2147483647, got 3000000000".
  const auto values = to_i64_list(obj);
  std::vector<std::int32_t> out(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (values[i] < INT32_MIN || values[i] > INT32_MAX) refuse_item_range(i, values[i], "-2147483648", "2147483647");
    out[i] = static_cast<std::int32_t>(values[i]);
  }
  return out;
}

std::vector<std::int8_t> to_i8_list(py::handle obj) {
  const auto values = to_i64_list(obj);
  std::vector<std::int8_t> out(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (values[i] < -128 || values[i] > 127) refuse_item_range(i, values[i], "-128", "127");
    out[i] = static_cast<std::int8_t>(values[i]);
  }
  return out;
}

std::vector<std::uint64_t> to_u64_list(py::handle obj) {
  refuse_text(obj, kIntegers);
  if (is_ndarray(obj)) {
    // One-dimensional integer arrays in one copy, with the item-by-item path's values and errors.
    auto a = py::reinterpret_borrow<py::array>(obj);
    const char kind = array_kind(a);
    if (a.ndim() == 1 && kind == 'u') return copy_1d<std::uint64_t>(a);
    if (a.ndim() == 1 && kind == 'i') {
      const auto values = copy_1d<std::int64_t>(a);
      std::vector<std::uint64_t> out(values.size());
      for (std::size_t i = 0; i < values.size(); ++i) {
        // A negative value in a signed array is refused with its index, not wrapped to a large
        // unsigned value.
        if (values[i] < 0) refuse_item_range(i, values[i], "0", kU64Max);
        out[i] = static_cast<std::uint64_t>(values[i]);
      }
      return out;
    }
  }
  return convert_sequence<std::uint64_t>(obj, kIntegers, [](py::handle item) { return to_u64(item); });
}

std::vector<std::vector<double>> to_f64_rows(py::handle obj) {
  refuse_text(obj, kRows);
  // Rows may have different lengths; nothing here compares them.
  return convert_sequence<std::vector<double>>(obj, kRows, [](py::handle item) { return to_f64_list(item); });
}

std::vector<std::string> to_str_list(py::handle obj) {
  refuse_text(obj, kTexts);
  return convert_sequence<std::string>(obj, kTexts, [](py::handle item) { return to_str(item); });
}

bool is_integer(py::handle y) {
  // dtype.kind is probed through attributes, so any object with a dtype counts, not only ndarrays.
  // Kinds 'b', 'i' and 'u' are integral; 'f' is not.
  PyObject* dtype = PyObject_GetAttrString(y.ptr(), "dtype");
  if (dtype != nullptr) {
    PyObject* kind = PyObject_GetAttrString(dtype, "kind");
    Py_DECREF(dtype);
    if (kind != nullptr) {
      if (PyUnicode_Check(kind)) {
        Py_ssize_t size = 0;
        const char* text = PyUnicode_AsUTF8AndSize(kind, &size);
        const bool integral = text != nullptr && size == 1 && (text[0] == 'b' || text[0] == 'i' || text[0] == 'u');
        // Clears a possible failure to read the kind text, so no error stays pending after the
        // return.
        PyErr_Clear();
        Py_DECREF(kind);
        return integral;
      }
      Py_DECREF(kind);
    }
  }
  // Clears the AttributeError left when the object has no dtype or no kind, before the fallback.
  PyErr_Clear();
  try {
    (void)to_i64_list(y);
    return true;
  } catch (py::error_already_set&) {
    return false;
  }
}

py::object as_int_labels(py::handle y) {
  py::object source = py::reinterpret_borrow<py::object>(y);
  if (py::hasattr(source, "dtype") && py::hasattr(source.attr("dtype"), "kind")) {
    py::object kind = source.attr("dtype").attr("kind");
    // A bool array is cast to int64, so True and False reach to_i64_list as an 'i' array holding 1
    // and 0.
    if (py::isinstance<py::str>(kind) && kind.cast<std::string>() == "b") source = source.attr("astype")("int64");
  }
  PyErr_Clear();
  return source;
}

std::vector<std::uint64_t> extract_class_labels(py::handle y, std::string_view hint) {
  // hint is appended to the message for negative labels only; other conversion errors keep their
  // own text.
  const auto values = to_i64_list(as_int_labels(y));
  std::vector<std::uint64_t> labels(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (values[i] < 0) {
      raise_py(PyExc_ValueError, "negative class label " + std::to_string(values[i]) + " at index " +
                                     std::to_string(i) + "; class labels must be non-negative integers" +
                                     std::string(hint));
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
  // A one-dimensional shape gets the trailing comma, as in "(5,)", while two dimensions read "(5,
  // 3)".
  return text + (a.ndim() == 1 ? ",)" : ")");
}

}  // namespace

void check_target_form(py::handle y) {
  // Objects that are not arrays are left for the later conversion to refuse.
  if (!is_ndarray(y)) return;
  auto a = py::reinterpret_borrow<py::array>(y);
  if (a.ndim() != 1) raise_type_error("argument 'y': " + kTargetExpected + ", got an array of shape " + shape_text(a));
  const char kind = array_kind(a);
  // Bool, signed, unsigned, float and object kinds pass; complex ('c') or string ('U') arrays are
  // refused here.
  if (kind != 'b' && kind != 'i' && kind != 'u' && kind != 'f' && kind != 'O') {
    raise_type_error("argument 'y': " + kTargetExpected + ", got an array of dtype " +
                     py::str(a.dtype()).cast<std::string>());
  }
}

void reraise_as_target_error(py::error_already_set& error) {
  // Only TypeErrors are rewrapped with the target text; OverflowError and the rest are rethrown
  // unchanged.
  if (!error.matches(PyExc_TypeError)) throw;
  const std::string message =
      "argument 'y': " + kTargetExpected + " (" + py::str(error.value()).cast<std::string>() + ")";
  py::raise_from(error, PyExc_TypeError, message.c_str());
  throw py::error_already_set();
}

void check_finite_target(const std::vector<double>& values) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    // The first non-finite value is reported with its index; NaN and both infinities fail.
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
  // Checks run in index order and stop at the first bad weight. [0, 0] is refused as all zero,
  // while [0, 0.5] passes.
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
    // The first negative arm is reported with its index; any other value is widened as is.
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
    return convert_sequence<std::pair<double, double>>(coords, kNumbers, [](py::handle item) {
      // A list such as [1, 2] fails here with a TypeError, which makes the whole tuple form fail
      // so that parse_coords tries the list form.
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
    // Any conversion error in any row yields nullopt rather than an error.
    return to_f64_rows(coords);
  } catch (py::error_already_set&) {
    return std::nullopt;
  }
}

}  // namespace

std::vector<std::pair<double, double>> parse_coords(py::handle coords) {
  std::vector<std::pair<double, double>> pairs;
  // Form 1: a two-dimensional float64 array. A two-dimensional int array fails forms 1 and 2, but
  // its rows pass form 3 through the one-dimensional array path.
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
  // Finiteness is checked after whichever form matched, so it covers all three forms.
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
  // Integer-like targets give a classification set with non-negative labels. Anything else is read
  // as finite floats for regression.
  if (is_integer(y)) return EvalSet{EvalSetClassif{std::move(x), extract_class_labels(y)}};
  auto values = to_f64_list(y);
  check_finite_target(values);
  return EvalSet{EvalSetRegress{std::move(x), std::move(values)}};
}

py::array_t<double> to_numpy(const std::vector<double>& values) {
  // The const overloads copy into a freshly allocated array; the rvalue overloads below pass the
  // moved storage to adopt_vector.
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
  // The matrix's values are moved out, so the matrix must not be read after this call.
  return adopt_vector<double>(std::move(matrix.values_mut()), {rows, cols});
}

}  // namespace torvo::bind
