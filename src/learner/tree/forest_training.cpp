#include "learner/tree/forest_training.hpp"

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <utility>

#include "learner/finite_fit.hpp"
#include "learner/nan_guard.hpp"
#include "learner/overflow_bound.hpp"
#include "learner/setting_limits.hpp"
#include "learner/tree/decision_tree.hpp"
#include "learner/tree/tree_builder.hpp"
#include "platform/parallel.hpp"
#include "platform/random_stream.hpp"

namespace torvo {

namespace {

struct GrownTree {
  Tree tree;
  std::vector<double> importances;
};

// Everything refused before the training matrix is copied.
Status check_training(const ForestSettings& settings, const Task& task) {
  // A forest without trees would answer NaN for every row.
  if (settings.n_estimators == 0)
    return TorvoError::invalid_parameter("n_estimators=0 would build a forest without trees; use n_estimators >= 1");
  TORVO_TRY(check_setting_storage("n_estimators", settings.n_estimators, settings.n_estimators, sizeof(GrownTree)));
  if (auto nan = find_nan(task.x())) return *nan;
  return ok_status();
}

// The bootstrap sample of one tree: n draws from its stream, in draw order.
std::vector<std::size_t> bootstrap_rows(std::size_t n, RandomStream& rng) {
  std::vector<std::size_t> rows(n);
  for (auto& row : rows) row = static_cast<std::size_t>(rng.index_in(0, n));
  return rows;
}

// What the trees search. Bagged trees search exhaustively over ranks, which stand for the values
// there: they read the training matrix in place, for the chosen thresholds only, and every tree
// shares the ranks (4 bytes a cell). Extra trees draw thresholds from the values themselves, so
// they search a column-major copy.
class ForestColumns {
 public:
  ForestColumns(const Matrix& x, ForestStyle style) {
    if (style == ForestStyle::Extra) copy_.emplace(x);
    view_ = copy_ ? copy_->view() : MatrixView(x);
  }
  MatrixView view() const { return view_; }

