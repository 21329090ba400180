/*
 * Trains the quantile regression forest: fit validates the task and settings, ranks every column
 * once, then grows n_estimators trees in parallel, each with its own QrfGrower and the seed `seed
 * + tree index`, so each tree depends only on its index and not on which thread grows it. A grower
 * draws n row indices from the stream, lets a caller-supplied check refuse that draw, then grows
 * nodes depth-first by variance reduction over k features drawn per node. Leaves keep every target
 * that reaches them. fit then sums the trees' per-column importances and stores the trees in index
 * order.
 */
#include "learner/quantile_forest/quantile_forest.hpp"

#include <algorithm>
#include <utility>

#include "learner/nan_guard.hpp"
#include "learner/overflow_bound.hpp"
#include "learner/setting_limits.hpp"
#include "learner/tree/column_data.hpp"
#include "learner/tree/row_sort.hpp"
#include "learner/tree/split_record.hpp"
#include "platform/parallel.hpp"
#include "platform/random_stream.hpp"

namespace torvo {

namespace {

// A tree together with its per-column sums of gain times node size.
struct GrownTree {
  QRFTree tree;
  std::vector<double> importances;
};

// Grows one tree. A node is a segment of `rows_` (the bootstrap list); a split rewrites its segment
// as the left child's rows then the right child's, each in the winning feature's sorted order.
// Nodes are grown in pre-order (a node, its left subtree, then its right subtree), which is the
// order of the generator's draws.
class QrfGrower {
 public:
  // All references are held rather than copied, so the matrix, targets, ranks and settings must
  // outlive the grower. k is the number of features tried at each node, 1..p as fit computes it.
  // The vectors below are scratch space reused by every node.
  QrfGrower(const Matrix& x, std::span<const double> y, const ColumnRanks& ranks, const QuantileForest& settings,
            std::size_t k)
      : x_(x), y_(y), ranks_(ranks), settings_(settings), p_(x.cols()), k_(k) {}

  // Grows one tree once check(rows) has found nothing to refuse in its draw.
  template <class Check>
  Result<GrownTree> grow(std::uint64_t tree_seed, const Check& check) {
    RandomStream rng = RandomStream::seeded(tree_seed);
    const std::size_t n = x_.rows();
    rows_.resize(n);
    // n independent draws, so a row can appear several times or not at all; repeats count as
    // separate rows in every sum and leaf.
    for (std::size_t i = 0; i < n; ++i) rows_[i] = static_cast<std::uint32_t>(rng.index_in(0, n));
    // The draw is checked before any node is grown; a refusal ends this tree with the check's
    // error.
    if (auto refused = check(rows_)) return std::move(*refused);
    GrownTree out;
    out.importances.assign(p_, 0.0);
    items_.resize(n);
    tmp_.resize(n);
    sorted_.resize(n);
    best_sorted_.resize(n);
    delta_.resize(n);

    // A node waiting to be grown: its segment [begin, end) of rows_, its depth, the parent's node
    // index and which child slot of the parent it fills.
    struct Pending {
      std::size_t begin, end;
      std::uint64_t depth;
      std::uint32_t parent;
      bool is_right;
    };
    constexpr std::uint32_t kNoParent = 0xFFFFFFFFu;
    std::vector<Pending> stack{{0, n, 0, kNoParent, false}};
    QRFTree& tree = out.tree;
    while (!stack.empty()) {
      const Pending node = stack.back();
      stack.pop_back();
      // Ids follow pop order. The left child is pushed last, so it pops first, which gives
      // pre-order ids with every child after its parent, as the record's check() requires.
      const auto id = static_cast<std::uint32_t>(tree.nodes.size());
      if (node.parent != kNoParent) {
        QRFTree::Node& parent = tree.nodes[node.parent];
        (node.is_right ? parent.right : parent.left) = id;
      }
      const std::optional<Split> split = find_split(node.begin, node.end, node.depth, rng);
      if (!split) {
        QRFTree::Node leaf;
        leaf.values_begin = tree.values.size();
        leaf.values_count = node.end - node.begin;
        // The leaf's targets go into `values` as one contiguous range, bootstrap duplicates
        // included.
        for (std::size_t i = node.begin; i < node.end; ++i) tree.values.push_back(y_[rows_[i]]);
        tree.nodes.push_back(leaf);
        continue;
      }
      // A split's importance is its gain weighted by the rows in its segment: a gain of 0.5 on 10
      // rows adds 5.
      out.importances[split->feature] += split->gain * static_cast<double>(node.end - node.begin);
      QRFTree::Node s;
      s.is_leaf = false;
      s.feature = split->feature;
      s.threshold = split->threshold;
      tree.nodes.push_back(s);
      // find_split has reordered the segment so that its first left_count rows are the left
      // child's.
      const std::size_t mid = node.begin + split->left_count;
      stack.push_back({mid, node.end, node.depth + 1, id, true});
      stack.push_back({node.begin, mid, node.depth + 1, id, false});
    }
    // Prediction reads the leaves from sorted_values, which only sort_leaves() fills.
    out.tree.sort_leaves();
    return out;
  }

