#include "learner/catboost/oblivious_byte_walk.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace torvo {

namespace {

// Codes run 1..=255 for present values: at most 254 thresholds a column.
constexpr std::size_t kMaxBorders = 254;
// A NaN threshold sends every present value to bit 0: no code is above this cut.
constexpr std::uint8_t kNeverCut = 255;

}  // namespace

std::optional<ObliviousByteWalk> ObliviousByteWalk::build(const std::vector<ObliviousTree>& all,
                                                          std::size_t first, std::size_t step, double learning_rate) {
  // Every level's (feature, threshold), by feature, then by threshold with NaN last: each read
  // column's distinct thresholds (0.0 and -0.0 cut alike) become its borders. One sort, no map:
  // prediction builds this on every call.
  std::vector<std::pair<std::uint64_t, double>> cuts;
  std::size_t leaves = 0;
  for (std::size_t t = first; t < all.size(); t += step) {
    cuts.insert(cuts.end(), all[t].splits.begin(), all[t].splits.end());
    leaves += all[t].leaf_weights.size();
  }
  const std::size_t levels = cuts.size();
  std::sort(cuts.begin(), cuts.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    const bool a_nan = a.second != a.second;
    const bool b_nan = b.second != b.second;
    return a_nan != b_nan ? b_nan : a.second < b.second;
  });
  ObliviousByteWalk walk;
  walk.first_border_.push_back(0);
  for (std::size_t i = 0; i < cuts.size();) {
    const std::uint64_t feature = cuts[i].first;
    const std::size_t start = walk.borders_.size();
    for (; i < cuts.size() && cuts[i].first == feature; ++i) {
      const double v = cuts[i].second;
      if (v == v && (walk.borders_.size() == start || walk.borders_.back() != v)) walk.borders_.push_back(v);
    }
    const std::size_t count = walk.borders_.size() - start;
    if (count > kMaxBorders) return std::nullopt;
    walk.columns_.push_back(feature);
    // The search halves a power-of-two range; NaN padding is never at or below a value.
    std::size_t size = 1;
    while (size < count + 1) size *= 2;
    walk.borders_.resize(start + size, std::numeric_limits<double>::quiet_NaN());
    walk.first_border_.push_back(walk.borders_.size());
  }
  walk.level_column_.reserve(levels);
  walk.cut_.reserve(levels);
  walk.missing_bit_.reserve(levels);
  walk.scaled_.reserve(leaves);
  walk.first_level_.push_back(0);
  for (std::size_t t = first; t < all.size(); t += step) {
    const ObliviousTree& tree = all[t];
    for (std::size_t i = 0; i < tree.splits.size(); ++i) {
      const auto [feature, threshold] = tree.splits[i];
      const auto column = static_cast<std::size_t>(
          std::lower_bound(walk.columns_.begin(), walk.columns_.end(), feature) - walk.columns_.begin());
      walk.level_column_.push_back(static_cast<std::uint32_t>(column));
      const double* borders = walk.borders_.data() + walk.first_border_[column];
      const double* borders_end = walk.borders_.data() + walk.first_border_[column + 1];
      // v >= borders[j] exactly when at least j + 1 borders are at or below v: a code above j + 1.
      // (lower_bound stops at the first NaN pad: a NaN is neither below nor above.)
      walk.cut_.push_back(threshold == threshold
                              ? static_cast<std::uint8_t>(std::lower_bound(borders, borders_end, threshold) - borders + 1)
                              : kNeverCut);
      walk.missing_bit_.push_back(i < tree.nan_left.size() && !tree.nan_left[i] ? 1 : 0);
    }
    walk.first_level_.push_back(walk.level_column_.size());
    walk.first_leaf_.push_back(walk.scaled_.size());
    for (const double w : tree.leaf_weights) walk.scaled_.push_back(w * learning_rate);
  }
  return walk;
}

namespace {

// The codes of `count` cells `p` apart against `borders` (2^Steps entries, NaN padded): one more than
// the count of borders at or below the cell, 0 for a missing cell. A branch-free bisection per cell,
// four cells at a time so that their chains of loads overlap.
template <std::size_t Steps>
void search_column(const double* borders, const double* cell, std::size_t p, std::size_t count, std::uint8_t* out) {
  constexpr std::size_t kWays = 4;
  std::size_t r = 0;
  for (; r + kWays <= count; r += kWays) {
    double v[kWays];
    std::size_t at[kWays] = {};
    for (std::size_t k = 0; k < kWays; ++k) v[k] = cell[(r + k) * p];
    for (std::size_t step = (std::size_t{1} << Steps) / 2; step > 0; step /= 2)
      for (std::size_t k = 0; k < kWays; ++k) at[k] += borders[at[k] + step - 1] <= v[k] ? step : 0;
    for (std::size_t k = 0; k < kWays; ++k) out[r + k] = v[k] == v[k] ? static_cast<std::uint8_t>(at[k] + 1) : 0;
  }
  for (; r < count; ++r) {
    const double v = cell[r * p];
    std::size_t at = 0;
    for (std::size_t step = (std::size_t{1} << Steps) / 2; step > 0; step /= 2) at += borders[at + step - 1] <= v ? step : 0;
    out[r] = v == v ? static_cast<std::uint8_t>(at + 1) : 0;
  }
}

using SearchColumn = void (*)(const double*, const double*, std::size_t, std::size_t, std::uint8_t*);
// By the log2 of a column's border count (at most 256 entries).
constexpr SearchColumn kSearchColumn[] = {&search_column<0>, &search_column<1>, &search_column<2>,
                                          &search_column<3>, &search_column<4>, &search_column<5>,
                                          &search_column<6>, &search_column<7>, &search_column<8>};

}  // namespace

