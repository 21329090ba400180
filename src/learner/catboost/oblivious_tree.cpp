#include "learner/catboost/oblivious_tree.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include "platform/parallel.hpp"

namespace torvo {

namespace {

constexpr double kNegInf = -std::numeric_limits<double>::infinity();
// Below this many row-feature cells a level's work is cheaper on the calling thread; either way the
// sums are the same, each feature being summed alone.
constexpr std::size_t kParallelCells = 32'768;
// Rows per block when a level's partitions are split in parallel.
constexpr std::size_t kSplitBlock = 8192;

// The slot of a code in a feature's histogram: its bin, or the missing slot after the bins.
inline std::size_t slot_of(std::uint8_t code, std::size_t n_bins) {
  return code == kMissingBin ? n_bins : static_cast<std::size_t>(code);
}

// The gain term one partition adds for a split whose left side holds (GL, HL) out of (G, H); nothing
// unless both sides have a positive hessian sum.
inline double partition_term(double g, double h, double gl, double hl, double lambda) {
  if (!(hl > 0.0) || !(h - hl > 0.0)) return 0.0;
  const double gr = g - gl;
  return gr * gr / (h - hl + lambda) + gl * gl / (hl + lambda) - g * g / (h + lambda);
}

}  // namespace

std::vector<FeatureHistogram> scan_partition_hists(const HistBins& bins, std::span<const double> gradients,
                                                   std::span<const double> hessians,
                                                   std::span<const std::size_t> rows, std::size_t n_features) {
  std::vector<FeatureHistogram> out(n_features);
  parallel_run(
      n_features,
      [&](std::size_t f) {
        FeatureHistogram& hist = out[f];
        hist.grad_sums.assign(bins.n_bins(f), 0.0f);
        hist.hess_sums.assign(bins.n_bins(f), 0.0f);
        const std::vector<std::uint8_t>& codes = bins.bins[f];
        for (const std::size_t r : rows) {
          const float g = static_cast<float>(gradients[r]);
          const float h = static_cast<float>(hessians[r]);
          const std::uint8_t c = codes[r];
          if (c == kMissingBin) {
            hist.missing_grad += g;
            hist.missing_hess += h;
          } else {
            hist.grad_sums[c] += g;
            hist.hess_sums[c] += h;
          }
        }
      },
      Grain::Fine);
  return out;
}

ObliviousGrower::ObliviousGrower(const HistBins& bins, std::size_t n_features) : bins_(bins), p_(n_features) {
  offset_.resize(p_ + 1);
  for (std::size_t f = 0; f < p_; ++f) offset_[f + 1] = offset_[f] + bins.n_bins(f) + 1;
  slots_ = offset_[p_];
  n_bins_.resize(p_);
  for (std::size_t f = 0; f < p_; ++f) n_bins_[f] = bins.n_bins(f);
  row_leaf_.assign(p_ == 0 ? 0 : bins.bins[0].size(), 0);
  // Each group's codes side by side per row: a group's scan then reads only its own bytes of a row,
  // not the whole row's cache line.
  const std::size_t groups = p_ == 0 ? 1 : histogram_groups(p_, 1, 0);
  if (groups > 1) {
    const std::size_t n = bins.bins[0].size();
    const std::size_t stride = bins.n_cols();
    group_codes_.resize(groups);
    parallel_run(
        groups,
        [&](std::size_t k) {
          const std::size_t lo = k * p_ / groups;
          const std::size_t width = (k + 1) * p_ / groups - lo;
          std::vector<std::uint8_t>& out = group_codes_[k];
          out.resize(n * width);
          for (std::size_t r = 0; r < n; ++r)
            std::copy_n(bins.row_codes.data() + r * stride + lo, width, out.data() + r * width);
        },
        Grain::Fine);
  }
}

template <class F>
void ObliviousGrower::for_features(F&& f) const {
  if (parallel_) {
    parallel_run(p_, f, Grain::Fine);
  } else {
    for (std::size_t i = 0; i < p_; ++i) f(i);
  }
}

namespace {

constexpr std::size_t kUnroll = 16;

// hist[slot] += g and hist[slots + slot] += h for the slot of feature `f`'s code in `row`.
inline void add_row(float* hist, std::size_t slots, const std::size_t* offset, const std::size_t* n_bins,
                    const std::uint8_t* row, std::size_t f, float g, float h) {
  const std::size_t s = offset[f] + slot_of(row[f], n_bins[f]);
  hist[s] += g;
  hist[slots + s] += h;
}

template <std::size_t... U>
inline void add_row_run([[maybe_unused]] float* hist, [[maybe_unused]] std::size_t slots,
                        [[maybe_unused]] const std::size_t* offset, [[maybe_unused]] const std::size_t* n_bins,
                        [[maybe_unused]] const std::uint8_t* row, [[maybe_unused]] std::size_t f,
                        [[maybe_unused]] float g, [[maybe_unused]] float h, std::index_sequence<U...>) {
  (add_row(hist, slots, offset, n_bins, row, f + U, g, h), ...);
}

// The last (hi - lo) % kUnroll features, also in straight-line code: one function per count.
using TailRun = void (*)(float*, std::size_t, const std::size_t*, const std::size_t*, const std::uint8_t*, std::size_t,
                         float, float);
template <std::size_t K>
void add_row_tail(float* hist, std::size_t slots, const std::size_t* offset, const std::size_t* n_bins,
                  const std::uint8_t* row, std::size_t f, float g, float h) {
  add_row_run(hist, slots, offset, n_bins, row, f, g, h, std::make_index_sequence<K>{});
}
template <std::size_t... K>
constexpr std::array<TailRun, sizeof...(K)> tail_runs(std::index_sequence<K...>) {
  return {&add_row_tail<K>...};
}
constexpr std::array<TailRun, kUnroll> kTailRuns = tail_runs(std::make_index_sequence<kUnroll>{});

}  // namespace

// Sets the slots of features [lo, hi) in `hist` (grad slots, then hess slots) to the sums of
// partition `part`'s rows, added row by row in partition order.
void ObliviousGrower::scan_rows(std::size_t lo, std::size_t hi, std::size_t part, float* hist) const {
  std::fill(hist + offset_[lo], hist + offset_[hi], 0.0f);
  std::fill(hist + slots_ + offset_[lo], hist + slots_ + offset_[hi], 0.0f);
  // A row's codes: the whole row, or the group's own bytes when [lo, hi) is one of the copied groups
  // (then code i of a row is feature first + i).
  const std::uint8_t* codes = bins_.row_codes.data();
  std::size_t stride = bins_.n_cols();
  std::size_t first = 0;
  const std::size_t groups = group_codes_.size();
  for (std::size_t k = 0; k < groups; ++k) {
    if (k * p_ / groups == lo && (k + 1) * p_ / groups == hi) {
      codes = group_codes_[k].data();
      stride = hi - lo;
      first = lo;
    }
  }
  const std::size_t end = begin_[part + 1];
  const std::size_t* offset = offset_.data() + first;
  const std::size_t* n_bins = n_bins_.data() + first;
  const TailRun tail = kTailRuns[(hi - lo) % kUnroll];
  // Look-ahead for the scattered rows of a deep partition.
  constexpr std::size_t kAhead = 16;
  for (std::size_t j = begin_[part]; j < end; ++j) {
    if (j + kAhead < end) __builtin_prefetch(codes + rows_[j + kAhead] * stride);
    const std::uint8_t* row = codes + rows_[j] * stride;
    const float g = g32_[j];
    const float h = h32_[j];
    std::size_t f = lo - first;
    // Sixteen features at a time in straight-line code: a rolled loop's loads of one slot wait on
    // its stores to another.
    for (; f + kUnroll <= hi - first; f += kUnroll)
      add_row_run(hist, slots_, offset, n_bins, row, f, g, h, std::make_index_sequence<kUnroll>{});
    tail(hist, slots_, offset, n_bins, row, f, g, h);
  }
}

template <class F>
void ObliviousGrower::for_feature_groups(std::size_t parents, F&& f) const {
  // Groups of at least six features (narrower ones sum several times slower per cell), one task per
  // group and parent: each task reads a partition's rows once for all its features.
  std::size_t groups = parallel_ ? histogram_groups(p_, 1, 0) : 1;
  // Many partitions already give the pool its tasks: wider groups then read each scattered row once
  // for more features.
  const std::size_t wanted = (2 * pool_concurrency() + parents - 1) / parents;
  groups = std::max<std::size_t>(1, std::min(groups, wanted));
  auto task = [&](std::size_t t) {
    const std::size_t k = t / parents;
    f(k * p_ / groups, (k + 1) * p_ / groups, t % parents);
  };
  if (parallel_ && groups * parents > 1) {
    parallel_run(groups * parents, task, Grain::Fine);
  } else {
    for (std::size_t t = 0; t < groups * parents; ++t) task(t);
  }
}

ObliviousGrower::Candidate ObliviousGrower::best_split(std::size_t f, double lambda) const {
  const std::size_t n = bins_.n_bins(f);
  if (n < 2) return {0, kNegInf, true};
  // At most 255 bins per column: the sums fit on the stack.
  std::array<double, 256> gain_right{};
  std::array<double, 256> gain_left{};
  std::array<double, 257> cg{};
  std::array<double, 257> ch{};
  const std::size_t parts = begin_.size() - 1;
  for (std::size_t part = 0; part < parts; ++part) {
    // An empty partition's histogram is exactly zero (it is always the scanned child): no term.
    if (begin_[part] == begin_[part + 1]) continue;
    const float* hg = hist_of(hist_, part) + offset_[f];
    const float* hh = hist_of(hist_, part) + slots_ + offset_[f];
    cg[0] = 0.0;
    ch[0] = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
      cg[k + 1] = cg[k] + static_cast<double>(hg[k]);
      ch[k + 1] = ch[k] + static_cast<double>(hh[k]);
    }
    const double gm = hg[n];
    const double hm = hh[n];
    const double g = cg[n] + gm;
    const double h = ch[n] + hm;
    for (std::size_t b = 0; b + 1 < n; ++b) {
      gain_right[b] += partition_term(g, h, cg[b + 1], ch[b + 1], lambda);
      gain_left[b] += partition_term(g, h, cg[b + 1] + gm, ch[b + 1] + hm, lambda);
    }
  }
  Candidate best{0, kNegInf, true};
  for (std::size_t b = 0; b + 1 < n; ++b) {
    if (gain_right[b] > best.gain) best = {b, gain_right[b], false};
    if (gain_left[b] > best.gain) best = {b, gain_left[b], true};
  }
  return best;
}

