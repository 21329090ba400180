// The fourteen scoring functions: convert two arguments, check that they fit together, score.
// They keep the interpreter lock: each is one linear pass over arrays already in memory.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/convert.hpp"
#include "common/errors.hpp"
#include "common/registration.hpp"
#include "measure/measure_values.hpp"
#include "platform/number_text.hpp"
#include "task/task.hpp"

namespace torvo::bind {

namespace {

using Labels = std::vector<std::uint64_t>;
using Values = std::vector<double>;

bool numeric_kind(char kind) { return kind == 'f' || kind == 'i' || kind == 'u' || kind == 'b'; }

// A one-dimensional array cast by NumPy to T, then copied.
template <class T>
std::vector<T> copy_vector(const py::array& a) {
  auto typed = py::array_t<T, py::array::forcecast>::ensure(a);
  if (!typed) throw py::error_already_set();
  std::vector<T> out(static_cast<std::size_t>(typed.shape(0)));
  const char* base = reinterpret_cast<const char*>(typed.data());
  const auto stride = typed.strides(0);
  for (std::size_t i = 0; i < out.size(); ++i) std::memcpy(&out[i], base + static_cast<py::ssize_t>(i) * stride, sizeof(T));
  return out;
}

// The buffer of a one-dimensional, contiguous, aligned array of exactly the element type T in native
// byte order; nothing otherwise. The caller keeps the array alive and holds the interpreter lock.
template <class T>
std::optional<std::span<const T>> direct_view(py::handle obj) {
  if (!py::isinstance<py::array>(obj)) return std::nullopt;
  auto a = py::reinterpret_borrow<py::array>(obj);
  if (a.ndim() != 1 || !a.dtype().equal(py::dtype::of<T>())) return std::nullopt;
  const auto n = static_cast<std::size_t>(a.shape(0));
  if (n == 0) return std::span<const T>();
  const auto* data = static_cast<const T*>(a.data());
  if (a.strides(0) != static_cast<py::ssize_t>(sizeof(T)) || reinterpret_cast<std::uintptr_t>(data) % alignof(T) != 0) {
    return std::nullopt;
  }
  return std::span<const T>(data, n);
}

// A list argument that is either read in place (a float64 or integer array already in the right
// form) or converted into an owned copy.
template <class T>
class ListArg {
 public:
  explicit ListArg(std::vector<T> owned) : owned_(std::move(owned)), view_(owned_) {}
  ListArg(py::handle keep, std::span<const T> view) : keep_(py::reinterpret_borrow<py::object>(keep)), view_(view) {}
  ListArg(const ListArg&) = delete;
  ListArg& operator=(const ListArg&) = delete;
  std::span<const T> span() const { return view_; }
  std::size_t size() const { return view_.size(); }

