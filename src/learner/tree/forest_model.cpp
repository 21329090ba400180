/*
 * Averages the leaves of every tree of a CART forest per row, and supplies the forests' importance
 * shares and record checks. predict_forest checks the column count and the tree count, then splits
 * rows into blocks that run on the shared pool or in a loop on the caller. Each block routes its
 * rows through one tree after another via the router, adds into sums that only that block touches,
 * and divides by the tree count. For classification it then picks a label per row. The router must
 * follow forest.trees index for index.
 */
#include "learner/tree/forest_model.hpp"

#include <algorithm>

#include "platform/parallel.hpp"

namespace torvo {

namespace {

// Rows per unit of work: a block of rows walks one tree after another, so the nodes of a tree stay
// in cache while the block's rows pass through it; the more rows a tree serves per visit, the fewer
// times its nodes are fetched. Smaller blocks only where the rows would not give every worker a few
// blocks. Each row still sums its trees in index order, so the size never changes a result.
constexpr std::size_t kRowBlock = 2048;
constexpr std::size_t kMinRowBlock = 128;

// Sequential runs always use 2048-row blocks. Parallel runs aim for 4 blocks per worker, clamped
// to [128, 2048]; with 8 workers, 100000 rows gives 2048, 10000 rows gives 312 and 1000 rows gives
// 128. The max with 1 avoids dividing by zero.
std::size_t row_block(std::size_t n_rows, RowSchedule schedule) {
  if (schedule == RowSchedule::Sequential) return kRowBlock;
  constexpr std::size_t kBlocksPerWorker = 4;
  const std::size_t even = n_rows / (kBlocksPerWorker * std::max<std::size_t>(pool_concurrency(), 1));
  return std::clamp(even, kMinRowBlock, kRowBlock);
}

// A stored n_classes wins. Otherwise the first tree with a non-zero class count decides, and the
// result is 0 when there is none.
std::size_t class_count_of(const ForestFields& forest) {
  if (forest.n_classes) return static_cast<std::size_t>(*forest.n_classes);
  for (const Tree& tree : forest.trees)
    if (const std::size_t k = tree.class_count(); k != 0) return k;
  return 0;
}

template <class Block>
void for_each_block(std::size_t n_rows, RowSchedule schedule, const Block& block) {
  const std::size_t rows = row_block(n_rows, schedule);
  // Rounds up, so n_rows = 0 runs no block.
  const std::size_t n_blocks = (n_rows + rows - 1) / rows;
  auto run = [&](std::size_t b) {
    const std::size_t begin = b * rows;
    block(begin, std::min(n_rows, begin + rows));
  };
  if (schedule == RowSchedule::Parallel) {
    parallel_run(n_blocks, run, Grain::Fine);
  } else {
    for (std::size_t b = 0; b < n_blocks; ++b) run(b);
  }
}

ClassificationPrediction predict_classes(const ForestFields& forest, const ForestRouter& router, const Matrix& x,
                                         std::size_t k, RowSchedule schedule, ClassOutput output) {
  const std::size_t n = x.rows();
  const std::size_t p = x.cols();
  const bool keep = output == ClassOutput::LabelsAndProbabilities;
  // Zero-filled because every tree adds its leaf probabilities into these rows.
  Matrix sums = keep ? Matrix(n, k, 0.0) : Matrix();
  std::vector<std::uint64_t> labels(n, 0);
  const double n_trees = static_cast<double>(forest.trees.size());
  for_each_block(n, schedule, [&](std::size_t begin, std::size_t end) {
    // Big enough because row_block never returns more than kRowBlock.
    std::uint32_t leaves[kRowBlock];
    const std::size_t m = end - begin;
    // Without probabilities in the result, the block sums into its own rows (the same additions).
    std::vector<double> block_sums(keep ? 0 : m * k, 0.0);
    auto row_sums = [&](std::size_t j) { return keep ? sums.row_mut(begin + j).data() : block_sums.data() + j * k; };
    for (std::size_t t = 0; t < forest.trees.size(); ++t) {
      const Tree& tree = forest.trees[t];
      router.leaf_indices(t, x.data() + begin * p, m, p, leaves);
      const double* store = tree.probability_store().data();
      for (std::size_t j = 0; j < m; ++j) {
        const Node& leaf = tree.node(leaves[j]);
        // A leaf's probabilities are proba_count entries at proba_offset in the tree's shared
        // store.
        const double* q = store + leaf.proba_offset;
        double* acc = row_sums(j);
        for (std::size_t c = 0; c < leaf.proba_count; ++c) acc[c] += q[c];
      }
    }
    for (std::size_t r = begin; r < end; ++r) {
      double* acc = row_sums(r - begin);
      std::uint64_t label = 0;
      double best = 0.0;
      // The mean replaces each sum in place. Means {0.4, 0.4, 0.2} give label 1, since 0.4 is not
      // below the best so far.
      for (std::size_t c = 0; c < k; ++c) {
        acc[c] /= n_trees;
        // Among equal entries the highest index wins.
        if (c == 0 || !(acc[c] < best)) {
          best = acc[c];
          label = c;
        }
      }
      labels[r] = label;
    }
  });
  ClassificationPrediction out;
  out.predicted = std::move(labels);
  if (keep) out.probabilities = std::move(sums);
  return out;
}

RegressionPrediction predict_values(const ForestFields& forest, const ForestRouter& router, const Matrix& x,
                                    RowSchedule schedule) {
  const std::size_t n = x.rows();
  const std::size_t p = x.cols();
  std::vector<double> sums(n, 0.0);
  const double n_trees = static_cast<double>(forest.trees.size());
  for_each_block(n, schedule, [&](std::size_t begin, std::size_t end) {
    std::uint32_t leaves[kRowBlock];
    const std::size_t m = end - begin;
    for (std::size_t t = 0; t < forest.trees.size(); ++t) {
      router.leaf_indices(t, x.data() + begin * p, m, p, leaves);
      for (std::size_t j = 0; j < m; ++j) sums[begin + j] += router.leaf_value(t, leaves[j]);
    }
    for (std::size_t r = begin; r < end; ++r) sums[r] /= n_trees;
  });
  RegressionPrediction out;
  out.predicted = std::move(sums);
  return out;
}

}  // namespace

Result<Prediction> predict_forest(const ForestFields& forest, const ForestRouter& router, const Matrix& x,
                                  RowSchedule schedule, ClassOutput output) {
  if (x.cols() != forest.feature_names.size())
    return TorvoError::dimension_mismatch(forest.feature_names.size(), x.cols());
  // Refused before the division by n_trees below.
  if (forest.trees.empty()) return TorvoError::not_trained();
  if (!forest.is_classifier) return Prediction(predict_values(forest, router, x, schedule));
  return Prediction(predict_classes(forest, router, x, class_count_of(forest), schedule, output));
}

Result<Prediction> predict_forest(const ForestFields& forest, const Matrix& x, RowSchedule schedule) {
  // Builds a router on every call, so repeated predictions pay for it each time.
  return predict_forest(forest, ForestRouter(forest.trees), x, schedule);
}

// Shares are raw[j] / total over the shorter of the two lists, e.g. {2, 2} gives 0.5 and 0.5. The
// result is none for an empty list or a total of exactly 0.
std::optional<FeatureImportanceList> forest_feature_importance(const ForestFields& forest) {
  const auto& raw = forest.feature_importances;
  if (raw.empty()) return std::nullopt;
  double total = 0.0;
  for (double v : raw) total += v;
  if (total == 0.0) return std::nullopt;
  const std::size_t count = std::min(raw.size(), forest.feature_names.size());
  FeatureImportanceList out;
  out.reserve(count);
  for (std::size_t j = 0; j < count; ++j) out.emplace_back(forest.feature_names[j], raw[j] / total);
  return out;
}

// Both forests share one row of the capability table.
LearnerCapabilities forest_capabilities() { return *capabilities_for("random_forest"); }

// Checks run in order: at least one tree, at least one class for a classifier, each tree's own
// problem, then equal class counts. The first failure is returned, prefixed with its tree index,
// e.g. "tree 2: ...".
std::optional<std::string> forest_problem(const ForestFields& forest) {
  if (forest.trees.empty()) return "the forest has no trees";
  const NodeKind leaf_kind = forest.is_classifier ? NodeKind::ClassLeaf : NodeKind::ValueLeaf;
  const std::size_t k = forest.is_classifier ? class_count_of(forest) : 0;
  if (forest.is_classifier && k == 0) return "a classification forest needs at least one class";
  for (std::size_t i = 0; i < forest.trees.size(); ++i) {
    const Tree& tree = forest.trees[i];
    if (auto problem = tree.problem(forest.feature_names.size(), leaf_kind))
      return "tree " + std::to_string(i) + ": " + *problem;
    if (forest.is_classifier && tree.class_count() != k)
      return "tree " + std::to_string(i) + ": its leaves hold " + std::to_string(tree.class_count()) +
             " class probabilities but the forest has " + std::to_string(k) + " classes";
  }
  return std::nullopt;
}

}  // namespace torvo