template <class F>
void ObliviousGrower::run_blocks(std::size_t blocks, F&& f) const {
  if (parallel_ && blocks > 1) {
    parallel_run(blocks, f, Grain::Fine);
  } else {
    for (std::size_t t = 0; t < blocks; ++t) f(t);
  }
}

// Splits every partition stably: its left child (codes at most `bin`, and missing codes when
// `missing_left`) then its right child, in the parent's range. Large levels count each block's left
// rows first and then scatter the blocks in parallel, each to where its rows go.
void ObliviousGrower::split_partitions(std::size_t feature, std::size_t bin, bool missing_left) {
  const std::uint8_t* codes = bins_.bins[feature].data();
  const std::size_t parts = begin_.size() - 1;
  const std::size_t m = rows_.size();
  rows_next_.resize(m);
  g32_next_.resize(m);
  h32_next_.resize(m);
  begin_next_.assign(2 * parts + 1, 0);
  auto goes_left = [&](std::size_t r) {
    const std::uint8_t c = codes[r];
    return c == kMissingBin ? missing_left : static_cast<std::size_t>(c) <= bin;
  };
  // Blocks of whole partitions' ranges: block t covers [block_lo_[t], block_lo_[t + 1]) of one
  // partition.
  block_lo_.clear();
  block_part_.clear();
  const std::size_t block_rows = parallel_ ? kSplitBlock : m + 1;
  for (std::size_t part = 0; part < parts; ++part) {
    for (std::size_t lo = begin_[part]; lo < begin_[part + 1]; lo += block_rows) {
      block_lo_.push_back(lo);
      block_part_.push_back(part);
    }
  }
  const std::size_t blocks = block_lo_.size();
  block_lo_.push_back(m);
  auto block_hi = [&](std::size_t t) { return std::min(block_lo_[t + 1], begin_[block_part_[t] + 1]); };
  block_left_.assign(blocks, 0);
  auto count = [&](std::size_t t) {
    std::size_t c = 0;
    for (std::size_t j = block_lo_[t]; j < block_hi(t); ++j) c += goes_left(rows_[j]) ? 1 : 0;
    block_left_[t] = c;
  };
  run_blocks(blocks, count);
  // Where each block's left and right rows start: running sums over its partition's blocks.
  block_out_.resize(2 * blocks);
  for (std::size_t part = 0; part < parts; ++part) {
    begin_next_[2 * part] = begin_[part];
    begin_next_[2 * part + 1] = begin_[part];
  }
  for (std::size_t t = 0, left = 0, right = 0; t < blocks; ++t) {
    const std::size_t part = block_part_[t];
    if (t == 0 || block_part_[t - 1] != part) {
      std::size_t n_left = 0;
      for (std::size_t u = t; u < blocks && block_part_[u] == part; ++u) n_left += block_left_[u];
      left = begin_[part];
      right = begin_[part] + n_left;
      begin_next_[2 * part + 1] = right;
    }
    block_out_[2 * t] = left;
    block_out_[2 * t + 1] = right;
    left += block_left_[t];
    right += block_hi(t) - block_lo_[t] - block_left_[t];
  }
  auto scatter = [&](std::size_t t) {
    std::size_t left = block_out_[2 * t];
    std::size_t right = block_out_[2 * t + 1];
    for (std::size_t j = block_lo_[t]; j < block_hi(t); ++j) {
      std::size_t& out = goes_left(rows_[j]) ? left : right;
      rows_next_[out] = rows_[j];
      g32_next_[out] = g32_[j];
      h32_next_[out] = h32_[j];
      ++out;
    }
  };
  run_blocks(blocks, scatter);
  begin_next_[2 * parts] = m;
  rows_.swap(rows_next_);
  g32_.swap(g32_next_);
  h32_.swap(h32_next_);
  begin_.swap(begin_next_);
}

