// The histogram road of the XGBoost tree builder: nodes search split points between bins of the
// binned matrix. A node's histograms live in the pool level of its depth; only the smaller child of a
// split accumulates its own, the larger one gets the parent's minus the smaller's.
#include <algorithm>
#include <cmath>
#include <limits>

#include "learner/hist/split_search.hpp"
#include "learner/hist/xgb_tree_builder.hpp"
#include "platform/parallel.hpp"

namespace torvo {

namespace {
constexpr double kInf = std::numeric_limits<double>::infinity();
// Below this many (row, column) cells a node's column tasks run inline.
constexpr std::size_t kParallelCells = 16384;
}  // namespace

// Depth-first from an explicit stack. Each split pushes its larger child first and its smaller child
// on top, so the smaller subtree is finished (writing only deeper levels) before the larger child
// derives its histograms from the parent's level.
void XGBTreeBuilder::build_hist() {
  stack_.clear();
  stack_.push_back(Work{0, rows_.size(), 0, -kInf, kInf, 0, false, false});
  while (!stack_.empty()) {
    Work w = stack_.back();
    stack_.pop_back();
    if (w.derive) {
      pool_.subtract_in_place(w.depth - 1, w.depth);
      w.hist_ready = true;
    }
    double g = 0.0;
    double h = 0.0;
    sums(w.first, w.end, g, h);
    if (w.end - w.first < 2 || w.depth >= s_.max_depth || h < s_.min_child_weight) {
      make_leaf(w.slot, w.first, w.end, g, h, w.lo, w.hi);
      continue;
    }
    std::optional<BestSplit> best;
    if (!w.hist_ready) {
      best = find_best_hist_own(w.first, w.end, w.depth);
    } else if (auto c = pool_.find_best(w.depth, features_, bins_, s_.lambda, s_.gamma, s_.monotone,
                                        s_.min_child_weight)) {
      best.emplace();
      best->feature = c->feature;
      best->threshold = c->threshold;
      best->gain = c->gain;
      best->bin = c->bin;
      best->nan_goes_left = c->nan_left;
      best->left_cats = std::move(c->left_cats);
    }
    if (!best || !(best->gain > 0.0)) {
      make_leaf(w.slot, w.first, w.end, g, h, w.lo, w.hi);
      continue;
    }
    (*importance_)[best->feature] += best->gain;
    // Category splits route rows by the value's own code, as prediction does (codes past the last
    // bin share it in the histogram but not in routing).
    const std::size_t k = best->left_cats ? partition_raw(w.first, w.end, *best) : partition_binned(w.first, w.end, *best);
    if (k == w.first || k == w.end) {
      double g_after = 0.0;
      for (std::size_t i = w.first; i < w.end; ++i) g_after += grad_[rows_[i]];
      make_leaf(w.slot, w.first, w.end, g_after, h, w.lo, w.hi);
      continue;
    }
    const bool children_are_leaves = w.depth + 1 >= s_.max_depth;
    ChildBounds b{w.lo, w.hi, w.lo, w.hi};
    double gl = 0.0, hl = 0.0, gr = 0.0, hr = 0.0;
    if (constraint(best->feature) != 0 || children_are_leaves) {
      sums(w.first, k, gl, hl);
      sums(k, w.end, gr, hr);
      b = child_bounds_gh(s_, best->feature, w.lo, w.hi, gl, hl, gr, hr);
    }
    const auto [left, right] = make_split(w.slot, *best);
    if (children_are_leaves) {
      make_leaf(left, w.first, k, gl, hl, b.left_lo, b.left_hi);
      make_leaf(right, k, w.end, gr, hr, b.right_lo, b.right_hi);
      continue;
    }
    Work lw{w.first, k, w.depth + 1, b.left_lo, b.left_hi, left, false, false};
    Work rw{k, w.end, w.depth + 1, b.right_lo, b.right_hi, right, false, false};
    const bool left_smaller = (k - w.first) <= (w.end - k);
    Work& small = left_smaller ? lw : rw;
    Work& large = left_smaller ? rw : lw;
    if (small.end - small.first >= 2) {
      double gs = 0.0, hs = 0.0;
      sums(small.first, small.end, gs, hs);
      // The smaller child stored its histograms exactly when it passes the stop rule.
      large.derive = hs >= s_.min_child_weight;
    }
    stack_.push_back(large);
    stack_.push_back(small);
  }
}

std::optional<BestSplit> XGBTreeBuilder::find_best_hist_own(std::size_t first, std::size_t end, std::size_t depth) {
  const std::size_t n = end - first;
  node_gh_.resize(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t r = rows_[first + i];
    node_gh_[2 * i] = grad_[r];
    node_gh_[2 * i + 1] = hess_[r];
  }
  // Every bin a column uses is written below; the rest stay 0 from the level's allocation.
  std::span<double> level = pool_.level(depth);
  const std::size_t nb_max = pool_.n_bins();
  const std::size_t stride = pool_.stride();
  const std::size_t m = features_.size();
  candidates_.assign(m, std::nullopt);
  const std::size_t* node_rows = rows_.data() + first;
  const double* gh = node_gh_.data();
  auto column = [&](std::size_t i) {
    const std::size_t f = features_[i];
    const std::size_t nb = bins_.n_bins(f);
    double* block = level.data() + i * stride;
    double* gs = block;
    double* hs = block + nb_max;
    const double mg = block[2 * nb_max];
    const double mh = block[2 * nb_max + 1];
    std::span<const double> g(gs, nb);
    std::span<const double> h(hs, nb);
    auto gain_of = [&](double gl, double hl, double gr, double hr) {
      return regularized_gain(gl, hl, gr, hr, s_.lambda, s_.gamma);
    };
    if (bins_.is_categorical(f)) {
      thread_local std::vector<std::size_t> order;
      auto split = best_categorical_split(g, h, mg, mh, s_.min_child_weight, gain_of, order);
      if (!split) return;
      BestSplit out;
      out.feature = f;
      out.gain = split->gain;
      out.nan_goes_left = split->nan_left;
      out.left_cats = std::move(split->left_cats);
      candidates_[i] = std::move(out);
      return;
    }
    auto split = best_numeric_split(g, h, mg, mh, s_.min_child_weight, [&](double gl, double hl, double gr, double hr) {
      if (monotone_rejects(f, gl, hl, gr, hr)) return std::numeric_limits<double>::quiet_NaN();
      return gain_of(gl, hl, gr, hr);
    });
    if (!split) return;
    BestSplit out;
    out.feature = f;
    out.threshold = bins_.edges[f][split->bin];
    out.gain = split->gain;
    out.bin = split->bin;
    out.nan_goes_left = split->nan_left;
    candidates_[i] = std::move(out);
  };
  // Each group of columns is summed over the node's rows (in row-list order), then searched column
  // by column.
  const std::size_t groups = histogram_groups(m, n * m, kParallelCells);
  auto group = [&](std::size_t k) {
    const std::size_t lo = k * m / groups;
    const std::size_t hi = (k + 1) * m / groups;
    accumulate_rows(bins_, features_, lo, hi, std::span<const std::size_t>(node_rows, n), gh,
                    HistLayout{level.data(), stride, nb_max});
    for (std::size_t i = lo; i < hi; ++i) column(i);
  };
  if (groups == 1) {
    group(0);
  } else {
    parallel_run(groups, group, Grain::Fine);
  }
  // Among equal gains the earlier column wins here.
  std::optional<BestSplit> best;
  for (auto& c : candidates_) {
    if (!c) continue;
    if (!best || c->gain > best->gain) best = std::move(c);
  }
  return best;
}

std::size_t XGBTreeBuilder::partition_binned(std::size_t first, std::size_t end, const BestSplit& best) {
  const std::uint8_t* codes = bins_.bins[best.feature].data();
  const std::size_t last_left = best.bin;
  std::size_t k = first;
  for (std::size_t d = first; d < end; ++d) {
    const std::uint8_t c = codes[rows_[d]];
    const bool left = c == kMissingBin ? best.nan_goes_left : c <= last_left;
    if (left) {
      std::swap(rows_[k], rows_[d]);
      ++k;
    }
  }
  return k;
}

}  // namespace torvo
