/*
 * HistPool keeps one histogram buffer per tree depth, each holding stride() * n_positions cells,
 * and the split search reads per-feature blocks out of such a buffer. reset keeps the buffers only
 * while the bin count and position count stay the same. level grows the list on demand.
 * subtract_in_place turns a summed child's buffer into parent minus child. find_best_split_in
 * searches each feature's block on its own, then keeps the highest gain.
 */
#include "learner/hist/hist_pool.hpp"

#include <algorithm>
#include <limits>

#include "learner/hist/split_search.hpp"
#include "platform/parallel.hpp"

namespace torvo {

void HistPool::reset(std::size_t n_bins, std::size_t n_positions) {
  // Buffers kept across a reset keep their old sums; only clear_level zeroes them.
  if (n_bins != n_bins_ || n_positions != n_positions_) levels_.clear();
  n_bins_ = n_bins;
  n_positions_ = n_positions;
}

std::span<double> HistPool::level(std::size_t depth) {
  if (depth >= levels_.size()) levels_.resize(depth + 1);
  auto& buf = levels_[depth];
  // The resize zeroes only newly added cells, so a reused depth returns whatever it last held.
  buf.resize(stride() * n_positions_, 0.0);
  return buf;
}

std::span<double> HistPool::clear_level(std::size_t depth) {
  std::span<double> buf = level(depth);
  std::fill(buf.begin(), buf.end(), 0.0);
  return buf;
}

void HistPool::subtract_in_place(std::size_t parent, std::size_t child) {
  std::span<const double> p = level(parent);
  std::span<double> c = level(child);
  // Each cell becomes parent minus child: parent sum 10 and child sum 4 leave 6, the sum over the
  // parent's rows that the child lacks.
  for (std::size_t j = 0; j < c.size(); ++j) c[j] = p[j] - c[j];
}

std::optional<SplitCandidate> HistPool::find_best(std::size_t depth, std::span<const std::size_t> features,
                                                  const HistBins& bins, double lambda, double gamma,
                                                  std::span<const std::int8_t> monotone,
                                                  double min_child_weight) {
  return find_best_split_in(level(depth), n_bins_, features, bins, lambda, gamma, monotone, min_child_weight);
}

std::optional<SplitCandidate> find_best_split_in(std::span<const double> buf, std::size_t n_bins,
                                                 std::span<const std::size_t> features, const HistBins& bins,
                                                 double lambda, double gamma, std::span<const std::int8_t> monotone,
                                                 double min_child_weight, bool parallel, std::size_t rows) {
  const std::size_t nb_max = n_bins;
  // Block i of the buffer belongs to features[i], not feature id i. It holds nb_max gradient sums,
  // nb_max hessian sums, then the missing-gradient and missing-hessian sums.
  const std::size_t st = 2 * n_bins + 2;
  std::vector<std::optional<SplitCandidate>> found(features.size());
  auto column = [&](std::size_t i) {
    const std::size_t f = features[i];
    const std::size_t nb = bins.n_bins(f);
    const double* base = buf.data() + i * st;
    std::span<const double> g(base, nb);
    std::span<const double> h(base + nb_max, nb);
    const double mg = base[2 * nb_max];
    const double mh = base[2 * nb_max + 1];
    if (bins.is_categorical(f)) {
      std::vector<std::size_t> order;
      auto split = best_categorical_split(
          g, h, mg, mh, min_child_weight,
          [&](double gl, double hl, double gr, double hr) { return regularized_gain(gl, hl, gr, hr, lambda, gamma); },
          order);
      if (split)
        found[i] = SplitCandidate{f, std::numeric_limits<double>::quiet_NaN(), split->gain, split->nan_left, 0,
                                  std::move(split->left_cats)};
      return;
    }
    // Features past the end of `monotone` are unconstrained. With s = 1 and lambda = 1, gl = -4,
    // hl = 1 gives wl = 2, and gr = -2, hr = 1 gives wr = 1; since wl > wr, this candidate's gain
    // is NaN.
    const std::int8_t s = f < monotone.size() ? monotone[f] : std::int8_t{0};
    auto split = best_numeric_split(g, h, mg, mh, min_child_weight, [&](double gl, double hl, double gr, double hr) {
      if (s != 0) {
        const double wl = -gl / (lambda + hl);
        const double wr = -gr / (lambda + hr);
        if ((s > 0 && wl > wr) || (s < 0 && wr > wl)) return std::numeric_limits<double>::quiet_NaN();
      }
      return regularized_gain(gl, hl, gr, hr, lambda, gamma);
    }, rows);
    if (split) found[i] = SplitCandidate{f, bins.edges[f][split->bin], split->gain, split->nan_left, split->bin, std::nullopt};
  };
  // Each task writes only its own slot of `found`. The serial scan below then makes the pick
  // independent of how the tasks are scheduled.
  if (parallel) {
    parallel_run(features.size(), column, Grain::Fine);
  } else {
    for (std::size_t i = 0; i < features.size(); ++i) column(i);
  }
  std::optional<SplitCandidate> best;
  for (auto& c : found) {
    if (!c) continue;
    // On equal gains the later feature wins. A NaN gain on either side also replaces `best`.
    if (!best || !(best->gain > c->gain)) best = std::move(c);
  }
  return best;
}

}  // namespace torvo
