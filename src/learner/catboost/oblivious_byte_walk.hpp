// Oblivious trees scored on byte codes. A block's cells become, column by column, one more than the
// count of the model's thresholds for that column at or below the value (0 for a missing value), so
// each level is one byte compare: a present value is at or above a threshold exactly when its code
// passes the threshold's position. Each row gets the same index as `ObliviousTree::leaf_index`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "learner/catboost/oblivious_tree.hpp"

namespace torvo {

class ObliviousByteWalk {
 public:
  static constexpr std::size_t kRows = 128;

  // The walk of trees first, first + step, ... (numbered 0, 1, ... here). Nothing when some column
  // has more distinct thresholds than a byte code tells apart (a trained output's trees use at most
  // 253 a column: one binning's edges). Leaf weights are taken times `learning_rate` once here: the
  // same product a row would compute.
  static std::optional<ObliviousByteWalk> build(const std::vector<ObliviousTree>& trees, std::size_t first,
                                                std::size_t step, double learning_rate);

  // Bytes per row of a code block: one per column the trees read.
  std::size_t code_columns() const { return columns_.size(); }

  // Fills `codes` (code_columns() x kRows, column-major) from rows [lo, lo + count) of the row-major
  // matrix `x` (p columns), count <= kRows.
  void quantize(const double* x, std::size_t p, std::size_t lo, std::size_t count, std::uint8_t* codes) const;

  // scores[r * stride] = scores[r * stride] + tree t's leaf weight * learning_rate, for row r of the
  // `count` rows quantized into `codes`.
  void add_leaves(std::size_t t, const std::uint8_t* codes, std::size_t count, double* scores,
                  std::size_t stride) const;

 private:
  std::vector<std::uint64_t> columns_;    // code column -> source column
  std::vector<std::size_t> first_border_;  // code column c's borders at [first_border_[c], first_border_[c + 1])
  std::vector<double> borders_;           // ascending, padded with NaN to a power of two
  std::vector<std::size_t> first_level_;   // tree t's levels at [first_level_[t], first_level_[t + 1])
  std::vector<std::uint32_t> level_column_;  // per level: its code column
  std::vector<std::uint8_t> cut_;            // per level: a code above it sets the bit
  std::vector<std::uint8_t> missing_bit_;    // per level: 1 when a missing value sets the bit
  std::vector<double> scaled_;            // every tree's leaf weights times the learning rate
  std::vector<std::size_t> first_leaf_;   // tree t's at scaled_[first_leaf_[t]]
};

}  // namespace torvo
