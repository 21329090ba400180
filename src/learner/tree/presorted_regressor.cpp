#include "learner/tree/presorted_regressor.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <numeric>

#include "error.hpp"
#include "learner/tree/criteria.hpp"
#include "learner/tree/growth_driver.hpp"
#include "learner/tree/row_partition.hpp"
#include "platform/parallel.hpp"

namespace torvo {

namespace {

constexpr std::uint32_t kEntryLimit = std::numeric_limits<std::uint32_t>::max();
constexpr std::size_t kRootList = std::numeric_limits<std::size_t>::max();

}  // namespace

PresortedRegressor::PresortedRegressor(MatrixView x, std::size_t n_features, Settings settings)
    : x_(x), n_features_(n_features), settings_(settings) {
  if (x.rows >= kEntryLimit) throw InternalFailure("PresortedRegressor: too many rows");
  const std::size_t n = x.rows;
  auto sorted = std::make_shared<std::vector<std::vector<std::uint32_t>>>(n_features_);
  parallel_run(n_features_, [&](std::size_t f) {
    auto& rows = (*sorted)[f];
    rows.resize(n);
    std::iota(rows.begin(), rows.end(), std::uint32_t{0});
    const double* col = x_.column(f);
    const std::size_t stride = x_.row_stride;
    // No NaN reaches here, so < is a strict weak order (-0.0 and 0.0 tie, as in the builder).
    std::stable_sort(rows.begin(), rows.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return col[a * stride] < col[b * stride]; });
  }, Grain::Fine);
  sorted_ = std::move(sorted);
}

void PresortedRegressor::prepare_round(std::span<const std::size_t> rows) {
  if (rows.size() >= kEntryLimit) throw InternalFailure("PresortedRegressor: row list too long");
  m_ = rows.size();
  const std::size_t n = x_.rows;
  real_.resize(m_);
  ey_.resize(m_);
  ew_.resize(weights_.empty() ? 0 : m_);
  first_.assign(n + 1, 0);
  for (std::size_t e = 0; e < m_; ++e) {
    real_[e] = static_cast<std::uint32_t>(rows[e]);
    ey_[e] = targets_[rows[e]];
    if (!weights_.empty()) ew_[e] = weights_[rows[e]];
    ++first_[rows[e] + 1];
  }
  for (std::size_t r = 0; r < n; ++r) first_[r + 1] += first_[r];
  by_row_.resize(m_);
  scratch_.assign(first_.begin(), first_.end() - 1);
  for (std::size_t e = 0; e < m_; ++e) by_row_[scratch_[real_[e]]++] = static_cast<std::uint32_t>(e);

  root_.resize(m_);
  std::iota(root_.begin(), root_.end(), std::uint32_t{0});
  // Each feature's order of the entries: rows by value, a row's entries in list order. Ties between
  // different rows are put in list order at the root itself.
  order_.resize(n_features_ * m_);
  for (std::size_t f = 0; f < n_features_; ++f) {
    std::uint32_t* out = order(f);
    std::size_t j = 0;
    for (std::uint32_t r : (*sorted_)[f])
      for (std::uint32_t i = first_[r]; i < first_[r + 1]; ++i) out[j++] = by_row_[i];
  }
  left_.resize(m_);
  scratch_.resize(m_);
  node_y_.resize(m_);
  node_w_.resize(m_);
  const std::size_t workers =
      settings_.parallel_features ? std::max<std::size_t>(1, std::min(n_features_, pool_concurrency())) : 1;
  const bool weighted = !weights_.empty();
  const std::size_t m = m_;
  workers_.open(workers, [m, weighted](Scratch& s) {
    s.sv.resize(m);
    s.sy.resize(m);
    s.sw.resize(weighted ? m : 0);
    s.run_of.resize(m);
    s.next.resize(m);
  });
  proposals_.resize(n_features_);
}

const std::uint32_t* PresortedRegressor::node_list(const Pending& p) const {
  if (p.list_feature == kRootList) return root_.data();
  return order_.data() + p.list_feature * m_ + p.begin;
}

Tree PresortedRegressor::grow(std::span<const double> targets, std::span<const double> weights,
                              std::span<const std::size_t> rows, std::span<double> importances) {
  targets_ = targets;
  weights_ = weights;
  prepare_round(rows);
  return grow_depth_first(Pending{0, m_, 0, kNoParent, false, kRootList},
                          [&](Tree& tree, const Pending& p, std::vector<Pending>& stack) {
                            return grow_node(tree, p, stack, importances);
                          });
}