 private:
  struct Split {
    std::size_t feature;
    double threshold;
    double gain;
    std::size_t left_count;
  };

  std::optional<Split> find_split(std::size_t begin, std::size_t end, std::uint64_t depth, RandomStream& rng) {
    const std::size_t m = end - begin;
    const std::uint64_t msl = settings_.min_samples_leaf;
    // A split must leave at least msl rows on the left and msl + 1 on the right, so it needs m >=
    // 2 msl + 1. Testing msl > m / 2 first avoids computing 2 * msl for huge settings. Example:
    // with msl = 5, m = 10 is a leaf and m = 11 can split only at 5 | 6.
    const bool too_small = msl > m / 2 ? true : m <= 2 * msl;  // m <= 2 msl without overflow
    if (too_small || (settings_.max_depth && depth >= *settings_.max_depth)) return std::nullopt;
    // Features are drawn only for nodes that pass the size and depth tests, so the stream's use
    // depends on the tree's shape.
    rng.distinct_indices_into(p_, k_, scratch_, candidates_);

    const std::uint32_t* rows = rows_.data() + begin;
    double sum = 0.0;
    for (std::size_t i = 0; i < m; ++i) sum += y_[rows[i]];
    // The targets are centred on the node mean before the running sums are taken, which keeps the
    // sums small and limits cancellation in `sq / n - mean²`.
    const double mean = sum / static_cast<double>(m);
    double squares = 0.0;
    for (std::size_t i = 0; i < m; ++i) {
      const double d = y_[rows[i]] - mean;
      squares += d * d;
    }
    const double parent_variance = squares / static_cast<double>(m);
    const double md = static_cast<double>(m);
    const std::size_t last = m > msl ? m - msl : 0;  // positions below this leave msl + 1 on the right

    std::optional<Split> best;
    // best_gain starts at 0, so only a strictly positive variance reduction makes a split. A node
    // where no candidate improves on its parent becomes a leaf.
    double best_gain = 0.0;
    for (std::size_t f : candidates_) {
      // The segment in (rank, list position) order: the stable sort by value.
      const std::uint32_t* rank = ranks_.column(f);
      // Sorting (rank, position-in-segment) pairs stably by rank orders the rows by feature value
      // and keeps tied rows in list order.
      for (std::size_t i = 0; i < m; ++i) items_[i] = {rank[rows[i]], static_cast<std::uint32_t>(i)};
      stable_sort_ranks(std::span(items_.data(), m), std::span(tmp_.data(), m), ranks_.bits(f));
      double right = 0.0, right_sq = 0.0;
      for (std::size_t i = 0; i < m; ++i) {
        sorted_[i] = rows[items_[i].pos];
        const double d = y_[sorted_[i]] - mean;
        delta_[i] = d;
        right += d;
        right_sq += d * d;
      }
      double left = 0.0, left_sq = 0.0;
      bool improved = false;
      // At step i, sorted_[0, i) is the left side. Moving row i - 1 from right to left updates
      // both sides' sums in O(1).
      for (std::size_t i = 1; i < m; ++i) {
        const double d = delta_[i - 1];
        right -= d;
        right_sq -= d * d;
        left += d;
        left_sq += d * d;
        // Keeps at least msl rows on the left and at least msl + 1 on the right.
        if (i < msl || i >= last) continue;
        const double a = x_(sorted_[i - 1], f);
        const double b = x_(sorted_[i], f);
        if (!separable(a, b)) continue;
        const double nl = static_cast<double>(i);
        const double nr = static_cast<double>(m - i);
        // Rounding can make the difference slightly negative, so it is clamped at zero.
        const double vl = std::max(left_sq / nl - (left / nl) * (left / nl), 0.0);
        const double vr = std::max(right_sq / nr - (right / nr) * (right / nr), 0.0);
        // Parent variance minus the size-weighted child variances. Example: sorted targets 0, 0,
        // 2, 2 have mean 1 and variance 1; the cut at i = 2 leaves both children with variance 0,
        // so the gain is 1.
        const double gain = (parent_variance - vl * (nl / md)) - vr * (nr / md);
        if (gain > best_gain) {
          best_gain = gain;
          best = Split{f, split_threshold(a, b), gain, i};
          improved = true;
        }
      }
      // Only a feature that raised the best gain saves its order. A later improving feature
      // overwrites it, so best_sorted_ always matches `best`.
      if (improved) std::copy(sorted_.begin(), sorted_.begin() + static_cast<std::ptrdiff_t>(m), best_sorted_.begin());
    }
    // rows_ is rewritten only when a split is found, so a leaf's segment stays in its incoming
    // order.
    if (best) std::copy(best_sorted_.begin(), best_sorted_.begin() + static_cast<std::ptrdiff_t>(m), rows_.begin() + static_cast<std::ptrdiff_t>(begin));
    return best;
  }

