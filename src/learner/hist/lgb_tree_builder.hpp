// Grows one leaf-wise (best-first) tree of the LightGBM booster from per-row gradients and hessians:
// each step splits the open leaf whose best split has the largest gain, until the leaf budget is
// spent or no leaf can split. Each open leaf keeps its histograms and its best split; only the
// smaller child of a split accumulates histograms from its rows, the larger one takes the parent's
// minus the smaller's.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "learner/hist/hist_bins.hpp"
#include "learner/hist/hist_pool.hpp"
#include "learner/hist/row_partition.hpp"
#include "learner/hist/sum_estimate.hpp"
#include "learner/hist/xgb_model.hpp"
#include "platform/matrix.hpp"

namespace torvo {

struct LGBTreeSettings {
  double lambda = 0.0;
  double min_child_weight = 1.0;
  std::uint64_t num_leaves = 31;  // 0 counts as 1
  std::optional<std::uint64_t> max_depth;  // a leaf at this depth is not split
};

// 0.5 * (GR^2 / max(lambda + HR, 1e-12) + GL^2 / max(HL + lambda, 1e-12) - G^2 / max(H + lambda, 1e-12)),
// the terms added in this order, G and H recomposed from the two sides.
inline double floored_gain(double gl, double hl, double gr, double hr, double lambda) {
  const double g = gl + gr;
  const double h = hl + hr;
  return 0.5 * (gr * gr / std::max(lambda + hr, 1e-12) + gl * gl / std::max(hl + lambda, 1e-12) -
                g * g / std::max(h + lambda, 1e-12));
}

// Where a tree's leaf values go for the rows it was grown on: scores[r * stride + offset] += w * lr.
struct LeafScores {
  double lr;
  std::span<double> scores;
  std::size_t stride, offset;
};

// One builder per fit: it keeps its row lists and histogram buffers across the fit's trees.
class LGBTreeBuilder {
 public:
  LGBTreeBuilder(const Matrix& x, const HistBins& bins);

  // `weights` has one entry per task row (the sampling weights); `rows` is the root's row order;
  // `columns` the tree's column list. Adds the applied splits' gains to `importance`.
  XGBTree build(const LGBTreeSettings& settings, std::span<const double> grad, std::span<const double> hess,
                std::span<const double> weights, std::span<const std::size_t> rows,
                std::span<const std::size_t> columns, std::vector<double>& importance);
  // The same grown on every task row in order, each with weight 1, from each row's (g, h) pair side
  // by side (row r's at 2r and 2r + 1), as a caller that writes them so spares a pass; the leaf values
  // are added to `scores` as add_leaf_scores would (each leaf's rows right after its sums).
  XGBTree build_from_pairs(const LGBTreeSettings& settings, std::span<const double> pairs,
                           std::span<const std::size_t> columns, std::vector<double>& importance,
                           const LeafScores& scores);
  // scores[r * stride + offset] = w * lr + scores[...] for each row r the last tree was grown on, w the
  // weight of the leaf its partition put it in (the leaf a walk of the tree reaches).
  void add_leaf_scores(const XGBTree& tree, double lr, std::vector<double>& scores, std::size_t stride,
                       std::size_t offset) const;
  // Splits worked out ahead of their turn in the last tree and then never applied (wasted work).
  std::size_t plans_undone() const { return plans_undone_; }

 private:
  struct Leaf {
    std::size_t first = 0, end = 0;  // its rows in rows_, in the order inherited from the parent
    std::size_t depth = 0;
    double g = 0.0, h = 0.0;         // weighted sums over its rows, in row order, once `summed`
    bool summed = false;
    // Before that: an estimate of h from sums in other orders (its own rows', or its parent's less its
    // sibling's), with the error that bounds the gap.
    RowSumEstimate h_estimate;
    bool estimate_pending = false;  // the root's, summed beside its histograms
    std::optional<std::size_t> hist;  // its buffer in hists_, while it has one
    std::optional<SplitCandidate> best;
    bool splittable = false;
  };

  // The scratch of one leaf's split while it is worked out (two may be at once).
  struct Workspace {
    std::vector<std::size_t> right_rows;  // a partition's right rows, before they move back
    std::vector<double> gh;        // the smaller child's (g, h) pairs in row order
    const double* pairs = nullptr;  // the pairs the histograms read: gh, or weighted_ for the root
    std::vector<double> partials;  // per row block: hessian sum, magnitude sum
    std::vector<std::optional<SplitCandidate>> found_own, found_derived;
  };

  // A leaf's split worked out before its turn: its rows partitioned, its children's estimates,
  // histograms and best splits. Applying it is then bookkeeping only.
  struct Plan {
    bool closes = false;  // every row went one way: the leaf is closed instead
    Leaf left, right;
    std::vector<std::size_t> freed;  // buffers it no longer needs
    // The leaf's rows in its own order, kept while the plan may never be applied (the leaf's sums
    // in row order would need them), unless the rows are ascending.
    std::vector<std::size_t> saved;
    bool speculative = false;
  };

