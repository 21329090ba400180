// The module class SplitConformal: model-free split-conformal intervals from (prediction, truth)
// pairs the caller computed by any means.
#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <vector>

#include "common/borrow.hpp"
#include "common/convert.hpp"
#include "common/errors.hpp"
#include "common/plain_class.hpp"
#include "common/registration.hpp"
#include "conformal/split_conformal.hpp"
#include "platform/number_text.hpp"

namespace torvo::bind {

namespace {

// State of one SplitConformal object. alpha is fixed when the class is called; interval_width
// stays empty until the first successful calibration and is replaced by each later one.
struct PySplitConformal : ObjectState {
  // While empty, both the interval_width property and predict_interval raise RuntimeError. Once
  // set, it may be infinite.
  std::optional<double> interval_width;
  double alpha = 0.1;
  // The readers below hold it shared, and calibration, the only member that writes interval_width,
  // holds it exclusively.
  BorrowFlag borrow;
};

constexpr const char* kNotCalibrated =
    "not calibrated. Call calibrate_from_predictions(cal_pred, cal_truth) first.";

// Worked rank rule: with alpha=0.1 and n=9, k=ceil(10*0.9)=9<=9, so q is the largest residual.
// With n=8, k=ceil(9*0.9)=9>8, so q is inf.
constexpr const char* kClassDoc =
    "SplitConformal(alpha=0.1)\n--\n\n"
    "Split conformal prediction intervals from held-out predictions.\n\n"
    "Model-free: the object never calls a model. Calibrate it with point predictions and true\n"
    "values of a held-out calibration set, computed by any means (for example coordinate-aware\n"
    "predictions of a spatial learner), then wrap new point predictions v in [v - q, v + q].\n\n"
    "Rank rule: with n calibration pairs and absolute residuals |pred - truth| sorted ascending,\n"
    "q is the k-th smallest residual, k = ceil((n + 1) * (1 - alpha)); the intervals then cover\n"
    "a new value with probability at least 1 - alpha.\n\n"
    "When the calibration set is too small (k > n), no finite width gives that guarantee:\n"
    "interval_width is inf and every interval is (-inf, inf).";

std::unique_ptr<PySplitConformal> make_split_conformal(const py::args& args, const py::kwargs& kwargs) {
  // alpha is the only parameter and it is optional, so it may be given by position or by keyword.
  // A second argument or any other keyword raises TypeError.
  const auto given = bind_arguments("SplitConformal", {"alpha"}, 0, args, kwargs);
  const double alpha = given[0] ? arg_f64("alpha", given[0]) : 0.1;
  // The negated test also refuses NaN, since every comparison with NaN is false. The bounds 0 and
  // 1 themselves are refused too.
  if (!(alpha > 0.0 && alpha < 1.0)) raise_py(PyExc_ValueError, "alpha must be in (0, 1), got " + number_text(alpha));
  auto self = std::make_unique<PySplitConformal>();
  self->alpha = alpha;
  return self;
}

void register_split_conformal(py::module_& m) {
  define_plain_class<PySplitConformal>(m, "SplitConformal", kClassDoc, &make_split_conformal)
      .def_property_readonly(
          "alpha",
          [](PySplitConformal& self) {
            SharedBorrow hold(self.borrow);
            return self.alpha;
          },
          "The miscoverage level given at construction.")
      .def_property_readonly(
          "interval_width",
          [](PySplitConformal& self) {
            SharedBorrow hold(self.borrow);
            if (!self.interval_width) raise_py(PyExc_RuntimeError, kNotCalibrated);
            return *self.interval_width;
          },
          "The calibrated half-width q of the intervals; inf when the calibration set was too small\n"
          "for a finite 1 - alpha guarantee.")
      .def(
          "calibrate_from_predictions",
          [](PySplitConformal& self, const py::object& cal_pred_obj, const py::object& cal_truth_obj) {
            ExclusiveBorrow hold(self.borrow);
            // Both lists are converted before any check, so a conversion error in cal_pred is
            // reported first.
            const std::vector<double> cal_pred = arg_f64_list("cal_pred", cal_pred_obj);
            const std::vector<double> cal_truth = arg_f64_list("cal_truth", cal_truth_obj);
            // An empty list on either side raises before the length comparison.
            if (cal_pred.empty() || cal_truth.empty()) {
              raise_py(PyExc_ValueError,
                       "calibration set is empty; conformal calibration needs at least ceil((n+1)(1-alpha)) <= n "
                       "held-out samples for a finite interval");
            }
            if (cal_pred.size() != cal_truth.size()) {
              raise_py(PyExc_ValueError, "length mismatch: cal_pred has " + std::to_string(cal_pred.size()) +
                                             " elements but cal_truth has " + std::to_string(cal_truth.size()));
            }
            // The width is assigned only if unwrap returns, so a calibration that fails leaves the
            // earlier width in place.
            self.interval_width = unwrap(SplitConformal::calibrate_from_predictions(cal_pred, cal_truth, self.alpha));
          },
          py::arg("cal_pred"), py::arg("cal_truth"),
          "calibrate_from_predictions($self, cal_pred, cal_truth)\n--\n\n"
          "Calibrate the interval half-width from held-out point predictions and their true values,\n"
          "replacing an earlier calibration.")
      .def(
          "predict_interval",
          [](PySplitConformal& self, const py::object& test_pred_obj) {
            SharedBorrow hold(self.borrow);
            const std::vector<double> test_pred = arg_f64_list("test_pred", test_pred_obj);
            // test_pred is converted first, so a bad argument is reported even on an uncalibrated
            // object.
            if (!self.interval_width) raise_py(PyExc_RuntimeError, kNotCalibrated);
            // Each bound is v - q and v + q for every prediction v, so an infinite q gives (-inf,
            // inf) everywhere.
            const ConformalIntervals bounds = SplitConformal::intervals(test_pred, *self.interval_width);
            return py::make_tuple(to_numpy(bounds.lower), to_numpy(bounds.upper));
          },
          py::arg("test_pred"),
          "predict_interval($self, test_pred)\n--\n\n"
          "The intervals (lower, upper) of the point predictions, as two float64 arrays.");
}

}  // namespace

// Adds the class to the member registry under "SplitConformal"; the module adds it in the module's
// fixed order.
TORVO_REGISTER_MEMBER(SplitConformal, register_split_conformal);

}  // namespace torvo::bind
