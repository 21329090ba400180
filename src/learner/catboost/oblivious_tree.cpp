#include "learner/catboost/oblivious_tree.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <limits>
#include <memory>
#include <utility>

#include "learner/catboost/segment_adds.hpp"
#include "platform/parallel.hpp"

namespace torvo {

namespace {

// The first feature of group k of `groups` over p features (k = groups gives p).
inline std::size_t group_first(std::size_t k, std::size_t groups, std::size_t p) { return k * p / groups; }

constexpr double kNegInf = -std::numeric_limits<double>::infinity();
// Below this many row-feature cells a level's work is cheaper on the calling thread; either way the
// sums are the same, each feature being summed alone.
constexpr std::size_t kParallelCells = 32'768;
// Rows per block of a level's passes over all rows (a block's offsets fit 16 bits).
constexpr std::size_t kRowBlock = 8192;

// The gain term one partition adds for a split whose left side holds (GL, HL) out of (G, H); nothing
// unless both sides have a positive hessian sum. `whole` is the partition's own term, G^2 / (H + lambda),
// the same for every split of it.
inline double partition_term(double g, double h, double gl, double hl, double lambda, double whole) {
  if (!(hl > 0.0) || !(h - hl > 0.0)) return 0.0;
  const double gr = g - gl;
  return gr * gr / (h - hl + lambda) + gl * gl / (hl + lambda) - whole;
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
  n_bins_.resize(p_);
  for (std::size_t f = 0; f < p_; ++f) n_bins_[f] = bins.n_bins(f);
  row_leaf_.assign(p_ == 0 ? 0 : bins.bins[0].size(), 0);
  // Each group's slots side by side per row: a group's scan then reads only its own bytes of a row,
  // not the whole row's cache line.
  const std::size_t groups = p_ == 0 ? 1 : histogram_groups(p_, 1, 0);
  if (groups > 1) {
    const std::size_t n = bins.bins[0].size();
    const std::size_t stride = bins.n_cols();
    group_codes_.resize(groups);
    parallel_run(
        groups,
        [&](std::size_t k) {
          const std::size_t lo = group_first(k, groups, p_);
          const std::size_t width = group_first(k + 1, groups, p_) - lo;
          std::vector<std::uint8_t>& out = group_codes_[k];
          out.resize(n * width);
          for (std::size_t r = 0; r < n; ++r) {
            const std::uint8_t* codes = bins.row_codes.data() + r * stride + lo;
            for (std::size_t i = 0; i < width; ++i)
              out[r * width + i] = static_cast<std::uint8_t>(segment_adds::slot_of(codes[i], n_bins_[lo + i]));
          }
        },
        Grain::Fine);
  }
}

// Sets group `group`'s slots of every scanned partition in `level` to the sums of its rows, added
// row by row in the order given: block by block, and within a block in order. One pass over the
// blocks serves all those partitions, and a block's rows of one partition lie side by side.
void ObliviousGrower::sweep_group(std::size_t group, std::size_t slice, float* level) const {
  const std::size_t lo = group_lo_[group];
  const std::size_t hi = group_lo_[group + 1];
  const std::size_t parts = count_.size();
  const std::size_t width = group_width_[group];
  float* block = level + parts * group_start_[group];
  for (std::size_t part = 0; part < parts; ++part) {
    if (small_[part] != 0 && slice_of_[part] == slice) std::fill_n(block + part * 2 * width, 2 * width, 0.0f);
  }
  // A row's codes: the whole row, or the group's own bytes when the groups are the copied ones (then
  // code i of a row is feature lo + i).
  const bool own = groups_ > 1;
  const std::uint8_t* codes = own ? group_codes_[group].data() : bins_.row_codes.data();
  const std::size_t stride = own ? hi - lo : bins_.n_cols();
  const std::size_t first = own ? lo : 0;
  const std::size_t* offset = local_offset_.data() + first;
  const std::size_t* n_bins = n_bins_.data() + first;
  const std::size_t end_f = hi - first;
  const std::size_t* rows = identity_ ? nullptr : rows_.data();
  for (const Segment& seg : scan_[slice]) {
    float* hist = block + static_cast<std::size_t>(seg.part) * 2 * width;
    const Entry* e = order_.data() + seg.first;
    const std::size_t base = seg.block * kRowBlock;
    if (own && stride < segment_adds::kGroupRunWidths) {
      segment_adds::kGroupSegmentRuns[stride](hist, e, e + seg.size, base, rows, codes, offset);
    } else if (own) {
      segment_adds::add_segment<true>(hist, e, e + seg.size, base, rows, codes, stride, offset, n_bins, lo - first,
                                      end_f);
    } else {
      segment_adds::add_segment<false>(hist, e, e + seg.size, base, rows, codes, stride, offset, n_bins, lo - first,
                                       end_f);
    }
  }
}

ObliviousGrower::Candidate ObliviousGrower::best_split(std::size_t f, double lambda,
                                                      const std::vector<float>& level) const {
  const std::size_t n = bins_.n_bins(f);
  if (n < 2) return {0, kNegInf, true};
  // At most 255 bins per column: the sums fit on the stack.
  std::array<double, 256> gain_right{};
  std::array<double, 256> gain_left{};
  std::array<double, 257> cg{};
  std::array<double, 257> ch{};
  const std::size_t parts = count_.size();
  const std::size_t k = group_of_[f];
  for (std::size_t part = 0; part < parts; ++part) {
    // An empty partition's histogram is exactly zero (it is always the scanned child): no term.
    if (count_[part] == 0) continue;
    const float* sums = group_hist(level, parts, k, part) + 2 * local_offset_[f];
    cg[0] = 0.0;
    ch[0] = 0.0;
    for (std::size_t b = 0; b < n; ++b) {
      cg[b + 1] = cg[b] + static_cast<double>(sums[2 * b]);
      ch[b + 1] = ch[b] + static_cast<double>(sums[2 * b + 1]);
    }
    const double gm = sums[2 * n];
    const double hm = sums[2 * n + 1];
    const double g = cg[n] + gm;
    const double h = ch[n] + hm;
    const double whole = g * g / (h + lambda);
    for (std::size_t b = 0; b + 1 < n; ++b) {
      gain_right[b] += partition_term(g, h, cg[b + 1], ch[b + 1], lambda, whole);
      gain_left[b] += partition_term(g, h, cg[b + 1] + gm, ch[b + 1] + hm, lambda, whole);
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

// Slices a level's scanned partitions are cut into when there are many: enough tasks to keep the
// pool's threads busy while each still reads a fair share of rows.
std::size_t ObliviousGrower::slices_wanted() const {
  constexpr std::size_t kMostSlices = 64;
  return std::clamp<std::size_t>((2 * pool_concurrency() + groups_ - 1) / groups_, 1, kMostSlices);
}

std::size_t ObliviousGrower::row_blocks() const { return (rows_.size() + kRowBlock - 1) / kRowBlock; }

// Moves every row to its child: a partition's left child (codes at most `bin`, and missing codes when
// `missing_left`) is 2 * part, its right child 2 * part + 1. Each block counts its rows per child and
// then groups them by child, keeping their order: their entries, or on the tree's last level (given
// the rows' exact gradients and hessians) those pairs, for the leaf sums.
void ObliviousGrower::split_partitions(std::size_t feature, std::size_t bin, bool missing_left,
                                       const double* gradients, const double* hessians) {
  const std::uint8_t* codes = bins_.bins[feature].data();
  const std::size_t children = 2 * count_.size();
  const std::size_t blocks = row_blocks();
  const std::uint32_t missing_bit = missing_left ? 0 : 1;
  block_counts_.resize(blocks * children);
  seg_start_.resize(blocks * children);
  run_blocks(blocks, [&](std::size_t t) {
    const std::size_t lo = t * kRowBlock;
    const std::size_t hi = std::min(rows_.size(), lo + kRowBlock);
    // Counted apart and stored once (neighbouring blocks' counts share cache lines), in four
    // interleaved tallies so that runs of rows to one child do not wait on each other. The first
    // tally then holds the counts and the second where each child's rows go.
    constexpr std::size_t kTallies = 4;
    std::vector<std::size_t> tallies(kTallies * children, 0);
    std::size_t* counts = tallies.data();
    std::size_t* next = tallies.data() + children;
    auto route = [&](auto code_of) {
      for (std::size_t j = lo; j < hi; ++j) {
        const std::uint8_t c = code_of(j);
        const std::uint32_t bit = c == kMissingBin ? missing_bit : static_cast<std::size_t>(c) > bin ? 1 : 0;
        const std::uint32_t child = 2 * part_[j] + bit;
        part_[j] = child;
        ++tallies[(j % kTallies) * children + child];
      }
    };
    if (identity_) {
      route([&](std::size_t j) { return codes[j]; });
    } else {
      route([&](std::size_t j) { return codes[rows_[j]]; });
    }
    for (std::size_t k = 1; k < kTallies; ++k)
      for (std::size_t c = 0; c < children; ++c) counts[c] += tallies[k * children + c];
    for (std::size_t c = 0, at = lo; c < children; ++c) {
      next[c] = at;
      at += counts[c];
    }
    std::copy_n(counts, children, block_counts_.begin() + static_cast<std::ptrdiff_t>(t * children));
    std::copy_n(next, children, seg_start_.begin() + static_cast<std::ptrdiff_t>(t * children));
    if (gradients == nullptr) {
      for (std::size_t j = lo; j < hi; ++j)
        order_[next[part_[j]]++] = Entry{static_cast<std::uint32_t>(j - lo), {gh_[2 * j], gh_[2 * j + 1]}};
    } else {
      for (std::size_t j = lo; j < hi; ++j) {
        const std::size_t at = next[part_[j]]++;
        const std::size_t r = identity_ ? j : rows_[j];
        leaf_gh_[2 * at] = gradients[r];
        leaf_gh_[2 * at + 1] = hessians[r];
      }
    }
  });
  count_.assign(children, 0);
  for (std::size_t t = 0; t < blocks; ++t)
    for (std::size_t c = 0; c < children; ++c) count_[c] += block_counts_[t * children + c];
}

// Marks the partitions whose histograms the level scans (the root; then of each pair the child with
// fewer rows, the left on a tie, the other taking its parent's minus it) and lists their rows'
// segments, block by block.
void ObliviousGrower::pick_small_children() {
  const std::size_t parts = count_.size();
  small_.assign(parts, 0);
  if (parts == 1) small_[0] = 1;
  for (std::size_t q = 0; 2 * q + 1 < parts; ++q) small_[count_[2 * q] <= count_[2 * q + 1] ? 2 * q : 2 * q + 1] = 1;
  // Slices: the scanned partitions in runs of about equal rows, so that a level's histograms divide
  // into more tasks than there are feature groups.
  std::size_t n_small = 0;
  std::size_t total = 0;
  for (std::size_t c = 0; c < parts; ++c) {
    if (small_[c] == 0) continue;
    ++n_small;
    total += count_[c];
  }
  slices_ = groups_ > 1 && total > 0 ? std::min(n_small, slices_wanted()) : 1;
  slice_of_.assign(parts, 0);
  for (std::size_t c = 0, before = 0; c < parts; ++c) {
    if (small_[c] == 0) continue;
    // One slice (always so when no scanned partition has a row, total 0) takes every partition.
    if (slices_ > 1) slice_of_[c] = static_cast<std::uint8_t>(std::min(slices_ - 1, before * slices_ / total));
    before += count_[c];
  }
  scan_.resize(slices_);
  for (std::vector<Segment>& list : scan_) list.clear();
  for (std::size_t t = 0; t < row_blocks(); ++t) {
    for (std::size_t c = 0; c < parts; ++c) {
      const std::size_t size = block_counts_[t * parts + c];
      if (small_[c] != 0 && size > 0)
        scan_[slice_of_[c]].push_back(Segment{t, seg_start_[t * parts + c], size, static_cast<std::uint32_t>(c)});
    }
  }
}

// The histograms of every partition of the level in `hist_` and each feature's best split: the
// scanned partitions summed group by group, each other child its parent's minus its sibling's.
void ObliviousGrower::level_histograms(std::size_t parents, double lambda, std::vector<Candidate>& candidates) {
  const std::size_t parts = count_.size();
  hist_next_.resize(parts * group_start_[groups_]);
  std::unique_ptr<std::atomic<std::size_t>[]> done(new std::atomic<std::size_t>[groups_]);
  for (std::size_t k = 0; k < groups_; ++k) done[k].store(0, std::memory_order_relaxed);
  run_blocks(groups_ * slices_, [&](std::size_t task) {
    const std::size_t k = task / slices_;
    sweep_group(k, task % slices_, hist_next_.data());
    // The last of a group's slices to finish completes the group (whichever thread that is, the
    // same sums): its partitions' sums are all there.
    if (done[k].fetch_add(1, std::memory_order_acq_rel) + 1 < slices_) return;
    const std::size_t span = 2 * group_width_[k];
    for (std::size_t parent = 0; parent < parents; ++parent) {
      const std::size_t small = small_[2 * parent] != 0 ? 2 * parent : 2 * parent + 1;
      const std::size_t large = small == 2 * parent ? small + 1 : small - 1;
      const float* ph = group_hist(hist_, parents, k, parent);
      const float* sh = group_hist(hist_next_, parts, k, small);
      float* lh = group_hist(hist_next_, parts, k, large);
      for (std::size_t s = 0; s < span; ++s) lh[s] = ph[s] - sh[s];
    }
    // The group's sums of the level are complete: its features' splits need nothing else.
    for (std::size_t f = group_lo_[k]; f < group_lo_[k + 1]; ++f) candidates[f] = best_split(f, lambda, hist_next_);
  });
  hist_.swap(hist_next_);
}

// The group layout of the histograms: `groups` contiguous feature ranges (the copied groups when
// more than one).
void ObliviousGrower::set_groups(std::size_t groups) {
  if (groups == groups_) return;
  groups_ = groups;
  constexpr std::size_t kLine = 8;  // slots (pairs of floats) per cache line
  group_lo_.resize(groups + 1);
  group_width_.resize(groups);
  group_start_.assign(groups + 1, 0);
  group_of_.resize(p_);
  local_offset_.resize(p_);
  for (std::size_t k = 0; k <= groups; ++k) group_lo_[k] = group_first(k, groups, p_);
  for (std::size_t k = 0; k < groups; ++k) {
    const std::size_t used = offset_[group_lo_[k + 1]] - offset_[group_lo_[k]];
    group_width_[k] = (used + kLine - 1) / kLine * kLine + kLine;
    group_start_[k + 1] = group_start_[k] + 2 * group_width_[k];
    for (std::size_t f = group_lo_[k]; f < group_lo_[k + 1]; ++f) {
      group_of_[f] = k;
      local_offset_[f] = offset_[f] - offset_[group_lo_[k]];
    }
  }
}

ObliviousTree ObliviousGrower::grow(std::span<const double> gradients, std::span<const double> hessians,
                                    double lambda, std::span<const std::size_t> rows, std::uint64_t depth) {
  const std::size_t m = rows.size();
  parallel_ = p_ > 1 && m * p_ >= kParallelCells;
  set_groups(parallel_ && group_codes_.size() > 1 ? group_codes_.size() : 1);
  rows_.resize(m);
  leaf_gh_.resize(2 * m);
  gh_.resize(2 * m);
  part_.resize(m);
  count_.assign(1, m);
  const std::size_t blocks = row_blocks();
  order_.resize(m);
  block_counts_.assign(blocks, 0);
  seg_start_.assign(blocks, 0);
  std::vector<std::uint8_t> block_identity(blocks, 0);
  run_blocks(blocks, [&](std::size_t t) {
    const std::size_t hi = std::min(m, (t + 1) * kRowBlock);
    bool identity = true;
    for (std::size_t j = t * kRowBlock; j < hi; ++j) {
      rows_[j] = rows[j];
      identity = identity && rows[j] == j;
      gh_[2 * j] = static_cast<float>(gradients[rows[j]]);
      gh_[2 * j + 1] = static_cast<float>(hessians[rows[j]]);
      part_[j] = 0;
      order_[j] = Entry{static_cast<std::uint32_t>(j - t * kRowBlock), {gh_[2 * j], gh_[2 * j + 1]}};
    }
    block_counts_[t] = hi - t * kRowBlock;
    seg_start_[t] = t * kRowBlock;
    block_identity[t] = identity ? 1 : 0;
  });
  identity_ = std::all_of(block_identity.begin(), block_identity.end(), [](std::uint8_t b) { return b != 0; });

  ObliviousTree tree;
  std::vector<Candidate> candidates(p_);
  bool grouped_exact = false;
  pick_small_children();
  level_histograms(0, lambda, candidates);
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
    const std::size_t parents = count_.size();
    const bool last = level + 1 == depth;
    // The last level groups the rows' exact derivatives for the leaves' sums instead of entries.
    split_partitions(winner, c.bin, c.missing_left, last ? gradients.data() : nullptr,
                     last ? hessians.data() : nullptr);
    grouped_exact = last;
    if (last) break;  // no further level reads histograms
    pick_small_children();
    level_histograms(parents, lambda, candidates);
  }

  // Each leaf sums its own rows in the order given, block by block; a task takes a range of leaves.
  const std::size_t leaves = count_.size();
  tree.leaf_weights.resize(leaves);
  const std::size_t tasks = parallel_ ? std::min(leaves, std::max<std::size_t>(pool_concurrency(), 1)) : 1;
  run_blocks(tasks, [&](std::size_t task) {
    for (std::size_t leaf = task * leaves / tasks; leaf < (task + 1) * leaves / tasks; ++leaf) {
      double g = -0.0;
      double h = -0.0;
      for (std::size_t t = 0; t < blocks; ++t) {
        const std::size_t first = seg_start_[t * leaves + leaf];
        const std::size_t size = block_counts_[t * leaves + leaf];
        if (grouped_exact) {
          for (std::size_t i = first; i < first + size; ++i) {
            g += leaf_gh_[2 * i];
            h += leaf_gh_[2 * i + 1];
          }
          continue;
        }
        // A tree that stopped early: its rows' derivatives are read where they are.
        for (std::size_t i = first; i < first + size; ++i) {
          const std::size_t j = t * kRowBlock + order_[i].offset;
          g += gradients[rows_[j]];
          h += hessians[rows_[j]];
        }
      }
      tree.leaf_weights[leaf] = h + lambda > 0.0 ? -g / (h + lambda) : 0.0;
    }
  });
  // Rows are marked block by block (the rows given are distinct).
  run_blocks(blocks, [&](std::size_t t) {
    const std::size_t hi = std::min(m, (t + 1) * kRowBlock);
    for (std::size_t j = t * kRowBlock; j < hi; ++j) row_leaf_[rows_[j]] = part_[j];
  });
  return tree;
}

ObliviousTree build_oblivious_tree(const HistBins& bins, std::span<const double> gradients,
                                   std::span<const double> hessians, double lambda, std::span<const std::size_t> rows,
                                   std::uint64_t depth, std::size_t n_features) {
  ObliviousGrower grower(bins, n_features);
  return grower.grow(gradients, hessians, lambda, rows, depth);
}

}  // namespace torvo
