// The oblique tree and forest learners and their trained models' prediction and importances.
#include "learner/oblique/oblique.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "learner/finite_fit.hpp"
#include "learner/nan_guard.hpp"
#include "learner/overflow_bound.hpp"
#include "learner/setting_limits.hpp"
#include "platform/parallel.hpp"

namespace torvo {

const ObliqueTreeNodes::Node& ObliqueTreeNodes::leaf_for(const double* row) const {
  std::size_t i = 0;
  while (nodes[i].kind == Kind::Split) {
    const Node& n = nodes[i];
    i = project_row(projection(n), row) <= n.threshold ? n.left : n.right;
  }
  return nodes[i];
}

namespace {

// A single tree on large data evaluates a node's projections in parallel from this many rows on.
constexpr std::size_t kParallelProjectionRows = 2048;

std::optional<TorvoError> refuse_task(std::string_view type_name, const Task& task) {
  if (auto error = reject_sample_weights(type_name, task)) return error;
  return find_nan(task.x());
}

ObliqueGrowth growth_of(const ObliqueSettings& s, std::size_t p) {
  ObliqueGrowth g;
  g.max_depth = s.max_depth;
  g.min_samples_split = s.min_samples_split;
  g.min_samples_leaf = s.min_samples_leaf;
  g.n_projections = s.n_projections;
  if (s.features_per_projection) {
    g.features_per_projection = static_cast<std::size_t>(std::min<std::uint64_t>(*s.features_per_projection, p));
  } else {
    g.features_per_projection = static_cast<std::size_t>(std::ceil(std::sqrt(static_cast<double>(p))));
  }
  return g;
}

std::vector<std::uint32_t> all_rows(std::size_t n) {
  std::vector<std::uint32_t> rows(n);
  for (std::size_t i = 0; i < n; ++i) rows[i] = static_cast<std::uint32_t>(i);
  return rows;
}

GrownObliqueTree grow_one(const ClassificationTask& task, std::vector<std::uint32_t> rows, const ObliqueGrowth& g,
                          RandomStream& rng) {
  return grow_oblique_classifier(task.x(), task.y(), std::move(rows), task.class_names().size(), g, rng);
}

GrownObliqueTree grow_one(const RegressionTask& task, std::vector<std::uint32_t> rows, const ObliqueGrowth& g,
                          RandomStream& rng) {
  return grow_oblique_regressor(task.x(), task.y(), std::move(rows), g, rng);
}

template <class TaskT>
ObliqueModelInfo info_of(const TaskT& task, std::vector<double> importances) {
  ObliqueModelInfo info;
  info.feature_names = task.feature_names();
  info.feature_importances = std::move(importances);
  if constexpr (std::is_same_v<TaskT, ClassificationTask>) {
    info.n_classes = task.class_names().size();
    info.is_classifier = true;
  }
  return info;
}

double largest_leaf_magnitude(const ObliqueTreeNodes& tree) {
  double largest = 0.0;
  for (const ObliqueTreeNodes::Node& n : tree.nodes) {
    if (n.kind != ObliqueTreeNodes::Kind::ValueLeaf) continue;
    const double a = std::fabs(n.value);
    if (std::isnan(a)) return a;
    if (a > largest) largest = a;
  }
  return largest;
}

// Regression leaves are means of targets, and a forest sums its trees before dividing: either can
// overflow near the float limit.
template <class TaskT, class Trees>
std::optional<TorvoError> refuse_non_finite(std::string_view learner, const TaskT& task, const Trees& trees) {
  if constexpr (std::is_same_v<TaskT, RegressionTask>) {
    PredictionBound bound;
    for (const ObliqueTreeNodes& tree : trees) bound.add(largest_leaf_magnitude(tree));
    if (!bound.finite()) return non_finite_predictions(learner, task);
  }
  return std::nullopt;
}

// The variance sums of a regression tree, bounded before it grows; a split's gain enters the
// importance of every column of its projection.
template <class TaskT>
std::optional<TorvoError> overflow_refusal(const TaskT& task, const ObliqueGrowth& g) {
  if constexpr (std::is_same_v<TaskT, RegressionTask>) {
    return variance_tree_overflow(task, TreeRows::All, 1.0, static_cast<double>(g.features_per_projection));
  }
  return std::nullopt;
}

// Whether a forest's regression trees need their own draws measured: not when any draw of n rows
// stays in range.
template <class TaskT>
bool each_draw_checked(const TaskT& task, double trees, const ObliqueGrowth& g) {
  if constexpr (std::is_same_v<TaskT, RegressionTask>) {
    return variance_tree_overflow(task, TreeRows::Drawn, trees, static_cast<double>(g.features_per_projection))
        .has_value();
  }
  return false;
}

// The sums of a forest's tree grown on its draw `rows`; `importance` the most its importances add up to.
template <class TaskT>
std::optional<TorvoError> drawn_overflow(const TaskT& task, const std::vector<std::uint32_t>& rows,
                                         const ObliqueGrowth& g, ScaledBound& importance) {
  if constexpr (std::is_same_v<TaskT, RegressionTask>) {
    const std::vector<std::size_t> drawn(rows.begin(), rows.end());
    return drawn_variance_tree_overflow(task, drawn, static_cast<double>(g.features_per_projection), importance);
  }
  return std::nullopt;
}

template <class TaskT>
Result<TrainedModelPtr> train_tree(const ObliqueTree& learner, const TaskT& task) {
  if (auto error = refuse_task("ObliqueTree", task)) return std::move(*error);
  ObliqueGrowth g = growth_of(learner, task.x().cols());
  if (auto error = overflow_refusal(task, g)) return std::move(*error);
  g.parallel_rows = kParallelProjectionRows;
  RandomStream rng = RandomStream::seeded(learner.seed);
  GrownObliqueTree grown = grow_one(task, all_rows(task.x().rows()), g, rng);
  if (auto error = refuse_non_finite(learner.id(), task, std::span(&grown.tree, 1))) return std::move(*error);
  auto model = std::make_unique<TrainedObliqueTree>();
  static_cast<ObliqueModelInfo&>(*model) = info_of(task, std::move(grown.importances));
  model->root = std::move(grown.tree);
  return TrainedModelPtr(std::move(model));
}

template <class TaskT>
Result<TrainedModelPtr> train_forest(const ObliqueForest& learner, const TaskT& task) {
  if (auto error = reject_sample_weights("ObliqueForest", task)) return std::move(*error);
  if (learner.n_estimators == 0) {
    // A forest without trees has nothing to average.
    return TorvoError::invalid_parameter(
        "n_estimators=0 would build a forest without trees; use n_estimators >= 1");
  }
  TORVO_TRY(check_setting_storage("n_estimators", learner.n_estimators, learner.n_estimators,
                                  sizeof(GrownObliqueTree)));
  if (auto error = find_nan(task.x())) return std::move(*error);
  const std::size_t n = task.x().rows();
  const std::size_t p = task.x().cols();
  const ObliqueGrowth g = growth_of(learner, p);
  // Regression trees stay in range when any draw of n rows would; otherwise each tree's sums are those
  // of its own draw, and the importances of all of them are summed once every tree has grown.
  const bool each_draw = each_draw_checked(task, static_cast<double>(learner.n_estimators), g);
  std::vector<ScaledBound> bounds(each_draw ? static_cast<std::size_t>(learner.n_estimators) : 0);
  auto grown = parallel_map(static_cast<std::size_t>(learner.n_estimators),
                            [&](std::size_t i) -> Result<GrownObliqueTree> {
                              RandomStream rng = RandomStream::seeded(learner.seed + static_cast<std::uint64_t>(i));
                              std::vector<std::uint32_t> rows(n);
                              for (std::size_t r = 0; r < n; ++r) rows[r] = static_cast<std::uint32_t>(rng.index_in(0, n));
                              if (each_draw)
                                if (auto error = drawn_overflow(task, rows, g, bounds[i])) return std::move(*error);
                              return grow_one(task, std::move(rows), g, rng);
                            });
  TORVO_TRY_ASSIGN(auto trees, std::move(grown));
  if constexpr (std::is_same_v<TaskT, RegressionTask>) {
    if (each_draw)
      if (auto error = forest_importance_overflow(task, bounds)) return std::move(*error);
  }
  std::vector<double> importances(p, 0.0);
  auto model = std::make_unique<TrainedObliqueForest>();
  model->trees.reserve(trees.size());
  for (GrownObliqueTree& t : trees) {
    for (std::size_t j = 0; j < p; ++j) importances[j] += t.importances[j];
    model->trees.push_back(std::move(t.tree));
  }
  if (auto error = refuse_non_finite(learner.id(), task, model->trees)) return std::move(*error);
  static_cast<ObliqueModelInfo&>(*model) = info_of(task, std::move(importances));
  return TrainedModelPtr(std::move(model));
}

Result<Prediction> predict_checked(const ObliqueModelInfo& info, std::span<const ObliqueTreeNodes> roots,
                                   const Matrix& x) {
  if (x.cols() != info.feature_names.size()) return TorvoError::dimension_mismatch(info.feature_names.size(), x.cols());
  return predict_from_oblique_roots(roots, x, info.is_classifier, info.n_classes.value_or(0));
}

}  // namespace

Result<TrainedModelPtr> ObliqueTree::train_classif(const ClassificationTask& task) const { return train_tree(*this, task); }
Result<TrainedModelPtr> ObliqueTree::train_regress(const RegressionTask& task) const { return train_tree(*this, task); }
Result<TrainedModelPtr> ObliqueForest::train_classif(const ClassificationTask& task) const {
  return train_forest(*this, task);
}
Result<TrainedModelPtr> ObliqueForest::train_regress(const RegressionTask& task) const {
  return train_forest(*this, task);
}

namespace {

// A tree in the compact form prediction walks: 24-byte nodes and 8-byte terms, so a block of rows
// finds a tree's nodes in cache. Sums are the same: a weight of ±1 times a value is exact.
struct RoutingTree {
  static constexpr std::uint32_t kLeaf = 0xFFFFFFFFu;
  struct Route {
    double threshold;
    std::uint32_t left, right;
    std::uint32_t begin;  // a leaf: its node in the source tree
    std::uint32_t count;  // kLeaf for a leaf
  };
  struct Term {
    std::uint32_t feature;
    float weight;
  };
  std::vector<Route> routes;
  std::vector<Term> terms;

