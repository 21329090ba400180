#include "learner/hist/xgb_tree_builder.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "learner/hist/split_search.hpp"
#include "platform/parallel.hpp"

namespace torvo {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
// Neighbouring sorted values closer than this give no threshold (an absolute difference).
constexpr double kValueEpsilon = 2.220446049250313e-16;
// Below this much node work (rows times columns) the column searches run inline.
constexpr std::size_t kParallelWork = 8192;

}  // namespace

double xgb_leaf_weight(double g, double h, double lambda, double alpha, double lo, double hi) {
  double w = -soft_threshold(g, alpha) / (h + lambda);
  if (w < lo) w = lo;
  if (w > hi) w = hi;
  return w;
}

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

void XGBTreeBuilder::sums(std::size_t first, std::size_t end, double& g, double& h) const {
  g = 0.0;
  h = 0.0;
  // One pass; each sum still adds its rows in list order.
  for (std::size_t i = first; i < end; ++i) {
    const std::size_t r = rows_[i];
    g += grad_[r];
    h += hess_[r];
  }
}

bool XGBTreeBuilder::monotone_rejects(std::size_t feature, double gl, double hl, double gr, double hr) const {
  const std::int8_t c = constraint(feature);
  if (c == 0) return false;
  const double wl = -soft_threshold(gl, s_.alpha) / (hl + s_.lambda);
  const double wr = -soft_threshold(gr, s_.alpha) / (hr + s_.lambda);
  return c > 0 ? wl > wr : wr > wl;
}

void XGBTreeBuilder::make_leaf(std::uint32_t slot, std::size_t first, std::size_t end, double g, double h, double lo,
                               double hi) {
  leaf_rows_.push_back(LeafRows{slot, first, end});
  XGBNode& n = tree_.nodes[slot];
  n = XGBNode{};
  n.value = xgb_leaf_weight(g, h, s_.lambda, s_.alpha, lo, hi);
}

std::pair<std::uint32_t, std::uint32_t> XGBTreeBuilder::make_split(std::uint32_t slot, const BestSplit& best) {
  const auto left = static_cast<std::uint32_t>(tree_.nodes.size());
  tree_.nodes.resize(tree_.nodes.size() + 2);
  XGBNode& n = tree_.nodes[slot];
  n.feature = best.feature;
  n.nan_goes_left = best.nan_goes_left;
  n.left = left;
  n.right = left + 1;
  if (best.left_cats) {
    n.kind = XGBNode::Kind::CatSplit;
    n.cats_begin = static_cast<std::uint32_t>(tree_.cats.size());
    n.cats_size = static_cast<std::uint32_t>(best.left_cats->size());
    tree_.cats.insert(tree_.cats.end(), best.left_cats->begin(), best.left_cats->end());
  } else {
    n.kind = XGBNode::Kind::Split;
    n.value = best.threshold;
  }
  return {left, left + 1};
}

