// The settings shared by the two CART forests (bagged random forest and extra trees), and the
// training they share: one tree per task of the shared pool, tree i drawing from seed + i.
#pragma once

#include <cstdint>
#include <optional>

#include "error.hpp"
#include "learner/tree/forest_model.hpp"
#include "learner/tree/max_features.hpp"
#include "task/task.hpp"

namespace torvo {

struct ForestSettings {
  std::optional<std::uint64_t> max_depth;  // absent: unlimited
  MaxFeatures max_features;
  std::uint64_t n_estimators = 100;
  std::uint64_t min_samples_split = 2;
  std::uint64_t min_samples_leaf = 1;
  std::uint64_t seed = 42;
};

// How the trees of a forest see the rows and pick thresholds.
enum class ForestStyle {
  Bagged,  // a bootstrap sample per tree, exhaustive thresholds
  Extra,   // every row once, one random threshold per candidate feature
};

Result<ForestFields> train_forest_classif(const ForestSettings& settings, ForestStyle style,
                                          const ClassificationTask& task);
Result<ForestFields> train_forest_regress(const ForestSettings& settings, ForestStyle style,
                                          const RegressionTask& task);

}  // namespace torvo