 private:
  py::object keep_;
  std::vector<T> owned_;
  std::span<const T> view_;
};

using LabelArg = ListArg<std::uint64_t>;
using FloatArg = ListArg<double>;

std::unique_ptr<FloatArg> float_arg(const char* name, py::handle obj) {
  if (auto view = direct_view<double>(obj)) return std::make_unique<FloatArg>(obj, *view);
  return std::make_unique<FloatArg>(arg_f64_list(name, obj));
}

// y_true of the label and probability functions: non-negative integers. Signed and unsigned
// one-dimensional NumPy arrays are read in place or copied in one go; everything else, and any
// array this would refuse, takes the element-wise conversion so that refusals read the same.
std::unique_ptr<LabelArg> true_labels_arg(py::handle obj) {
  if (auto view = direct_view<std::uint64_t>(obj)) return std::make_unique<LabelArg>(obj, *view);
  if (auto view = direct_view<std::int64_t>(obj)) {
    bool negative = false;
    for (auto v : *view) negative |= v < 0;
    if (!negative) {
      // Non-negative int64 values read the same as uint64 (same size and representation).
      const auto* data = reinterpret_cast<const std::uint64_t*>(view->data());
      return std::make_unique<LabelArg>(obj, std::span<const std::uint64_t>(data, view->size()));
    }
  }
  if (py::isinstance<py::array>(obj)) {
    auto a = py::reinterpret_borrow<py::array>(obj);
    const char kind = a.dtype().kind();
    if (a.ndim() == 1 && kind == 'u') return std::make_unique<LabelArg>(copy_vector<std::uint64_t>(a));
    if (a.ndim() == 1 && kind == 'i') {
      const auto signed_values = copy_vector<std::int64_t>(a);
      bool negative = false;
      for (auto v : signed_values) negative |= v < 0;
      if (!negative) return std::make_unique<LabelArg>(Labels(signed_values.begin(), signed_values.end()));
    }
  }
  return std::make_unique<LabelArg>(arg_u64_list("y_true", obj));
}

[[noreturn]] void length_mismatch(std::size_t n_true, const char* other, std::size_t n_other) {
  raise_py(PyExc_ValueError, "length mismatch: y_true has " + std::to_string(n_true) + " elements but " + other +
                                 " has " + std::to_string(n_other));
}

void check_lengths(std::size_t n_true, const char* other, std::size_t n_other) {
  if (n_true != n_other) length_mismatch(n_true, other, n_other);
}

std::uint64_t to_class_label(double v) {
  if (!std::isfinite(v) || v < 0.0 || v != std::trunc(v)) {
    raise_py(PyExc_ValueError, "y_pred must contain non-negative integer class labels, got " + number_text(v));
  }
  return v >= 18446744073709551616.0 ? UINT64_MAX : static_cast<std::uint64_t>(v);
}

Labels to_class_labels(std::span<const double> values) {
  Labels labels(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) labels[i] = to_class_label(values[i]);
  return labels;
}

// y_pred of the label functions: numbers as floats, then labels. An int64 array skips the float
// copy; each value still passes through the same float (round to nearest, as NumPy's cast).
Labels predicted_labels_arg(py::handle obj, std::size_t n_true) {
  if (auto view = direct_view<std::int64_t>(obj)) {
    check_lengths(n_true, "y_pred", view->size());
    Labels labels(view->size());
    for (std::size_t i = 0; i < labels.size(); ++i) labels[i] = to_class_label(static_cast<double>((*view)[i]));
    return labels;
  }
  const auto values = float_arg("y_pred", obj);
  check_lengths(n_true, "y_pred", values->size());
  return to_class_labels(values->span());
}

// The per-class tables of the label measures are dense; a label beyond any real class count is
// refused here, naming where it is.
void check_label_range(std::span<const std::uint64_t> labels, const char* name) {
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (labels[i] > kMaxClassLabel) {
      raise_py(PyExc_ValueError, std::string(name) + "[" + std::to_string(i) + "] = " + std::to_string(labels[i]) +
                                     " exceeds the largest supported class label " + std::to_string(kMaxClassLabel));
    }
  }
}

// Probability rows as received: a 2-D array keeps its matrix, a list of rows may be ragged.
struct ProbaInput {
  Matrix matrix;
  Values values;
  std::vector<std::size_t> offsets;
  bool ragged = false;
  ProbaRows rows() const { return ragged ? ProbaRows(values, offsets) : ProbaRows(matrix); }
  std::size_t size() const { return ragged ? offsets.size() - 1 : matrix.rows(); }
};

// A sequence of sequences of numbers (a list of rows or a 2-D NumPy array).
ProbaInput to_rows(py::handle obj) {
  ProbaInput out;
  if (py::isinstance<py::array>(obj)) {
    auto a = py::reinterpret_borrow<py::array>(obj);
    if (a.ndim() == 2 && numeric_kind(a.dtype().kind())) {
      auto typed = py::array_t<double, py::array::forcecast>::ensure(a);
      if (!typed) throw py::error_already_set();
      out.matrix = to_array2(typed);
      return out;
    }
  }
  out.ragged = true;
  out.offsets.push_back(0);
  for (const Values& row : to_f64_rows(obj)) {
    out.values.insert(out.values.end(), row.begin(), row.end());
    out.offsets.push_back(out.values.size());
  }
  return out;
}

bool is_conversion_error(const py::error_already_set& e) {
  return e.matches(PyExc_TypeError) || e.matches(PyExc_ValueError) || e.matches(PyExc_OverflowError);
}

// y_proba of auc_roc_score and brier_score: rows as given, or one positive-class probability p
// per row, which becomes the row [1 - p, p].
ProbaInput extract_proba_matrix(py::handle obj) {
  bool one_dimensional_array = false;
  if (py::isinstance<py::array>(obj)) {
    auto a = py::reinterpret_borrow<py::array>(obj);
    one_dimensional_array = a.ndim() == 1 && numeric_kind(a.dtype().kind());
  }
  if (!one_dimensional_array) {
    try {
      return to_rows(obj);
    } catch (py::error_already_set& e) {
      if (!is_conversion_error(e)) throw;
    }
  }
  Values positive;
  try {
    positive = to_f64_list(obj);
  } catch (py::error_already_set& e) {
    if (!is_conversion_error(e)) throw;
    raise_py(PyExc_ValueError,
             "y_proba must be 1-D [p_positive, ...] (one positive-class probability per row) or 2-D "
             "[[p0, p1], ...] (per-class probabilities)");
  }
  ProbaInput out;
  out.matrix = Matrix(positive.size(), 2);
  for (std::size_t i = 0; i < positive.size(); ++i) {
    out.matrix(i, 0) = 1.0 - positive[i];
    out.matrix(i, 1) = positive[i];
  }
  return out;
}

// Only the refusal of argmax_rows matters to these scores (the predicted labels take no part in
// AUC-ROC, Brier or log loss), so that is all that runs.
void check_no_empty_row(const ProbaRows& rows) {
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows.row(i).empty()) raise_py(PyExc_ValueError, "y_proba contains an empty row");
  }
}