XGBTree XGBTreeBuilder::build(std::span<const double> grad, std::span<const double> hess,
                              std::span<std::size_t> rows, std::span<const std::size_t> features,
                              std::vector<double>& importance) {
  grad_ = grad;
  hess_ = hess;
  rows_ = rows;
  features_ = features;
  importance.assign(x_.cols(), 0.0);
  importance_ = &importance;
  tree_ = XGBTree{};
  tree_.nodes.resize(1);
  leaf_rows_.clear();
  // The road is chosen once per tree: strictly more rows than bins take the histogram road.
  if (rows.size() > s_.max_bins) {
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
  auto leaf = [&](std::size_t i) {
    const LeafRows& l = leaf_rows_[i];
    const double w = tree.nodes[l.slot].value;
    for (std::size_t j = l.first; j < l.end; ++j) {
      double& s = scores[rows_[j] * stride + offset];
      s = w * lr + s;
    }
  };
  if (rows_.size() < kParallelWork) {
    for (std::size_t i = 0; i < leaf_rows_.size(); ++i) leaf(i);
  } else {
    parallel_run(leaf_rows_.size(), leaf, Grain::Fine);
  }
}

// Depth-first from an explicit stack, left subtree before right: the order in which a recursion
// would split nodes and add their gains.
void XGBTreeBuilder::build_exact() {
  stack_.clear();
  stack_.push_back(Work{0, rows_.size(), 0, -kInf, kInf, 0});
  while (!stack_.empty()) {
    const Work w = stack_.back();
    stack_.pop_back();
    double g = 0.0;
    double h = 0.0;
    sums(w.first, w.end, g, h);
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
    const std::size_t k = partition_raw(w.first, w.end, *best, partition_);
    if (k == w.first || k == w.end) {
      double g_after = 0.0;
      for (std::size_t i = w.first; i < w.end; ++i) g_after += grad_[rows_[i]];
      make_leaf(w.slot, w.first, w.end, g_after, h, w.lo, w.hi);
      continue;
    }
    ChildBounds b{w.lo, w.hi, w.lo, w.hi};
    if (constraint(best->feature) != 0) {
      double gl, hl, gr, hr;
      sums(w.first, k, gl, hl);
      sums(k, w.end, gr, hr);
      b = child_bounds_gh(s_, best->feature, w.lo, w.hi, gl, hl, gr, hr);
    }
    const auto [left, right] = make_split(w.slot, *best);
    stack_.push_back(Work{k, w.end, w.depth + 1, b.right_lo, b.right_hi, right});
    stack_.push_back(Work{w.first, k, w.depth + 1, b.left_lo, b.left_hi, left});
  }
}

std::optional<BestSplit> XGBTreeBuilder::find_best_exact(std::size_t first, std::size_t end, double gt,
                                                         double ht) {
  const std::size_t m = features_.size();
  candidates_.assign(m, std::nullopt);
  auto one = [&](std::size_t i) { candidates_[i] = find_best_exact_column(first, end, features_[i], gt, ht); };
  if ((end - first) * m < kParallelWork) {
    for (std::size_t i = 0; i < m; ++i) one(i);
  } else {
    parallel_run(m, one, Grain::Fine);
  }
  // Among equal gains the later column wins.
  std::optional<BestSplit> best;
  for (auto& c : candidates_) {
    if (!c) continue;
    if (!best || !(best->gain > c->gain)) best = std::move(c);
  }
  return best;
}

std::optional<BestSplit> XGBTreeBuilder::find_best_exact_column(std::size_t first, std::size_t end,
                                                                std::size_t f, double gt, double ht) const {
  const std::size_t p = x_.cols();
  const double* data = x_.data();
  auto gain_of = [&](double gl, double hl, double gr, double hr) {
    return regularized_gain(gl, hl, gr, hr, s_.lambda, s_.gamma);
  };
  double nan_g = 0.0;
  double nan_h = 0.0;
  if (bins_.is_categorical(f)) {
    const std::size_t n = bins_.n_bins(f);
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
        const std::size_t c = category_bin(v, n);
        gsum[c] += grad_[r];
        hsum[c] += hess_[r];
      }
    }
    auto found = best_categorical_split(gsum, hsum, nan_g, nan_h, s_.min_child_weight, gain_of, order);
    if (!found) return std::nullopt;
    BestSplit out;
    out.feature = f;
    out.gain = found->gain;
    out.nan_goes_left = found->nan_left;
    out.left_cats = std::move(found->left_cats);
    return out;
  }
  struct Item {
    double value;
    std::uint32_t pos;  // position in the node's row list: equal values keep list order
    std::uint32_t row;
  };
  thread_local std::vector<Item> items;
  items.clear();
  for (std::size_t i = first; i < end; ++i) {
    const std::size_t r = rows_[i];
    const double v = data[r * p + f];
    if (std::isnan(v)) {
      nan_g += grad_[r];
      nan_h += hess_[r];
    } else {
      items.push_back(Item{v, static_cast<std::uint32_t>(i - first), static_cast<std::uint32_t>(r)});
    }
  }
  if (items.size() < 2) return std::nullopt;
  std::sort(items.begin(), items.end(),
            [](const Item& a, const Item& b) { return a.value < b.value || (a.value == b.value && a.pos < b.pos); });
  const double mcw = s_.min_child_weight;
  double best_gain = 0.0;
  std::optional<BestSplit> out;
  auto consider = [&](double gl, double hl, double t, bool nan_left) {
    const double hr = ht - hl;
    const double gr = gt - gl;
    if (!(hl >= mcw && hr >= mcw)) return;
    if (monotone_rejects(f, gl, hl, gr, hr)) return;
    const double gain = gain_of(gl, hl, gr, hr);
    if (gain > best_gain) {
      best_gain = gain;
      if (!out) out.emplace();
      out->feature = f;
      out->threshold = t;
      out->gain = gain;
      out->nan_goes_left = nan_left;
    }
  };
  double gl = 0.0;
  double hl = 0.0;
  for (std::size_t i = 0; i + 1 < items.size(); ++i) {
    gl += grad_[items[i].row];
    hl += hess_[items[i].row];
    const double v = items[i].value;
    const double next = items[i + 1].value;
    if (std::abs(next - v) < kValueEpsilon) continue;
    const double t = (next + v) * 0.5;
    consider(gl, hl, t, false);
    if (nan_h > 0.0) consider(nan_g + gl, nan_h + hl, t, true);
  }
  return out;
}

// The swap walk: left rows keep their relative order, right rows may not (their order feeds the
// children's sums, so it is the walk's and nothing else's).
std::size_t XGBTreeBuilder::partition_raw(std::size_t first, std::size_t end, const BestSplit& best,
                                          PartitionScratch& scratch) {
  const std::size_t p = x_.cols();
  const double* data = x_.data();
  const std::size_t f = best.feature;
  const std::uint16_t* cats = best.left_cats ? best.left_cats->data() : nullptr;
  const std::size_t n_cats = best.left_cats ? best.left_cats->size() : 0;
  auto goes_left = [&](std::size_t r) {
    const double v = data[r * p + f];
    if (std::isnan(v)) return best.nan_goes_left;
    if (cats == nullptr) return v < best.threshold;
    return contains_code(cats, n_cats, category_code(v));
  };
  return first + swap_walk_partition(rows_.subspan(first, end - first), goes_left, scratch);
}

}  // namespace torvo
