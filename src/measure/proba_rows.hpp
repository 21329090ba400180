// A read-only view of probability rows: the rows of a matrix, or rows of differing lengths
// (as callers outside the core may hand them over).
#pragma once

#include <cstddef>
#include <span>

#include "platform/matrix.hpp"

namespace torvo {

class ProbaRows {
 public:
  explicit ProbaRows(const Matrix& matrix)
      : data_(matrix.data()), n_rows_(matrix.rows()), cols_(matrix.cols()) {}
  // Row i is values[offsets[i], offsets[i + 1]); offsets has one entry more than there are rows.
  ProbaRows(std::span<const double> values, std::span<const std::size_t> offsets)
      : data_(values.data()), n_rows_(offsets.empty() ? 0 : offsets.size() - 1), offsets_(offsets) {}

  std::size_t size() const { return n_rows_; }
  std::span<const double> row(std::size_t i) const {
    if (offsets_.empty()) return {data_ + i * cols_, cols_};
    return {data_ + offsets_[i], offsets_[i + 1] - offsets_[i]};
  }

 private:
  const double* data_ = nullptr;
  std::size_t n_rows_ = 0;
  std::size_t cols_ = 0;
  std::span<const std::size_t> offsets_;
};

}  // namespace torvo