[[noreturn]] void label_outside_row(std::size_t j, std::uint64_t label, std::size_t entries) {
  raise_py(PyExc_ValueError, "y_true[" + std::to_string(j) + "] = " + std::to_string(label) +
                                 " but y_proba rows only cover " + std::to_string(entries) + " classes");
}

void check_labels_in_rows(const ProbaRows& rows, LabelSpan y_true) {
  for (std::size_t j = 0; j < y_true.size(); ++j) {
    if (y_true[j] >= rows.row(j).size()) label_outside_row(j, y_true[j], rows.row(j).size());
  }
}

// AUC-ROC reads the entry of every class in every row.
void check_rows_cover_classes(const ProbaRows& rows, LabelSpan y_true) {
  check_labels_in_rows(rows, y_true);
  std::uint64_t largest = 0;
  for (auto v : y_true) largest = std::max(largest, v);
  for (std::size_t j = 0; j < y_true.size(); ++j) {
    const std::size_t entries = rows.row(j).size();
    if (entries <= largest) {
      raise_py(PyExc_ValueError, "y_proba[" + std::to_string(j) + "] has " + std::to_string(entries) +
                                     " entries but y_true has class labels up to " + std::to_string(largest));
    }
  }
}

double unwrap_score(Result<double>&& r) { return unwrap(std::move(r)); }

// --- label functions --------------------------------------------------------------------------

struct LabelPair {
  std::unique_ptr<LabelArg> y_true;
  Labels y_pred;
};

LabelPair label_args(py::handle y_true_obj, py::handle y_pred_obj, bool dense_tables) {
  LabelPair p;
  p.y_true = true_labels_arg(y_true_obj);
  p.y_pred = predicted_labels_arg(y_pred_obj, p.y_true->size());
  if (dense_tables) {
    check_label_range(p.y_true->span(), "y_true");
    check_label_range(p.y_pred, "y_pred");
  }
  return p;
}

double accuracy_score(py::object y_true, py::object y_pred) {
  const auto p = label_args(y_true, y_pred, false);
  return accuracy_value(p.y_pred, p.y_true->span());
}

template <Result<double> (*Value)(LabelSpan, LabelSpan)>
double table_label_score(py::object y_true, py::object y_pred) {
  const auto p = label_args(y_true, y_pred, true);
  return unwrap_score(Value(p.y_pred, p.y_true->span()));
}

// --- regression functions ---------------------------------------------------------------------

template <double (*Value)(ValueSpan, ValueSpan)>
double regression_score(py::object y_true, py::object y_pred) {
  const auto t = float_arg("y_true", y_true);
  const auto p = float_arg("y_pred", y_pred);
  check_lengths(t->size(), "y_pred", p->size());
  return Value(p->span(), t->span());
}

// --- probability functions ----------------------------------------------------------------------

double auc_roc_score(py::object y_true, py::object y_proba) {
  const auto labels = true_labels_arg(y_true);
  const LabelSpan t = labels->span();
  const ProbaInput proba = extract_proba_matrix(y_proba);
  check_lengths(t.size(), "y_proba", proba.size());
  const ProbaRows rows = proba.rows();
  check_no_empty_row(rows);
  check_rows_cover_classes(rows, t);
  return unwrap_score(auc_roc_value(rows, t));
}

double brier_score(py::object y_true, py::object y_proba) {
  const auto labels = true_labels_arg(y_true);
  const LabelSpan t = labels->span();
  const ProbaInput proba = extract_proba_matrix(y_proba);
  check_lengths(t.size(), "y_proba", proba.size());
  const ProbaRows rows = proba.rows();
  check_no_empty_row(rows);
  return brier_value(rows, t);
}

