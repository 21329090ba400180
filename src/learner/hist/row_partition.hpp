// Splitting a node's row list into its left rows then its right rows, with exactly the order the
// serial walks give (the order fixes the children's sums).
//
// `swap_walk_partition` is the in-place swap walk: left rows keep their order at the front; the right
// rows end in the order the walk's swaps leave them. `stable_partition_rows` keeps both sides in
// order. Both run on the calling thread at any size: a pass in parallel moves the node's rows between
// the threads' caches and costs more than the walk.
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>
#include <utility>
#include <vector>

namespace torvo {

namespace detail {

// The serial swap walk over rows[0, n) in runs of 64 steps; returns the number of left rows. The run
// before a run picks its loop: with fewer than five rows of a side it branches on the side (well
// predicted then); else it swaps without a branch, a mispredicted side costing more than the stores.
// Where under a third of the rows go left, the first right row stays in a register: reloading it each
// step would wait on the store just made to the same place. Every loop leaves the rows exactly as the
// plain walk does.
template <class Left>
std::size_t swap_walk(std::size_t* rows, std::size_t n, Left& goes_left) {
  constexpr std::size_t kRun = 64;
  constexpr std::size_t kFew = 5;
  std::size_t k = 0;
  std::size_t lefts = 0;
  std::size_t rights = 0;
  for (std::size_t lo = 0; lo < n; lo += kRun) {
    const std::size_t hi = std::min(n, lo + kRun);
    const std::size_t k_before = k;
    if (lefts < kFew || rights < kFew) {
      for (std::size_t d = lo; d < hi; ++d) {
        if (goes_left(rows[d])) {
          std::swap(rows[k], rows[d]);
          ++k;
        }
      }
    } else if (2 * lefts < rights) {
      // rows[k] (the first right row, or the next row when there is none yet) is y throughout.
      std::size_t y = rows[k];
      for (std::size_t d = lo; d < hi; ++d) {
        const std::size_t x = rows[d];
        const std::size_t mask = std::size_t{0} - (goes_left(x) ? std::size_t{1} : std::size_t{0});
        const std::size_t swap = (x ^ y) & mask;
        rows[k] = y ^ swap;
        rows[d] = x ^ swap;
        // After a left row the new first right row is the one after the old; n - 1 stands in past the end.
        const std::size_t next = rows[k + 1 < n ? k + 1 : n - 1];
        y = (next & mask) | (y & ~mask);
        k -= mask;
      }
    } else {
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
    }
    lefts = k - k_before;
    rights = hi - lo - lefts;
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
// after them; returns the number of left rows. `right_rows` is scratch space. Each row is written to
// both lists and only its own side's end moves on: no branch on a side that is often as likely one
// way as the other.
template <class Left>
std::size_t stable_partition_rows(std::span<std::size_t> rows, Left&& goes_left, std::vector<std::size_t>& right_rows) {
  const std::size_t n = rows.size();
  if (right_rows.size() < n) right_rows.resize(n);
  std::size_t* right = right_rows.data();
  std::size_t k = 0;
  std::size_t j = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t r = rows[i];
    const std::size_t left = goes_left(r) ? 1 : 0;
    rows[k] = r;
    right[j] = r;
    k += left;
    j += left ^ 1;
  }
  std::copy(right, right + j, rows.begin() + static_cast<std::ptrdiff_t>(k));
  return k;
}

}  // namespace torvo