 private:
  std::optional<ColumnMajorCopy> copy_;
  MatrixView view_;
};

// Bagged trees draw n rows with repetition; extra trees take every row once.
TreeRows forest_rows(ForestStyle style) { return style == ForestStyle::Extra ? TreeRows::All : TreeRows::Drawn; }

std::vector<std::size_t> all_rows(std::size_t n) {
  std::vector<std::size_t> rows(n);
  std::iota(rows.begin(), rows.end(), std::size_t{0});
  return rows;
}

// Grows the trees in parallel; grow(builder, rows, rng) builds one tree over the given rows, once
// check(i, rows) has found nothing to refuse in tree i's rows. The builders sort by `ranks` when given.
template <class Grow, class Check>
Result<ForestFields> grow_forest(const ForestSettings& settings, ForestStyle style, const Task& task,
                                 bool classification, const ColumnRanks* ranks, const Grow& grow, const Check& check) {
  const std::size_t n = task.n_rows();
  const std::size_t p = task.n_cols();
  const std::optional<std::size_t> k = resolve_max_features(settings.max_features, p, classification);
  const auto* weights = task.weights() ? &*task.weights() : nullptr;

  // Extra trees share one row list, made before any tree.
  std::vector<std::size_t> shared_rows;
  if (style == ForestStyle::Extra) {
    shared_rows = all_rows(n);
    if (weights) shared_rows = retain_positive_weight(std::move(shared_rows), *weights, n);
  }

  auto grow_tree = [&](std::size_t i) -> Result<GrownTree> {
    RandomStream rng = RandomStream::seeded(settings.seed + static_cast<std::uint64_t>(i));
    TreeBuilder builder;
    builder.max_depth = settings.max_depth;
    if (k) builder.max_features = static_cast<std::uint64_t>(*k);
    builder.feature_importances.assign(p, 0.0);
    builder.min_samples_split = settings.min_samples_split;
    builder.min_samples_leaf = settings.min_samples_leaf;
    builder.n_features = p;
    builder.random_thresholds = style == ForestStyle::Extra;
    builder.ranks = ranks;
    std::vector<std::size_t> drawn;
    if (style != ForestStyle::Extra) {
      drawn = bootstrap_rows(n, rng);
      if (weights) drawn = retain_positive_weight(std::move(drawn), *weights, n);
    }
    const std::span<const std::size_t> rows = style == ForestStyle::Extra ? shared_rows : drawn;
    if (auto refused = check(i, rows)) return std::move(*refused);
    Tree tree = grow(builder, rows, rng);
    return GrownTree{std::move(tree), std::move(builder.feature_importances)};
  };
  TORVO_TRY_ASSIGN(std::vector<GrownTree> grown,
                   parallel_map(static_cast<std::size_t>(settings.n_estimators), grow_tree, Grain::Fine));

  ForestFields forest;
  forest.feature_names = task.feature_names();
  forest.feature_importances.assign(p, 0.0);
  forest.trees.reserve(grown.size());
  for (GrownTree& g : grown) {
    for (std::size_t j = 0; j < p; ++j) forest.feature_importances[j] += g.importances[j];
    forest.trees.push_back(std::move(g.tree));
  }
  return forest;
}

}  // namespace

Result<ForestFields> train_forest_classif(const ForestSettings& settings, ForestStyle style,
                                          const ClassificationTask& task) {
  TORVO_TRY(check_training(settings, task));
  const double trees = static_cast<double>(settings.n_estimators);
  if (auto refused = gini_tree_overflow(task, forest_rows(style), trees)) return std::move(*refused);
  const ForestColumns columns(task.x(), style);
  const MatrixView x = columns.view();
  const std::span<const std::uint64_t> labels = task.y();
  const std::size_t n_classes = task.n_classes();
  const auto& weights = task.weights();
  // Unweighted extra trees split on class counts without ever sorting: they need no ranks.
  std::optional<ColumnRanks> ranks;
  if (style == ForestStyle::Bagged || weights) ranks.emplace(x, task.n_cols());
  auto grow = [&](TreeBuilder& builder, std::span<const std::size_t> rows, RandomStream& rng) {
    if (weights) return builder.build_classifier_weighted(x, labels, *weights, rows, n_classes, 0, rng);
    return builder.build_classifier(x, labels, rows, n_classes, 0, rng);
  };
  const auto nothing = [](std::size_t, std::span<const std::size_t>) { return std::optional<TorvoError>(); };
  TORVO_TRY_ASSIGN(ForestFields forest,
                   grow_forest(settings, style, task, true, ranks ? &*ranks : nullptr, grow, nothing));
  forest.n_classes = static_cast<std::uint64_t>(n_classes);
  forest.is_classifier = true;
  return forest;
}

Result<ForestFields> train_forest_regress(const ForestSettings& settings, ForestStyle style,
                                          const RegressionTask& task) {
  TORVO_TRY(check_training(settings, task));
  // Extra trees all take every row: their sums are known before any grows. Bagged trees stay in range
  // when any draw of n rows would; otherwise each tree's sums are those of its own draw, and the
  // importances of all of them are summed once every tree has grown.
  const double trees = static_cast<double>(settings.n_estimators);
  std::optional<TorvoError> any_draw = variance_tree_overflow(task, forest_rows(style), trees);
  if (any_draw && style == ForestStyle::Extra) return std::move(*any_draw);
  const bool each_draw = any_draw.has_value();
  std::vector<ScaledBound> importances(each_draw ? static_cast<std::size_t>(settings.n_estimators) : 0);
  auto check = [&](std::size_t i, std::span<const std::size_t> rows) -> std::optional<TorvoError> {
    if (!each_draw) return std::nullopt;
    return drawn_variance_tree_overflow(task, rows, 1.0, importances[i]);
  };
  const ForestColumns columns(task.x(), style);
  const MatrixView x = columns.view();
  const std::span<const double> targets = task.y();
  const auto& weights = task.weights();
  const ColumnRanks ranks(x, task.n_cols());
  auto grow = [&](TreeBuilder& builder, std::span<const std::size_t> rows, RandomStream& rng) {
    if (weights) return builder.build_regressor_weighted(x, targets, *weights, rows, 0, rng);
    return builder.build_regressor(x, targets, rows, 0, rng);
  };
  TORVO_TRY_ASSIGN(ForestFields forest, grow_forest(settings, style, task, false, &ranks, grow, check));
  if (auto refused = forest_importance_overflow(task, importances)) return std::move(*refused);
  // Leaves' means, and the sum over the trees a prediction divides, can overflow near the float limit.
  PredictionBound bound;
  for (const Tree& tree : forest.trees) bound.add(tree.largest_leaf_magnitude());
  if (!bound.finite()) return non_finite_predictions(style == ForestStyle::Extra ? "extra_trees" : "random_forest", task);
  forest.n_classes = std::nullopt;
  forest.is_classifier = false;
  return forest;
}

}  // namespace torvo
