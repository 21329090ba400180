#include "learner/finite_fit.hpp"

#include <string>
#include <utility>

#include "platform/number_text.hpp"

namespace torvo {

namespace {

std::string would_not_be_finite(std::string_view parameters) {
  return "the model's " + std::string(parameters) + " would not be finite";
}

TorvoError refusal(std::string_view learner, const Matrix& x, bool with_targets, std::string_view parameters,
                   std::initializer_list<FitSetting> settings) {
  if (auto cell = infinite_cell_refusal(x, parameters)) return std::move(*cell);
  for (const FitSetting& s : settings) {
    if (s.at_fault) {
      return TorvoError::non_finite_parameters(std::string(learner) + " " + std::string(s.name) + " is " +
                                           number_text(s.value) + "; " + would_not_be_finite(parameters));
    }
  }
  // Finite data and settings that still overflow: values near the float limit, or a setting large
  // enough to make training diverge.
  std::string text = would_not_be_finite(parameters) + ": training overflows on these values; rescale x";
  if (with_targets) text += " and y";
  if (settings.size() != 0) {
    text += " or change ";
    bool first = true;
    for (const FitSetting& s : settings) {
      if (!first) text += ", ";
      text += s.name;
      first = false;
    }
  }
  return TorvoError::non_finite_parameters(std::move(text));
}

}  // namespace

std::optional<TorvoError> non_finite_learning_rate(std::string_view learner, double learning_rate) {
  if (std::isfinite(learning_rate)) return std::nullopt;
  return TorvoError::non_finite_parameters(std::string(learner) + " learning_rate is " + number_text(learning_rate) +
                                           "; " + would_not_be_finite("predictions"));
}

bool all_finite(std::span<const double> values) {
  bool finite = true;
  for (double v : values) finite &= std::isfinite(v);
  return finite;
}

std::optional<TorvoError> infinite_cell_refusal(const Matrix& x, std::string_view parameters) {
  const std::size_t p = x.cols(), total = x.rows() * p;
  const double* data = x.data();
  for (std::size_t i = 0; i < total; ++i) {
    if (std::isinf(data[i])) {
      return TorvoError::non_finite_parameters("infinite value found at row " + std::to_string(i / p) + ", column " +
                                           std::to_string(i % p) + "; " + would_not_be_finite(parameters));
    }
  }
  return std::nullopt;
}

TorvoError non_finite_fit(std::string_view learner, const ClassificationTask& task, std::string_view parameters,
                          std::initializer_list<FitSetting> settings) {
  return refusal(learner, task.x(), false, parameters, settings);
}

TorvoError non_finite_fit(std::string_view learner, const RegressionTask& task, std::string_view parameters,
                          std::initializer_list<FitSetting> settings) {
  return refusal(learner, task.x(), true, parameters, settings);
}

}  // namespace torvo