double logloss_score(py::object y_true, py::object y_proba) {
  const auto labels = true_labels_arg(y_true);
  const LabelSpan t = labels->span();
  const ProbaInput proba = arg("y_proba", [&] { return to_rows(y_proba); });
  check_lengths(t.size(), "y_proba", proba.size());
  const ProbaRows rows = proba.rows();
  check_labels_in_rows(rows, t);
  check_no_empty_row(rows);
  return unwrap_score(logloss_value(rows, t));
}

// --- registration -------------------------------------------------------------------------------

template <double (*Fn)(py::object, py::object)>
void define(py::module_& m, const char* name, const char* second, const std::string& text) {
  const std::string signature = std::string(name) + "(y_true, " + second + ")\n--\n\n" + text;
  m.def(name, Fn, py::arg("y_true"), py::arg(second), signature.c_str());  // pybind11 copies the text
}

void register_accuracy_score(py::module_& m) { define<accuracy_score>(m, "accuracy_score", "y_pred", ""); }
void register_rmse_score(py::module_& m) { define<regression_score<rmse_value>>(m, "rmse_score", "y_pred", ""); }
void register_r2_score(py::module_& m) { define<regression_score<r_squared_value>>(m, "r2_score", "y_pred", ""); }
void register_mae_score(py::module_& m) { define<regression_score<mae_value>>(m, "mae_score", "y_pred", ""); }
void register_f1_score(py::module_& m) { define<table_label_score<f1_value>>(m, "f1_score", "y_pred", ""); }
void register_precision_score(py::module_& m) {
  define<table_label_score<precision_value>>(m, "precision_score", "y_pred", "");
}
void register_recall_score(py::module_& m) {
  define<table_label_score<recall_value>>(m, "recall_score", "y_pred", "");
}
void register_auc_roc_score(py::module_& m) {
  define<auc_roc_score>(m, "auc_roc_score", "y_proba",
                        "AUC-ROC score. Accepts y_proba as either:\n"
                        "  - 2-D [[p0, p1], ...]: per-class probabilities\n"
                        "  - 1-D [p1, ...]: probability of the positive class");
}
void register_balanced_accuracy_score(py::module_& m) {
  define<table_label_score<balanced_accuracy_value>>(m, "balanced_accuracy_score", "y_pred", "");
}
void register_cohens_kappa_score(py::module_& m) {
  define<table_label_score<kappa_value>>(m, "cohens_kappa_score", "y_pred", "");
}
void register_mcc_score(py::module_& m) { define<table_label_score<mcc_value>>(m, "mcc_score", "y_pred", ""); }
void register_brier_score(py::module_& m) {
  define<brier_score>(m, "brier_score", "y_proba",
                      "Brier score.\n\n"
                      "y_proba is 2-D, [[p0, p1, ...], ...] (per-class probabilities), or 1-D,\n"
                      "[p_positive, ...], for the binary case.");
}
void register_mape_score(py::module_& m) {
  define<regression_score<mape_value>>(m, "mape_score", "y_pred",
                                       "Mean Absolute Percentage Error (lower is better).\n\n"
                                       "Zero-valued actuals are skipped: they add nothing to the sum but still\n"
                                       "count in the mean. The result is a fraction, not a percentage.");
}
void register_logloss_score(py::module_& m) {
  define<logloss_score>(m, "logloss_score", "y_proba",
                        "Logarithmic loss (lower is better) from per-class probabilities\n"
                        "[[p0, p1, ...], ...]. Probabilities are clamped to [1e-15, 1-1e-15] before the log.");
}

}  // namespace

TORVO_REGISTER_MEMBER(accuracy_score, register_accuracy_score);
TORVO_REGISTER_MEMBER(rmse_score, register_rmse_score);
TORVO_REGISTER_MEMBER(r2_score, register_r2_score);
TORVO_REGISTER_MEMBER(mae_score, register_mae_score);
TORVO_REGISTER_MEMBER(f1_score, register_f1_score);
TORVO_REGISTER_MEMBER(precision_score, register_precision_score);
TORVO_REGISTER_MEMBER(recall_score, register_recall_score);
TORVO_REGISTER_MEMBER(auc_roc_score, register_auc_roc_score);
TORVO_REGISTER_MEMBER(balanced_accuracy_score, register_balanced_accuracy_score);
TORVO_REGISTER_MEMBER(cohens_kappa_score, register_cohens_kappa_score);
TORVO_REGISTER_MEMBER(mcc_score, register_mcc_score);
TORVO_REGISTER_MEMBER(brier_score, register_brier_score);
TORVO_REGISTER_MEMBER(mape_score, register_mape_score);
TORVO_REGISTER_MEMBER(logloss_score, register_logloss_score);

}  // namespace torvo::bind
