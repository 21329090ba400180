/*
 * Predicts with and validates a fitted histogram booster whose trees are flat node lists. A single
 * row reaches a leaf through find_leaf, which routes categories with contains_code. Batch
 * prediction flattens the trees once per call and splits the rows into blocks of kBlock that run
 * in parallel. Each block walks the trees through a RowBlock and adds shrunken leaf weights to its
 * own rows' scores, then applies the logistic, softmax or optional exp. problem() and
 * check_depths() refuse models whose sizes, indices or depth the predictor or file cannot hold,
 * and scores_finite() bounds the scores from the largest leaves.
 */
#include "learner/hist/xgb_model.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <utility>

#include "learner/finite_fit.hpp"
#include "learner/hist/boost_rows.hpp"
#include "learner/hist/flat_tree.hpp"
#include "learner/hist/hist_bins.hpp"
#include "platform/parallel.hpp"

namespace torvo {

// Needs `codes` ascending. base ends on the last entry not above `code`, or on entry 0, and only
// that entry is compared. Example: codes {2,5,9}, code 5: mid 1 (5 is not above 5) sets base 1 and
// size 2; mid 2 (9 is above 5) keeps base and sets size 1; codes[1] == 5 is true.
bool contains_code(const std::uint16_t* codes, std::size_t n, std::uint16_t code) {
  if (n == 0) return false;
  std::size_t base = 0;
  std::size_t size = n;
  while (size > 1) {
    const std::size_t half = size / 2;
    const std::size_t mid = base + half;
    if (!(codes[mid] > code)) base = mid;
    size -= half;
  }
  return codes[base] == code;
}

// Starts at node 0, so the tree must have at least one node with valid child indices, as problem()
// requires. NaN is tested before either split kind, so the threshold comparison never sees a
// missing value.
double XGBTree::find_leaf(const double* row) const {
  const XGBNode* node = nodes.data();
  while (node->kind != XGBNode::Kind::Leaf) {
    const double v = row[node->feature];
    bool left;
    if (std::isnan(v)) {
      left = node->nan_goes_left;
    } else if (node->kind == XGBNode::Kind::Split) {
      left = v < node->value;
    } else {
      left = contains_code(cats.data() + node->cats_begin, node->cats_size, category_code(v));
    }
    node = nodes.data() + (left ? node->left : node->right);
  }
  return node->value;
}

// Each node on the stack carries its level; a leaf at level d counts d. Example: a root split with
// two leaf children gives 1.
std::size_t XGBTree::depth() const {
  if (nodes.empty()) return 0;
  std::vector<std::pair<std::uint32_t, std::size_t>> stack{{0, 0}};
  std::size_t deepest = 0;
  while (!stack.empty()) {
    const auto [i, d] = stack.back();
    stack.pop_back();
    deepest = std::max(deepest, d);
    const XGBNode& n = nodes[i];
    if (n.kind == XGBNode::Kind::Leaf) continue;
    stack.push_back({n.right, d + 1});
    stack.push_back({n.left, d + 1});
  }
  return deepest;
}

namespace {

// Rows per block; it also sizes each block's leaf-value array.
constexpr std::size_t kBlock = FlatTree::kBlockRows;

// A block of rows as the trees walk it: copied column-major when the walk reads each row more often
// than the copy does (the steps of all trees at least twice the row's cells) and there is a full
// block to copy, else read in place.
class RowBlock {
 public:
  // Example of the copy rule: 10 columns and trees totalling 15 steps give 15 < 20, so rows are
  // read in place; a matrix with fewer than kBlock rows is never copied.
  RowBlock(const Matrix& x, const std::vector<FlatTree>& trees)
      : x_(x), next_(x.data(), x.rows(), x.cols(), kBlock, trees.size()) {
    std::size_t steps = 0;
    for (const FlatTree& t : trees) steps += t.steps();
    if (steps >= 2 * x.cols() && x.rows() >= kBlock) columns_.resize(x.cols() * FlatTree::kColumnStride);
  }
  // Must run before leaf_values for the same range. With a copy, the block is loaded column-major
  // and load_block reports whether it holds missing values; the prefetcher is handed the end of
  // this block.
  void load(std::size_t lo, std::size_t hi) {
    lo_ = lo;
    hi_ = hi;
    if (columns_.empty()) return;
    missing_ = FlatTree::load_block(x_.data(), x_.cols(), lo, hi - lo, columns_.data());
    next_.start(hi);
  }
  // A tree that does not walk blocks reads the matrix in place even when a copy exists.
  void leaf_values(const FlatTree& t, double* out) {
    if (!columns_.empty() && t.walks_blocks()) {
      t.block_leaf_values(columns_.data(), hi_ - lo_, missing_, out);
      next_.step();
    } else {
      t.leaf_values(x_.data(), x_.cols(), lo_, hi_, out);
    }
  }

