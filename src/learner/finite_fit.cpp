/*
 * Builds the errors raised when a fitted model's parameters or predictions would not be finite,
 * naming the most specific cause it can find. The shared refusal tries its causes in a fixed
 * order: an infinite cell of x, then a setting flagged at fault, then oversized sample weights,
 * and last the data's scale with the settings that could be changed. The first cause that matches
 * becomes the message. largest_magnitude and scale_text give the magnitude a message quotes.
 * boosted_scores_finite sums per-output bounds to decide whether a booster's scores can overflow.
 */
#include "learner/finite_fit.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <string>
#include <utility>

#include "learner/overflow_bound.hpp"
#include "platform/number_text.hpp"

namespace torvo {

namespace {

std::string would_not_be_finite(std::string_view parameters) {
  return "the model's " + std::string(parameters) + " would not be finite";
}

// Settings are tried in list order and the first one flagged at_fault wins. When none is flagged
// it returns no error, so the caller moves on to its next cause.
std::optional<TorvoError> setting_at_fault(std::string_view learner, std::string_view parameters,
                                           std::initializer_list<FitSetting> settings) {
  for (const FitSetting& s : settings) {
    if (s.at_fault) {
      std::string text = std::string(learner) + " " + std::string(s.name) + " is " + number_text(s.value) + "; " +
                         would_not_be_finite(parameters);
      if (!s.reason.empty()) text += ": " + std::string(s.reason);
      return TorvoError::non_finite_parameters(std::move(text));
    }
  }
  return std::nullopt;
}

// Each name once, in the order given (a setting may be listed for two reasons).
std::string setting_names(std::initializer_list<FitSetting> settings) {
  std::string text;
  for (auto it = settings.begin(); it != settings.end(); ++it) {
    // Each entry is compared with every entry before it, so a repeated name is written once:
    // {learning_rate, lambda, lambda} gives "learning_rate, lambda".
    if (std::any_of(settings.begin(), it, [&](const FitSetting& s) { return s.name == it->name; })) continue;
    if (!text.empty()) text += ", ";
    text += it->name;
  }
  return text;
}

std::span<const double> weights_of(const Task& task) {
  // A task without sample weights yields an empty span.
  return task.weights() ? std::span<const double>(*task.weights()) : std::span<const double>();
}

// Classification passes an empty y with with_targets false, so its message never mentions y.
TorvoError refusal(std::string_view learner, const Task& task, std::span<const double> y, bool with_targets,
                   std::string_view parameters, std::initializer_list<FitSetting> settings) {
  const Matrix& x = task.x();
  // An infinite cell is named first because it is a concrete cause; all later checks assume finite
  // inputs.
  if (auto cell = infinite_cell_refusal(x, parameters)) return std::move(*cell);
  if (auto setting = setting_at_fault(learner, parameters, settings)) return std::move(*setting);
  // Weights whose products with the values overflow where unit-scale weights would not.
  if (weights_at_fault(x, y, weights_of(task)))
    return TorvoError::non_finite_parameters(would_not_be_finite(parameters) +
                                             ": training overflows on sample weights as large as " +
                                             scale_text(weights_of(task)) + "; rescale sample_weight");
  // Finite data and settings that still overflow: values near the float limit, or a setting large
  // enough to make training diverge.
  std::string text = would_not_be_finite(parameters) + ": training overflows on these values; rescale x";
  if (with_targets) text += " and y";
  if (settings.size() != 0) text += " or change " + setting_names(settings);
  return TorvoError::non_finite_parameters(std::move(text));
}

}  // namespace

// An empty span gives 0.
double largest_magnitude(std::span<const double> values) {
  double largest = 0.0;
  for (double v : values) {
    const double a = std::fabs(v);
    // NaN is returned at once, because a > largest is false for NaN and would otherwise skip it.
    if (std::isnan(a)) return a;
    if (a > largest) largest = a;
  }
  return largest;
}

std::string scale_text(std::span<const double> values) {
  // Three digits name the scale; every digit of a number near the float limit would not.
  char text[32];
  // Three significant digits in general format, so the largest double prints as "1.8e+308". The
  // 32-character buffer holds any such result.
  const auto end =
      std::to_chars(text, text + sizeof text, largest_magnitude(values), std::chars_format::general, 3).ptr;
  return std::string(text, end);
}

bool boosted_scores_finite(std::span<const double> initial, std::span<const double> largest_leaves, double scale,
                           bool classification) {
  // Tree t serves output t % k, so output c sums trees c, c+k, and so on: with k=3 and six trees,
  // output 1 takes trees 1 and 4.
  const std::size_t k = initial.size();
  for (std::size_t c = 0; c < k; ++c) {
    PredictionBound bound;
    // A classifier's initial score of -inf is left out of the bound, so a class no row holds does
    // not make the bound infinite.
    if (!(classification && initial[c] == -std::numeric_limits<double>::infinity())) bound.add(initial[c]);
    for (std::size_t t = c; t < largest_leaves.size(); t += k) bound.add(largest_leaves[t] * scale);
    if (!bound.finite()) return false;
  }
  // With no outputs the scores are finite only if there are no trees either.
  return k != 0 || largest_leaves.empty();
}

TorvoError non_finite_predictions(std::string_view learner, const RegressionTask& task,
                                  std::initializer_list<FitSetting> settings) {
  if (auto setting = setting_at_fault(learner, "predictions", settings)) return std::move(*setting);
  // Regression blames the largest target magnitude, printed to three digits.
  std::string text = would_not_be_finite("predictions") + ": training overflows on targets as large as " +
                     scale_text(task.y()) + "; rescale y";
  if (settings.size() != 0) text += " or change " + setting_names(settings);
  return TorvoError::non_finite_parameters(std::move(text));
}

TorvoError non_finite_predictions(std::string_view learner, const ClassificationTask&,
                                  std::initializer_list<FitSetting> settings) {
  if (auto setting = setting_at_fault(learner, "predictions", settings)) return std::move(*setting);
  // A classification task has no target scale to name.
  std::string text = would_not_be_finite("predictions") + ": training overflows";
  if (settings.size() != 0) text += "; change " + setting_names(settings);
  return TorvoError::non_finite_parameters(std::move(text));
}

std::optional<TorvoError> non_finite_learning_rate(std::string_view learner, double learning_rate) {
  // NaN and both infinities are refused.
  if (std::isfinite(learning_rate)) return std::nullopt;
  return TorvoError::non_finite_parameters(std::string(learner) + " learning_rate is " + number_text(learning_rate) +
                                           "; " + would_not_be_finite("predictions"));
}

bool all_finite(std::span<const double> values) {
  bool finite = true;
  // &= has no early exit, so every value is read; an empty span is all finite.
  for (double v : values) finite &= std::isfinite(v);
  return finite;
}

std::optional<TorvoError> infinite_cell_refusal(const Matrix& x, std::string_view parameters) {
  // Flat index i maps to row i / p and column i % p: with p=4, i=9 is row 2, column 1. When p is 0
  // the total is 0, so no division happens.
  const std::size_t p = x.cols(), total = x.rows() * p;
  const double* data = x.data();
  for (std::size_t i = 0; i < total; ++i) {
    // Only infinities are refused here; NaN cells pass.
    if (std::isinf(data[i])) {
      return TorvoError::non_finite_parameters("infinite value found at row " + std::to_string(i / p) + ", column " +
                                           std::to_string(i % p) + "; " + would_not_be_finite(parameters));
    }
  }
  return std::nullopt;
}

TorvoError non_finite_fit(std::string_view learner, const ClassificationTask& task, std::string_view parameters,
                          std::initializer_list<FitSetting> settings) {
  return refusal(learner, task, {}, false, parameters, settings);
}

TorvoError non_finite_fit(std::string_view learner, const RegressionTask& task, std::string_view parameters,
                          std::initializer_list<FitSetting> settings) {
  // Regression hands its targets to the weight check, and the message suggests rescaling y.
  return refusal(learner, task, task.y(), true, parameters, settings);
}

}  // namespace torvo
