// The round loop of gradient boosting over CART regression trees, for any loss: per round the
// loss's residuals of each score, one tree grown on them (all features, exhaustive thresholds, from
// column orders sorted once per fit), an optional Newton step on its leaves, and the scores moved
// by learning_rate times the tree.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "learner/tree/boosting_loss.hpp"
#include "learner/tree/node.hpp"
#include "task/task.hpp"

namespace torvo {

struct BoostingSettings {
  std::optional<std::uint64_t> max_depth;  // absent: unlimited
  std::uint64_t n_estimators = 0;          // rounds
  double learning_rate = 0.0;
  std::uint64_t min_samples_split = 0;
  std::uint64_t min_samples_leaf = 0;
  double subsample = 0.0;  // share of rows per round; 1 or more: all rows
  std::uint64_t seed = 0;
};

struct BoostedTrees {
  std::vector<double> initial;              // one score per n_scores()
  std::vector<Tree> trees;                  // tree of round r and score k at r * n_scores() + k
  std::vector<double> feature_importances;  // raw sums over all trees
};

// The caller refuses NaN in x and a non-positive subsample first.
BoostedTrees run_boosting(const BoostingSettings& settings, const Task& task, BoostingLoss& loss);

}  // namespace torvo
