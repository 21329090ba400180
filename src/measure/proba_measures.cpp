// The measures that read class probabilities: LogLoss, Brier and AUC-ROC.
#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "measure/measure.hpp"
#include "measure/measure_values.hpp"

namespace torvo {

namespace {

// Bounds for the truth-class probability in LogLoss: clamping into [1e-15, 0.999999999999999]
// keeps -log(p) finite, so a zero probability costs about 34.5 rather than infinity.
constexpr double kLowestProbability = 1e-15;
constexpr double kHighestProbability = 0.999999999999999;

// The prediction's probabilities and truth, or the measure's refusal in the fixed check order.
template <class F>
Result<double> score_probabilities(const Prediction& prediction, const char* long_text, const char* short_text,
                                   F formula) {
  // The refusals come in a fixed order: a non-classification prediction gets the long text, then
  // missing probabilities the short one, then missing truth the long one. A classification
  // prediction lacking both probabilities and truth therefore gets the short text.
  const auto* c = std::get_if<ClassificationPrediction>(&prediction);
  if (c == nullptr) return TorvoError::incompatible_prediction(long_text);
  if (!c->probabilities) return TorvoError::incompatible_prediction(short_text);
  if (!c->truth) return TorvoError::incompatible_prediction(long_text);
  return formula(ProbaRows(*c->probabilities), LabelSpan(*c->truth));
}

// The message names the measure, the row index, its entry count and the label that needed a larger
// row.
TorvoError short_row(const char* measure, std::size_t row, std::size_t entries, std::uint64_t label) {
  return TorvoError::incompatible_prediction(std::string(measure) + " probability row " + std::to_string(row) +
                                             " has " + std::to_string(entries) +
                                             " entries, too few for class label " + std::to_string(label));
}

}  // namespace

Result<double> logloss_value(const ProbaRows& rows, LabelSpan truth) {
  // Rows are read up to the shorter list, but the divisor is truth.size(). Two rows each costing
  // 1.0 with four labels give 0.5, and an empty truth gives 0/0, which is NaN.
  const std::size_t n = std::min(rows.size(), truth.size());
  double sum = -0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const auto row = rows.row(i);
    if (truth[i] >= row.size()) return short_row("LogLoss", i, row.size(), truth[i]);
    double p = row[truth[i]];
    // Written as a negated comparison so that a NaN probability, which fails every comparison, is
    // clamped to the lowest bound too.
    if (!(p >= kLowestProbability)) p = kLowestProbability;  // NaN included
    if (p > kHighestProbability) p = kHighestProbability;
    sum += -std::log(p);
  }
  return sum / static_cast<double>(truth.size());
}

double brier_value(const ProbaRows& rows, LabelSpan truth) {
  const std::size_t n = std::min(rows.size(), truth.size());
  double sum = -0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const auto row = rows.row(i);
    for (std::size_t j = 0; j < row.size(); ++j) {
      // Every entry of the row is scored, not only the truth class. For row [0.2, 0.8] with label
      // 1 the sum is 0.04 + 0.04 = 0.08. A label past the row's end adds no 1.0 target.
      const double d = row[j] - (j == truth[i] ? 1.0 : 0.0);
      sum += d * d;
    }
  }
  return sum / static_cast<double>(truth.size());
}

Result<double> auc_roc_value(const ProbaRows& rows, LabelSpan truth) {
  const std::size_t n = std::min(rows.size(), truth.size());
  // The largest label is taken over the whole truth list, not just the first n labels, so it also
  // fixes the class count for the one-vs-rest pass.
  const std::uint64_t largest = truth.empty() ? 0 : *std::max_element(truth.begin(), truth.end());
  // Every read row needs an entry per class; checking first also bounds the class count below.
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t entries = rows.row(i).size();
    if (entries <= largest) return short_row("AUC-ROC", i, entries, largest);
  }
  if (n == 0) return 0.5;

  std::vector<double> scores(n);
  // A plain bool array gives std::span contiguous bools, which std::vector<bool> cannot.
  std::unique_ptr<bool[]> flag_store(new bool[n]);
  const std::span<bool> flag_bytes(flag_store.get(), n);
  auto flags = [&] { return std::span<const bool>(flag_bytes); };
  // With labels only 0 and 1, column 1 alone is scored as one binary problem.
  if (largest == 1) {
    for (std::size_t i = 0; i < n; ++i) {
      scores[i] = rows.row(i)[1];
      flag_bytes[i] = truth[i] == 1;
    }
    return auc_binary(scores, flags());
  }

  const std::size_t n_classes = static_cast<std::size_t>(largest) + 1;
  std::vector<std::size_t> positives(n_classes, 0);
  for (std::size_t i = 0; i < n; ++i) ++positives[truth[i]];
  double sum = -0.0;
  std::size_t counted = 0;
  for (std::size_t j = 0; j < n_classes; ++j) {
    // Each class is scored one-vs-rest and the results are averaged unweighted. For labels {0, 2,
    // 2}, class 1 has no positives and is skipped, giving the mean of two AUCs.
    if (positives[j] == 0 || positives[j] == n) continue;  // no positives or no negatives
    for (std::size_t i = 0; i < n; ++i) {
      scores[i] = rows.row(i)[j];
      flag_bytes[i] = truth[i] == j;
    }
    sum += auc_binary(scores, flags());
    ++counted;
  }
  // When no class has both positives and negatives, the result is the chance value of 0.5.
  return counted == 0 ? 0.5 : sum / static_cast<double>(counted);
}

Result<double> LogLoss::score(const Prediction& p) const {
  return score_probabilities(p, "LogLoss requires classification prediction with truth and probabilities",
                             "LogLoss requires probabilities", logloss_value);
}

Result<double> Brier::score(const Prediction& p) const {
  return score_probabilities(p, "Brier requires classification prediction with truth and probabilities",
                             "Brier requires probabilities",
                             [](const ProbaRows& rows, LabelSpan truth) -> Result<double> {
                               return brier_value(rows, truth);
                             });
}

Result<double> AucRoc::score(const Prediction& p) const {
  return score_probabilities(p, "AUC-ROC requires classification prediction with truth and probabilities",
                             "AUC-ROC requires probabilities", auc_roc_value);
}

}  // namespace torvo