  const Matrix& x_;
  std::span<const double> y_;
  const ColumnRanks& ranks_;
  const QuantileForest& settings_;
  std::size_t p_;
  std::size_t k_;
  std::vector<std::uint32_t> rows_, sorted_, best_sorted_;
  std::vector<RankItem> items_, tmp_;
  std::vector<double> delta_;
  std::vector<std::size_t> scratch_, candidates_;
};

}  // namespace

Result<TrainedQuantileForest> QuantileForest::fit(const RegressionTask& task) const {
  if (auto error = reject_sample_weights("QuantileForest", task)) return std::move(*error);
  if (n_estimators == 0) {
    // A forest without trees has no targets to take a quantile of.
    return TorvoError::invalid_parameter(
        "n_estimators=0 would build a forest without trees; use n_estimators >= 1");
  }
  // Each tree is grown and kept at once, so storage grows with n_estimators.
  TORVO_TRY(check_setting_storage("n_estimators", n_estimators, n_estimators, sizeof(GrownTree)));
  if (auto error = find_nan(task.x())) return std::move(*error);

  const Matrix& x = task.x();
  const std::size_t p = x.cols();
  // Example: p = 10 with a setting that resolves to 0 gives k = 1; a value above p is capped at p.
  const std::size_t resolved = resolve_max_features(max_features, p, false).value_or(p);
  const std::size_t k = resolved == 0 ? 1 : std::min(resolved, p);
  const ColumnRanks ranks(MatrixView(x), p);
  // The trees stay in range when any draw of n rows would; otherwise each tree's sums are those of its
  // own draw, and the importances of all of them are summed once every tree has grown.
  const bool each_draw = variance_tree_overflow(task, TreeRows::Drawn, static_cast<double>(n_estimators)).has_value();
  // There is one slot per tree only when per-draw checks run. Each tree writes only
  // importances[i], so parallel trees never share a slot.
  std::vector<ScaledBound> importances(each_draw ? static_cast<std::size_t>(n_estimators) : 0);
  auto grown = parallel_map(static_cast<std::size_t>(n_estimators), [&](std::size_t i) -> Result<GrownTree> {
    QrfGrower grower(x, task.y(), ranks, *this, k);
    // Unsigned addition, so seeds near the top of the range wrap around.
    return grower.grow(seed + static_cast<std::uint64_t>(i),
                       [&](const std::vector<std::uint32_t>& drawn) -> std::optional<TorvoError> {
                         if (!each_draw) return std::nullopt;
                         const std::vector<std::size_t> rows(drawn.begin(), drawn.end());
                         return drawn_variance_tree_overflow(task, rows, 1.0, importances[i]);
                       });
  });
  TORVO_TRY_ASSIGN(auto trees, std::move(grown));
  if (auto error = forest_importance_overflow(task, importances)) return std::move(*error);

  TrainedQuantileForest model;
  model.feature_importances.assign(p, 0.0);
  model.trees.reserve(trees.size());
  for (GrownTree& t : trees) {
    // Raw sums; feature_importance() normalizes them when asked.
    for (std::size_t j = 0; j < p; ++j) model.feature_importances[j] += t.importances[j];
    model.trees.push_back(std::move(t.tree));
  }
  model.feature_names = task.feature_names();
  model.n_features = p;
  return model;
}

Result<TrainedModelPtr> QuantileForest::train_regress(const RegressionTask& task) const {
  // train_regress only wraps fit's result as the generic trained-model pointer.
  TORVO_TRY_ASSIGN(TrainedQuantileForest model, fit(task));
  return TrainedModelPtr(std::make_unique<TrainedQuantileForest>(std::move(model)));
}

}  // namespace torvo
