// Grows one depth-wise XGBoost tree from per-row gradients and hessians: the node rules shared by
// both roads (stop rule, leaf weight, regularised gain, monotone bounds) and the exact road, which
// walks each node's rows in raw value order and is taken for row sets of at most `max_bins` rows.
// Larger row sets take the histogram road (xgb_hist_path.cpp) over the binned matrix.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "learner/hist/hist_bins.hpp"
#include "learner/hist/reuse_pool.hpp"
#include "learner/hist/row_partition.hpp"
#include "learner/hist/xgb_model.hpp"
#include "platform/matrix.hpp"

namespace torvo {

struct XGBTreeSettings {
  double lambda = 1.0;
  double alpha = 0.0;
  double gamma = 0.0;
  double min_child_weight = 1.0;
  std::uint64_t max_depth = 6;
  std::uint64_t max_bins = 256;
  std::span<const std::int8_t> monotone;  // a column past its end is unconstrained
};

// The split chosen for a node, and a column's best candidate.
struct BestSplit {
  std::optional<std::vector<std::uint16_t>> left_cats;  // a category split's left codes, ascending
  std::size_t feature = 0;
  double threshold = std::numeric_limits<double>::quiet_NaN();
  double gain = 0.0;    // > 0, gamma already subtracted
  std::size_t bin = 0;  // histogram road: the last bin that goes left
  bool nan_goes_left = false;
};

// Leaf weight -S(G) / (H + lambda) held to [lo, hi] (a NaN weight stays NaN; no floor on H + lambda).
double xgb_leaf_weight(double g, double h, double lambda, double alpha, double lo, double hi);

struct ChildBounds {
  double left_lo, left_hi, right_lo, right_hi;
};
// The children's weight intervals under the column's monotone constraint (both [lo, hi] without).
ChildBounds child_bounds_gh(const XGBTreeSettings& s, std::size_t feature, double lo, double hi, double gl,
                            double hl, double gr, double hr);

// Where a tree's leaf values go: scores[r * stride + offset] = value * lr + scores[...] for each row r
// it was grown on. No scores: nowhere.
struct LeafScoreTarget {
  std::vector<double>* scores = nullptr;
  double lr = 0.0;
  std::size_t stride = 1, offset = 0;
};

// One builder per fit: it keeps its working buffers across the fit's trees.
class XGBTreeBuilder {
 public:
  XGBTreeBuilder(const XGBTreeSettings& settings, const Matrix& x, const HistBins& bins);

  // Grows one tree over `rows` (reordered in place; `rows_in_order` when they are 0, 1, ..., n - 1 of
  // the matrix) from the columns `features` (ascending);
  // `importance` becomes one gain sum per matrix column. Rows of more than `max_bins` take the
  // histogram road.
  // With `scores`, the tree's leaf values may be added to them as add_leaf_scores does, in the tasks
  // that sum the leaves; scores_added() says whether they were.
  XGBTree build(std::span<const double> grad, std::span<const double> hess, std::span<std::size_t> rows,
                std::span<const std::size_t> features, std::vector<double>& importance, bool rows_in_order = false,
                LeafScoreTarget scores = {});
  bool scores_added() const { return scores_added_; }
  // scores[r * stride + offset] = w * lr + scores[...] for each row r the last tree was grown on, w the
  // weight of the leaf its partition put it in (the leaf a walk of the tree reaches).
  void add_leaf_scores(const XGBTree& tree, double lr, std::vector<double>& scores, std::size_t stride,
                       std::size_t offset) const;

 private:
  struct Work {
    std::size_t first, end, depth;
    double lo, hi;
    std::uint32_t slot;
  };

  // Histogram road: a node as grown, before the tree numbers it.
  struct HistNode {
    std::size_t first = 0, end = 0;
    double g = 0.0, h = 0.0, lo = 0.0, hi = 0.0;  // its sums (once `summed`) and weight bounds
    bool summed = true;
    std::optional<BestSplit> split;               // chosen (its gain counts even if no row moved)
    std::unique_ptr<HistNode> left, right;        // set when the node splits

    HistNode() = default;
    HistNode(const HistNode&) = delete;
    HistNode& operator=(const HistNode&) = delete;
    // Takes the subtree apart from a list: an unbounded tree may be far deeper than the stack.
    ~HistNode() {
      std::vector<std::unique_ptr<HistNode>> pending;
      if (left) pending.push_back(std::move(left));
      if (right) pending.push_back(std::move(right));
      while (!pending.empty()) {
        std::unique_ptr<HistNode> n = std::move(pending.back());
        pending.pop_back();
        if (n->left) pending.push_back(std::move(n->left));
        if (n->right) pending.push_back(std::move(n->right));
      }
    }
  };
  using HistBuffer = std::vector<double>;  // one node's histograms, laid out as a pool level
  struct NodeScratch {
    std::vector<std::optional<BestSplit>> candidates;
  };
  struct HistWork {
    HistNode* node = nullptr;
    std::size_t first = 0, end = 0, depth = 0;
    double lo = 0.0, hi = 0.0, g = 0.0, h = 0.0;
    // g and h are the sums in row order; else the hessians summed in blocks, and their magnitudes
    // (which bound the gap), stand in until a decision needs more.
    bool summed = true;
    double h_est = 0.0, h_abs = 0.0;
    std::unique_ptr<HistBuffer> hist;  // ready when `derived` or `searched`
    bool derived = false;              // hist is the parent's minus the smaller sibling's
    bool searched = false;             // the parent searched this node's own histograms into `best`
    std::optional<BestSplit> best;
  };

