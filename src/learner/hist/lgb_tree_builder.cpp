#include "learner/hist/lgb_tree_builder.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <numeric>
#include <utility>

#include "learner/hist/bin_marks.hpp"
#include "learner/hist/boost_rows.hpp"
#include "learner/hist/split_search.hpp"
#include "learner/hist/sum_estimate.hpp"
#include "platform/parallel.hpp"

namespace torvo {

namespace {
// Below this many (row, column) cells a step's column tasks run inline.
constexpr std::size_t kParallelCells = 16384;
// The same for a step whose own leaf has fewer rows than bins (summed a column at a time).
constexpr std::size_t kSmallParallelCells = 2048;
// The least work, in cells summed, a histogram task of a larger leaf takes, and the cells a search
// of a column's every bin costs about as much as.
constexpr std::size_t kTaskCells = 8192;
constexpr std::size_t kSearchCells = 2048;
// Groups of at most this many columns sum from the column-major codes.
constexpr std::size_t kColumnWiseWidth = 4;
// On many threads up to this many leaves' splits are worked out together (more where the columns
// give a leaf's histograms fewer tasks), once they hold this many (row, column) cells.
constexpr std::size_t kMostPlannedTogether = 4;
constexpr std::size_t kPlanAheadCells = 65536;
// Rows per block when a long row list's (g, h) pairs are filled, or its hessians estimated, in parallel.
constexpr std::size_t kFillBlock = 8192;

std::size_t block_count(std::size_t n) { return (n + kFillBlock - 1) / kFillBlock; }
}  // namespace

LGBTreeBuilder::LGBTreeBuilder(const Matrix& x, const HistBins& bins)
    : x_(x), bins_(bins), nb_max_(bins.max_bin_count()), work_(kMostPlannedTogether) {}

bool LGBTreeBuilder::open_by_shape(const Leaf& leaf) const {
  if (s_.max_depth && leaf.depth >= *s_.max_depth) return false;
  return leaf.end - leaf.first > 1;
}

bool LGBTreeBuilder::heavy_enough(Leaf& leaf) {
  const double mcw = s_.min_child_weight;
  if (!leaf.summed) {
    // A settled estimate implies a finite sum, for which this is the rule below.
    if (auto below = leaf.h_estimate.below(leaf.end - leaf.first, mcw)) return !*below;
    sum_exactly(leaf);
  }
  return !(mcw > leaf.h);
}

void LGBTreeBuilder::settle(Leaf& leaf, std::vector<std::size_t>& freed) {
  if (leaf.splittable && leaf.best) return;
  leaf.splittable = false;
  leaf.best.reset();
  if (leaf.hist) freed.push_back(*leaf.hist);
  leaf.hist.reset();
}

void LGBTreeBuilder::gather(Leaf& leaf, Workspace& ws) {
  const std::size_t n = leaf.end - leaf.first;
  // Never shrunk: each tree's root would otherwise clear the space again.
  if (ws.gh.size() < 2 * n) ws.gh.resize(2 * n);
  double* gh = ws.gh.data();
  ws.pairs = gh;
  const std::size_t* rows = rows_.data() + leaf.first;
  const double* weighted = weighted_;
  const std::size_t blocks = block_count(n);
  std::vector<double>& partials = ws.partials;
  partials.resize(2 * blocks);
  auto fill = [&](std::size_t b) {
    // Two sums of each kind over alternate rows: neither waits on the other's additions.
    double h[2] = {0.0, 0.0};
    double a[2] = {0.0, 0.0};
    const std::size_t lo = b * kFillBlock;
    const std::size_t hi = std::min(n, lo + kFillBlock);
    std::size_t i = lo;
    for (; i + 2 <= hi; i += 2) {
      for (std::size_t t = 0; t < 2; ++t) {
        const std::size_t r = rows[i + t];
        const double hw = weighted[2 * r + 1];
        gh[2 * (i + t)] = weighted[2 * r];
        gh[2 * (i + t) + 1] = hw;
        h[t] += hw;
        a[t] += std::abs(hw);
      }
    }
    for (; i < hi; ++i) {
      const std::size_t r = rows[i];
      gh[2 * i] = weighted[2 * r];
      gh[2 * i + 1] = weighted[2 * r + 1];
      h[0] += gh[2 * i + 1];
      a[0] += std::abs(gh[2 * i + 1]);
    }
    partials[2 * b] = h[0] + h[1];
    partials[2 * b + 1] = a[0] + a[1];
  };
  if (blocks < 2) {
    for (std::size_t b = 0; b < blocks; ++b) fill(b);
  } else {
    parallel_run(blocks, fill, Grain::Fine);
  }
  leaf.h_estimate = take_estimate(partials, blocks, n);
}

RowSumEstimate LGBTreeBuilder::take_estimate(const std::vector<double>& partials, std::size_t blocks,
                                             std::size_t n) {
  double h = 0.0;
  double a = 0.0;
  for (std::size_t b = 0; b < blocks; ++b) {
    h += partials[2 * b];
    a += partials[2 * b + 1];
  }
  return RowSumEstimate::of_sums(h, a, n);
}

template <class Pair>
void LGBTreeBuilder::weigh_rows(Leaf& root, Pair&& pair) {
  const std::size_t n = root.end;
  const std::size_t blocks = block_count(n);
  std::vector<double>& partials = work_[0].partials;
  partials.resize(2 * blocks);
  std::vector<std::uint8_t>& in_order = blocks_in_order_;
  in_order.assign(blocks, 0);
  auto fill = [&](std::size_t b) {
    double h = 0.0;
    double a = 0.0;
    bool ordered = true;
    for (std::size_t i = b * kFillBlock, hi = std::min(n, (b + 1) * kFillBlock); i < hi; ++i) {
      const std::size_t r = rows_[i];
      const double hw = pair(r);
      h += hw;
      a += std::abs(hw);
      ordered = ordered && r == i;
    }
    partials[2 * b] = h;
    partials[2 * b + 1] = a;
    in_order[b] = ordered ? 1 : 0;
  };
  // A few light blocks cost less than waking the pool's threads for them.
  if (n <= kSerialBoostRows) {
    for (std::size_t b = 0; b < blocks; ++b) fill(b);
  } else {
    parallel_run(blocks, fill, Grain::Fine);
  }
  root.h_estimate = take_estimate(partials, blocks, n);
  rows_in_order_ = std::all_of(in_order.begin(), in_order.end(), [](std::uint8_t o) { return o != 0; });
}

std::pair<double, double> LGBTreeBuilder::hessian_sums(std::size_t lo, std::size_t hi) const {
  // Two sums of each kind over alternate rows: neither waits on the other's additions.
  double h[2] = {0.0, 0.0};
  double a[2] = {0.0, 0.0};
  for (std::size_t r = lo; r < hi; ++r) {
    h[r % 2] += weighted_[2 * r + 1];
    a[r % 2] += std::abs(weighted_[2 * r + 1]);
  }
  return {h[0] + h[1], a[0] + a[1]};
}

void LGBTreeBuilder::sum_exactly(Leaf& leaf) {
  std::tie(leaf.g, leaf.h) = sums(leaf.first, leaf.end);
  leaf.summed = true;
}

std::size_t LGBTreeBuilder::step_groups(std::size_t rows, std::size_t own_rows, std::size_t searches) const {
  // A leaf of fewer rows than bins sums one column at a time: its step splits into as many tasks as
  // threads, a column or more each, once there is enough to share.
  const std::size_t m = columns_.size();
  if (own_rows < nb_max_) {
    if (rows * m < kSmallParallelCells) return 1;
    return std::max<std::size_t>(1, std::min(m, pool_concurrency()));
  }
  // Otherwise as many tasks as threads too (a group of a few columns sums from the column-major
  // codes), none of less work than kTaskCells cells; a search of every bin costs about kSearchCells.
  const std::size_t work = m * (own_rows + searches * kSearchCells);
  if (work < kParallelCells) return 1;
  const std::size_t tasks = std::max<std::size_t>(1, std::min({m, pool_concurrency(), work / kTaskCells}));
  // As few groups as give the same widest one: each group reads the rows' pairs once.
  const std::size_t width = (m + tasks - 1) / tasks;
  return (m + width - 1) / width;
}

std::pair<double, double> LGBTreeBuilder::sums(std::size_t first, std::size_t end) const {
  double g = 0.0;
  double h = 0.0;
  for (std::size_t i = first; i < end; ++i) {
    const std::size_t r = rows_[i];
    g += weighted_[2 * r];
    h += weighted_[2 * r + 1];
  }
  return {g, h};
}

std::size_t LGBTreeBuilder::acquire() {
  if (!free_hists_.empty()) {
    const std::size_t i = free_hists_.back();
    free_hists_.pop_back();
    return i;
  }
  hists_.emplace_back((2 * nb_max_ + 2) * columns_.size(), 0.0);
  marks_.emplace_back(kMarkWords * columns_.size(), 0);
  exact_marks_.push_back(1);
  return hists_.size() - 1;
}

void LGBTreeBuilder::release(Leaf& leaf) {
  if (leaf.hist) free_hists_.push_back(*leaf.hist);
  leaf.hist.reset();
}

std::optional<SplitCandidate> LGBTreeBuilder::search(std::size_t position, const double* block,
                                                     const std::uint64_t* marks, bool few_rows) const {
  const std::size_t f = columns_[position];
  const std::size_t nb = bins_.n_bins(f);
  std::span<const double> g(block, nb);
  std::span<const double> h(block + nb_max_, nb);
  const double mg = block[2 * nb_max_];
  const double mh = block[2 * nb_max_ + 1];
  const double lambda = s_.lambda;
  auto gain_of = [lambda](double gl, double hl, double gr, double hr) { return floored_gain(gl, hl, gr, hr, lambda); };
  if (bins_.is_categorical(f)) {
    thread_local std::vector<std::size_t> order;
    auto split = best_categorical_split(g, h, mg, mh, s_.min_child_weight, gain_of, order);
    if (!split) return std::nullopt;
    return SplitCandidate{f, std::numeric_limits<double>::quiet_NaN(), split->gain, split->nan_left, 0,
                          std::move(split->left_cats)};
  }
  // A leaf with as many rows as bins fills most of them: walked bin by bin.
  std::optional<NumericSplit> split;
  if (few_rows) {
    split = best_numeric_split_filled(g, h, mg, mh, s_.min_child_weight, gain_of,
                                      [marks](auto&& f) { for_each_mark(marks, f); });
  } else {
    split = best_numeric_split_filled(g, h, mg, mh, s_.min_child_weight, gain_of, [nb](auto&& f) {
      for (std::size_t b = 0; b < nb; ++b) f(b);
    });
  }
  if (!split) return std::nullopt;
  return SplitCandidate{f, bins_.edges[f][split->bin], split->gain, split->nan_left, split->bin, std::nullopt};
}

void LGBTreeBuilder::histogram_step(Leaf* own, Leaf* derived, Workspace& ws, std::size_t extra,
                                    const std::function<void(std::size_t)>& extra_task) {
  const std::size_t m = columns_.size();
  const std::size_t stride = 2 * nb_max_ + 2;
  const std::size_t n = own->end - own->first;
  double* own_buf = hists_[*own->hist].data();
  double* derived_buf = derived ? hists_[*derived->hist].data() : nullptr;
  std::uint64_t* own_marks = marks_[*own->hist].data();
  std::uint64_t* derived_marks = derived ? marks_[*derived->hist].data() : nullptr;
  // A leaf with fewer rows than bins fills few of them: its histograms are written, subtracted and
  // searched over the bins its rows fill.
  const bool marked = n < nb_max_;
  const bool few_derived = derived != nullptr && derived->end - derived->first < nb_max_;
  // Blocks written in full mark every bin; a leaf searched over its filled bins first marks exactly
  // those. Marked sums and subtractions keep marks exact.
  const bool mark_derived = few_derived && exact_marks_[*derived->hist] == 0;
  const bool search_own = own->splittable;
  const bool search_derived = derived != nullptr && derived->splittable;
  std::vector<std::optional<SplitCandidate>>& found_own = ws.found_own;
  std::vector<std::optional<SplitCandidate>>& found_derived = ws.found_derived;
  found_own.assign(m, std::nullopt);
  found_derived.assign(m, std::nullopt);
  const std::size_t* rows = rows_.data() + own->first;
  const double* gh = ws.pairs;
  // The root of every row in order, before its split.
  const bool own_in_order = rows_in_order_ && own->first == 0 && own->end == rows_.size() && derived == nullptr;
  auto column = [&](std::size_t i) {
    const std::size_t f = columns_[i];
    const std::size_t nb = bins_.n_bins(f);
    double* block = own_buf + i * stride;
    const double* gs = block;
    const double* hs = block + nb_max_;
    const double mg = block[2 * nb_max_];
    const double mh = block[2 * nb_max_ + 1];
    const std::uint64_t* om = own_marks + i * kMarkWords;
    if (derived_buf != nullptr) {
      double* d = derived_buf + i * stride;
      std::uint64_t* dm = derived_marks + i * kMarkWords;
      if (marked) {
        subtract_marked(d, block, nb_max_, dm, om);
      } else {
        for (std::size_t b = 0; b < nb; ++b) d[b] = d[b] - gs[b];
        for (std::size_t b = 0; b < nb; ++b) d[nb_max_ + b] = d[nb_max_ + b] - hs[b];
        d[2 * nb_max_] = d[2 * nb_max_] - mg;
        d[2 * nb_max_ + 1] = d[2 * nb_max_ + 1] - mh;
        mark_bins(nb, dm);
      }
      if (mark_derived) mark_block(d, nb, nb_max_, dm);
      if (search_derived) found_derived[i] = search(i, d, dm, few_derived);
    }
    if (search_own) found_own[i] = search(i, block, om, marked);
  };
  // Each group of columns is summed over the own leaf's rows (in row order, so each bin's sums keep
  // that order), then subtracted and searched column by column.
  const std::size_t groups = step_groups(derived ? derived->end - derived->first + n : n, n,
                                         (search_own ? 1 : 0) + (search_derived ? 1 : 0));
  auto group = [&](std::size_t k) {
    const std::size_t lo = k * m / groups;
    const std::size_t hi = (k + 1) * m / groups;
    const HistLayout layout{own_buf, stride, nb_max_};
    if (marked) {
      accumulate_marked(bins_, columns_, lo, hi, std::span<const std::size_t>(rows, n), gh, layout, own_marks);
    } else if (hi - lo <= kColumnWiseWidth) {
      accumulate_columns(bins_, columns_, lo, hi, std::span<const std::size_t>(rows, n), gh, layout, own_in_order);
      for (std::size_t i = lo; i < hi; ++i) mark_bins(bins_.n_bins(columns_[i]), own_marks + i * kMarkWords);
    } else {
      accumulate_rows(bins_, columns_, lo, hi, std::span<const std::size_t>(rows, n), gh, layout);
      for (std::size_t i = lo; i < hi; ++i) mark_bins(bins_.n_bins(columns_[i]), own_marks + i * kMarkWords);
    }
    for (std::size_t i = lo; i < hi; ++i) column(i);
  };
  auto task = [&](std::size_t k) {
    if (k < groups) {
      group(k);
    } else {
      extra_task(k - groups);
    }
  };
  if (groups + extra == 1) {
    task(0);
  } else {
    parallel_run(groups + extra, task, Grain::Fine);
  }
  exact_marks_[*own->hist] = marked ? 1 : 0;
  if (derived != nullptr)
    exact_marks_[*derived->hist] = ((marked && exact_marks_[*derived->hist] != 0) || mark_derived) ? 1 : 0;
  // Walked in position order; among equal gains the later position wins.
  auto pick = [](std::vector<std::optional<SplitCandidate>>& found) {
    std::optional<SplitCandidate> best;
    for (auto& c : found) {
      if (!c) continue;
      if (!best || !(best->gain > c->gain)) best = std::move(c);
    }
    return best;
  };
  if (search_own) own->best = pick(found_own);
  if (search_derived) derived->best = pick(found_derived);
}

std::size_t LGBTreeBuilder::partition(const Leaf& leaf, const SplitCandidate& split,
                                      std::vector<std::size_t>& right_rows) {
  const std::size_t f = split.feature;
  const std::span<std::size_t> rows(rows_.data() + leaf.first, leaf.end - leaf.first);
  if (split.left_cats) {
    // Category splits route rows by the value's own code, as prediction does (codes past the last
    // bin share it in the histogram but not in routing).
    const std::vector<std::uint16_t>& cats = *split.left_cats;
    const std::size_t p = x_.cols();
    const double* data = x_.data();
    auto goes_left = [&](std::size_t r) {
      const double v = data[r * p + f];
      return std::isnan(v) ? split.nan_left : contains_code(cats.data(), cats.size(), category_code(v));
    };
    return leaf.first + stable_partition_rows(rows, goes_left, right_rows);
  }
  // Each code's side from a table.
  std::array<std::uint8_t, 256> side;
  for (std::size_t c = 0; c < side.size(); ++c) side[c] = c <= split.bin ? 1 : 0;
  side[kMissingBin] = split.nan_left ? 1 : 0;
  const std::uint8_t* codes = bins_.bins[f].data();
  auto goes_left = [codes, &side](std::size_t r) { return side[codes[r]] != 0; };
  return leaf.first + stable_partition_rows(rows, goes_left, right_rows);
}

void LGBTreeBuilder::add_scores(const Leaf& leaf, double w, const LeafScores& to) const {
  for (std::size_t j = leaf.first; j < leaf.end; ++j) {
    double& s = to.scores[rows_[j] * to.stride + to.offset];
    s = w * to.lr + s;
  }
}

void LGBTreeBuilder::add_leaf_scores(const XGBTree& tree, double lr, std::vector<double>& scores, std::size_t stride,
                                     std::size_t offset) const {
  // Each row lies in exactly one leaf's range: the leaves write disjoint scores.
  const LeafScores to{lr, scores, stride, offset};
  auto leaf = [&](std::size_t i) {
    if (tree.nodes[i].kind == XGBNode::Kind::Leaf) add_scores(leaves_[i], tree.nodes[i].value, to);
  };
  if (rows_.size() < kParallelCells) {
    for (std::size_t i = 0; i < tree.nodes.size(); ++i) leaf(i);
  } else {
    parallel_run(tree.nodes.size(), leaf, Grain::Fine);
  }
}

void LGBTreeBuilder::plan_split(std::uint32_t node, std::size_t spare, bool children_open, Workspace& ws,
                                Plan& plan) {
  Leaf& parent = leaves_[node];
  const SplitCandidate& split = *parent.best;
  // Rows of a root in order keep every leaf's rows ascending: a split never applied merges its two
  // sides back. Others keep a copy.
  if (plan.speculative && !rows_in_order_) plan.saved.assign(rows_.begin() + static_cast<std::ptrdiff_t>(parent.first),
                                          rows_.begin() + static_cast<std::ptrdiff_t>(parent.end));
  const std::size_t k = partition(parent, split, ws.right_rows);
  if (k == parent.first || k == parent.end) {
    // The histograms and the rows disagree (residue of subtraction, zero weights): the leaf closes.
    // Its rows are as they were (all on one side).
    plan.closes = true;
    plan.freed.push_back(spare);
    return;
  }
  Leaf& left = plan.left;
  Leaf& right = plan.right;
  left.first = parent.first;
  left.end = k;
  right.first = k;
  right.end = parent.end;
  left.depth = right.depth = parent.depth + 1;
  const bool left_smaller = (left.end - left.first) <= (right.end - right.first);
  Leaf& small = left_smaller ? left : right;
  Leaf& large = left_smaller ? right : left;
  const bool small_open = children_open && open_by_shape(small);
  const bool large_open = children_open && open_by_shape(large);
  if (small_open || large_open) {
    // The smaller child's pairs come with its estimate; the larger child's is the parent's less it.
    gather(small, ws);
    large.h_estimate = RowSumEstimate::difference(parent.h_estimate, small.h_estimate);
    small.splittable = small_open && heavy_enough(small);
    large.splittable = large_open && heavy_enough(large);
  }
  if (small.splittable || large.splittable) {
    small.hist = spare;
    if (large.splittable) {
      large.hist = parent.hist;  // the parent's buffer becomes the larger child's
      parent.hist.reset();
      histogram_step(&small, &large, ws);
    } else {
      histogram_step(&small, nullptr, ws);
    }
  } else {
    plan.freed.push_back(spare);
  }
  if (parent.hist) plan.freed.push_back(*parent.hist);
  parent.hist.reset();
  settle(small, plan.freed);
  settle(large, plan.freed);
}

XGBTree LGBTreeBuilder::build(const LGBTreeSettings& settings, std::span<const double> grad,
                              std::span<const double> hess, std::span<const double> weights,
                              std::span<const std::size_t> rows, std::span<const std::size_t> columns,
                              std::vector<double>& importance) {
  start(settings, rows, columns);
  // Each row's weighted pair side by side: the sums and gathers of scattered rows read one line a row.
  own_pairs_.resize(2 * grad.size());
  double* out = own_pairs_.data();
  weighted_ = out;
  Leaf root;
  root.end = rows_.size();
  weigh_rows(root, [&](std::size_t r) {
    out[2 * r] = grad[r] * weights[r];
    out[2 * r + 1] = hess[r] * weights[r];
    return out[2 * r + 1];
  });
  return grow(std::move(root), importance, nullptr);
}

XGBTree LGBTreeBuilder::build_from_pairs(const LGBTreeSettings& settings, std::span<const double> pairs,
                                         std::span<const std::size_t> columns, std::vector<double>& importance,
                                         const LeafScores& scores) {
  const std::size_t n = pairs.size() / 2;
  start(settings, {}, columns);
  rows_.resize(n);
  std::iota(rows_.begin(), rows_.end(), std::size_t{0});
  weighted_ = pairs.data();
  rows_in_order_ = true;
  Leaf root;
  root.end = n;
  root.estimate_pending = true;
  return grow(std::move(root), importance, &scores);
}

void LGBTreeBuilder::start(const LGBTreeSettings& settings, std::span<const std::size_t> rows,
                           std::span<const std::size_t> columns) {
  s_ = settings;
  columns_ = columns;
  rows_.assign(rows.begin(), rows.end());
  if (hists_.empty() || hists_.front().size() != (2 * nb_max_ + 2) * columns.size()) {
    hists_.clear();
    marks_.clear();
    exact_marks_.clear();
  }
  free_hists_.clear();
  for (std::size_t i = 0; i < hists_.size(); ++i) free_hists_.push_back(i);
  leaves_.clear();
  plans_.clear();
  tree_ = XGBTree{};
  tree_.nodes.emplace_back();
}

XGBTree LGBTreeBuilder::grow(Leaf root, std::vector<double>& importance, const LeafScores* scores) {
  const LGBTreeSettings& settings = s_;
  const std::uint64_t budget = std::max<std::uint64_t>(settings.num_leaves, 1);
  // A leaf's sums in row order wait for the end (only the leaves need them): the weight rule takes
  // its estimate, and the sum itself only near the bound.
  // A large root whose estimate is still to come sums it in row blocks beside its histograms, and if
  // it turns out too light drops their search; a small one sums it first.
  root.splittable = budget > 1 && open_by_shape(root);
  if (root.splittable && root.estimate_pending && root.end <= kSerialBoostRows) {
    const auto [h, a] = hessian_sums(0, root.end);
    root.h_estimate = RowSumEstimate::of_sums(h, a, root.end);
    root.estimate_pending = false;
  }
  root.splittable = root.splittable && (root.estimate_pending || heavy_enough(root));
  if (root.splittable) {
    root.hist = acquire();
    // Rows in their own order (every row, unsampled) find their pairs where they lie.
    if (rows_in_order_) {
      work_[0].pairs = weighted_;
    } else {
      gather(root, work_[0]);
    }
    const std::size_t blocks = root.estimate_pending ? block_count(root.end) : 0;
    std::vector<double>& partials = work_[1].partials;
    partials.resize(2 * blocks);
    histogram_step(&root, nullptr, work_[0], blocks, [&](std::size_t b) {
      const std::size_t lo = b * kFillBlock;
      std::tie(partials[2 * b], partials[2 * b + 1]) = hessian_sums(lo, std::min(root.end, lo + kFillBlock));
    });
    if (root.estimate_pending) {
      root.h_estimate = take_estimate(partials, blocks, root.end);
      root.estimate_pending = false;
      root.splittable = heavy_enough(root);
    }
  }
  std::vector<std::size_t> freed;
  settle(root, freed);
  leaves_.push_back(std::move(root));
  plans_.resize(1);
  auto free_all = [&](std::vector<std::size_t>& list) {
    free_hists_.insert(free_hists_.end(), list.begin(), list.end());
    list.clear();
  };
  free_all(freed);
  // On many threads the next best open leaves are planned beside the best one: the best but one is
  // split next unless a child of the best one beats it, and a plan waits until its leaf's turn. Never
  // more plans than splits the budget leaves, and only for leaves large enough to be worth tasks.
  const std::size_t m = columns_.size();
  const std::size_t threads = pool_concurrency();
  const bool plan_ahead = threads > 1;
  // Two leaves, or enough for twice the threads to have a column task each.
  const std::size_t together = std::clamp<std::size_t>((2 * threads + m - 1) / std::max<std::size_t>(m, 1), 2,
                                                       kMostPlannedTogether);
  std::size_t waiting = 0;  // plans made ahead and not yet applied
  std::vector<std::uint32_t> active{0};
  std::uint64_t leaf_count = 1;
  // The open leaf with the largest gain; equal gains go to the leaf opened earlier. With `skip`, the
  // best besides that one without a plan.
  auto gain_order = [&](std::size_t skip) {
    std::size_t at = active.size();
    for (std::size_t a = 0; a < active.size(); ++a) {
      const Leaf& leaf = leaves_[active[a]];
      if (!leaf.best || (skip != active.size() && (a == skip || plans_[active[a]]))) continue;
      if (at == active.size() || leaf.best->gain > leaves_[active[at]].best->gain) at = a;
    }
    return at;
  };
  while (leaf_count != budget && !active.empty()) {
    const std::size_t chosen_at = gain_order(active.size());
    if (chosen_at == active.size()) break;
    const std::uint32_t node = active[chosen_at];
    if (!plans_[node]) {
      // The best leaves without a plan join the chosen one while a split could still follow each.
      plans_[node].emplace();
      batch_.assign(1, node);
      std::size_t rows_batch = leaves_[node].end - leaves_[node].first;
      while (plan_ahead && batch_.size() < together && leaf_count + 1 + batch_.size() + waiting <= budget) {
        const std::size_t at = gain_order(chosen_at);
        if (at == active.size()) break;
        plans_[active[at]].emplace();
        batch_.push_back(active[at]);
        rows_batch += leaves_[active[at]].end - leaves_[active[at]].first;
      }
      // Small leaves are not worth the tasks: the chosen one alone then.
      if (rows_batch * m < kPlanAheadCells) {
        for (std::size_t t = 1; t < batch_.size(); ++t) plans_[batch_[t]].reset();
        batch_.resize(1);
      }
      waiting += batch_.size() - 1;
      spares_.clear();
      for (std::size_t t = 0; t < batch_.size(); ++t) {
        spares_.push_back(acquire());
        if (t == 0) continue;
        Plan& ahead = *plans_[batch_[t]];
        ahead.speculative = true;
        if (!spare_rows_.empty()) {
          ahead.saved = std::move(spare_rows_.back());
          spare_rows_.pop_back();
        }
      }
      // Children of the chosen leaf split only while the budget leaves them a split.
      const bool open = leaf_count + 1 < budget;
      auto plan = [&](std::size_t t) {
        plan_split(batch_[t], spares_[t], t == 0 ? open : true, work_[t], *plans_[batch_[t]]);
      };
      if (batch_.size() == 1) {
        plan(0);
      } else {
        parallel_run(batch_.size(), plan, Grain::Fine);
      }
    }
    Plan plan = std::move(*plans_[node]);
    plans_[node].reset();
    if (plan.speculative) --waiting;
    if (plan.speculative) spare_rows_.push_back(std::move(plan.saved));
    free_all(plan.freed);
    Leaf& parent = leaves_[node];
    if (plan.closes) {
      release(parent);
      active.erase(active.begin() + static_cast<std::ptrdiff_t>(chosen_at));
      continue;
    }
    const SplitCandidate split = std::move(*parent.best);
    parent.best.reset();
    importance[split.feature] += split.gain;

    const auto left_id = static_cast<std::uint32_t>(tree_.nodes.size());
    const std::uint32_t right_id = left_id + 1;
    {
      XGBNode& n = tree_.nodes[node];
      n.feature = split.feature;
      n.nan_goes_left = split.nan_left;
      n.left = left_id;
      n.right = right_id;
      if (split.left_cats) {
        n.kind = XGBNode::Kind::CatSplit;
        n.cats_begin = static_cast<std::uint32_t>(tree_.cats.size());
        n.cats_size = static_cast<std::uint32_t>(split.left_cats->size());
        tree_.cats.insert(tree_.cats.end(), split.left_cats->begin(), split.left_cats->end());
      } else {
        n.kind = XGBNode::Kind::Split;
        n.value = split.threshold;
      }
    }
    tree_.nodes.emplace_back();
    tree_.nodes.emplace_back();
    // A plan made ahead assumed the children may split; the budget may have run out meanwhile.
    if (leaf_count + 1 >= budget) {
      for (Leaf* child : {&plan.left, &plan.right}) {
        child->splittable = false;
        settle(*child, freed);
      }
      free_all(freed);
    }
    leaves_.resize(tree_.nodes.size());
    plans_.resize(tree_.nodes.size());
    leaves_[left_id] = std::move(plan.left);
    leaves_[right_id] = std::move(plan.right);
    active.erase(active.begin() + static_cast<std::ptrdiff_t>(chosen_at));
    active.push_back(left_id);
    active.push_back(right_id);
    ++leaf_count;
  }
  // Plans never applied: their leaves stay leaves, with their rows back in their own order.
  plans_undone_ = 0;
  for (std::size_t i = 0; i < plans_.size(); ++i) {
    if (!plans_[i]) continue;
    ++plans_undone_;
    Plan& plan = *plans_[i];
    const auto first = rows_.begin() + static_cast<std::ptrdiff_t>(leaves_[i].first);
    if (plan.closes) {
      // Its rows are as they were.
    } else if (rows_in_order_) {
      std::inplace_merge(first, rows_.begin() + static_cast<std::ptrdiff_t>(plan.left.end),
                         rows_.begin() + static_cast<std::ptrdiff_t>(leaves_[i].end));
    } else {
      std::copy(plan.saved.begin(), plan.saved.end(), first);
    }
    free_all(plan.freed);
    for (Leaf* child : {&plan.left, &plan.right}) release(*child);
    spare_rows_.push_back(std::move(plan.saved));
    plans_[i].reset();
  }
  // Leaf values from the rows: -G / max(lambda + H, 1e-12), the leaves side by side; with `scores`,
  // each leaf then adds its value to its rows' scores as add_leaf_scores does.
  std::vector<std::size_t> leaves;
  std::size_t leaf_rows = 0;
  for (std::size_t i = 0; i < tree_.nodes.size(); ++i) {
    if (tree_.nodes[i].kind != XGBNode::Kind::Leaf) continue;
    leaves.push_back(i);
    leaf_rows += leaves_[i].end - leaves_[i].first;
  }
  auto finish_leaf = [&](std::size_t j) {
    const std::size_t i = leaves[j];
    Leaf& leaf = leaves_[i];
    if (!leaf.summed) sum_exactly(leaf);
    const double w = -leaf.g / std::max(s_.lambda + leaf.h, 1e-12);
    tree_.nodes[i].value = w;
    if (scores != nullptr) add_scores(leaf, w, *scores);
  };
  if (leaf_rows < kParallelCells) {
    for (std::size_t j = 0; j < leaves.size(); ++j) finish_leaf(j);
  } else {
    parallel_run(leaves.size(), finish_leaf, Grain::Fine);
  }
  return std::move(tree_);
}

}  // namespace torvo
