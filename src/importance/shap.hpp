// Interventional SHAP values by permutation sampling: needs nothing but a trained model's predict, so
// it explains every learner alike. All draws come from two fixed seeds (42 for the background rows,
// 7 for the feature orders), so equal calls give equal results.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "error.hpp"
#include "learner/learner.hpp"
#include "platform/matrix.hpp"
#include "platform/random_stream.hpp"
#include "task/task.hpp"

namespace torvo {

inline constexpr std::uint64_t kShapBackgroundSeed = 42;
inline constexpr std::uint64_t kShapOrderSeed = 7;

// The explanation of one row.
struct ShapValues {
  std::vector<double> values;  // one contribution per feature, column order
  std::vector<std::string> feature_names;
  double base_value = 0.0;    // mean model output over the background rows
  double model_output = 0.0;  // the model output for the row itself
};

// Which number of a prediction is explained: the probability of `target_class` for a classifier,
// the predicted value for a regressor.
struct ShapOutput {
  bool classifier = false;
  std::uint64_t target_class = 1;
};

// Entry `target_class` of the first probability row of a classification prediction.
Result<double> tree_shap_classif(const Prediction& prediction, std::uint64_t target_class);
// The first predicted value of a regression prediction.
Result<double> tree_shap_regress(const Prediction& prediction);

// 0 .. n_rows-1 shuffled by a stream seeded 42 (n_rows >= 2), first min(n_rows, n_background) kept.
std::vector<std::size_t> sample_background_indices(std::size_t n_rows, std::uint64_t n_background);

Matrix row_as_array(std::span<const double> values);

// The contributions of one row: for every background row, three passes that switch the features from
// the background row to `row` in an order reshuffled from `stream` at each pass; each feature earns
// the output change its switch causes. The perturbed rows are predicted in batches; their values are
// those of one-row predictions for any model whose rows are predicted independently.
Result<std::vector<double>> permutation_shap_row(const TrainedModel& model, std::span<const double> row,
                                                 std::span<const std::size_t> background, const Matrix& source,
                                                 std::size_t n_features, RandomStream& stream,
                                                 const ShapOutput& output);

// Mean absolute contribution per feature (rows of `contributions`), paired with the first
// min(p, names) names, in column order.
std::vector<std::pair<std::string, double>> global_importance_from(const Matrix& contributions,
                                                                   const std::vector<std::string>& names,
                                                                   std::size_t n_features);

struct ShapExplanation {
  Matrix values;                      // one row of contributions per explained row
  std::vector<double> model_outputs;  // the model output of each explained row
  double base_value = 0.0;            // 0.0 when no row was explained
  std::vector<std::string> feature_names;
  std::vector<std::pair<std::string, double>> global_importance;
};

// Explains every row of the task's matrix against a background drawn from the same matrix.
Result<ShapExplanation> explain_shap(const TrainedModel& model, const Task& task, const ShapOutput& output,
                                     std::uint64_t n_background);

}  // namespace torvo
