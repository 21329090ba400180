/*
 * Fits and applies an additive model: an intercept plus, for each feature, a list of small
 * regression trees on that feature alone. Training runs cyclic boosting: in every round each
 * feature in turn fits a tree to the current residuals, and that tree's scaled leaves are added to
 * the running scores. It then refuses models whose scores could leave the finite range. Prediction
 * sums each feature's contributions block by block. A step table built once maps each value
 * interval to a tree's scaled leaf; where no table exists, the trees are walked instead.
 * Importance is each feature's share of absolute leaf value.
 */
#include "learner/ebm/ebm.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <numeric>

#include "learner/finite_fit.hpp"
#include "learner/nan_guard.hpp"
#include "learner/overflow_bound.hpp"
#include "learner/tree/column_data.hpp"
#include "learner/tree/presorted_regressor.hpp"
#include "platform/parallel.hpp"

namespace torvo {

namespace {

// Rows per pool task of the per-row passes (training's residuals and scores, prediction's scores kept
// in cache while every tree adds to them); results never depend on them.
constexpr std::size_t kTrainingRowBlock = 8192;
constexpr std::size_t kPredictionRowBlock = 1024;

template <class Body>
void for_row_blocks(std::size_t n, std::size_t block, const Body& body) {
  // For example, n = 20000 with blocks of 8192 gives 3 blocks, the last covering [16384, 20000).
  const std::size_t blocks = (n + block - 1) / block;
  auto done = parallel_map(
      blocks,
      [&](std::size_t b) -> Status {
        body(b * block, std::min(n, (b + 1) * block));
        return ok_status();
      },
      Grain::Batched);
  (void)done;
}

double logistic(double f) { return 1.0 / (1.0 + std::exp(-f)); }

// Every build sees one column and all rows in ascending order. With one column the root's sorted
// order is the same in every round, so each feature's column is sorted once per fit by its own grower.
template <class TaskT>
Result<TrainedModelPtr> train(const EBM& cfg, const TaskT& task, std::span<const double> targets, bool classify,
                              std::uint64_t n_classes) {
  const Matrix& x = task.x();
  const std::size_t n = x.rows(), p = x.cols();
  EBMFields model;
  if (classify) {
    std::size_t ones = 0;
    for (double t : targets) ones += t == 1.0;
    // The intercept is the log-odds of the share of targets equal to 1: 30 of 100 gives log(0.3 /
    // 0.7), about -0.85. When every target is 1, the 1e-15 floor gives log(1e15), about 34.5.
    const double q = static_cast<double>(ones) / static_cast<double>(n);
    model.intercept = std::log(q / std::max(1.0 - q, 1e-15));  // q = 0 keeps -inf: every row predicts 0
  } else {
    double sum = 0.0;
    for (double t : targets) sum += t;
    model.intercept = sum / static_cast<double>(n);
  }
  model.learning_rate = cfg.learning_rate;
  model.feature_names = task.feature_names();
  model.is_classifier = classify;
  model.n_classes = n_classes;
  model.shape_trees.resize(p);

  // With no rounds or no columns, the model is the intercept alone.
  if (cfg.n_rounds > 0 && p > 0) {
    const ColumnMajorCopy columns(x);
    const MatrixView all = columns.view();
    PresortedRegressor::Settings settings;
    settings.max_depth = cfg.max_depth;
    settings.min_samples_split = 2;
    settings.min_samples_leaf = cfg.min_samples_leaf;
    std::vector<PresortedRegressor> growers;
    growers.reserve(p);
    for (std::size_t j = 0; j < p; ++j)
      growers.emplace_back(MatrixView(all.column(j), n, 1, 1, n), 1, settings);
    // The reserve is capped at 65536 trees per feature, so a huge n_rounds does not reserve all of
    // it up front.
    for (auto& list : model.shape_trees) list.reserve(std::min<std::uint64_t>(cfg.n_rounds, 1u << 16));

    std::vector<double> scores(n, model.intercept), residuals(n);
    std::vector<std::size_t> rows(n);
    std::iota(rows.begin(), rows.end(), std::size_t{0});
    // One slot, since each grower has one column. The importance is reset per tree and never kept.
    double importance_scratch[1];
    for (std::uint64_t round = 0; round < cfg.n_rounds; ++round) {
      for (std::size_t j = 0; j < p; ++j) {
        // Residuals are recomputed before every feature's tree, so later features in a round fit
        // what earlier ones left. Classification uses target minus the logistic of the score, and
        // regression uses target minus the score.
        for_row_blocks(n, kTrainingRowBlock, [&](std::size_t begin, std::size_t end) {
          if (classify) {
            for (std::size_t i = begin; i < end; ++i) residuals[i] = targets[i] - logistic(scores[i]);
          } else {
            for (std::size_t i = begin; i < end; ++i) residuals[i] = targets[i] - scores[i];
          }
        });
        importance_scratch[0] = 0.0;
        Tree tree = growers[j].grow(residuals, {}, rows, importance_scratch);
        const double* column = all.column(j);
        for_row_blocks(n, kTrainingRowBlock, [&](std::size_t begin, std::size_t end) {
          for (std::size_t i = begin; i < end; ++i)
            scores[i] = tree.route(column + i).value * cfg.learning_rate + scores[i];
        });
        model.shape_trees[j].push_back(std::move(tree));
      }
    }
  }
  // Targets near the float limit, or a learning rate large enough to diverge, leave scores that are
  // not finite: such a model is refused.
  std::vector<double> largest_leaves;
  for (const auto& list : model.shape_trees)
    for (const Tree& tree : list) largest_leaves.push_back(tree.largest_leaf_magnitude());
  const double intercept[] = {model.intercept};
  // Finiteness is bounded from the intercept and every tree's largest leaf, not from the training
  // scores.
  if (!boosted_scores_finite(intercept, largest_leaves, cfg.learning_rate, classify))
    return non_finite_predictions(cfg.id(), task, {learning_rate_setting(cfg.learning_rate)});
  return TrainedModelPtr(std::make_unique<TrainedEBM>(std::move(model)));
}

Status check_common(const EBM& cfg, const Task& task) {
  if (auto refused = reject_sample_weights("EBM", task)) return *refused;
  if (auto refused = non_finite_learning_rate(cfg.id(), cfg.learning_rate)) return *refused;
  if (auto nan = find_nan(task.x())) return *nan;
  return ok_status();
}

}  // namespace

LearnerCapabilities EBM::properties() const { return *capabilities_for("ebm"); }

Result<TrainedModelPtr> EBM::train_classif(const ClassificationTask& task) const {
  TORVO_TRY(check_common(*this, task));
  if (task.n_classes() > 2) {
    return TorvoError::invalid_parameter(
        "EBM only supports binary classification (got " + std::to_string(task.n_classes()) +
        " classes) -- multiclass would need one EBM per class (one-vs-rest), not implemented; the previous "
        "behavior silently treated any target as binary");
  }
  // The class labels 0 and 1 become the 0.0 and 1.0 targets that train counts and subtracts from.
  std::vector<double> targets(task.y().begin(), task.y().end());
  return train(*this, task, targets, true, task.n_classes());
}

Result<TrainedModelPtr> EBM::train_regress(const RegressionTask& task) const {
  TORVO_TRY(check_common(*this, task));
  // Every tree fits the residuals of every row; its importance is not kept, so one tree's counts.
  const auto refused = training_overflow(task, [&](OverflowCheck& check, const TrainingScale& scale) {
    add_residual_boosting_sums(check, scale, {.learning_rate = learning_rate, .rounds = 1.0});
  });
  if (refused) return *refused;
  return train(*this, task, task.y(), false, 0);
}

namespace {

// Step tables of all features together stay below this many numbers; a feature beyond it is walked.
constexpr std::size_t kStepBudget = std::size_t{1} << 23;

}  // namespace

const std::vector<TrainedEBM::StepTable>& TrainedEBM::step_tables() const {
  // call_once builds the tables on the first prediction only, even when several threads predict at
  // once.
  std::call_once(tables_built_, [&] {
    tables_.resize(shape_trees.size());
    std::size_t budget = kStepBudget;
    // The budget is shared in feature order, so once it runs low, later features fall back to
    // walking.
    for (std::size_t j = 0; j < shape_trees.size(); ++j) {
      StepTable& table = tables_[j];
      bool has_nan = false;
      for (const Tree& tree : shape_trees[j]) {
        for (const Node& node : tree.nodes()) {
          if (node.kind != NodeKind::Split) continue;
          // A NaN threshold disables the table, because sorting and lower_bound cannot place it.
          has_nan |= std::isnan(node.threshold);
          table.thresholds.push_back(node.threshold);
        }
      }
      std::sort(table.thresholds.begin(), table.thresholds.end());
      table.thresholds.erase(std::unique(table.thresholds.begin(), table.thresholds.end()), table.thresholds.end());
      const std::size_t intervals = table.thresholds.size() + 1;
      // For example, 3 distinct thresholds and 50 trees give 4 intervals times 50 = 200 steps.
      const std::size_t size = intervals * shape_trees[j].size();
      if (has_nan || size > budget) {
        table.thresholds.clear();
        continue;
      }
      budget -= size;
      // Interval k < m holds its upper threshold; the last interval is reached by NaN and values above all.
      table.steps.resize(size);
      for (std::size_t t = 0; t < shape_trees[j].size(); ++t) {
        const Tree& tree = shape_trees[j][t];
        for (std::size_t k = 0; k < intervals; ++k) {
          // Interval k is probed at its own upper threshold, and the last interval at NaN.
          const double probe = k + 1 < intervals ? table.thresholds[k] : std::numeric_limits<double>::quiet_NaN();
          const Node& leaf = tree.route(&probe);
          // Adding -0.0 leaves any sum unchanged, matching the walk, which skips leaves that are
          // not value leaves.
          table.steps[t * intervals + k] = leaf.kind == NodeKind::ValueLeaf ? leaf.value * learning_rate : -0.0;
        }
      }
      // Features skipped above keep usable false, so predict walks their trees.
      table.usable = true;
    }
  });
  return tables_;
}

void TrainedEBM::add_by_walking(const Matrix& x, std::size_t j, std::size_t begin, std::size_t end,
                                double* out) const {
  const std::size_t p = x.cols();
  for (const Tree& tree : shape_trees[j]) {
    for (std::size_t i = begin; i < end; ++i) {
      const Node& leaf = tree.route(x.data() + i * p + j);  // splits carry feature 0: this column
      // This is the same expression as a table step plus the sum, so tables and walking round
      // identically.
      if (leaf.kind == NodeKind::ValueLeaf) out[i - begin] = leaf.value * learning_rate + out[i - begin];
    }
  }
}

void TrainedEBM::add_by_table(const StepTable& table, const Matrix& x, std::size_t j, std::size_t begin,
                              std::size_t end, double* out) const {
  const std::size_t intervals = table.thresholds.size() + 1;
  std::vector<std::uint32_t> interval(end - begin);
  for (std::size_t i = begin; i < end; ++i) {
    const double v = x(i, j);
    // The first threshold at or above v: v goes left there and right at every smaller one.
    interval[i - begin] = std::isnan(v) ? static_cast<std::uint32_t>(intervals - 1)
                                        : static_cast<std::uint32_t>(std::lower_bound(table.thresholds.begin(),
                                                                                      table.thresholds.end(), v) -
                                                                     table.thresholds.begin());
  }
  for (std::size_t t = 0; t < shape_trees[j].size(); ++t) {
    const double* steps = table.steps.data() + t * intervals;
    // Trees are added in growth order within the feature, as in walking.
    for (std::size_t r = 0; r < end - begin; ++r) out[r] = steps[interval[r]] + out[r];
  }
}

Result<Prediction> TrainedEBM::predict(const Matrix& x) const {
  if (x.cols() != feature_names.size()) return TorvoError::dimension_mismatch(feature_names.size(), x.cols());
  const std::size_t n = x.rows();
  std::vector<double> f(n, intercept);
  const auto& tables = step_tables();
  // Each row adds feature by feature, each feature's trees in growth order, whatever the block.
  for_row_blocks(n, kPredictionRowBlock, [&](std::size_t begin, std::size_t end) {
    for (std::size_t j = 0; j < shape_trees.size(); ++j) {
      if (tables[j].usable) {
        add_by_table(tables[j], x, j, begin, end, f.data() + begin);
      } else {
        add_by_walking(x, j, begin, end, f.data() + begin);
      }
    }
  });
  if (!is_classifier) return Prediction(RegressionPrediction{std::move(f), std::nullopt});
  ClassificationPrediction out;
  out.predicted.resize(n);
  Matrix proba(n, 2);
  for (std::size_t i = 0; i < n; ++i) {
    const double pi = logistic(f[i]);
    // A NaN score fails `>=` and predicts 0, while its probabilities stay NaN.
    out.predicted[i] = pi >= 0.5 ? 1 : 0;  // NaN gives 0
    proba(i, 0) = 1.0 - pi;
    proba(i, 1) = pi;
  }
  out.probabilities = std::move(proba);
  return Prediction(std::move(out));
}

double leaf_mass(const Tree& tree) {
  // Children follow their parent, so a backward pass sees both children before the split.
  std::vector<double> mass(tree.size(), 0.0);
  // Leaves add their absolute value unweighted by rows. A split whose leaves hold 0.2 and -0.5 has
  // mass 0.7.
  for (std::size_t i = tree.size(); i-- > 0;) {
    const Node& node = tree.node(i);
    if (node.kind == NodeKind::Split) {
      mass[i] = mass[node.left] + mass[node.right];
    } else if (node.kind == NodeKind::ValueLeaf) {
      mass[i] = std::fabs(node.value);
    }
  }
  // An empty tree contributes 0.
  return tree.empty() ? 0.0 : mass[0];
}

std::optional<FeatureImportanceList> TrainedEBM::feature_importance() const {
  if (shape_trees.empty()) return std::nullopt;
  std::vector<double> shares(shape_trees.size(), 0.0);
  double total = 0.0;
  for (std::size_t j = 0; j < shape_trees.size(); ++j) {
    for (const Tree& tree : shape_trees[j]) shares[j] += leaf_mass(tree);
    total += shares[j];
  }
  // When every leaf is zero or absent, no shares exist, and no list is returned.
  if (total == 0.0) return std::nullopt;
  FeatureImportanceList out;
  // Only features with both a name and a tree list are listed, each with its share of the total.
  for (std::size_t j = 0; j < std::min(feature_names.size(), shape_trees.size()); ++j)
    out.emplace_back(feature_names[j], shares[j] / total);
  return out;
}

}  // namespace torvo