std::uint32_t PresortedRegressor::grow_node(Tree& tree, const Pending& p, std::vector<Pending>& stack,
                                            std::span<double> importances) {
  const std::uint32_t* list = node_list(p);
  const std::size_t n = p.end - p.begin;
  const bool weighted = !weights_.empty();

  bool same = true;
  if (n > 0) {
    const auto first = std::bit_cast<std::uint64_t>(ey_[list[0]]);
    for (std::size_t i = 1; i < n && same; ++i) same = std::bit_cast<std::uint64_t>(ey_[list[i]]) == first;
  }
  if (n < settings_.min_samples_split || (settings_.max_depth && p.depth >= *settings_.max_depth) || same)
    return make_leaf(tree, list, n);

  // The node's targets in list order, its size, impurity and mean, summed as the builder sums them.
  double impurity = 0.0;
  double mean = 0.0;
  if (weighted) {
    double w_total = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      node_y_[i] = ey_[list[i]];
      node_w_[i] = ew_[list[i]];
      w_total += node_w_[i];
    }
    node_size_ = w_total;
    const NodeRows node{nullptr, node_y_.data(), node_w_.data(), n, node_size_};
    impurity = WeightedVarianceCriterion(targets_, weights_).impurity(node);
    mean = WeightedVarianceCriterion::mean(node);
  } else {
    for (std::size_t i = 0; i < n; ++i) node_y_[i] = ey_[list[i]];
    node_size_ = static_cast<double>(n);
    const NodeRows node{nullptr, node_y_.data(), nullptr, n, node_size_};
    impurity = VarianceCriterion(targets_).impurity(node);
    mean = VarianceCriterion::mean(node);
  }

  search_features(p, list, impurity, mean);
  // In feature order, strictly greater: the earlier feature wins a tie, as in a serial search.
  SplitCandidate best;
  std::size_t best_feature = 0;
  for (std::size_t f = 0; f < n_features_; ++f) {
    if (proposals_[f].beats(best)) {
      best = proposals_[f];
      best_feature = f;
    }
  }
  if (!best.found) return make_leaf(tree, list, n);
  if (best.k < settings_.min_samples_leaf || n - best.k < settings_.min_samples_leaf) return make_leaf(tree, list, n);

  importances[best_feature] += best.gain * node_size_;
  partition(best_feature, p.begin, p.end, best.k);
  const std::uint32_t id = tree.add_split(best_feature, best.threshold);
  stack.push_back({p.begin + best.k, p.end, p.depth + 1, id, true, best_feature});
  stack.push_back({p.begin, p.begin + best.k, p.depth + 1, id, false, best_feature});
  return id;
}

std::uint32_t PresortedRegressor::make_leaf(Tree& tree, const std::uint32_t* list, std::size_t n) const {
  if (weights_.empty()) {
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) sum += ey_[list[i]];
    return tree.add_value_leaf(sum / static_cast<double>(n));
  }
  if (n == 0) return tree.add_value_leaf(std::numeric_limits<double>::quiet_NaN());
  double swy = 0.0, sw = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    swy += ew_[list[i]] * ey_[list[i]];
    sw += ew_[list[i]];
  }
  return tree.add_value_leaf(swy / sw);
}

// Searches every feature of the node into proposals_, in parallel tasks of features when the
// settings allow and the node is large enough to pay for it. Each feature's segment of order_ is
// touched by its own search only.
void PresortedRegressor::search_features(const Pending& p, const std::uint32_t* list, double impurity,
                                         double mean) {
  constexpr std::size_t kMinParallelWork = 1u << 14;  // entries x features
  const std::size_t n = p.end - p.begin;
  auto search = [&](std::size_t f, Scratch& s) {
    proposals_[f] = sweep(f, list, p.begin, n, impurity, mean, f != p.list_feature, s);
  };
  if (workers_.open_count() < 2 || n * n_features_ < kMinParallelWork) {
    for (std::size_t f = 0; f < n_features_; ++f) search(f, workers_[0]);
    return;
  }
  // Tasks of contiguous features with enough work each to pay for the hand-off, at least one per
  // worker and at most one per feature.
  constexpr std::size_t kTaskWork = std::size_t{1} << 15;  // entries x features
  const std::size_t tasks = std::clamp(n * n_features_ / kTaskWork, workers_.open_count(), n_features_);
  parallel_run(tasks, [&](std::size_t t) {
    const auto loan = workers_.borrow();
    for (std::size_t f = t * n_features_ / tasks; f < (t + 1) * n_features_ / tasks; ++f) search(f, *loan.set);
    workers_.give_back(loan.index);
  }, Grain::Fine);
}