void ObliviousByteWalk::quantize(const double* x, std::size_t p, std::size_t lo, std::size_t count,
                                 std::uint8_t* codes) const {
  for (std::size_t c = 0; c < columns_.size(); ++c) {
    const std::size_t size = first_border_[c + 1] - first_border_[c];
    kSearchColumn[std::bit_width(size) - 1](borders_.data() + first_border_[c], x + lo * p + columns_[c], p, count,
                                             codes + c * kRows);
  }
}

#if defined(__SSE2__)
namespace {

// Appends one level's bit to the byte indices of sixteen rows: SSE2 compares signed bytes, so codes
// and the cut are moved into the signed range (`bias`); an all-ones compare is -1, so index * 2 - bit
// appends it. A missing value (code 0) sets the bit when `missing` is all ones.
inline __m128i append_bit(__m128i index, const std::uint8_t* codes, __m128i cut, __m128i missing, __m128i bias) {
  const __m128i code = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(codes)), bias);
  const __m128i bit = _mm_or_si128(_mm_cmpgt_epi8(code, cut), _mm_and_si128(_mm_cmpeq_epi8(code, bias), missing));
  return _mm_sub_epi8(_mm_add_epi8(index, index), bit);
}

}  // namespace
#endif

void ObliviousByteWalk::add_leaves(std::size_t t, const std::uint8_t* codes, std::size_t count, double* scores,
                                   std::size_t stride) const {
  const std::size_t begin = first_level_[t];
  const std::size_t end = first_level_[t + 1];
  const double* scaled = scaled_.data() + first_leaf_[t];
  std::size_t r = 0;
#if defined(__SSE2__)
  // Sixteen rows a register while the index fits a byte. A full block keeps its eight registers of
  // indices for the whole tree, level by level; a short one goes sixteen rows at a time.
  if (end - begin <= 8) {
    const __m128i bias = _mm_set1_epi8(static_cast<char>(0x80));
    alignas(16) std::uint8_t lanes[kRows];
    auto level_masks = [&](std::size_t i) {
      return std::pair{_mm_set1_epi8(static_cast<char>(cut_[i] ^ 0x80)),
                       _mm_set1_epi8(static_cast<char>(missing_bit_[i] != 0 ? 0xFF : 0))};
    };
    if (count == kRows) {
      static_assert(kRows == 128);
      __m128i index[8] = {};
      for (std::size_t i = begin; i < end; ++i) {
        const auto [cut, missing] = level_masks(i);
        const std::uint8_t* column = codes + level_column_[i] * kRows;
        for (std::size_t g = 0; g < 8; ++g) index[g] = append_bit(index[g], column + 16 * g, cut, missing, bias);
      }
      for (std::size_t g = 0; g < 8; ++g) _mm_store_si128(reinterpret_cast<__m128i*>(lanes + 16 * g), index[g]);
      for (std::size_t k = 0; k < kRows; ++k) scores[k * stride] = scores[k * stride] + scaled[lanes[k]];
      return;
    }
    for (; r + 16 <= count; r += 16) {
      __m128i index = _mm_setzero_si128();
      for (std::size_t i = begin; i < end; ++i) {
        const auto [cut, missing] = level_masks(i);
        index = append_bit(index, codes + level_column_[i] * kRows + r, cut, missing, bias);
      }
      _mm_store_si128(reinterpret_cast<__m128i*>(lanes), index);
      for (std::size_t k = 0; k < 16; ++k) scores[(r + k) * stride] = scores[(r + k) * stride] + scaled[lanes[k]];
    }
  }
#endif
  for (; r < count; ++r) {
    std::size_t index = 0;
    for (std::size_t i = begin; i < end; ++i) {
      const std::uint8_t code = codes[level_column_[i] * kRows + r];
      const std::size_t bit = static_cast<std::size_t>(code > cut_[i]) | (static_cast<std::size_t>(code == 0) &
                                                                            missing_bit_[i]);
      index = 2 * index + bit;
    }
    scores[r * stride] = scores[r * stride] + scaled[index];
  }
}

}  // namespace torvo
