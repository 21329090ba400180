#include "learner/tree/column_data.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <numeric>

#include "error.hpp"
#include "learner/tree/split_record.hpp"
#include "platform/parallel.hpp"

namespace torvo {

ColumnMajorCopy::ColumnMajorCopy(const Matrix& x) : data_(x.rows() * x.cols()), rows_(x.rows()), cols_(x.cols()) {
  // Blocked transpose: keeps both sides' cache lines warm.
  constexpr std::size_t kBlock = 64;
  const double* src = x.data();
  for (std::size_t r0 = 0; r0 < rows_; r0 += kBlock) {
    const std::size_t r1 = std::min(rows_, r0 + kBlock);
    for (std::size_t c0 = 0; c0 < cols_; c0 += kBlock) {
      const std::size_t c1 = std::min(cols_, c0 + kBlock);
      for (std::size_t r = r0; r < r1; ++r)
        for (std::size_t c = c0; c < c1; ++c) data_[c * rows_ + r] = src[r * cols_ + c];
    }
  }
}

ColumnRanks::ColumnRanks(MatrixView x, std::size_t n_features)
    : data_(x.rows * n_features), bits_(n_features, 0), distinct_(n_features), rows_(x.rows) {
  if (x.rows >= std::numeric_limits<std::uint32_t>::max()) throw InternalFailure("ColumnRanks: too many rows");
  parallel_run(n_features, [&](std::size_t f) {
    const double* col = x.column(f);
    const std::size_t stride = x.row_stride;
    // A radix sort of (order key, row) pairs reads each value once; a sort of row indices compared
    // through the column misses the cache at every comparison. Equal keys are equal values (-0.0 and 0.0
    // share one), so the ranks are those of the values' order.
    std::vector<SortItem> by_value(rows_), tmp(rows_);
    for (std::size_t i = 0; i < rows_; ++i) by_value[i] = {order_key(col[i * stride]), static_cast<std::uint32_t>(i)};
    stable_sort_items(by_value, tmp);
    std::uint32_t* out = data_.data() + f * rows_;
    std::uint32_t rank = 0;
    bool ranks_separate = true;  // every two neighbouring distinct values are separable
    for (std::size_t i = 0; i < rows_; ++i) {
      if (i > 0 && by_value[i - 1].key != by_value[i].key) {
        ++rank;
        ranks_separate &= separable(col[by_value[i - 1].pos * stride], col[by_value[i].pos * stride]);
      }
      out[by_value[i].pos] = rank;
    }
    bits_[f] = static_cast<unsigned>(std::bit_width(rank));
    if (ranks_separate) return;
    // Separability of doubles is monotone in both values, so neighbours decide it for every pair:
    // a rank stands for its value once all neighbouring distinct values are separable.
    std::vector<double>& values = distinct_[f];
    values.reserve(static_cast<std::size_t>(rank) + 1);
    for (std::size_t i = 0; i < rows_; ++i)
      if (i == 0 || by_value[i - 1].key != by_value[i].key) values.push_back(col[by_value[i].pos * stride]);
  }, Grain::Fine);
}

void ColumnRanks::set_column(std::size_t f, std::span<const SortItem> sorted, std::span<const std::size_t> list) {
  std::uint32_t* out = data_.data() + f * rows_;
  std::uint32_t rank = 0;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (i > 0 && sorted[i - 1].key != sorted[i].key) ++rank;
    out[list[sorted[i].pos]] = rank;
  }
  bits_[f] = static_cast<unsigned>(std::bit_width(rank));
}

}  // namespace torvo