  explicit RoutingTree(const ObliqueTreeNodes& tree) {
    routes.reserve(tree.nodes.size());
    for (std::size_t i = 0; i < tree.nodes.size(); ++i) {
      const ObliqueTreeNodes::Node& n = tree.nodes[i];
      if (n.kind != ObliqueTreeNodes::Kind::Split) {
        routes.push_back({0.0, 0, 0, static_cast<std::uint32_t>(i), kLeaf});
        continue;
      }
      routes.push_back({n.threshold, static_cast<std::uint32_t>(n.left), static_cast<std::uint32_t>(n.right),
                        static_cast<std::uint32_t>(terms.size()), static_cast<std::uint32_t>(n.count)});
      for (const ProjectionTerm& t : tree.projection(n))
        terms.push_back({static_cast<std::uint32_t>(t.feature), static_cast<float>(t.weight)});
    }
  }

  // The source nodes of the leaves that rows first .. first + m - 1 (m <= kLanes) reach, written to
  // `out`. The rows descend side by side, so their independent walks overlap in the processor.
  static constexpr std::size_t kLanes = 8;
  void leaves_for(const Matrix& x, std::size_t first, std::size_t m, std::uint32_t* out) const {
    std::array<std::uint32_t, kLanes> at{};
    std::array<const double*, kLanes> rows{};
    for (std::size_t j = 0; j < m; ++j) rows[j] = x.row(first + j).data();
    for (bool moved = true; moved;) {
      moved = false;
      for (std::size_t j = 0; j < m; ++j) {
        const Route& r = routes[at[j]];
        if (r.count == kLeaf) continue;
        double sum = 0.0;
        for (std::uint32_t k = r.begin; k < r.begin + r.count; ++k)
          sum += static_cast<double>(terms[k].weight) * rows[j][terms[k].feature];
        at[j] = sum <= r.threshold ? r.left : r.right;
        moved = true;
      }
    }
    for (std::size_t j = 0; j < m; ++j) out[j] = routes[at[j]].begin;
  }
};

// The compact form holds 32-bit positions and weights of ±1 (what training gives); other trees, read
// from a file, keep the plain walk.
bool routable(const ObliqueTreeNodes& tree) {
  if (tree.nodes.size() >= RoutingTree::kLeaf || tree.terms.size() >= RoutingTree::kLeaf) return false;
  return std::all_of(tree.terms.begin(), tree.terms.end(), [](const ProjectionTerm& t) {
    return (t.weight == 1.0 || t.weight == -1.0) && t.feature < RoutingTree::kLeaf;
  });
}

}  // namespace

Prediction predict_from_oblique_roots(std::span<const ObliqueTreeNodes> roots, const Matrix& x, bool is_classifier,
                                      std::uint64_t n_classes) {
  // Blocks of rows, each walked tree by tree (a tree's nodes stay in cache across the block); every
  // row still adds its leaves in root order.
  const std::size_t n = x.rows();
  const auto count = static_cast<double>(roots.size());
  constexpr std::size_t kBlock = 128;
  const std::size_t blocks = (n + kBlock - 1) / kBlock;
  std::vector<std::optional<RoutingTree>> routing(roots.size());
  if (n >= kBlock) {
    parallel_run(roots.size(), [&](std::size_t t) {
      if (routable(roots[t])) routing[t].emplace(roots[t]);
    });
  }
  // Per block and tree, the leaf of every row of the block; then `add(tree, row, leaf)` in row order.
  auto walk_block = [&](std::size_t begin, std::size_t end, auto&& add) {
    std::array<std::uint32_t, RoutingTree::kLanes> found{};
    for (std::size_t t = 0; t < roots.size(); ++t) {
      for (std::size_t i = begin; i < end; i += RoutingTree::kLanes) {
        const std::size_t m = std::min(RoutingTree::kLanes, end - i);
        if (routing[t]) {
          routing[t]->leaves_for(x, i, m, found.data());
          for (std::size_t j = 0; j < m; ++j) add(t, i + j, roots[t].nodes[found[j]]);
        } else {
          for (std::size_t j = 0; j < m; ++j) add(t, i + j, roots[t].leaf_for(x.row(i + j).data()));
        }
      }
    }
  };
  if (!is_classifier) {
    std::vector<double> values(n, 0.0);
    parallel_run(blocks, [&](std::size_t b) {
      const std::size_t begin = b * kBlock, end = std::min(n, begin + kBlock);
      walk_block(begin, end, [&](std::size_t, std::size_t i, const ObliqueTreeNodes::Node& leaf) {
        if (leaf.kind == ObliqueTreeNodes::Kind::ValueLeaf) values[i] += leaf.value;
      });
      for (std::size_t i = begin; i < end; ++i) values[i] /= count;
    });
    return RegressionPrediction{std::move(values), std::nullopt};
  }
  const auto c = static_cast<std::size_t>(n_classes);
  Matrix probabilities(n, c);
  std::vector<std::uint64_t> labels(n, 0);
  parallel_run(blocks, [&](std::size_t b) {
    const std::size_t begin = b * kBlock, end = std::min(n, begin + kBlock);
    walk_block(begin, end, [&](std::size_t t, std::size_t i, const ObliqueTreeNodes::Node& leaf) {
      if (leaf.kind != ObliqueTreeNodes::Kind::ClassLeaf) return;
      const std::span<const double> probs = roots[t].class_probabilities(leaf);
      double* out = probabilities.data() + i * c;
      for (std::size_t k = 0; k < probs.size(); ++k) out[k] += probs[k];
    });
    for (std::size_t i = begin; i < end; ++i) {
      double* out = probabilities.data() + i * c;
      std::size_t label = 0;
      for (std::size_t k = 0; k < c; ++k) {
        out[k] /= count;
        if (out[k] >= out[label]) label = k;
      }
      labels[i] = label;
    }
  });
  return ClassificationPrediction{std::move(labels), std::nullopt, std::move(probabilities)};
}

Result<Prediction> TrainedObliqueTree::predict(const Matrix& x) const {
  return predict_checked(*this, std::span<const ObliqueTreeNodes>(&root, 1), x);
}

Result<Prediction> TrainedObliqueForest::predict(const Matrix& x) const { return predict_checked(*this, trees, x); }

std::optional<FeatureImportanceList> TrainedObliqueTree::feature_importance() const {
  return normalized_importance(feature_names, feature_importances);
}

std::optional<FeatureImportanceList> TrainedObliqueForest::feature_importance() const {
  return normalized_importance(feature_names, feature_importances);
}

std::unique_ptr<SerializableModel> TrainedObliqueTree::to_serializable() const {
  return std::make_unique<TrainedObliqueTree>(*this);
}

std::unique_ptr<SerializableModel> TrainedObliqueForest::to_serializable() const {
  return std::make_unique<TrainedObliqueForest>(*this);
}

}  // namespace torvo
