/*
 * Trains a single CART tree over every row and wraps it as a model that predicts, reports
 * importances and round-trips through a model file. Training rejects NaN input and tasks whose
 * sums could overflow, copies the features column-major, and runs the TreeBuilder's classifier or
 * regressor build, with or without weights. The builder's accumulated feature importances then
 * move into the trained model. The trained model keeps the Tree together with a ForestRouter over
 * it: routing to leaves goes through the router, and class labels and probabilities are read from
 * the Tree's nodes. write_fields and read_decision_tree_record use the same four keys, and
 * problem() backs check() for records read from a file.
 */
#include "learner/tree/decision_tree.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <utility>

#include "learner/finite_fit.hpp"
#include "learner/nan_guard.hpp"
#include "learner/overflow_bound.hpp"
#include "learner/tree/node_json.hpp"
#include "learner/tree/tree_builder.hpp"
#include "platform/parallel.hpp"
#include "serialize/json_writer.hpp"
#include "platform/random_stream.hpp"

namespace torvo {

namespace {

// The stream handed to the builder; with every feature searched and exhaustive thresholds it is
// never drawn from, so no result depends on this value.
constexpr std::uint64_t kDecisionTreeSeed = 42;

// A null max_features and random_thresholds = false make every node try all p features at every
// threshold. feature_importances starts as p zeros so the builder can add to each feature's slot.
TreeBuilder builder_for(const DecisionTree& learner, std::size_t p) {
  TreeBuilder b;
  b.max_depth = learner.max_depth;
  b.max_features = std::nullopt;
  b.feature_importances.assign(p, 0.0);
  b.min_samples_split = learner.min_samples_split;
  b.min_samples_leaf = learner.min_samples_leaf;
  b.n_features = p;
  b.random_thresholds = false;
  b.parallel_search = true;
  b.rank_at_root = true;
  return b;
}

// Original row indices in ascending order, e.g. n = 3 gives {0, 1, 2}. The result is empty when n
// is 0.
std::vector<std::size_t> all_rows(std::size_t n) {
  std::vector<std::size_t> rows(n);
  std::iota(rows.begin(), rows.end(), std::size_t{0});
  return rows;
}

}  // namespace

LearnerCapabilities DecisionTree::capabilities() { return *capabilities_for("decision_tree"); }

Result<TrainedModelPtr> DecisionTree::train_classif(const ClassificationTask& task) const {
  // Both refusals return before any column copy or build, so a rejected task costs only the scan.
  if (auto nan = find_nan(task.x())) return std::move(*nan);
  if (auto refused = gini_tree_overflow(task, TreeRows::All, 1.0)) return std::move(*refused);
  const std::size_t p = task.n_cols();
  TreeBuilder b = builder_for(*this, p);
  auto rng = RandomStream::seeded(kDecisionTreeSeed);
  // The builder reads features through columns.view(), so this copy must stay alive until the
  // build below returns.
  const ColumnMajorCopy columns(task.x());
  std::vector<std::size_t> rows = all_rows(task.n_rows());
  Tree root;
  if (const auto& w = task.weights()) {
    // rows still holds original row numbers after filtering, so the weighted build indexes both y
    // and w by those numbers.
    rows = retain_positive_weight(std::move(rows), *w, task.n_rows());
    root = b.build_classifier_weighted(columns.view(), task.y(), *w, rows, task.n_classes(), 0, rng);
  } else {
    root = b.build_classifier(columns.view(), task.y(), rows, task.n_classes(), 0, rng);
  }
  // The final true marks a classifier, which makes problem() expect ClassLeaf leaves. The
  // importances move out of b only after the build has filled them.
  return TrainedModelPtr(std::make_unique<TrainedDecisionTree>(std::move(root), task.feature_names(),
                                                               std::move(b.feature_importances), true));
}

Result<TrainedModelPtr> DecisionTree::train_regress(const RegressionTask& task) const {
  if (auto nan = find_nan(task.x())) return std::move(*nan);
  if (auto refused = variance_tree_overflow(task, TreeRows::All, 1.0)) return std::move(*refused);
  const std::size_t p = task.n_cols();
  TreeBuilder b = builder_for(*this, p);
  auto rng = RandomStream::seeded(kDecisionTreeSeed);
  const ColumnMajorCopy columns(task.x());
  std::vector<std::size_t> rows = all_rows(task.n_rows());
  Tree root;
  if (const auto& w = task.weights()) {
    rows = retain_positive_weight(std::move(rows), *w, task.n_rows());
    root = b.build_regressor_weighted(columns.view(), task.y(), *w, rows, 0, rng);
  } else {
    root = b.build_regressor(columns.view(), task.y(), rows, 0, rng);
  }
  // A leaf's mean of targets near the float limit can overflow.
  if (!std::isfinite(root.largest_leaf_magnitude())) return non_finite_predictions(id(), task);
  // false selects ValueLeaf checks in problem(), and predictions read leaf values from the router.
  return TrainedModelPtr(std::make_unique<TrainedDecisionTree>(std::move(root), task.feature_names(),
                                                               std::move(b.feature_importances), false));
}

// router_ is built from root_ after root_ has been moved in. This works only because root_ is
// declared before router_ in the class.
TrainedDecisionTree::TrainedDecisionTree(Tree root, std::vector<std::string> feature_names,
                                         std::vector<double> feature_importances, bool is_classifier)
    : root_(std::move(root)),
      router_(std::span<const Tree>(&root_, 1)),
      feature_names_(std::move(feature_names)),
      feature_importances_(std::move(feature_importances)),
      is_classifier_(is_classifier) {}

// Blocks write disjoint ranges of out.predicted and proba, so the parallel run needs no locking.
// The router is always asked for tree 0.
Prediction predict_with_tree(const Tree& tree, const ForestRouter& router, const Matrix& x, bool is_classifier,
                             ClassOutput output) {
  // Rows per unit of work of the shared pool.
  constexpr std::size_t kRowBlock = 1024;
  const std::size_t n = x.rows();
  const std::size_t p = x.cols();
  // Rounds up, e.g. n = 2500 gives 3 blocks of 1024, 1024 and 452 rows. With n = 0 there are no
  // blocks and the result is empty.
  const std::size_t n_blocks = (n + kRowBlock - 1) / kRowBlock;
  // Leaf positions of one block's rows, position r - begin for row r.
  auto route_block = [&](std::size_t b, std::uint32_t* leaves) {
    const std::size_t begin = b * kRowBlock;
    // x is read row-major: row `begin` starts at begin * p, and the last block passes only its
    // remaining rows.
    router.leaf_indices(0, x.data() + begin * p, std::min(n, begin + kRowBlock) - begin, p, leaves);
  };
  if (is_classifier) {
    const std::size_t k = tree.class_count();
    const bool keep = output == ClassOutput::LabelsAndProbabilities;
    ClassificationPrediction out;
    out.predicted.resize(n);
    // The n × k matrix is allocated only when probabilities are returned.
    Matrix proba = keep ? Matrix(n, k) : Matrix();
    parallel_run(n_blocks, [&](std::size_t b) {
      std::uint32_t leaves[kRowBlock];
      route_block(b, leaves);
      const std::size_t begin = b * kRowBlock;
      for (std::size_t r = begin; r < std::min(n, begin + kRowBlock); ++r) {
        // Classes come from the Tree's node at the routed index. Values come from
        // router.leaf_value instead.
        const Node& leaf = tree.node(leaves[r - begin]);
        out.predicted[r] = leaf.class_index;
        if (!keep) continue;
        auto q = tree.probabilities(leaf);
        // Row r's probabilities land at offset r * k of the row-major matrix.
        std::copy(q.begin(), q.end(), proba.data() + r * k);
      }
    }, Grain::Fine);
    if (keep) out.probabilities = std::move(proba);
    return out;
  }
  RegressionPrediction out;
  out.predicted.resize(n);
  parallel_run(n_blocks, [&](std::size_t b) {
    std::uint32_t leaves[kRowBlock];
    route_block(b, leaves);
    const std::size_t begin = b * kRowBlock;
    for (std::size_t r = begin; r < std::min(n, begin + kRowBlock); ++r)
      out.predicted[r] = router.leaf_value(0, leaves[r - begin]);
  }, Grain::Fine);
  return out;
}

Result<Prediction> TrainedDecisionTree::predict(const Matrix& x) const {
  // e.g. a model trained on 4 named columns given a 3-column x returns dimension_mismatch(4, 3)
  // without predicting.
  if (x.cols() != feature_names_.size()) return TorvoError::dimension_mismatch(feature_names_.size(), x.cols());
  return predict_with_tree(root_, router_, x, is_classifier_);
}

Result<Prediction> TrainedDecisionTree::predict_labels(const Matrix& x) const {
  if (x.cols() != feature_names_.size()) return TorvoError::dimension_mismatch(feature_names_.size(), x.cols());
  // Skips allocating and copying the probability rows.
  return predict_with_tree(root_, router_, x, is_classifier_, ClassOutput::LabelsOnly);
}

std::optional<FeatureImportanceList> importance_shares(const std::vector<std::string>& names,
                                                       const std::vector<double>& raw) {
  if (raw.empty()) return std::nullopt;
  // The total is compared exactly to 0, and shares are raw[j] / total. For example raw {1, 3}
  // gives shares 0.25 and 0.75.
  double total = 0.0;
  for (double v : raw) total += v;
  if (total == 0.0) return std::nullopt;
  FeatureImportanceList out;
  const std::size_t m = std::min(names.size(), raw.size());
  out.reserve(m);
  for (std::size_t j = 0; j < m; ++j) out.emplace_back(names[j], raw[j] / total);
  return out;
}

std::optional<FeatureImportanceList> TrainedDecisionTree::feature_importance() const {
  return importance_shares(feature_names_, feature_importances_);
}

std::unique_ptr<SerializableModel> TrainedDecisionTree::to_serializable() const {
  // clone() gives the copy its own tree, and its constructor builds a new router over that tree.
  return std::make_unique<TrainedDecisionTree>(root_.clone(), feature_names_, feature_importances_, is_classifier_);
}

void TrainedDecisionTree::write_fields(JsonWriter& w) const {
  w.key("root");
  write_tree(w, root_);
  w.key("feature_names");
  w.write_string_list(feature_names_);
  w.key("feature_importances");
  w.write_f64_list(feature_importances_);
  w.key("is_classifier");
  w.write_bool(is_classifier_);
}

Status TrainedDecisionTree::check() const {
  // The problem text is wrapped with the model type "DecisionTree".
  if (auto p = problem()) return record_fault(model_type(), *p);
  return ok_status();
}

Result<std::unique_ptr<SerializableModel>> read_decision_tree_record(JsonReader& r) {
  static constexpr JsonField kFields[] = {{"root"}, {"feature_names"}, {"feature_importances"}, {"is_classifier"}};
  Tree root;
  std::vector<std::string> names;
  std::vector<double> importances;
  bool is_classifier = false;
  // The callback receives an index into kFields, and index 3 ("is_classifier") is handled by the
  // default case.
  TORVO_TRY(r.read_struct("struct TrainedDecisionTree", kFields, [&](std::size_t field) -> Status {
    switch (field) {
      case 0: {
        TORVO_TRY_ASSIGN(root, read_tree(r));
        return ok_status();
      }
      case 1: {
        TORVO_TRY_ASSIGN(names, r.read_string_list());
        return ok_status();
      }
      case 2: {
        TORVO_TRY_ASSIGN(importances, r.read_f64_list());
        return ok_status();
      }
      default: {
        TORVO_TRY_ASSIGN(is_classifier, r.read_bool());
        return ok_status();
      }
    }
  }));
  // The record has not been validated at this point; problem() is what catches split features
  // beyond names.size() or leaves of the wrong kind.
  return std::unique_ptr<SerializableModel>(std::make_unique<TrainedDecisionTree>(
      std::move(root), std::move(names), std::move(importances), is_classifier));
}

std::optional<std::string> TrainedDecisionTree::problem() const {
  return root_.problem(feature_names_.size(), is_classifier_ ? NodeKind::ClassLeaf : NodeKind::ValueLeaf);
}

}  // namespace torvo