  void build_exact();
  void build_hist();
  // Grows the subtree of `root` depth-first; the two subtrees of a large node grow in parallel.
  void grow_hist_subtree(HistWork root);
  // Decides one node; returns its children's work (none when it stays a leaf).
  std::vector<HistWork> grow_hist_node(HistWork& w);
  // Numbers the grown tree in the order the serial walk splits nodes (the smaller child's subtree
  // first), adding the gains to the importance in that order.
  void number_hist_tree(const HistNode& root);
  std::unique_ptr<HistBuffer> take_hist();
  // Accumulates the node's histograms into `level` and searches them column by column.
  std::optional<BestSplit> find_best_hist_own(std::size_t first, std::size_t end, std::size_t depth,
                                              std::span<double> level, NodeScratch& scratch);
  std::size_t partition_binned(std::size_t first, std::size_t end, const BestSplit& best);
  std::optional<BestSplit> find_best_exact(std::size_t first, std::size_t end, double gt, double ht);
  // The best split of the column at `position` of the tree's list.
  std::optional<BestSplit> find_best_exact_column(std::size_t first, std::size_t end, std::size_t position,
                                                  double gt, double ht) const;
  std::optional<BestSplit> find_best_category_split(std::size_t first, std::size_t end, std::size_t feature) const;
  // Sorts each numeric column's rows for the root (or takes the last tree's, grown on the same rows).
  void sort_root_columns();
  // After the node [first, end) moved its left rows to [first, k): each sorted column follows.
  void split_sorted_columns(std::size_t first, std::size_t k, std::size_t end);
  std::size_t partition_raw(std::size_t first, std::size_t end, const BestSplit& best);
  void make_leaf(std::uint32_t slot, std::size_t first, std::size_t end, double g, double h, double lo, double hi);
  // Fills `slot` with the split and appends its two children; returns their indices.
  std::pair<std::uint32_t, std::uint32_t> make_split(std::uint32_t slot, const BestSplit& best);
  bool monotone_rejects(std::size_t feature, double gl, double hl, double gr, double hr) const;
  std::int8_t constraint(std::size_t feature) const {
    return feature < s_.monotone.size() ? s_.monotone[feature] : std::int8_t{0};
  }
  void sums(std::size_t first, std::size_t end, double& g, double& h) const;
  // out[0] = the hessians of rows [first, end) of the list summed in list order, out[1] = their
  // magnitudes: one block of a hessian estimate.
  void hessian_estimate(std::size_t first, std::size_t end, double* out) const;
  // The node's sums in row order, into the work and its node.
  void sum_exactly(HistWork& w) const;
  // Whether the node's hessian sum in row order is below min_child_weight, or at least it: from the
  // estimate when that settles it, else from the sums in row order.
  bool below_min_weight(HistWork& w) const;
  bool at_least_min_weight(HistWork& w) const;
  // Sums the rows of the leaves grown without their sums, side by side; with a score target, each
  // leaf then adds its value to its rows' scores in the same task (a large leaf's rows in blocks).
  void finish_leaves(HistNode& root);
  // The sums of [first, k) and [k, end), side by side when the node is large.
  void child_sums(std::size_t first, std::size_t k, std::size_t end, double& gl, double& hl, double& gr,
                  double& hr) const;

  XGBTreeSettings s_;
  const Matrix& x_;
  const HistBins& bins_;
  std::span<const double> grad_, hess_;
  // Every hessian is 1 (unweighted squared or Huber loss): a sum of them in any order is the count.
  bool unit_hessians_ = false;
  std::span<std::size_t> rows_;
  bool rows_in_order_ = false;
  LeafScoreTarget score_target_;
  bool scores_added_ = false;
  std::span<const std::size_t> features_;
  std::vector<double>* importance_ = nullptr;
  XGBTree tree_;
  std::vector<Work> stack_;
  struct LeafRows {
    std::uint32_t slot;
    std::size_t first, end;  // its rows in the row list
  };
  std::vector<LeafRows> leaf_rows_;
  // add_leaf_scores' tasks: a leaf's index (in `slot`) and a block of its rows, at most kScoreBlock.
  // Trees of fewer rows than kScoreSerialRows add their scores on the calling thread.
  mutable std::vector<LeafRows> score_blocks_;
  static constexpr std::size_t kScoreBlock = 8192;
  static constexpr std::size_t kScoreSerialRows = 8192;
  // Exact road: for each numeric column of the tree's list (slot s at s * rows), every node's range
  // of the row list holds its rows sorted by value, equal values in row-list order, then its
  // missing values in row-list order: the order in which the split search sums them.
  struct SortedRow {
    double value;
    std::size_t row;
  };
  static constexpr std::size_t kNoSlot = static_cast<std::size_t>(-1);
  std::vector<SortedRow> sorted_, sorted_spare_;
  std::vector<SortedRow> root_sorted_;                    // kept for a next tree on the same rows
  std::vector<std::size_t> root_rows_, root_features_;    // the rows and columns it was sorted for
  std::vector<std::size_t> sorted_slot_;                  // per position of the list; kNoSlot: categorical
  std::vector<std::uint8_t> goes_left_;                   // per matrix row, for the split being followed
  std::vector<std::size_t> list_pos_;                     // per matrix row, its place in the row list
  std::vector<std::optional<BestSplit>> candidates_;
  std::size_t hist_bins_ = 0;   // bins reserved per histogram block
  std::size_t hist_size_ = 0;   // values of one node's histograms
  ReusePool<HistBuffer> hists_;
  // Histogram road, per place of the row list: a node's (g, h) pairs gathered in list order. Nodes
  // grown side by side own disjoint ranges.
  std::vector<double> gh_;
  ReusePool<NodeScratch> scratch_;
};

}  // namespace torvo
