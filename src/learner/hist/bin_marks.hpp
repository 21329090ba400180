// Which bins of a histogram block hold a sum other than +0.0: one bit per bin, four words per
// column position. A node with fewer rows than bins fills few of them, so clearing, summing,
// subtracting and searching its histograms over the marked bins costs in proportion to its rows. The
// blocks hold the same values as when every bin is written: a bin left unmarked holds +0.0.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "learner/hist/hist_bins.hpp"

namespace torvo {

inline constexpr std::size_t kMarkWords = 4;

// f(bin) for each marked bin, ascending.
template <class F>
inline void for_each_mark(const std::uint64_t* marks, F&& f) {
  for (std::size_t w = 0; w < kMarkWords; ++w) {
    for (std::uint64_t bits = marks[w]; bits != 0; bits &= bits - 1)
      f(w * 64 + static_cast<std::size_t>(std::countr_zero(bits)));
  }
}

inline std::size_t mark_count(const std::uint64_t* marks) {
  std::size_t c = 0;
  for (std::size_t w = 0; w < kMarkWords; ++w) c += static_cast<std::size_t>(std::popcount(marks[w]));
  return c;
}

inline bool holds_sum(double g, double h) {
  return std::bit_cast<std::uint64_t>(g) != 0 || std::bit_cast<std::uint64_t>(h) != 0;
}

inline void set_mark(std::uint64_t* marks, std::size_t b, bool on) {
  const std::uint64_t bit = std::uint64_t{1} << (b % 64);
  marks[b / 64] = on ? marks[b / 64] | bit : marks[b / 64] & ~bit;
}

// Marks exactly the bins of a block's first `nb` that hold a sum (after every bin was written).
inline void mark_block(const double* block, std::size_t nb, std::size_t nb_max, std::uint64_t* marks) {
  for (std::size_t w = 0; w < kMarkWords; ++w) marks[w] = 0;
  for (std::size_t b = 0; b < nb; ++b)
    if (holds_sum(block[b], block[nb_max + b])) marks[b / 64] |= std::uint64_t{1} << (b % 64);
}

// accumulate_rows for the positions [lo, hi) of blocks whose bins outside `marks` (kMarkWords per
// position) hold +0.0: the marked bins are cleared, then each row adds its pair in list order to its
// code's bin, which is marked (and unmarked again if it sums to +0.0). The sums are accumulate_rows'
// bit for bit: each starts at +0.0 and adds its rows in the same order.
inline void accumulate_marked(const HistBins& bins, std::span<const std::size_t> columns, std::size_t lo,
                              std::size_t hi, std::span<const std::size_t> rows, const double* gh,
                              const HistLayout& out, std::uint64_t* marks) {
  const std::size_t nb_max = out.nb_max;
  for (std::size_t i = lo; i < hi; ++i) {
    double* block = out.level + i * out.stride;
    std::uint64_t* m = marks + i * kMarkWords;
    for_each_mark(m, [&](std::size_t b) {
      block[b] = 0.0;
      block[nb_max + b] = 0.0;
    });
    for (std::size_t w = 0; w < kMarkWords; ++w) m[w] = 0;
    const std::uint8_t* codes = bins.bins[columns[i]].data();
    double mg = 0.0;
    double mh = 0.0;
    for (std::size_t j = 0; j < rows.size(); ++j) {
      const std::uint8_t c = codes[rows[j]];
      if (c == kMissingBin) {
        mg += gh[2 * j];
        mh += gh[2 * j + 1];
        continue;
      }
      block[c] += gh[2 * j];
      block[nb_max + c] += gh[2 * j + 1];
      m[c / 64] |= std::uint64_t{1} << (c % 64);
    }
    block[2 * nb_max] = mg;
    block[2 * nb_max + 1] = mh;
    // Rows whose pairs cancel leave +0.0: such a bin is no different from an empty one.
    for_each_mark(m, [&](std::size_t b) {
      if (!holds_sum(block[b], block[nb_max + b])) set_mark(m, b, false);
    });
  }
}

// derived -= own over one position's blocks, where own's bins outside `own_marks` hold +0.0 (and so
// leave derived's as they are); derived's marks follow.
inline void subtract_marked(double* derived, const double* own, std::size_t nb_max, std::uint64_t* derived_marks,
                            const std::uint64_t* own_marks) {
  for_each_mark(own_marks, [&](std::size_t b) {
    derived[b] = derived[b] - own[b];
    derived[nb_max + b] = derived[nb_max + b] - own[nb_max + b];
    set_mark(derived_marks, b, holds_sum(derived[b], derived[nb_max + b]));
  });
  derived[2 * nb_max] = derived[2 * nb_max] - own[2 * nb_max];
  derived[2 * nb_max + 1] = derived[2 * nb_max + 1] - own[2 * nb_max + 1];
}

}  // namespace torvo
