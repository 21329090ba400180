// The guard of the learners whose trained parameters are plain numbers (coefficients, intercepts,
// output weights, per-class statistics): a model with a parameter that is not finite could only
// predict NaN, so the fit is refused and says why.
#pragma once

#include <cmath>
#include <initializer_list>
#include <optional>
#include <span>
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
//   the data: "the model's {parameters} would not be finite: training overflows on these values;
//   rescale x[ and y][ or change {setting names}]".
TorvoError non_finite_fit(std::string_view learner, const ClassificationTask& task, std::string_view parameters,
                          std::initializer_list<FitSetting> settings = {});
TorvoError non_finite_fit(std::string_view learner, const RegressionTask& task, std::string_view parameters,
                          std::initializer_list<FitSetting> settings = {});

}  // namespace torvo
