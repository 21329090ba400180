#include "learner/tree/column_data.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <numeric>

#include "error.hpp"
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
    : data_(x.rows * n_features), bits_(n_features, 0), rows_(x.rows) {
  if (x.rows >= std::numeric_limits<std::uint32_t>::max()) throw InternalFailure("ColumnRanks: too many rows");
  parallel_run(n_features, [&](std::size_t f) {
    const double* col = x.column(f);
    const std::size_t stride = x.row_stride;
    std::vector<std::uint32_t> by_value(rows_);
    std::iota(by_value.begin(), by_value.end(), std::uint32_t{0});
    std::sort(by_value.begin(), by_value.end(),
              [&](std::uint32_t a, std::uint32_t b) { return col[a * stride] < col[b * stride]; });
    std::uint32_t* out = data_.data() + f * rows_;
    std::uint32_t rank = 0;
    for (std::size_t i = 0; i < rows_; ++i) {
      if (i > 0 && col[by_value[i - 1] * stride] < col[by_value[i] * stride]) ++rank;
      out[by_value[i]] = rank;
    }
    bits_[f] = static_cast<unsigned>(std::bit_width(rank));
  }, Grain::Fine);
}

}  // namespace torvo
