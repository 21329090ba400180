// The filter feature rankings: ten module functions over one driver, run_filter. Each returns the
// k best (feature name, score) pairs, best first. Beside them, recursive feature elimination `rfe`.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/convert.hpp"
#include "common/errors.hpp"
#include "common/gil.hpp"
#include "common/learner_members.hpp"
#include "common/registration.hpp"
#include "platform/nan_last.hpp"
#include "platform/number_text.hpp"
#include "preprocess/filter.hpp"
#include "rfe/rfe.hpp"

namespace torvo::bind {

namespace {

// Shared driver for every filter_* function. It converts x, the names, k and y, checks y against
// the row count, and scores each column with the filter named by method while the lock is
// released. It then ranks the columns and returns the first k. Names are used only when their
// count equals the column count; otherwise every column gets f followed by its index.
py::list run_filter(std::string_view method, const py::object& x, const py::object& y, const py::object& names,
                    const py::object& k) {
  py::array xa = require_matrix("x", x);
  const std::vector<std::string> feature_names = arg_str_list("feature_names", names);
  // A k of 0 passes conversion and returns an empty list after scoring.
  const std::uint64_t count = arg_u64("k", k);
  const Matrix matrix = to_array2(xa);
  // y is converted after x, the names and k, so an error in y is reported after theirs.
  const std::vector<double> target = arg_f64_list("y", y);
  // A target of another length would be read past its end (or paired with the wrong rows).
  if (method != "variance" && target.size() != matrix.rows()) {
    torvo_err(TorvoError::dimension_mismatch(matrix.rows(), target.size()));
  }
  // These two filters need a class target, so check_class_target's problem is raised before any
  // filter is built or any scoring runs.
  if (method == "anova_f" || method == "information_gain") {
    if (auto problem = check_class_target(target)) torvo_err(*problem);
  }
  const std::unique_ptr<Filter> filter = make_filter(method);
  // make_filter yields null for a method it does not know. That error is raised only after all
  // inputs have been converted and checked.
  if (!filter) raise_py(PyExc_RuntimeError, "Unknown filter: " + std::string(method));
  const std::vector<double> scores = without_gil([&] { return filter->score(matrix, target); });

  const std::size_t m = matrix.cols();
  std::vector<std::size_t> order(m);
  for (std::size_t f = 0; f < m; ++f) order[f] = f;
  // Higher first, NaN after every number; equal scores (and NaNs among themselves) keep column order.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return nan_last_greater(scores[a], scores[b]); });
  // A names list of any other length, shorter or longer, is ignored for every column, not only for
  // the missing ones.
  const bool named = feature_names.size() == m;
  // The comparison is done in uint64 before the cast. For example, m = 4 with k = 15 keeps 4,
  // while k = 2 keeps 2.
  const std::size_t keep = count < m ? static_cast<std::size_t>(count) : m;
  py::list out;
  for (std::size_t i = 0; i < keep; ++i) {
    const std::size_t f = order[i];
    // Fallback names use the column's index in the input, so a ranked column still shows where it
    // came from.
    py::str name(named ? feature_names[f] : "f" + std::to_string(f));
    out.append(py::make_tuple(std::move(name), py::float_(scores[f])));
  }
  return out;
}

// Each Method constant produces its own instantiation, giving every filter a plain function
// pointer that can be registered.
template <const char* Method>
py::list filter_function(const py::object& x, const py::object& y, const py::object& names, const py::object& k) {
  return run_filter(Method, x, y, names, k);
}

// A const char* template argument needs an object with static storage, which the constexpr arrays
// below provide. A string literal could not be used here.
template <const char* Method>
void register_filter(py::module_& m, const char* name, const char* doc) {
  // k defaults to 15, which matches the signature text in TORVO_FILTER_DOC.
  m.def(name, &filter_function<Method>, py::arg("x"), py::arg("y"), py::arg("feature_names"),
        py::arg("k") = py::int_(15), doc);
}

// The name(signature) line followed by a line of two dashes and a blank line is the CPython
// text-signature form, so help() shows the signature.
#define TORVO_FILTER_DOC(name) name "(x, y, feature_names, k=15)\n--\n\n"

// Each of these strings must match a name make_filter accepts. run_filter also compares against
// the variance, anova_f and information_gain spellings directly.
constexpr char kVariance[] = "variance";
constexpr char kCorrelation[] = "correlation";
constexpr char kAnovaF[] = "anova_f";
constexpr char kInformationGain[] = "information_gain";
constexpr char kMutualInformation[] = "mutual_information";
constexpr char kMrmr[] = "mrmr";
constexpr char kJmi[] = "jmi";
constexpr char kJmim[] = "jmim";
constexpr char kCmim[] = "cmim";
constexpr char kRelief[] = "relief";

// The surviving columns as (name, input column index) tuples, ascending.
py::list rfe(const py::object& x, const py::object& y, const py::object& learner_type, const py::object& n_features,
             const py::object& feature_names) {
  // Arguments are converted in order, and the learner type is checked before any matrix conversion
  // or target reading.
  py::array xa = require_matrix("x", x);
  const std::string type = arg_str("learner_type", learner_type);
  const std::uint64_t keep = arg_u64("n_features", n_features);
  const std::optional<std::vector<std::string>> names =
      optional_arg(feature_names, [](py::handle h) { return arg_str_list("feature_names", h); });
  std::optional<LearnerFactory> factory = make_rfe_factory(type);
  if (!factory) raise_py(PyExc_RuntimeError, "Unknown learner for RFE: " + type);

  const Matrix matrix = to_array2(xa);
  // Classification is decided by the element type of y. Integer or boolean y is read as labels,
  // and anything else is read as regression values.
  const bool classification = is_integer(y);
  std::vector<double> target;
  if (classification) {
    // Booleans are the labels 0 and 1, as fit reads them.
    const std::vector<std::int64_t> labels = arg_i64_list("y", as_int_labels(y));
    target.assign(labels.begin(), labels.end());
  } else {
    target = arg_f64_list("y", y);
    // Only the regression target is checked for finiteness, because integer labels cannot be NaN
    // or infinite.
    check_finite_target(target);
  }
  // A kept column past the end of a shorter list would have no name.
  if (names && names->size() < matrix.cols()) torvo_err(TorvoError::dimension_mismatch(matrix.cols(), names->size()));

  RFE selector(std::move(*factory), static_cast<std::size_t>(keep), classification);
  // fit runs with the lock released, and a failed Status is raised through torvo_err with its own
  // error.
  const Status fitted = without_gil([&] { return selector.fit(matrix, target); });
  if (!fitted.ok()) torvo_err(fitted.error());
  // This guards the case where fit reported success but the selector holds no kept indices.
  if (!selector.kept_indices()) raise_py(PyExc_RuntimeError, "RFE selector was not fitted");

  py::list out;
  for (std::size_t c : *selector.kept_indices()) {
    // Each kept index c is the column's position in x, so it indexes names directly. Without
    // names, it gives f followed by c.
    py::str name(names ? (*names)[c] : numbered_name("f", c));
    out.append(py::make_tuple(std::move(name), py::int_(c)));
  }
  return out;
}

void register_rfe(py::module_& m) {
  // Only x and y are required. learner_type defaults to decision_tree, n_features to 5 and
  // feature_names to None.
  m.def("rfe", &rfe, py::arg("x"), py::arg("y"), py::arg("learner_type") = py::str("decision_tree"),
        py::arg("n_features") = py::int_(5), py::arg("feature_names") = py::none(),
        "rfe(x, y, learner_type=\"decision_tree\", n_features=5, feature_names=None)\n--\n\n");
}

}  // namespace

// Each registration pairs a member name with the function that adds it to the module. The ten
// filters differ only in their Method constant and name.
TORVO_REGISTER_MEMBER(rfe, register_rfe);
TORVO_REGISTER_MEMBER(filter_variance, [](py::module_& m) { register_filter<kVariance>(m, "filter_variance", TORVO_FILTER_DOC("filter_variance")); });
TORVO_REGISTER_MEMBER(filter_correlation,
                      [](py::module_& m) { register_filter<kCorrelation>(m, "filter_correlation", TORVO_FILTER_DOC("filter_correlation")); });
TORVO_REGISTER_MEMBER(filter_anova_f, [](py::module_& m) { register_filter<kAnovaF>(m, "filter_anova_f", TORVO_FILTER_DOC("filter_anova_f")); });
TORVO_REGISTER_MEMBER(filter_information_gain,
                      [](py::module_& m) { register_filter<kInformationGain>(m, "filter_information_gain", TORVO_FILTER_DOC("filter_information_gain")); });
TORVO_REGISTER_MEMBER(filter_mutual_information,
                      [](py::module_& m) { register_filter<kMutualInformation>(m, "filter_mutual_information", TORVO_FILTER_DOC("filter_mutual_information")); });
TORVO_REGISTER_MEMBER(filter_mrmr, [](py::module_& m) { register_filter<kMrmr>(m, "filter_mrmr", TORVO_FILTER_DOC("filter_mrmr")); });
TORVO_REGISTER_MEMBER(filter_jmi, [](py::module_& m) { register_filter<kJmi>(m, "filter_jmi", TORVO_FILTER_DOC("filter_jmi")); });
TORVO_REGISTER_MEMBER(filter_jmim, [](py::module_& m) { register_filter<kJmim>(m, "filter_jmim", TORVO_FILTER_DOC("filter_jmim")); });
TORVO_REGISTER_MEMBER(filter_cmim, [](py::module_& m) { register_filter<kCmim>(m, "filter_cmim", TORVO_FILTER_DOC("filter_cmim")); });
TORVO_REGISTER_MEMBER(filter_relief, [](py::module_& m) { register_filter<kRelief>(m, "filter_relief", TORVO_FILTER_DOC("filter_relief")); });

}  // namespace torvo::bind