ObliviousTree ObliviousGrower::grow(std::span<const double> gradients, std::span<const double> hessians,
                                    double lambda, std::span<const std::size_t> rows, std::uint64_t depth) {
  const std::size_t m = rows.size();
  parallel_ = p_ > 1 && m * p_ >= kParallelCells;
  rows_.resize(m);
  g32_.resize(m);
  h32_.resize(m);
  run_blocks((m + kSplitBlock - 1) / kSplitBlock, [&](std::size_t t) {
    for (std::size_t j = t * kSplitBlock; j < std::min(m, (t + 1) * kSplitBlock); ++j) {
      rows_[j] = rows[j];
      g32_[j] = static_cast<float>(gradients[rows[j]]);
      h32_[j] = static_cast<float>(hessians[rows[j]]);
    }
  });
  begin_.assign({0, m});
  hist_.assign(2 * slots_, 0.0f);

  ObliviousTree tree;
  std::vector<Candidate> candidates(p_);
  for_feature_groups(1, [&](std::size_t lo, std::size_t hi, std::size_t) {
    scan_rows(lo, hi, 0, hist_.data());
    for (std::size_t f = lo; f < hi; ++f) candidates[f] = best_split(f, lambda);
  });
  for (std::uint64_t level = 0; level < depth; ++level) {
    std::size_t winner = 0;
    double best = kNegInf;
    for (std::size_t f = 0; f < p_; ++f) {
      if (candidates[f].gain > best) {
        best = candidates[f].gain;
        winner = f;
      }
    }
    if (!(best > 0.0)) break;
    const Candidate& c = candidates[winner];
    tree.splits.emplace_back(winner, bins_.edges[winner][c.bin]);
    tree.nan_left.push_back(c.missing_left);
    tree.gains.push_back(c.gain);
    const std::size_t parents = begin_.size() - 1;
    split_partitions(winner, c.bin, c.missing_left);
    if (level + 1 == depth) break;  // no further level reads histograms
    hist_next_.resize(2 * parents * 2 * slots_);
    for_feature_groups(parents, [&](std::size_t first, std::size_t last, std::size_t parent) {
      const std::size_t lo = offset_[first];
      const std::size_t width = offset_[last] - lo;
      const std::size_t left = 2 * parent;
      const std::size_t n_left = begin_[left + 1] - begin_[left];
      const std::size_t n_right = begin_[left + 2] - begin_[left + 1];
      const std::size_t small = n_left <= n_right ? left : left + 1;
      const std::size_t large = small == left ? left + 1 : left;
      scan_rows(first, last, small, hist_of(hist_next_, small));
      const float* ph = hist_of(hist_, parent);
      const float* sh = hist_of(hist_next_, small);
      float* lh = hist_of(hist_next_, large);
      for (const std::size_t base : {lo, slots_ + lo})
        for (std::size_t s = base; s < base + width; ++s) lh[s] = ph[s] - sh[s];
    });
    hist_.swap(hist_next_);
    for_features([&](std::size_t f) { candidates[f] = best_split(f, lambda); });
  }

  const std::size_t leaves = begin_.size() - 1;
  tree.leaf_weights.resize(leaves);
  // Each leaf sums its own rows in list order and marks only them.
  auto weigh = [&](std::size_t leaf) {
    double g = -0.0;
    double h = -0.0;
    for (std::size_t j = begin_[leaf]; j < begin_[leaf + 1]; ++j) {
      g += gradients[rows_[j]];
      h += hessians[rows_[j]];
      row_leaf_[rows_[j]] = static_cast<std::uint32_t>(leaf);
    }
    tree.leaf_weights[leaf] = h + lambda > 0.0 ? -g / (h + lambda) : 0.0;
  };
  if (parallel_ && leaves > 1) {
    parallel_run(leaves, weigh, Grain::Fine);
  } else {
    for (std::size_t leaf = 0; leaf < leaves; ++leaf) weigh(leaf);
  }
  return tree;
}

ObliviousTree build_oblivious_tree(const HistBins& bins, std::span<const double> gradients,
                                   std::span<const double> hessians, double lambda, std::span<const std::size_t> rows,
                                   std::uint64_t depth, std::size_t n_features) {
  ObliviousGrower grower(bins, n_features);
  return grower.grow(gradients, hessians, lambda, rows, depth);
}

}  // namespace torvo