  // The rules known before a leaf's sums (depth, rows), and the one that needs them: decided from the
  // estimate when it is far enough from the bound, else from the sums in row order.
  bool open_by_shape(const Leaf& leaf) const;
  bool heavy_enough(Leaf& leaf);
  // A leaf that cannot split keeps no search result and no buffer (added to `freed`).
  static void settle(Leaf& leaf, std::vector<std::size_t>& freed);
  // Gathers the leaf's rows' weighted (g, h) pairs in row order into ws.gh, in row blocks on many
  // threads for a long list, and the leaf's estimate.
  void gather(Leaf& leaf, Workspace& ws);
  std::pair<double, double> sums(std::size_t first, std::size_t end) const;
  void sum_exactly(Leaf& leaf);
  // Rows lo..hi's weighted hessians and their magnitudes, each summed in some order.
  std::pair<double, double> hessian_sums(std::size_t lo, std::size_t hi) const;
  // The estimate of n values from the first `blocks` partials.
  static RowSumEstimate take_estimate(const std::vector<double>& partials, std::size_t blocks, std::size_t n);
  // The root's estimate, pair(r) giving row r's weighted hessian (and writing its pair where the
  // builder keeps them).
  template <class Pair>
  void weigh_rows(Leaf& root, Pair&& pair);
  void start(const LGBTreeSettings& settings, std::span<const std::size_t> rows, std::span<const std::size_t> columns);
  XGBTree grow(Leaf root, std::vector<double>& importance, const LeafScores* scores);
  void add_scores(const Leaf& leaf, double w, const LeafScores& to) const;
  // Histogram tasks of a step over `rows` rows (the parent's, or the root's), `own_rows` of them
  // summed, with `searches` leaves searched.
  std::size_t step_groups(std::size_t rows, std::size_t own_rows, std::size_t searches) const;
  std::size_t acquire();
  void release(Leaf& leaf);
  // Fills `own` from ws.gh (the rows first..end); with `derived`, turns it into derived - own; then
  // searches the leaves marked splittable. One task per group of column positions.
  void histogram_step(Leaf* own, Leaf* derived, Workspace& ws, std::size_t extra = 0,
                      const std::function<void(std::size_t)>& extra_task = {});
  // The best split of one position's block, whose bins outside `marks` hold +0.0; with `few_rows`,
  // walking the marked bins only.
  std::optional<SplitCandidate> search(std::size_t position, const double* block, const std::uint64_t* marks,
                                       bool few_rows) const;
  // Partitions a leaf's rows stably; returns the end of the left part.
  std::size_t partition(const Leaf& leaf, const SplitCandidate& split, std::vector<std::size_t>& right_rows);
  // Works out the split of leaf `node` (its best) into `plan`, the children's new buffer being `spare`;
  // `children_open`: whether the budget leaves the children a split of their own. Touches only the
  // leaf's rows and buffer, the spare and the workspace, so two leaves may be planned at once.
  void plan_split(std::uint32_t node, std::size_t spare, bool children_open, Workspace& ws, Plan& plan);

  const Matrix& x_;
  const HistBins& bins_;
  LGBTreeSettings s_;
  std::span<const std::size_t> columns_;
  std::size_t nb_max_ = 0;
  std::vector<std::size_t> rows_;
  const double* weighted_ = nullptr;  // per task row: grad * weight, hess * weight
  std::vector<double> own_pairs_;      // the pairs, where the builder writes them
  bool rows_in_order_ = false;    // the root's rows are 0, 1, ..., n - 1
  std::vector<std::uint8_t> blocks_in_order_;  // per row block of the root: whether it is in order
  std::vector<std::vector<double>> hists_;
  std::vector<std::vector<std::uint64_t>> marks_;  // per buffer in hists_: its bins that may hold a sum
  // Per buffer: marks on exactly the bins holding a sum (bytes: two plans write theirs at once).
  std::vector<std::uint8_t> exact_marks_;
  std::vector<std::size_t> free_hists_;
  std::vector<Leaf> leaves_;  // by node index (split nodes keep their last leaf state)
  std::vector<std::optional<Plan>> plans_;  // by node index: splits worked out, not yet applied
  std::vector<std::vector<std::size_t>> spare_rows_;  // saved-row lists for reuse
  std::vector<Workspace> work_;                 // one per leaf planned at once
  std::vector<std::uint32_t> batch_;            // the leaves planned at once
  std::vector<std::size_t> spares_;             // their children's new buffers
  XGBTree tree_;
  std::size_t plans_undone_ = 0;
};

}  // namespace torvo
