// Splitting a node's row list into its left rows then its right rows, with exactly the order the
// serial walks give (the order fixes the children's sums).
//
// `swap_walk_partition` is the in-place swap walk: left rows keep their order at the front; the right
// rows end in the order the walk's swaps leave them. It runs on the calling thread at any size: a
// pass in parallel moves the node's rows between the threads' caches and costs more than the walk.
// `stable_partition_rows` keeps both sides in order, on many threads for large nodes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "platform/parallel.hpp"

namespace torvo {

// Rows per block of the parallel passes; nodes of fewer rows than kParallelPartitionRows, and every
// node when the pool has one thread, take the one-pass serial walk (the same order, less traffic).
inline constexpr std::size_t kPartitionBlock = 8192;
inline constexpr std::size_t kParallelPartitionRows = 4 * kPartitionBlock;

// Buffers of the parallel passes, reused from node to node.
struct PartitionScratch {
  std::vector<std::size_t> rows;     // the node's rows before the split
  std::vector<std::uint32_t> links;  // per position: 0 for a left row, kRightLink for a right one
  std::vector<std::size_t> block_left;  // per block: left rows before it
};

inline constexpr std::uint32_t kRightLink = std::numeric_limits<std::uint32_t>::max();

namespace detail {

// Copies the rows aside and marks each position (0 for a left row, kRightLink for a right one), then
// gives each block its first left rank (a running sum of the block counts in block order). Returns
// the number of left rows.
template <class Left>
std::size_t mark_rows(std::span<const std::size_t> rows, Left& goes_left, PartitionScratch& scratch) {
  const std::size_t n = rows.size();
  const std::size_t blocks = (n + kPartitionBlock - 1) / kPartitionBlock;
  scratch.rows.resize(n);
  scratch.links.resize(n);
  scratch.block_left.assign(blocks + 1, 0);
  parallel_run(
      blocks,
      [&](std::size_t b) {
        const std::size_t lo = b * kPartitionBlock;
        const std::size_t hi = std::min(n, lo + kPartitionBlock);
        std::size_t c = 0;
        for (std::size_t i = lo; i < hi; ++i) {
          const std::size_t r = rows[i];
          scratch.rows[i] = r;
          const bool left = goes_left(r);
          scratch.links[i] = left ? 0 : kRightLink;
          c += left ? 1 : 0;
        }
        scratch.block_left[b + 1] = c;
      },
      Grain::Fine);
  for (std::size_t b = 0; b < blocks; ++b) scratch.block_left[b + 1] += scratch.block_left[b];
  return scratch.block_left[blocks];
}

inline std::size_t block_count(std::size_t n) { return (n + kPartitionBlock - 1) / kPartitionBlock; }

inline bool serial_walk(std::size_t n) { return n < kParallelPartitionRows || pool_concurrency() == 1; }

// The serial swap walk over rows[0, n) in runs of 64 steps; returns the number of left rows. A run
// whose sides alternate often (the run before it held at least ten rows of each side) swaps without
// a branch: a mispredicted side costs more than the two stores. Either way each step leaves the rows
// exactly as the plain walk does.
template <class Left>
std::size_t swap_walk(std::size_t* rows, std::size_t n, Left& goes_left) {
  constexpr std::size_t kRun = 64;
  constexpr std::size_t kMixed = 10;
  std::size_t k = 0;
  bool mixed = false;
  for (std::size_t lo = 0; lo < n; lo += kRun) {
    const std::size_t hi = std::min(n, lo + kRun);
    const std::size_t k_before = k;
    if (mixed) {
      for (std::size_t d = lo; d < hi; ++d) {
        const std::size_t x = rows[d];
        const std::size_t y = rows[k];
        const std::size_t left = goes_left(x) ? 1 : 0;
        // Masks, not selects: the compiler would branch on a select.
        const std::size_t swap = (x ^ y) & (std::size_t{0} - left);
        rows[k] = y ^ swap;
        rows[d] = x ^ swap;
        k += left;
      }
    } else {
      for (std::size_t d = lo; d < hi; ++d) {
        if (goes_left(rows[d])) {
          std::swap(rows[k], rows[d]);
          ++k;
        }
      }
    }
    const std::size_t lefts = k - k_before;
    mixed = lefts >= kMixed && hi - lo - lefts >= kMixed;
  }
  return k;
}

}  // namespace detail

// Moves the rows for which goes_left(row) holds to the front of `rows` as the swap walk (swap each
// left row with the first right one) leaves them; returns the number of left rows.
template <class Left>
std::size_t swap_walk_partition(std::span<std::size_t> rows, Left&& goes_left) {
  return detail::swap_walk(rows.data(), rows.size(), goes_left);
}

// Moves the left rows, in their order, to the front of `rows` and the right rows, in their order,
// after them; returns the number of left rows.
template <class Left>
std::size_t stable_partition_rows(std::span<std::size_t> rows, Left&& goes_left, PartitionScratch& scratch) {
  const std::size_t n = rows.size();
  if (detail::serial_walk(n)) {
    scratch.rows.clear();
    std::size_t k = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t r = rows[i];
      if (goes_left(r)) {
        rows[k++] = r;
      } else {
        scratch.rows.push_back(r);
      }
    }
    std::copy(scratch.rows.begin(), scratch.rows.end(), rows.begin() + static_cast<std::ptrdiff_t>(k));
    return k;
  }
  const std::size_t n_left = detail::mark_rows(rows, goes_left, scratch);
  const std::size_t* orig = scratch.rows.data();
  const std::uint32_t* links = scratch.links.data();
  parallel_run(
      detail::block_count(n),
      [&](std::size_t b) {
        const std::size_t lo = b * kPartitionBlock;
        const std::size_t hi = std::min(n, lo + kPartitionBlock);
        std::size_t left = scratch.block_left[b];
        std::size_t right = n_left + lo - left;
        for (std::size_t i = lo; i < hi; ++i) {
          if (links[i] == kRightLink) {
            rows[right++] = orig[i];
          } else {
            rows[left++] = orig[i];
          }
        }
      },
      Grain::Fine);
  return n_left;
}

}  // namespace torvo
