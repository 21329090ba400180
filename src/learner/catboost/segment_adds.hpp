// The inner loops of the oblivious trees' histograms: the rows of one partition's segment added to
// its sums, a (gradient, hessian) pair of floats per slot, each row's pair added to one slot per
// feature in row order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "learner/catboost/oblivious_tree.hpp"
#include "learner/hist/hist_bins.hpp"

namespace torvo::segment_adds {

// The slot of a code in a feature's histogram: its bin, or the missing slot after the bins.
inline std::size_t slot_of(std::uint8_t code, std::size_t n_bins) {
  return code == kMissingBin ? n_bins : static_cast<std::size_t>(code);
}

constexpr std::size_t kUnroll = 16;
// Rows looked ahead when a pass reads scattered rows.
constexpr std::ptrdiff_t kAhead = 8;

// A gradient and a hessian, added to a slot's pair of sums in one vector add: each lane is the same
// single-precision add as a scalar one.
using GradPair = float __attribute__((vector_size(8)));

// Adds (g, h) to the sums of the slot of feature `f`'s code in `row` (pairs of floats, slot by slot).
// With `kSlots` the row holds slots already (the groups' own copies), not codes.
template <bool kSlots>
inline void add_row(float* hist, const std::size_t* offset, const std::size_t* n_bins, const std::uint8_t* row,
                    std::size_t f, GradPair gh) {
  const std::size_t slot = kSlots ? row[f] : slot_of(row[f], n_bins[f]);
  float* cell = hist + 2 * (offset[f] + slot);
  GradPair sums;
  std::memcpy(&sums, cell, sizeof sums);
  sums += gh;
  std::memcpy(cell, &sums, sizeof sums);
}

template <bool kSlots, std::size_t... U>
inline void add_row_run([[maybe_unused]] float* hist, [[maybe_unused]] const std::size_t* offset,
                        [[maybe_unused]] const std::size_t* n_bins, [[maybe_unused]] const std::uint8_t* row,
                        [[maybe_unused]] std::size_t f, [[maybe_unused]] GradPair gh, std::index_sequence<U...>) {
  (add_row<kSlots>(hist, offset, n_bins, row, f + U, gh), ...);
}

// The last (hi - lo) % kUnroll features, also in straight-line code: one function per count.
using TailRun = void (*)(float*, const std::size_t*, const std::size_t*, const std::uint8_t*, std::size_t, GradPair);
template <bool kSlots, std::size_t K>
void add_row_tail(float* hist, const std::size_t* offset, const std::size_t* n_bins, const std::uint8_t* row,
                  std::size_t f, GradPair gh) {
  add_row_run<kSlots>(hist, offset, n_bins, row, f, gh, std::make_index_sequence<K>{});
}
template <bool kSlots, std::size_t... K>
constexpr std::array<TailRun, sizeof...(K)> tail_runs(std::index_sequence<K...>) {
  return {&add_row_tail<kSlots, K>...};
}
template <bool kSlots>
constexpr std::array<TailRun, kUnroll> kTailRuns = tail_runs<kSlots>(std::make_index_sequence<kUnroll>{});

// Adds every row of segment [e, end) of block `base` to `hist`, features [f0, end_f) of each row.
template <bool kSlots>
void add_segment(float* hist, const ObliviousRowEntry* e, const ObliviousRowEntry* end, std::size_t base,
                 const std::size_t* rows, const std::uint8_t* codes, std::size_t stride, const std::size_t* offset,
                 const std::size_t* n_bins, std::size_t f0, std::size_t end_f) {
  const TailRun tail = kTailRuns<kSlots>[(end_f - f0) % kUnroll];
  for (; e != end; ++e) {
    // A segment's rows are scattered over its block: fetch a few rows ahead.
    if (end - e > kAhead) {
      const std::size_t ahead = base + e[kAhead].offset;
      __builtin_prefetch(codes + (rows == nullptr ? ahead : rows[ahead]) * stride);
    }
    const std::size_t j = base + e->offset;
    const std::uint8_t* row = codes + (rows == nullptr ? j : rows[j]) * stride;
    GradPair gh;
    std::memcpy(&gh, e->gh, sizeof gh);
    std::size_t f = f0;
    // Sixteen features at a time in straight-line code: a rolled loop's loads of one slot wait on
    // its stores to another.
    for (; f + kUnroll <= end_f; f += kUnroll)
      add_row_run<kSlots>(hist, offset, n_bins, row, f, gh, std::make_index_sequence<kUnroll>{});
    tail(hist, offset, n_bins, row, f, gh);
  }
}

// The same for a group's own copy of exactly W features (slots, row by row, features from 0): the
// whole row in straight-line code, with no call per row.
using SegmentRun = void (*)(float*, const ObliviousRowEntry*, const ObliviousRowEntry*, std::size_t,
                            const std::size_t*, const std::uint8_t*, const std::size_t*);
template <std::size_t W>
void add_group_segment(float* hist, const ObliviousRowEntry* e, const ObliviousRowEntry* end, std::size_t base,
                       const std::size_t* rows, const std::uint8_t* codes, const std::size_t* offset) {
  // No look-ahead: a group's copy is small enough to stay in the core's cache from level to level.
  for (; e != end; ++e) {
    const std::size_t j = base + e->offset;
    const std::uint8_t* row = codes + (rows == nullptr ? j : rows[j]) * W;
    GradPair gh;
    std::memcpy(&gh, e->gh, sizeof gh);
    add_row_run<true>(hist, offset, nullptr, row, 0, gh, std::make_index_sequence<W>{});
  }
}
template <std::size_t... W>
constexpr std::array<SegmentRun, sizeof...(W)> group_segment_runs(std::index_sequence<W...>) {
  return {&add_group_segment<W>...};
}
constexpr std::size_t kGroupRunWidths = 17;  // own copies of up to 16 features
constexpr std::array<SegmentRun, kGroupRunWidths> kGroupSegmentRuns =
    group_segment_runs(std::make_index_sequence<kGroupRunWidths>{});

}  // namespace torvo::segment_adds
