// The oblique tree and forest learners and their trained models' prediction and importances.
#include "learner/oblique/oblique.hpp"

#include <cmath>
#include <utility>

#include "learner/nan_guard.hpp"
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

template <class TaskT>
Result<TrainedModelPtr> train_tree(const ObliqueTree& learner, const TaskT& task) {
  if (auto error = refuse_task("ObliqueTree", task)) return std::move(*error);
  ObliqueGrowth g = growth_of(learner, task.x().cols());
  g.parallel_rows = kParallelProjectionRows;
  RandomStream rng = RandomStream::seeded(learner.seed);
  GrownObliqueTree grown = grow_one(task, all_rows(task.x().rows()), g, rng);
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
  if (auto error = find_nan(task.x())) return std::move(*error);
  const std::size_t n = task.x().rows();
  const std::size_t p = task.x().cols();
  const ObliqueGrowth g = growth_of(learner, p);
  auto grown = parallel_map(static_cast<std::size_t>(learner.n_estimators),
                            [&](std::size_t i) -> Result<GrownObliqueTree> {
                              RandomStream rng = RandomStream::seeded(learner.seed + static_cast<std::uint64_t>(i));
                              std::vector<std::uint32_t> rows(n);
                              for (std::size_t r = 0; r < n; ++r) rows[r] = static_cast<std::uint32_t>(rng.index_in(0, n));
                              return grow_one(task, std::move(rows), g, rng);
                            });
  TORVO_TRY_ASSIGN(auto trees, std::move(grown));
  std::vector<double> importances(p, 0.0);
  auto model = std::make_unique<TrainedObliqueForest>();
  model->trees.reserve(trees.size());
  for (GrownObliqueTree& t : trees) {
    for (std::size_t j = 0; j < p; ++j) importances[j] += t.importances[j];
    model->trees.push_back(std::move(t.tree));
  }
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

Prediction predict_from_oblique_roots(std::span<const ObliqueTreeNodes> roots, const Matrix& x, bool is_classifier,
                                      std::uint64_t n_classes) {
  const std::size_t n = x.rows();
  const auto count = static_cast<double>(roots.size());
  constexpr std::size_t kBlock = 64;
  const std::size_t blocks = (n + kBlock - 1) / kBlock;
  if (!is_classifier) {
    std::vector<double> values(n, 0.0);
    parallel_run(blocks, [&](std::size_t b) {
      for (std::size_t i = b * kBlock; i < std::min(n, (b + 1) * kBlock); ++i) {
        const double* row = x.row(i).data();
        double sum = 0.0;
        for (const ObliqueTreeNodes& tree : roots) {
          const ObliqueTreeNodes::Node& leaf = tree.leaf_for(row);
          if (leaf.kind == ObliqueTreeNodes::Kind::ValueLeaf) sum += leaf.value;
        }
        values[i] = sum / count;
      }
    });
    return RegressionPrediction{std::move(values), std::nullopt};
  }
  const auto c = static_cast<std::size_t>(n_classes);
  Matrix probabilities(n, c);
  std::vector<std::uint64_t> labels(n, 0);
  parallel_run(blocks, [&](std::size_t b) {
    for (std::size_t i = b * kBlock; i < std::min(n, (b + 1) * kBlock); ++i) {
      const double* row = x.row(i).data();
      double* out = probabilities.data() + i * c;
      for (const ObliqueTreeNodes& tree : roots) {
        const ObliqueTreeNodes::Node& leaf = tree.leaf_for(row);
        if (leaf.kind != ObliqueTreeNodes::Kind::ClassLeaf) continue;
        const std::span<const double> probs = tree.class_probabilities(leaf);
        for (std::size_t k = 0; k < probs.size(); ++k) out[k] += probs[k];
      }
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