 private:
  const Matrix& x_;
  std::vector<double> columns_;
  std::size_t lo_ = 0;
  std::size_t hi_ = 0;
  bool missing_ = true;
  NextBlockPrefetch next_;
};

// Scores at or above 30 all give exp(30), so the exponentiated regression output stays finite.
double exp_capped(double s) { return s < 30.0 ? std::exp(s) : std::exp(30.0); }  // NaN gives exp(30)

}  // namespace

// Takes each tree's largest absolute leaf weight; a tree with no leaves contributes 0.
// Classification is passed as a flag, so the bound can allow for the link.
bool HistBoostModel::scores_finite() const {
  std::vector<double> largest_leaves;
  largest_leaves.reserve(trees.size());
  for (const XGBTree& tree : trees) {
    double largest = 0.0;
    for (const XGBNode& node : tree.nodes) {
      if (node.kind != XGBNode::Kind::Leaf) continue;
      const double a = std::fabs(node.value);
      // The negated test is true when `a` is NaN, so a NaN becomes the stored largest and the scan
      // below stops there.
      if (!(a <= largest)) largest = a;  // a NaN stays
      if (std::isnan(a)) break;
    }
    largest_leaves.push_back(largest);
  }
  return boosted_scores_finite(initial, largest_leaves, learning_rate, mode.variant != GBMode::Variant::Regression);
}

Result<Prediction> HistBoostModel::predict_scores(const Matrix& x, PredTransform transform) const {
  if (x.cols() != feature_names.size()) return TorvoError::dimension_mismatch(feature_names.size(), x.cols());
  const std::size_t n = x.rows();
  const std::size_t n_blocks = (n + kBlock - 1) / kBlock;
  const double lr = learning_rate;
  // Flattened once per call and shared by all blocks.
  const std::vector<FlatTree> flat = flatten_trees(trees);
  if (mode.variant != GBMode::Variant::MultiClassif) {
    // One score per row; within a block trees are walked in list order, so each row's additions keep
    // the tree order.
    std::vector<double> scores(n, initial.empty() ? 0.0 : initial[0]);
    const bool binary = mode.variant != GBMode::Variant::Regression;
    ClassificationPrediction out;
    // Left uninitialized because the block loop writes both cells of every row.
    Matrix probs = binary ? Matrix::uninitialized(n, 2) : Matrix();
    if (binary) out.predicted.resize(n);
    parallel_run(
        n_blocks,
        [&](std::size_t b) {
          const std::size_t lo = b * kBlock;
          const std::size_t hi = std::min(n, lo + kBlock);
          RowBlock rows(x, flat);
          rows.load(lo, hi);
          std::array<double, kBlock> leaves;
          for (const FlatTree& t : flat) {
            rows.leaf_values(t, leaves.data());
            for (std::size_t r = lo; r < hi; ++r) scores[r] = scores[r] + leaves[r - lo] * lr;
          }
          // The exp transform applies only to regression; binary scores go through the logistic
          // instead.
          if (transform == PredTransform::Exp && !binary)
            for (std::size_t r = lo; r < hi; ++r) scores[r] = exp_capped(scores[r]);
          if (!binary) return;
          for (std::size_t r = lo; r < hi; ++r) {
            // Example: score 0 gives pr 0.5, which predicts class 1, since the test is >=.
            const double pr = 1.0 / (1.0 + std::exp(-scores[r]));
            probs(r, 0) = 1.0 - pr;
            probs(r, 1) = pr;
            out.predicted[r] = pr >= 0.5 ? 1 : 0;
          }
        },
        Grain::Fine);
    if (!binary) return Prediction(RegressionPrediction{std::move(scores), std::nullopt});
    out.probabilities = std::move(probs);
    return Prediction(std::move(out));
  }
  const std::size_t k_count = static_cast<std::size_t>(mode.n_classes);
  // Integer division into full rounds of n_classes trees; a class count of 0 gives no rounds.
  const std::size_t rounds = k_count == 0 ? 0 : trees.size() / k_count;
  Matrix probs(n, k_count);
  ClassificationPrediction out;
  out.predicted.resize(n);
  parallel_run(
      n_blocks,
      [&](std::size_t b) {
        const std::size_t lo = b * kBlock;
        const std::size_t hi = std::min(n, lo + kBlock);
        // Block-local scores, n_classes per row, row after row.
        std::vector<double> scores((hi - lo) * k_count);
        // Reads n_classes values from `initial`; problem() requires exactly that many.
        for (std::size_t r = lo; r < hi; ++r)
          std::copy(initial.begin(), initial.begin() + static_cast<std::ptrdiff_t>(k_count),
                    scores.begin() + static_cast<std::ptrdiff_t>((r - lo) * k_count));
        RowBlock rows(x, flat);
        rows.load(lo, hi);
        std::array<double, kBlock> leaves;
        for (std::size_t round = 0; round < rounds; ++round)
          for (std::size_t k = 0; k < k_count; ++k) {
            // The tree for round `round` and class k, in the layout the header gives.
            rows.leaf_values(flat[round * k_count + k], leaves.data());
            for (std::size_t r = lo; r < hi; ++r) {
              double& s = scores[(r - lo) * k_count + k];
              s = s + leaves[r - lo] * lr;
            }
          }
        for (std::size_t r = lo; r < hi; ++r) {
          // softmax_row fills the row's probabilities and returns the class stored as its
          // prediction.
          out.predicted[r] =
              softmax_row(std::span<const double>(scores.data() + (r - lo) * k_count, k_count), probs.row_mut(r));
        }
      },
      Grain::Fine);
  out.probabilities = std::move(probs);
  return Prediction(std::move(out));
}

std::optional<FeatureImportanceList> HistBoostModel::normalised_importance() const {
  if (feature_importances.empty()) return std::nullopt;
  double total = -0.0;
  for (const double v : feature_importances) total += v;
  // A zero total, either sign, gives no list rather than a division by zero. Example: gains {3, 1}
  // give 0.75 and 0.25.
  if (total == 0.0) return std::nullopt;
  // Pairs names and gains only up to the shorter of the two lists.
  const std::size_t n = std::min(feature_names.size(), feature_importances.size());
  FeatureImportanceList out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.emplace_back(feature_names[i], feature_importances[i] / total);
  return out;
}

std::unique_ptr<SerializableModel> TrainedXGBoost::to_serializable() const {
  return std::make_unique<TrainedXGBoost>(clone());
}

// Gathers the feature of every CatSplit node in every tree, then sorts and drops duplicates.
std::vector<std::size_t> HistBoostModel::categorical_columns() const {
  std::vector<std::size_t> columns;
  for (const XGBTree& t : trees)
    for (const XGBNode& n : t.nodes)
      if (n.kind == XGBNode::Kind::CatSplit) columns.push_back(static_cast<std::size_t>(n.feature));
  std::sort(columns.begin(), columns.end());
  columns.erase(std::unique(columns.begin(), columns.end()), columns.end());
  return columns;
}

std::optional<std::string> HistBoostModel::problem() const {
  const std::size_t n_features = feature_names.size();
  if (mode.variant == GBMode::Variant::MultiClassif) {
    // The class count must lie in 1 to kMaxClassLabel + 1.
    if (mode.n_classes == 0 || mode.n_classes > kMaxClassLabel + 1)
      return "n_classes must be between 1 and " + std::to_string(kMaxClassLabel + 1) + ", got " +
             std::to_string(mode.n_classes);
    if (initial.size() != mode.n_classes)
      return "initial has " + std::to_string(initial.size()) + " value(s) but the mode has " +
             std::to_string(mode.n_classes) + " classes";
  } else if (initial.empty()) {
    return std::string("initial is empty");
  }
  for (std::size_t t = 0; t < trees.size(); ++t) {
    const XGBTree& tree = trees[t];
    // An empty tree is refused because find_leaf reads node 0.
    if (tree.nodes.empty()) return "tree " + std::to_string(t) + " has no nodes";
    for (const XGBNode& node : tree.nodes) {
      if (node.kind == XGBNode::Kind::Leaf) continue;
      if (node.feature >= n_features)
        return "tree " + std::to_string(t) + " splits on feature " + std::to_string(node.feature) + " but there are " +
               std::to_string(n_features) + " feature names";
      // The sum is taken in 64 bits so a large cats_begin cannot wrap. Example: 0xFFFFFFFF plus 2
      // would give 1 in 32 bits and pass the check.
      if (node.left >= tree.nodes.size() || node.right >= tree.nodes.size() ||
          static_cast<std::uint64_t>(node.cats_begin) + node.cats_size > tree.cats.size())
        return "tree " + std::to_string(t) + " is malformed";
    }
  }
  return std::nullopt;
}

Status HistBoostModel::check_depths(std::string_view advice) const {
  // The file nests a tree two levels per split below the fourth; the reader stops at 127.
  constexpr std::size_t kMaxFileDepth = 61;
  for (std::size_t t = 0; t < trees.size(); ++t) {
    const std::size_t depth = trees[t].depth();
    // Stops at the first tree that is too deep and names its index.
    if (depth > kMaxFileDepth)
      return TorvoError::json("tree " + std::to_string(t) + " is " + std::to_string(depth) +
                              " levels deep; the model file holds trees at most 61 levels deep (127 nesting "
                              "levels); " + std::string(advice));
  }
  return ok_status();
}

Status TrainedXGBoost::check() const {
  // problem() runs first because depth() follows child indices that only problem() has checked.
  if (auto why = problem()) return record_fault(model_type(), *why);
  return check_depths("train with max_depth at most 61");
}

}  // namespace torvo
