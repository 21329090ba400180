/*
 * Fits and applies gradient boosting toward a conditional quantile of the targets. A pinball loss
 * gives the shared boosting loop its starting score and per-row residuals, and the loop grows
 * trees on them. train_regress checks the parameters and features, runs the loop over all rows,
 * and keeps the trees, the start and the learning rate. predict starts each row at that value,
 * then adds each tree's leaf value times the rate, in tree order.
 */
#include "learner/quantile/quantile_gb.hpp"

#include <algorithm>
#include <utility>

#include "learner/finite_fit.hpp"
#include "learner/nan_guard.hpp"
#include "learner/tree/boosting_loop.hpp"
#include "learner/tree/boosting_loss.hpp"
#include "platform/nan_last.hpp"
#include "platform/number_text.hpp"
#include "platform/parallel.hpp"
#include "platform/saturating.hpp"

namespace torvo {

namespace {

// The pinball loss of quantile q: the start is the empirical quantile, a row's residual is q below
// its target and q - 1 at or above it, and the grown mean leaves stay.
class PinballLoss final : public BoostingLoss {
 public:
  PinballLoss(std::span<const double> y, double q) : y_(y), q_(q) {}
  std::size_t n_scores() const override { return 1; }
  std::vector<double> initial_scores(std::span<const double>) const override {
    return {empirical_quantile(y_, q_)};
  }
  void gradients(std::size_t, std::span<const double> scores, std::span<double> residual,
                 std::span<double>) const override {
    const double above = q_;
    const double below = q_ - 1.0;
    // With q = 0.9, a row scored below its target pulls up by 0.9 and one at or above it pulls
    // down by 0.1. The pulls balance where one row in ten is still below its target.
    for (std::size_t i = 0; i < y_.size(); ++i) residual[i] = scores[i] < y_[i] ? above : below;
  }
  // The loss fills no hessians, so leaves keep the mean residual the grower gives them rather than
  // a Newton step.
  bool newton_leaves() const override { return false; }
  GBMode mode() const override { return GBMode::regression(); }

 private:
  std::span<const double> y_;
  double q_;
};

}  // namespace

double empirical_quantile(std::span<const double> y, double q) {
  std::vector<double> sorted(y.begin(), y.end());
  std::stable_sort(sorted.begin(), sorted.end(), nan_last_less);
  const std::uint64_t n = sorted.size();
  // k = ceil(n * q), kept within [1, n]. For n = 10 and q = 0.25, ceil(2.5) = 3 gives the third
  // smallest value; a tiny q still picks the smallest.
  const std::uint64_t k = std::clamp<std::uint64_t>(saturating_ceil_u64(static_cast<double>(n) * q), 1, n);
  return sorted[k - 1];
}

Result<TrainedModelPtr> QuantileGB::train_regress(const RegressionTask& task) const {
  if (auto error = reject_sample_weights("QuantileGB", task)) return std::move(*error);
  // Written as a negation so that a NaN quantile, which fails both comparisons, is refused too.
  if (!(quantile > 0.0 && quantile < 1.0)) {
    return TorvoError::invalid_parameter("quantile must be in (0, 1), got " + number_text(quantile));
  }
  if (auto error = non_finite_learning_rate(id(), learning_rate)) return std::move(*error);
  if (auto error = find_nan(task.x())) return std::move(*error);

  BoostingSettings settings;
  settings.max_depth = max_depth;
  settings.n_estimators = n_estimators;
  settings.learning_rate = learning_rate;
  settings.min_samples_split = min_samples_split;
  settings.min_samples_leaf = min_samples_leaf;
  settings.subsample = 1.0;  // every round takes all rows, in order, without a draw
  settings.seed = seed;
  PinballLoss loss(task.y(), quantile);
  BoostedTrees boosted = run_boosting(settings, task, loss);

  auto model = std::make_unique<TrainedQuantileGB>();
  model->trees = std::move(boosted.trees);
  // n_scores is 1, so the loop produces exactly one starting score.
  model->initial = boosted.initial.front();
  model->learning_rate = learning_rate;
  model->n_features = task.n_cols();
  return TrainedModelPtr(std::move(model));
}

Result<Prediction> TrainedQuantileGB::predict(const Matrix& x) const {
  if (x.cols() != n_features) return TorvoError::dimension_mismatch(n_features, x.cols());
  const std::size_t n = x.rows();
  const std::size_t p = x.cols();
  std::vector<double> values(n, initial);
  // Rows in blocks: each block walks every tree in order, so each row still receives its additions
  // in tree order, as in training.
  constexpr std::size_t kBlock = 256;
  // Ceiling division: n = 600 gives 3 blocks, and the last holds 88 rows.
  const std::size_t blocks = (n + kBlock - 1) / kBlock;
  const double lr = learning_rate;
  parallel_run(blocks, [&](std::size_t b) {
    const std::size_t begin = b * kBlock;
    const std::size_t count = std::min(kBlock, n - begin);
    // A block never exceeds kBlock rows, so this buffer holds every leaf index of one tree.
    std::uint32_t leaf[kBlock];
    double* out = values.data() + begin;
    for (const Tree& tree : trees) {
      tree.leaf_indices(x.data() + begin * p, count, p, p, leaf);
      for (std::size_t i = 0; i < count; ++i) {
        const Node& node = tree.node(leaf[i]);
        // Only value leaves add to the score; any other node kind leaves the row unchanged.
        if (node.kind == NodeKind::ValueLeaf) out[i] = out[i] + node.value * lr;
      }
    }
  });
  return Prediction(RegressionPrediction{std::move(values), std::nullopt});
}

}  // namespace torvo
