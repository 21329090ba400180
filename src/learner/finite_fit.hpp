// The guard of the learners whose trained parameters are plain numbers (coefficients, intercepts,
// output weights, per-class statistics): a model with a parameter that is not finite could only
// predict NaN, so the fit is refused and says why.
#pragma once

#include <cmath>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "error.hpp"
#include "platform/matrix.hpp"
#include "task/task.hpp"

namespace torvo {

// A setting that may drive the parameters out of the finite range, and whether its value does.
struct FitSetting {
  std::string_view name;
  double value = 0.0;
  bool at_fault = false;
  // Why its value leads there, when the value alone does not say: appended as ": {reason}".
  std::string_view reason = {};
};

// A setting at fault exactly when its value is not finite.
inline FitSetting finite_setting(std::string_view name, double value) {
  return FitSetting{name, value, !std::isfinite(value)};
}

bool all_finite(std::span<const double> values);

// A booster's learning_rate scales every leaf it adds to a score: when it is not finite every
// prediction would be NaN or infinite, so the fit is refused before training, as
// "{learner} learning_rate is {value}; the model's predictions would not be finite".
std::optional<TorvoError> non_finite_learning_rate(std::string_view learner, double learning_rate);

// The first infinite cell of x in row order, as InvalidParameter
// "infinite value found at row {r}, column {c}; the model's {parameters} would not be finite";
// none when every cell is finite (or NaN).
std::optional<TorvoError> infinite_cell_refusal(const Matrix& x, std::string_view parameters);

// The refusal of a fit whose `parameters` ("coefficients", "weights", ...) came out not finite,
// InvalidParameter naming the first of:
//   the first infinite cell of x (as infinite_cell_refusal);
//   the first setting at fault: "{learner} {name} is {value}; the model's {parameters} would not be finite";
//   sample weights whose products with the values overflow where weights below 2 would not: "the
//   model's {parameters} would not be finite: training overflows on sample weights as large as {W,
//   3 digits}; rescale sample_weight";
//   the data: "the model's {parameters} would not be finite: training overflows on these values;
//   rescale x[ and y][ or change {setting names}]".
TorvoError non_finite_fit(std::string_view learner, const ClassificationTask& task, std::string_view parameters,
                          std::initializer_list<FitSetting> settings = {});
TorvoError non_finite_fit(std::string_view learner, const RegressionTask& task, std::string_view parameters,
                          std::initializer_list<FitSetting> settings = {});

// The largest magnitude any prediction of a model can reach, when each prediction is a sum of terms
// chosen per row (an initial score, one leaf per tree, one neighbour's target): the sum of each
// term's largest magnitude. Rounding is monotone, so no prediction exceeds a finite bound (to within
// the rounding of a different summation order); a term that is not finite leaves the bound not
// finite. A mean divides the sum afterwards, which cannot overflow.
class PredictionBound {
 public:
  void add(double term) { total_ += std::fabs(term); }
  bool finite() const { return std::isfinite(total_); }

 private:
  double total_ = 0.0;
};

// Whether a booster's scores stay finite: output k's score is initial[k] plus, over the trees of
// output k (tree t serves output t % initial.size()), scale times the leaf the row reaches;
// `largest_leaves` holds each tree's largest leaf magnitude. A classifier's initial score of -inf (a
// class no row holds) is sound: every score of it stays -inf, a probability of 0.
bool boosted_scores_finite(std::span<const double> initial, std::span<const double> largest_leaves, double scale,
                           bool classification);

// The largest magnitude among `values`, NaN when one is NaN.
double largest_magnitude(std::span<const double> values);
// That magnitude in three significant digits ("1e+308", "9.5e+307"), the scale a refusal names.
std::string scale_text(std::span<const double> values);

// A booster's learning_rate is blamed for predictions that are not finite when it steps past the
// whole step a leaf asks for, either way (a negative rate steps away from the leaf's aim).
inline FitSetting learning_rate_setting(double learning_rate) {
  return FitSetting{"learning_rate", learning_rate, !(std::fabs(learning_rate) <= 1.0)};
}
// An L2 weight is blamed when it is negative: it can cancel a leaf's hessian sum.
inline FitSetting l2_setting(std::string_view name, double lambda) { return FitSetting{name, lambda, lambda < 0.0}; }
// An L2 weight of 0 divides a leaf's sums by its hessian sum alone: a leaf whose rows weigh nothing
// (sample weights of 0, or probabilities at 0 or 1) gets 0/0 or G/0. Blamed, after the settings
// that step too far, when the L2 weight is 0 (the sums themselves were bounded before training).
inline FitSetting zero_l2_setting(std::string_view name, double lambda) {
  return FitSetting{name, lambda, lambda == 0.0, "a leaf's rows carry no weight"};
}

// The refusal of a fit whose model could predict a value that is not finite (a PredictionBound that
// is not finite), as InvalidParameter naming the first of:
//   the first setting at fault: "{learner} {name} is {value}; the model's predictions would not be
//   finite[: {reason}]";
//   regression, the targets' scale: "the model's predictions would not be finite: training overflows on
//   targets as large as {largest |y|, 3 digits}; rescale y[ or change {setting names}]";
//   classification: "the model's predictions would not be finite: training overflows[; change {setting names}]".
TorvoError non_finite_predictions(std::string_view learner, const RegressionTask& task,
                                  std::initializer_list<FitSetting> settings = {});
TorvoError non_finite_predictions(std::string_view learner, const ClassificationTask& task,
                                  std::initializer_list<FitSetting> settings = {});

}  // namespace torvo
