/*
 * Grows one boosting tree from per-row gradients and hessians over a caller-owned row list, which
 * it reorders in place. Each build resets the per-tree state. It takes the histogram road when
 * there are more rows than max_bins, otherwise the exact road: a depth-first stack of nodes
 * searched over pre-sorted columns and split by a swap partition. Leaves record their row ranges,
 * so add_leaf_scores must follow the build of the same tree. The root column sort is cached across
 * builds with the same rows and features.
 */
#include "learner/hist/xgb_tree_builder.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "learner/hist/split_search.hpp"
#include "platform/parallel.hpp"

namespace torvo {

namespace {

// The root node's leaf-weight bounds are minus and plus infinity, so an unconstrained tree is
// never clamped.
constexpr double kInf = std::numeric_limits<double>::infinity();
// Neighbouring sorted values closer than this give no threshold (an absolute difference).
constexpr double kValueEpsilon = 2.220446049250313e-16;
// Below this much node work (rows times columns) the column searches run inline.
constexpr std::size_t kParallelWork = 8192;

}  // namespace

// Clamps to [lo, hi]; a NaN weight passes through unchanged because both comparisons are false.
// Example: a raw weight of 0.8 with hi 0.5 gives 0.5.
double xgb_leaf_weight(double g, double h, double lambda, double alpha, double lo, double hi) {
  double w = -soft_threshold(g, alpha) / (h + lambda);
  if (w < lo) w = lo;
  if (w > hi) w = hi;
  return w;
}

// With a constraint, the bound between the children is set at the midpoint of their clamped
// weights. Example, increasing, parent bounds unbounded: wl 0.2 and wr 0.6 give mid 0.4, so the
// left child is capped above at 0.4 and the right child floored at 0.4. A decreasing constraint
// swaps the roles.
ChildBounds child_bounds_gh(const XGBTreeSettings& s, std::size_t feature, double lo, double hi, double gl,
                            double hl, double gr, double hr) {
  const std::int8_t c = feature < s.monotone.size() ? s.monotone[feature] : std::int8_t{0};
  if (c == 0) return {lo, hi, lo, hi};
  const double wl = xgb_leaf_weight(gl, hl, s.lambda, s.alpha, lo, hi);
  const double wr = xgb_leaf_weight(gr, hr, s.lambda, s.alpha, lo, hi);
  const double mid = (wl + wr) * 0.5;
  // A NaN mid leaves the bound unchanged: these forms return the other operand then.
  auto min_keep = [](double bound, double m) { return m < bound ? m : bound; };
  auto max_keep = [](double bound, double m) { return m > bound ? m : bound; };
  if (c > 0) return {lo, min_keep(hi, mid), max_keep(lo, mid), hi};
  return {max_keep(lo, mid), hi, lo, min_keep(hi, mid)};
}

XGBTreeBuilder::XGBTreeBuilder(const XGBTreeSettings& settings, const Matrix& x, const HistBins& bins)
    : s_(settings), x_(x), bins_(bins) {}

// With unit hessians, h is the row count. Example: 3 rows give h = 3.0.
void XGBTreeBuilder::sums(std::size_t first, std::size_t end, double& g, double& h) const {
  g = 0.0;
  h = 0.0;
  if (unit_hessians_) {
    for (std::size_t i = first; i < end; ++i) g += grad_[rows_[i]];
    h = static_cast<double>(end - first);
    return;
  }
  // One pass; each sum still adds its rows in list order.
  for (std::size_t i = first; i < end; ++i) {
    const std::size_t r = rows_[i];
    g += grad_[r];
    h += hess_[r];
  }
}

// Uses unclamped weights. An increasing constraint rejects a split whose left weight exceeds its
// right; a decreasing one rejects the reverse.
bool XGBTreeBuilder::monotone_rejects(std::size_t feature, double gl, double hl, double gr, double hr) const {
  const std::int8_t c = constraint(feature);
  if (c == 0) return false;
  const double wl = -soft_threshold(gl, s_.alpha) / (hl + s_.lambda);
  const double wr = -soft_threshold(gr, s_.alpha) / (hr + s_.lambda);
  return c > 0 ? wl > wr : wr > wl;
}

// The recorded slot and row range are what add_leaf_scores reads back; the node is reset to a
// default leaf before its clamped weight is stored.
void XGBTreeBuilder::make_leaf(std::uint32_t slot, std::size_t first, std::size_t end, double g, double h, double lo,
                               double hi) {
  leaf_rows_.push_back(LeafRows{slot, first, end});
  XGBNode& n = tree_.nodes[slot];
  n = XGBNode{};
  n.value = xgb_leaf_weight(g, h, s_.lambda, s_.alpha, lo, hi);
}

// The two children are appended at the end of the node list.
std::pair<std::uint32_t, std::uint32_t> XGBTreeBuilder::make_split(std::uint32_t slot, const BestSplit& best) {
  const auto left = static_cast<std::uint32_t>(tree_.nodes.size());
  tree_.nodes.resize(tree_.nodes.size() + 2);
  // The reference is taken after the resize, since the resize may move the node list.
  XGBNode& n = tree_.nodes[slot];
  n.feature = best.feature;
  n.nan_goes_left = best.nan_goes_left;
  n.left = left;
  n.right = left + 1;
  if (best.left_cats) {
    n.kind = XGBNode::Kind::CatSplit;
    n.cats_begin = static_cast<std::uint32_t>(tree_.cats.size());
    n.cats_size = static_cast<std::uint32_t>(best.left_cats->size());
    // The codes are appended to the tree's code list in the order the split gives them;
    // contains_code needs them ascending.
    tree_.cats.insert(tree_.cats.end(), best.left_cats->begin(), best.left_cats->end());
  } else {
    n.kind = XGBNode::Kind::Split;
    n.value = best.threshold;
  }
  return {left, left + 1};
}

XGBTree XGBTreeBuilder::build(std::span<const double> grad, std::span<const double> hess,
                              std::span<std::size_t> rows, std::span<const std::size_t> features,
                              std::vector<double>& importance, bool rows_in_order, LeafScoreTarget scores) {
  grad_ = grad;
  hess_ = hess;
  // Scanned once per tree so sums() can count rows in place of adding hessians.
  unit_hessians_ = std::all_of(hess.begin(), hess.end(), [](double v) { return v == 1.0; });
  rows_ = rows;
  rows_in_order_ = rows_in_order;
  score_target_ = scores;
  scores_added_ = false;
  features_ = features;
  // Zeroed and sized to every matrix column; build_exact adds each chosen split's gain here.
  importance.assign(x_.cols(), 0.0);
  importance_ = &importance;
  tree_ = XGBTree{};
  // Slot 0 is the root, which the first work item fills.
  tree_.nodes.resize(1);
  leaf_rows_.clear();
  // The road is chosen once per tree: strictly more rows than bins take the histogram road.
  if (rows.size() > s_.max_bins) {
    // A matrix with no columns uses 255 bins. Example: 255 bins give hist_bins_ 256 and hist_size_
    // 514 per feature.
    const std::size_t widest = bins_.n_cols() == 0 ? 255 : bins_.max_bin_count();
    hist_bins_ = widest + 1;
    hist_size_ = (2 * hist_bins_ + 2) * features.size();
    build_hist();
  } else {
    build_exact();
  }
  return std::move(tree_);
}

void XGBTreeBuilder::add_leaf_scores(const XGBTree& tree, double lr, std::vector<double>& scores, std::size_t stride,
                                     std::size_t offset) const {
  // Each row lies in exactly one leaf's range: the leaves write disjoint scores.
  auto leaf = [&](std::size_t i, std::size_t first, std::size_t end) {
    // `i` indexes leaf_rows_, so the parallel blocks below pass a leaf index in their slot field.
    const double w = tree.nodes[leaf_rows_[i].slot].value;
    for (std::size_t j = first; j < end; ++j) {
      double& s = scores[rows_[j] * stride + offset];
      s = w * lr + s;
    }
  };
  // Small row lists are scored serially, leaf by leaf.
  if (rows_.size() < kScoreSerialRows) {
    for (std::size_t i = 0; i < leaf_rows_.size(); ++i) leaf(i, leaf_rows_[i].first, leaf_rows_[i].end);
    return;
  }
  // Blocks of at most kScoreBlock rows, each within one leaf: a large leaf is shared out too.
  score_blocks_.clear();
  // Cuts each leaf's range into pieces of at most kScoreBlock rows. Example: a leaf of 2.5 blocks'
  // worth of rows gives two full pieces and one half piece.
  for (std::size_t i = 0; i < leaf_rows_.size(); ++i)
    for (std::size_t lo = leaf_rows_[i].first; lo < leaf_rows_[i].end; lo += kScoreBlock)
      score_blocks_.push_back(LeafRows{static_cast<std::uint32_t>(i), lo, std::min(leaf_rows_[i].end, lo + kScoreBlock)});
  parallel_run(
      score_blocks_.size(),
      [&](std::size_t b) { leaf(score_blocks_[b].slot, score_blocks_[b].first, score_blocks_[b].end); },
      Grain::Fine);
}

// Depth-first from an explicit stack, left subtree before right: the order in which a recursion
// would split nodes and add their gains.
void XGBTreeBuilder::build_exact() {
  sort_root_columns();
  stack_.clear();
  // The root item covers the whole row list at level 0, has unbounded weights and fills slot 0.
  stack_.push_back(Work{0, rows_.size(), 0, -kInf, kInf, 0});
  while (!stack_.empty()) {
    const Work w = stack_.back();
    stack_.pop_back();
    double g = 0.0;
    double h = 0.0;
    sums(w.first, w.end, g, h);
    // A node becomes a leaf when it has fewer than two rows, reaches max_depth, or its hessian sum
    // is under min_child_weight.
    if (w.end - w.first < 2 || w.depth >= s_.max_depth || h < s_.min_child_weight) {
      make_leaf(w.slot, w.first, w.end, g, h, w.lo, w.hi);
      continue;
    }
    std::optional<BestSplit> best = find_best_exact(w.first, w.end, g, h);
    if (!best) {
      make_leaf(w.slot, w.first, w.end, g, h, w.lo, w.hi);
      continue;
    }
    (*importance_)[best->feature] += best->gain;
    const std::size_t k = partition_raw(w.first, w.end, *best);
    // When every row lands on one side, the node becomes a leaf; its gradient sum is redone in the
    // partitioned order so the additions follow the new row list.
    if (k == w.first || k == w.end) {
      double g_after = 0.0;
      for (std::size_t i = w.first; i < w.end; ++i) g_after += grad_[rows_[i]];
      make_leaf(w.slot, w.first, w.end, g_after, h, w.lo, w.hi);
      continue;
    }
    // Only children that may be searched need their sorted columns.
    if (w.depth + 1 < s_.max_depth && (k - w.first >= 2 || w.end - k >= 2)) split_sorted_columns(w.first, k, w.end);
    ChildBounds b{w.lo, w.hi, w.lo, w.hi};
    // Child sums are taken only for a constrained feature; otherwise both children inherit the
    // parent's bounds.
    if (constraint(best->feature) != 0) {
      double gl, hl, gr, hr;
      sums(w.first, k, gl, hl);
      sums(k, w.end, gr, hr);
      b = child_bounds_gh(s_, best->feature, w.lo, w.hi, gl, hl, gr, hr);
    }
    const auto [left, right] = make_split(w.slot, *best);
    // The right child is pushed first so the left child is popped and split next.
    stack_.push_back(Work{k, w.end, w.depth + 1, b.right_lo, b.right_hi, right});
    stack_.push_back(Work{w.first, k, w.depth + 1, b.left_lo, b.left_hi, left});
  }
}

// Gives each numeric feature a slot of n rows sorted by value, with missing values at the end;
// categorical features get no slot. goes_left_ and list_pos_ are indexed by matrix row id, so they
// are sized to all matrix rows.
void XGBTreeBuilder::sort_root_columns() {
  const std::size_t n = rows_.size();
  const std::size_t m = features_.size();
  if (goes_left_.size() != x_.rows()) {
    goes_left_.assign(x_.rows(), 0);
    list_pos_.assign(x_.rows(), 0);
  }
  sorted_slot_.assign(m, kNoSlot);
  std::size_t slots = 0;
  for (std::size_t i = 0; i < m; ++i)
    if (!bins_.is_categorical(features_[i])) sorted_slot_[i] = slots++;
  sorted_.resize(slots * n);
  // One more than a column's rows per slot: the branch-free split writes one past the last right row.
  sorted_spare_.resize(slots * (n + 1));
  // The cached root sort is reused only when this tree's rows and features equal the previous
  // build's, element by element.
  const bool same_rows = root_sorted_.size() == slots * n && std::ranges::equal(root_rows_, rows_) &&
                         std::ranges::equal(root_features_, features_);
  if (!same_rows) {
    root_sorted_.resize(slots * n);
    const std::size_t p = x_.cols();
    const double* data = x_.data();
    auto one = [&](std::size_t i) {
      if (sorted_slot_[i] == kNoSlot) return;
      const std::size_t f = features_[i];
      SortedRow* seg = root_sorted_.data() + sorted_slot_[i] * n;
      // The spare buffer holds missing rows here before they are copied behind the valid ones.
      SortedRow* missing = sorted_spare_.data() + sorted_slot_[i] * (n + 1);
      std::size_t valid = 0;
      std::size_t nan = 0;
      for (std::size_t j = 0; j < n; ++j) {
        const std::size_t r = rows_[j];
        const double v = data[r * p + f];
        if (std::isnan(v)) {
          missing[nan++] = SortedRow{v, r};
        } else {
          seg[valid++] = SortedRow{v, r};
        }
      }
      std::copy(missing, missing + nan, seg + valid);
      // Stable: equal values (0.0 and -0.0 among them) keep row-list order.
      std::stable_sort(seg, seg + valid, [](const SortedRow& a, const SortedRow& b) { return a.value < b.value; });
    };
    if (n * m < kParallelWork) {
      for (std::size_t i = 0; i < m; ++i) one(i);
    } else {
      parallel_run(m, one, Grain::Fine);
    }
    root_rows_.assign(rows_.begin(), rows_.end());
    root_features_.assign(features_.begin(), features_.end());
  }
  // split_sorted_columns rewrites the working copy, so the cache is copied into it on every build.
  std::copy(root_sorted_.begin(), root_sorted_.end(), sorted_.begin());
}

// Keeps every slot's segment [first, end) sorted within each child once the row list has been
// partitioned at k. Only right rows get a list position, since only their runs are put back in
// row-list order.
void XGBTreeBuilder::split_sorted_columns(std::size_t first, std::size_t k, std::size_t end) {
  for (std::size_t i = first; i < k; ++i) goes_left_[rows_[i]] = 1;
  for (std::size_t i = k; i < end; ++i) {
    goes_left_[rows_[i]] = 0;
    list_pos_[rows_[i]] = i;
  }
  const std::size_t n = rows_.size();
  // The slot count is recovered from the size of the working buffer.
  const std::size_t slots = n == 0 ? 0 : sorted_.size() / n;
  auto by_list_pos = [&](const SortedRow& a, const SortedRow& b) { return list_pos_[a.row] < list_pos_[b.row]; };
  auto one = [&](std::size_t s) {
    SortedRow* seg = sorted_.data() + s * n;
    SortedRow* right = sorted_spare_.data() + s * (n + 1);
    std::size_t l = first;
    std::size_t r = k;
    // Both stores, one kept: the side of a row is a coin toss to the branch predictor.
    for (std::size_t i = first; i < end; ++i) {
      const SortedRow item = seg[i];
      const std::size_t left = goes_left_[item.row];
      seg[l] = item;
      right[r] = item;
      l += left;
      r += 1 - left;
    }
    // The right rows, gathered from position k in the spare buffer, are copied back behind the
    // left ones.
    std::copy(right + k, right + end, seg + k);
    // The walk keeps the left rows in list order, so equal values there stay in list order; the
    // right rows change order, so each run of equal values (and of missing ones) is put back in it.
    SortedRow* run = seg + k;
    const std::size_t len = end - k;
    std::size_t i = 0;
    while (i < len) {
      if (std::isnan(run[i].value)) {
        // Missing values sit at the end, so the whole tail is one run, sorted by list position in
        // one pass.
        if (len - i > 1) std::sort(run + i, run + len, by_list_pos);
        break;
      }
      std::size_t j = i + 1;
      while (j < len && run[j].value == run[i].value) ++j;
      if (j - i > 1) std::sort(run + i, run + j, by_list_pos);
      i = j;
    }
  };
  // The parallel threshold counts the node's rows times its features.
  if ((end - first) * features_.size() < kParallelWork) {
    for (std::size_t s = 0; s < slots; ++s) one(s);
  } else {
    parallel_run(slots, one, Grain::Fine);
  }
}

std::optional<BestSplit> XGBTreeBuilder::find_best_exact(std::size_t first, std::size_t end, double gt,
                                                         double ht) {
  const std::size_t m = features_.size();
  // Each column's search writes only its own entry, so the parallel run shares no result.
  candidates_.assign(m, std::nullopt);
  auto one = [&](std::size_t i) { candidates_[i] = find_best_exact_column(first, end, i, gt, ht); };
  if ((end - first) * m < kParallelWork) {
    for (std::size_t i = 0; i < m; ++i) one(i);
  } else {
    parallel_run(m, one, Grain::Fine);
  }
  // Among equal gains the later column wins.
  std::optional<BestSplit> best;
  for (auto& c : candidates_) {
    if (!c) continue;
    // The reduction runs serially in column order, so the chosen split does not depend on thread
    // timing.
    if (!best || !(best->gain > c->gain)) best = std::move(c);
  }
  return best;
}

std::optional<BestSplit> XGBTreeBuilder::find_best_category_split(std::size_t first, std::size_t end,
                                                                  std::size_t f) const {
  const std::size_t p = x_.cols();
  const double* data = x_.data();
  double nan_g = 0.0;
  double nan_h = 0.0;
  const std::size_t n = bins_.n_bins(f);
  // Kept per thread because column searches may run in parallel; they are reused across calls
  // without reallocation.
  thread_local std::vector<double> gsum, hsum;
  thread_local std::vector<std::size_t> order;
  gsum.assign(n, 0.0);
  hsum.assign(n, 0.0);
  for (std::size_t i = first; i < end; ++i) {
    const std::size_t r = rows_[i];
    const double v = data[r * p + f];
    if (std::isnan(v)) {
      nan_g += grad_[r];
      nan_h += hess_[r];
    } else {
      // Non-missing values are summed per category bin; missing rows are summed apart and handed
      // on for the left/right choice.
      const std::size_t c = category_bin(v, n);
      gsum[c] += grad_[r];
      hsum[c] += hess_[r];
    }
  }
  auto gain_of = [&](double gl, double hl, double gr, double hr) {
    return regularized_gain(gl, hl, gr, hr, s_.lambda, s_.gamma);
  };
  auto found = best_categorical_split(gsum, hsum, nan_g, nan_h, s_.min_child_weight, gain_of, order);
  if (!found) return std::nullopt;
  BestSplit out;
  out.feature = f;
  out.gain = found->gain;
  out.nan_goes_left = found->nan_left;
  out.left_cats = std::move(found->left_cats);
  return out;
}

std::optional<BestSplit> XGBTreeBuilder::find_best_exact_column(std::size_t first, std::size_t end,
                                                                std::size_t position, double gt, double ht) const {
  const std::size_t f = features_[position];
  if (sorted_slot_[position] == kNoSlot) return find_best_category_split(first, end, f);
  const SortedRow* items = sorted_.data() + sorted_slot_[position] * rows_.size() + first;
  const std::size_t count = end - first;
  std::size_t valid = count;
  while (valid > 0 && std::isnan(items[valid - 1].value)) --valid;
  double nan_g = 0.0;
  double nan_h = 0.0;
  for (std::size_t i = valid; i < count; ++i) {
    nan_g += grad_[items[i].row];
    nan_h += hess_[items[i].row];
  }
  // Fewer than two present values leave no gap to split in.
  if (valid < 2) return std::nullopt;
  const double mcw = s_.min_child_weight;
  const bool constrained = constraint(f) != 0;
  // The best so far in plain locals; the split record is written once at the end.
  double best_gain = 0.0;
  double best_t = 0.0;
  bool best_nan_left = false;
  bool found = false;
  auto consider = [&](double gl, double hl, double t, bool nan_left) {
    const double hr = ht - hl;
    const double gr = gt - gl;
    // The negated form also refuses NaN hessian sums.
    if (!(hl >= mcw && hr >= mcw)) return;
    if (constrained && monotone_rejects(f, gl, hl, gr, hr)) return;
    const double gain = regularized_gain(gl, hl, gr, hr, s_.lambda, s_.gamma);
    if (gain > best_gain) {
      best_gain = gain;
      best_t = t;
      best_nan_left = nan_left;
      found = true;
    }
  };
  double gl = 0.0;
  double hl = 0.0;
  // Prefix sums put rows 0 to i on the left. Each gap between distinct neighbours is tried with
  // missing rows going right and, when there are any, going left. Example: neighbours 1.0 and 3.0
  // give threshold 2.0; a later 2.0 goes right, since find_leaf sends only values strictly below
  // the threshold left.
  for (std::size_t i = 0; i + 1 < valid; ++i) {
    gl += grad_[items[i].row];
    hl += hess_[items[i].row];
    const double v = items[i].value;
    const double next = items[i + 1].value;
    if (std::abs(next - v) < kValueEpsilon) continue;
    const double t = (next + v) * 0.5;
    consider(gl, hl, t, false);
    if (nan_h > 0.0) consider(nan_g + gl, nan_h + hl, t, true);
  }
  if (!found) return std::nullopt;
  BestSplit out;
  out.feature = f;
  out.threshold = best_t;
  out.gain = best_gain;
  out.nan_goes_left = best_nan_left;
  return out;
}

// The swap walk: left rows keep their relative order, right rows may not (their order feeds the
// children's sums, so it is the walk's and nothing else's).
std::size_t XGBTreeBuilder::partition_raw(std::size_t first, std::size_t end, const BestSplit& best) {
  const std::size_t p = x_.cols();
  const double* data = x_.data();
  const std::size_t f = best.feature;
  // A null code list marks a numeric split.
  const std::uint16_t* cats = best.left_cats ? best.left_cats->data() : nullptr;
  const std::size_t n_cats = best.left_cats ? best.left_cats->size() : 0;
  // Uses the same routing rule as find_leaf, so training rows reach the side that prediction would
  // send them to.
  auto goes_left = [&](std::size_t r) {
    const double v = data[r * p + f];
    if (std::isnan(v)) return best.nan_goes_left;
    if (cats == nullptr) return v < best.threshold;
    return contains_code(cats, n_cats, category_code(v));
  };
  // The walk's result is the count of left rows; adding `first` turns it into the boundary k that
  // build_exact uses.
  return first + swap_walk_partition(rows_.subspan(first, end - first), goes_left);
}

}  // namespace torvo
