// The statistical tests: sign_test, wilcoxon_signed_rank and bootstrap_ci. They keep the interpreter
// lock (the work is small). The tests return TestResult, a class that Python reaches only through
// results: it is not a module attribute and cannot be constructed.
#include <pybind11/pybind11.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "common/convert.hpp"
#include "common/errors.hpp"
#include "common/registration.hpp"
#include "stats/bootstrap.hpp"
#include "stats/paired_tests.hpp"

namespace torvo::bind {

namespace {

using stats::TestResult;

// Fixed point with four decimals, correctly rounded; NaN and the infinities spelled NaN, inf, -inf.
std::string four_decimals(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // Large enough for the longest double in fixed notation.
  char buffer[400];
  std::snprintf(buffer, sizeof buffer, "%.4f", value);
  return buffer;
}

std::string test_result_text(const TestResult& r) {
  return "TestResult(test='" + r.test + "', statistic=" + four_decimals(r.statistic) +
         ", p_value=" + four_decimals(r.p_value) + ", significant=" + (r.significant ? "true" : "false") + ")";
}

// Built once per process, under the module's scope so that its qualified name reads naturally, and
// then taken off the module again.
void ensure_test_result_type(py::module_& m) {
  if (py::detail::get_type_info(typeid(TestResult))) return;
  py::class_<TestResult> cls(m, "TestResult");
  cls.def_property_readonly("test", [](const TestResult& r) { return r.test; }, "");
  cls.def_property_readonly("statistic", [](const TestResult& r) { return r.statistic; }, "");
  cls.def_property_readonly("p_value", [](const TestResult& r) { return r.p_value; }, "");
  cls.def_property_readonly("significant", [](const TestResult& r) { return r.significant; }, "");
  cls.def("__repr__", &test_result_text, "__repr__($self, /)\n--\n\nReturn repr(self).");
  cls.def("__str__", &test_result_text, "__str__($self, /)\n--\n\nReturn str(self).");
  // Instances come only from results (pybind11 allocates them without tp_new); calling the type, or
  // its __new__, is refused, so no instance without a value can exist.
  reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_new = [](PyTypeObject*, PyObject*, PyObject*) -> PyObject* {
    PyErr_SetString(PyExc_TypeError, "No constructor defined for TestResult");
    return nullptr;
  };
  cls.attr("__doc__") = py::none();
  // The module no longer holds the type, so this process-long reference keeps it (and pybind11's
  // registration of it) alive.
  cls.inc_ref();
  py::delattr(m, "TestResult");
}

py::object sign_test(py::object a, py::object b) {
  const auto xs = arg_f64_list("a", a);
  const auto ys = arg_f64_list("b", b);
  return py::cast(unwrap(stats::sign_test(xs, ys)));
}

py::object wilcoxon_signed_rank(py::object a, py::object b) {
  const auto xs = arg_f64_list("a", a);
  const auto ys = arg_f64_list("b", b);
  return py::cast(unwrap(stats::wilcoxon_signed_rank(xs, ys)));
}

py::tuple bootstrap_ci(py::object scores, py::object confidence, py::object n_bootstrap, py::object seed) {
  const auto values = arg_f64_list("scores", scores);
  const double level = arg_f64("confidence", confidence);
  const std::uint64_t resamples = arg_u64("n_bootstrap", n_bootstrap);
  const std::uint64_t stream_seed = arg_u64("seed", seed);
  const auto interval = unwrap(stats::bootstrap_ci(values, level, resamples, stream_seed));
  return py::make_tuple(interval.mean, interval.lower, interval.upper);
}

void register_wilcoxon_signed_rank(py::module_& m) {
  ensure_test_result_type(m);
  m.def("wilcoxon_signed_rank", &wilcoxon_signed_rank, py::arg("a"), py::arg("b"),
        "wilcoxon_signed_rank(a, b)\n--\n\n");
}

void register_bootstrap_ci(py::module_& m) {
  m.def("bootstrap_ci", &bootstrap_ci, py::arg("scores"), py::arg("confidence") = py::float_(0.95),
        py::arg("n_bootstrap") = py::int_(10000), py::arg("seed") = py::int_(42),
        "bootstrap_ci(scores, confidence=0.95, n_bootstrap=10000, seed=42)\n--\n\n");
}

void register_sign_test(py::module_& m) {
  ensure_test_result_type(m);
  m.def("sign_test", &sign_test, py::arg("a"), py::arg("b"), "sign_test(a, b)\n--\n\n");
}

}  // namespace

TORVO_REGISTER_MEMBER(wilcoxon_signed_rank, register_wilcoxon_signed_rank);
TORVO_REGISTER_MEMBER(bootstrap_ci, register_bootstrap_ci);
TORVO_REGISTER_MEMBER(sign_test, register_sign_test);

}  // namespace torvo::bind
