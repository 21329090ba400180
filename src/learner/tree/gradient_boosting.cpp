#include "learner/tree/gradient_boosting.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>
#include <utility>

#include "learner/finite_fit.hpp"
#include "learner/nan_guard.hpp"
#include "learner/overflow_bound.hpp"
#include "learner/tree/decision_tree.hpp"
#include "learner/tree/forest_router.hpp"
#include "learner/tree/boosting_loss.hpp"
#include "platform/number_text.hpp"
#include "platform/saturating.hpp"
#include "serialize/serializable_model.hpp"

namespace torvo {

namespace {

constexpr double kMinNewtonDenominator = 1e-12;

// A non-positive or NaN share would grow trees on no rows at all.
std::optional<TorvoError> check_subsample(double subsample) {
  if (subsample > 0.0) return std::nullopt;
  return TorvoError::invalid_parameter("subsample must be greater than 0, got " + number_text(subsample));
}

// The sums of every round's residual trees, before any is grown.
template <class TaskT>
std::optional<TorvoError> overflow_refusal(const GradientBoosting& settings, const TaskT& task, double outputs) {
  const BoostingSums b{.loss = loss_of<TaskT>(),
                       .learning_rate = settings.learning_rate,
                       .rounds = static_cast<double>(settings.n_estimators),
                       .outputs = outputs,
                       .every_row = settings.subsample >= 1.0};
  return training_overflow(task, [&](OverflowCheck& check, const TrainingScale& scale) {
    add_residual_boosting_sums(check, scale, b);
  });
}

template <class TaskT>
Result<TrainedModelPtr> trained(const GradientBoosting& settings, const TaskT& task, BoostingLoss& loss) {
  if (auto refused = overflow_refusal(settings, task, static_cast<double>(loss.n_scores()))) return std::move(*refused);
  BoostedTrees boosted = run_boosting(settings, task, loss);
  // Targets near the float limit, or a learning rate large enough to diverge, overflow the scores.
  std::vector<double> largest_leaves;
  largest_leaves.reserve(boosted.trees.size());
  for (const Tree& tree : boosted.trees) largest_leaves.push_back(tree.largest_leaf_magnitude());
  if (!boosted_scores_finite(boosted.initial, largest_leaves, settings.learning_rate,
                             std::is_same_v<TaskT, ClassificationTask>))
    return non_finite_predictions(settings.id(), task, {learning_rate_setting(settings.learning_rate)});
  auto model = std::make_unique<TrainedGradientBoosting>();
  model->initial = std::move(boosted.initial);
  model->trees = std::move(boosted.trees);
  model->learning_rate = settings.learning_rate;
  model->feature_names = task.feature_names();
  model->feature_importances = std::move(boosted.feature_importances);
  model->mode = loss.mode();
  return TrainedModelPtr(std::move(model));
}

}  // namespace

LearnerCapabilities GradientBoosting::properties() const { return *capabilities_for(id()); }

Result<TrainedModelPtr> GradientBoosting::train_regress(const RegressionTask& task) const {
  if (auto error = find_nan(task.x())) return std::move(*error);
  if (auto error = check_subsample(subsample)) return std::move(*error);
  if (auto error = non_finite_learning_rate(id(), learning_rate)) return std::move(*error);
  SquaredErrorLoss loss(task.y());
  return trained(*this, task, loss);
}

Result<TrainedModelPtr> GradientBoosting::train_classif(const ClassificationTask& task) const {
  if (auto error = find_nan(task.x())) return std::move(*error);
  if (auto error = check_subsample(subsample)) return std::move(*error);
  if (auto error = non_finite_learning_rate(id(), learning_rate)) return std::move(*error);
  if (task.n_classes() == 2) {
    BinaryLogLoss loss(task.y());
    return trained(*this, task, loss);
  }
  SoftmaxLogLoss loss(task.y(), task.n_classes());
  return trained(*this, task, loss);
}

std::vector<std::size_t> subsample_indices(std::size_t n, RandomStream& stream, double fraction) {
  std::vector<std::size_t> rows(n);
  for (std::size_t i = 0; i < n; ++i) rows[i] = i;
  if (fraction >= 1.0) return rows;
  stream.permute(rows);
  const std::size_t m = static_cast<std::size_t>(
      std::min<std::uint64_t>(saturating_ceil_u64(fraction * static_cast<double>(n)), n));
  rows.resize(m);
  return rows;
}

void refit_leaf_newton(Tree& tree, const Matrix& x, std::span<const std::size_t> rows, std::span<const double> num,
                       std::span<const double> den) {
  // Each leaf's rows, taken in list order, are exactly the part of the list that the recursive
  // split of the list would hand it, so per-leaf sums in list order give the same bits.
  const std::size_t size = tree.size();
  std::vector<double> n_sum(size, 0.0), d_sum(size, 0.0);
  std::vector<char> reached(size, 0);
  for (std::size_t row : rows) {
    const std::size_t leaf = tree.leaf_index(x.row(row).data());
    n_sum[leaf] += num[row];
    d_sum[leaf] += den[row];
    reached[leaf] = 1;
  }
  for (std::size_t i = 0; i < size; ++i) {
    if (!reached[i] || tree.node(i).kind != NodeKind::ValueLeaf) continue;
    if (d_sum[i] > kMinNewtonDenominator) tree.set_leaf_value(i, n_sum[i] / d_sum[i]);
  }
}

namespace {

// A tree of at most 8 splits routed without walking: every split's answer for a row becomes one
// bit of a mask (bit j for the j-th split in node order, set when the row goes right), and a table
// indexed by the mask holds the leaf that walk would reach. The answers are compared over a block
// of rows stored column by column, so they run as straight loops.
struct SmallTree {
  static constexpr std::size_t kMaxSplits = 8;
  std::uint32_t splits = 0;
  std::uint32_t feature[kMaxSplits] = {};
  double threshold[kMaxSplits] = {};
  std::vector<double> value;  // leaf value by mask (a Class leaf adds 0, as a walk would)
};

std::optional<SmallTree> small_tree(const Tree& tree) {
  SmallTree out;
  std::vector<std::uint32_t> slot(tree.size(), 0);
  for (std::size_t i = 0; i < tree.size(); ++i) {
    const Node& n = tree.node(i);
    if (n.kind != NodeKind::Split) continue;
    if (out.splits == SmallTree::kMaxSplits) return std::nullopt;
    slot[i] = out.splits;
    out.feature[out.splits] = static_cast<std::uint32_t>(n.feature);
    out.threshold[out.splits] = n.threshold;
    ++out.splits;
  }
  out.value.resize(std::size_t{1} << out.splits);
  for (std::size_t mask = 0; mask < out.value.size(); ++mask) {
    std::size_t i = 0;
    while (tree.node(i).kind == NodeKind::Split) {
      const Node& n = tree.node(i);
      i = (mask >> slot[i]) & 1u ? n.right : n.left;
    }
    out.value[mask] = tree.node(i).kind == NodeKind::ValueLeaf ? tree.node(i).value : 0.0;
  }
  return out;
}

}  // namespace

// Row-major n x K scores: the initial scores, then lr * (leaf value) of every used tree in list
// order, tree r * K + k feeding score k. Rows go through every tree in blocks; every score still
// receives its additions in tree order, as in training. The routing copies are made per call (the
// record's fields are open to change); they cost a small table per tree, so few rows walk instead.
std::vector<double> TrainedGradientBoosting::scores_of(const Matrix& x, std::size_t k_count) const {
  const std::size_t n = x.rows();
  const std::size_t p = x.cols();
  const std::size_t used = trees.size() / k_count * k_count;
  const double lr = learning_rate;
  std::vector<double> scores(n * k_count);
  const auto first = initial.begin();
  const auto last = first + static_cast<std::ptrdiff_t>(k_count);
  for (std::size_t i = 0; i < n; ++i) std::copy(first, last, scores.begin() + static_cast<std::ptrdiff_t>(i * k_count));
  if (used == 0 || n == 0) return scores;

  constexpr std::size_t kMinRowsForTables = 64;
  std::vector<std::optional<SmallTree>> small(used);
  if (n >= kMinRowsForTables && p > 0) {
    for (std::size_t t = 0; t < used; ++t) small[t] = small_tree(trees[t]);
  }
  const ForestRouter router(trees);
  // The block's columns stay in the first cache levels while every tree reads them.
  const std::size_t block = std::clamp<std::size_t>(16384 / std::max<std::size_t>(p, 1), 16, 512);
  std::vector<double> columns(block * p);
  std::vector<std::uint64_t> mask(block);  // as wide as a value, so the compares run in vector lanes
  std::vector<std::uint32_t> leaf(block);
  for (std::size_t b = 0; b < n; b += block) {
    const std::size_t nb = std::min(block, n - b);
    const double* rows = x.data() + b * p;
    if (n >= kMinRowsForTables && p > 0) {
      for (std::size_t i = 0; i < nb; ++i) {
        for (std::size_t j = 0; j < p; ++j) columns[j * block + i] = rows[i * p + j];
      }
    }
    for (std::size_t t = 0; t < used; ++t) {
      const std::size_t k = t % k_count;
      double* s = scores.data() + b * k_count + k;
      if (small[t]) {
        const SmallTree& st = *small[t];
        std::fill(mask.begin(), mask.begin() + static_cast<std::ptrdiff_t>(nb), std::uint64_t{0});
        for (std::uint32_t j = 0; j < st.splits; ++j) {
          const double* c = columns.data() + st.feature[j] * block;
          const double thr = st.threshold[j];
          const std::uint64_t bit = std::uint64_t{1} << j;
          std::uint64_t* m = mask.data();
          for (std::size_t i = 0; i < nb; ++i) m[i] |= c[i] <= thr ? 0 : bit;
        }
        const double* value = st.value.data();
        for (std::size_t i = 0; i < nb; ++i) s[i * k_count] = s[i * k_count] + lr * value[mask[i]];
      } else {
        router.leaf_indices(t, rows, nb, p, leaf.data());
        for (std::size_t i = 0; i < nb; ++i) s[i * k_count] = s[i * k_count] + lr * router.leaf_value(t, leaf[i]);
      }
    }
  }
  return scores;
}

Result<Prediction> TrainedGradientBoosting::predict(const Matrix& x) const {
  if (x.cols() != feature_names.size()) return TorvoError::dimension_mismatch(feature_names.size(), x.cols());
  // A record read from a file was checked when it was read; this guards the indexing below.
  const std::size_t k_count = mode.n_scores();
  if (k_count == 0 || initial.size() < k_count) {
    return TorvoError::other("GradientBoosting record has " + std::to_string(initial.size()) +
                             " initial score(s) for " + std::to_string(k_count) + " score(s) per row");
  }
  const std::size_t n = x.rows();
  std::vector<double> scores = scores_of(x, k_count);
  if (mode.variant == GBMode::Variant::Regression) {
    return Prediction(RegressionPrediction{std::move(scores), std::nullopt});
  }

  ClassificationPrediction out;
  out.predicted.resize(n);
  if (mode.variant == GBMode::Variant::BinaryClassif) {
    Matrix proba(n, 2);
    for (std::size_t i = 0; i < n; ++i) {
      const double p1 = sigmoid(scores[i]);
      out.predicted[i] = p1 >= 0.5 ? 1 : 0;  // NaN gives 0
      proba(i, 0) = 1.0 - p1;
      proba(i, 1) = p1;
    }
    out.probabilities = std::move(proba);
    return Prediction(std::move(out));
  }

  Matrix proba(n, k_count);
  for (std::size_t i = 0; i < n; ++i) {
    const auto p = softmax(std::span<const double>(scores.data() + i * k_count, k_count));
    std::size_t best = 0;
    for (std::size_t k = 1; k < k_count; ++k) {
      if (!(p[k] < p[best])) best = k;  // ties go to the higher class
    }
    out.predicted[i] = best;
    std::copy(p.begin(), p.end(), proba.row_mut(i).begin());
  }
  out.probabilities = std::move(proba);
  return Prediction(std::move(out));
}

std::optional<FeatureImportanceList> TrainedGradientBoosting::feature_importance() const {
  if (feature_importances.empty()) return std::nullopt;
  double total = 0.0;
  for (double v : feature_importances) total += v;
  if (total == 0.0) return std::nullopt;
  const std::size_t count = std::min(feature_importances.size(), feature_names.size());
  FeatureImportanceList out;
  out.reserve(count);
  for (std::size_t j = 0; j < count; ++j) out.emplace_back(feature_names[j], feature_importances[j] / total);
  return out;
}

TrainedGradientBoosting TrainedGradientBoosting::clone() const {
  TrainedGradientBoosting copy;
  copy.initial = initial;
  copy.trees.reserve(trees.size());
  for (const Tree& tree : trees) copy.trees.push_back(tree.clone());
  copy.learning_rate = learning_rate;
  copy.feature_names = feature_names;
  copy.feature_importances = feature_importances;
  copy.mode = mode;
  return copy;
}

}  // namespace torvo