// A stable sort of the node's list by feature f puts equal values in list order; the inherited
// order has them in the parent's order. One counting pass puts them back: every entry learns the
// start of its run of equal values (-0.0 and 0.0 tie), then the list, read in its own order, deals
// each entry to the next free position of its run. The runs' values are reloaded afterwards, so a
// boundary keeps the zero the sorted order would put there. Entries of one row are interchangeable,
// so a segment whose every run holds one row only is left as it is; a plain scan finds that out
// first (on continuous data it is the whole cost).
void PresortedRegressor::restore_tie_order(std::size_t f, const std::uint32_t* list, std::uint32_t* o,
                                           std::size_t n, Scratch& s) const {
  double* sv = s.sv.data();
  const std::uint32_t* real = real_.data();
  std::size_t q = 1;  // the first place where a run holds two rows, if any
  while (q < n && !(sv[q] == sv[q - 1] && real[o[q]] != real[o[q - 1]])) ++q;
  if (q >= n) return;
  std::uint32_t* run_of = s.run_of.data();
  std::uint32_t* next = s.next.data();
  bool mixed_zeros = false;  // some run holds both -0.0 and 0.0
  std::uint32_t start = 0;
  for (q = 0; q < n; ++q) {
    if (q > 0 && sv[q] != sv[q - 1])
      start = static_cast<std::uint32_t>(q);
    else if (q > 0)
      mixed_zeros |= std::bit_cast<std::uint64_t>(sv[q]) != std::bit_cast<std::uint64_t>(sv[q - 1]);
    run_of[o[q]] = start;
    next[q] = static_cast<std::uint32_t>(q);
  }
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t e = list[i];
    o[next[run_of[e]]++] = e;
  }
  // Within a run every value is the same number; only a run of mixed zeros needs its signs back.
  if (!mixed_zeros) return;
  const double* col = column(f);
  const std::size_t stride = x_.row_stride;
  for (q = 0; q < n; ++q) sv[q] = col[real[o[q]] * stride];
}

SplitCandidate PresortedRegressor::sweep(std::size_t f, const std::uint32_t* list, std::size_t begin,
                                                       std::size_t n, double impurity, double m, bool fix_ties,
                                                       Scratch& s) {
  std::uint32_t* o = order(f) + begin;
  const double* col = column(f);
  const std::size_t stride = x_.row_stride;
  double* sv = s.sv.data();
  double* y = s.sy.data();
  const std::uint32_t* real = real_.data();
  for (std::size_t i = 0; i < n; ++i) sv[i] = col[real[o[i]] * stride];
  if (fix_ties) restore_tie_order(f, list, o, n, s);
  for (std::size_t i = 0; i < n; ++i) y[i] = ey_[o[i]];
  if (weights_.empty()) return VarianceCriterion::sweep_around(SortedRows{sv, nullptr, y, nullptr, n}, impurity, m);
  double* w = s.sw.data();
  for (std::size_t i = 0; i < n; ++i) w[i] = ew_[o[i]];
  return WeightedVarianceCriterion::sweep_around(SortedRows{sv, nullptr, y, w, n}, impurity, m, node_size_);
}

// Splits every feature's segment into the chosen feature's first k rows and the rest, each part
// keeping its order; the chosen feature's segment is already in that form.
void PresortedRegressor::partition(std::size_t chosen, std::size_t begin, std::size_t end, std::size_t k) {
  const std::uint32_t* by_chosen = order(chosen);
  for (std::size_t i = begin; i < end; ++i) left_[by_chosen[i]] = i < begin + k ? 1 : 0;
  const std::uint8_t* left = left_.data();
  for (std::size_t f = 0; f < n_features_; ++f) {
    if (f == chosen) continue;
    stable_split(order(f) + begin, end - begin, scratch_.data(),
                 [left](std::size_t, std::uint32_t entry) { return left[entry] != 0; });
  }
}

}  // namespace torvo
