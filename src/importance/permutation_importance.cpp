/*
 * Scores a fitted model on the task's own matrix, then on copies in which a single column is
 * shuffled, and reports for each feature the mean and spread of the score's loss. The shuffled
 * copies are scored in parallel, one run per feature and repeat, and the shared template serves
 * both task kinds through the two exported wrappers. A loss is signed so that a positive
 * importance means shuffling made the score worse, whether the measure is maximized or minimized.
 */
#include "importance/permutation_importance.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

#include "learner/setting_limits.hpp"
#include "platform/nan_last.hpp"
#include "platform/number_text.hpp"
#include "platform/parallel.hpp"
#include "platform/random_stream.hpp"

namespace torvo {

namespace {

// The prediction scored against the task's targets; a prediction of the other kind goes without truth.
template <class TaskT>
Result<double> score_against(const TrainedModel& model, const TaskT& task, const Matrix& x, const Measure& measure) {
  TORVO_TRY_ASSIGN(Prediction prediction, model.predict(x));
  using Own = std::conditional_t<std::is_same_v<TaskT, ClassificationTask>, ClassificationPrediction,
                                 RegressionPrediction>;
  // Only a prediction of the task's own kind receives the targets as truth; a prediction of the
  // other kind is scored as the model returned it.
  if (auto* own = std::get_if<Own>(&prediction)) own->truth = task.y();
  return measure.score(prediction);
}

template <class TaskT>
Result<std::vector<FeatureImportance>> permutation_importance(const TrainedModel& model, const TaskT& task,
                                                              const Measure& measure, std::uint64_t n_repeats,
                                                              std::uint64_t seed) {
  const Matrix& x = task.x();
  const std::size_t n = x.rows();
  const std::size_t p = x.cols();
  // The baseline is scored on the unshuffled matrix, and every run's loss is measured against it.
  TORVO_TRY_ASSIGN(const double baseline, score_against(model, task, x, measure));

  // One score slot per run: a count past any machine's memory is refused like an overflowing one.
  std::size_t n_runs = 0;
  // The first test keeps the cast to size_t lossless and the second catches p * repeats
  // overflowing. A p of zero or an n_repeats of zero gives no runs at all.
  if (n_repeats > std::numeric_limits<std::size_t>::max() ||
      __builtin_mul_overflow(p, static_cast<std::size_t>(n_repeats), &n_runs) ||
      n_runs > kMostSettingBytes / sizeof(Result<double>)) {
    return TorvoError::invalid_parameter("n_repeats " + std::to_string(n_repeats) +
                                         " is too large for " + std::to_string(p) + " features");
  }
  const auto repeats = static_cast<std::size_t>(n_repeats);

  // Run j * repeats + r: feature j, repeat r. Runs are independent; the lowest failing run, which
  // belongs to the lowest failing feature, decides the error.
  auto scores = parallel_map(n_runs, [&](std::size_t run) -> Result<double> {
    // Example: with 5 repeats, run 12 is feature 2, repeat 2.
    const std::size_t j = run / repeats;
    const std::size_t r = run % repeats;
    // Each run copies the whole matrix, so runs share no mutable state; only column j differs from
    // x.
    Matrix shuffled = x;
    // With fewer than two rows no shuffle is possible, so the run scores a copy identical to x.
    if (n >= 2) {
      // The seed arithmetic wraps modulo 2^64. With seed 10 and n_repeats 3, feature 1, repeat 2
      // uses seed 10 + 3 + 2 = 15.
      RandomStream stream = RandomStream::seeded(seed + static_cast<std::uint64_t>(j) * n_repeats + r);
      std::vector<double> column = shuffled.column(j);
      stream.permute(column);
      for (std::size_t i = 0; i < n; ++i) shuffled(i, j) = column[i];
    }
    return score_against(model, task, shuffled, measure);
  });
  if (!scores.ok()) return std::move(scores).error();

  const bool maximize = measure.maximize();
  const double count = static_cast<double>(repeats);
  std::vector<FeatureImportance> records;
  records.reserve(p);
  for (std::size_t j = 0; j < p; ++j) {
    const double* s = scores.value().data() + j * repeats;
    // Summing from -0.0 keeps a sum of -0.0 scores at -0.0. With zero repeats, count is 0, so both
    // mean and std_dev are 0/0, which is NaN.
    double sum = -0.0;
    for (std::size_t r = 0; r < repeats; ++r) sum += s[r];
    const double mean = sum / count;
    // Example for a maximized measure with baseline 0.9 and repeat scores 0.8 and 0.7: the losses
    // are 0.1 and 0.2, importance is 0.15, and std_dev is sqrt((0.0025 + 0.0025) / 2) = 0.05.
    const double importance = maximize ? baseline - mean : mean - baseline;
    double squares = -0.0;
    for (std::size_t r = 0; r < repeats; ++r) {
      const double loss = maximize ? baseline - s[r] : s[r] - baseline;
      const double d = loss - importance;
      squares += d * d;
    }
    records.push_back(FeatureImportance{task.feature_names()[j], importance, std::sqrt(squares / count)});
  }
  // Largest first, equal importances in column order, NaN (no repeats, a NaN score) after every number.
  std::stable_sort(records.begin(), records.end(), [](const FeatureImportance& a, const FeatureImportance& b) {
    return nan_last_greater(a.importance, b.importance);
  });
  return records;
}

}  // namespace

// Instantiates the shared template for a ClassificationTask and adds nothing else.
Result<std::vector<FeatureImportance>> permutation_importance_classif(const TrainedModel& model,
                                                                      const ClassificationTask& task,
                                                                      const Measure& measure,
                                                                      std::uint64_t n_repeats, std::uint64_t seed) {
  return permutation_importance(model, task, measure, n_repeats, seed);
}

// Instantiates the shared template for a RegressionTask and adds nothing else.
Result<std::vector<FeatureImportance>> permutation_importance_regress(const TrainedModel& model,
                                                                      const RegressionTask& task,
                                                                      const Measure& measure,
                                                                      std::uint64_t n_repeats, std::uint64_t seed) {
  return permutation_importance(model, task, measure, n_repeats, seed);
}

}  // namespace torvo
