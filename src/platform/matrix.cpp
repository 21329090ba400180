#include "platform/matrix.hpp"

#include <algorithm>

namespace torvo {

Matrix::Matrix(std::size_t rows, std::size_t cols, MatrixValues data)
    : rows_(rows), cols_(cols), data_(std::move(data)) {
  if (data_.size() != rows * cols) throw InternalFailure("Matrix: data size does not match its shape");
}

Matrix Matrix::select_rows(std::span<const std::size_t> indices) const {
  Matrix out = uninitialized(indices.size(), cols_);
  for (std::size_t i = 0; i < indices.size(); ++i) {
    auto src = row(indices[i]);
    std::copy(src.begin(), src.end(), out.row_mut(i).begin());
  }
  return out;
}

std::vector<double> Matrix::column(std::size_t c) const {
  std::vector<double> out(rows_);
  for (std::size_t r = 0; r < rows_; ++r) out[r] = (*this)(r, c);
  return out;
}

Matrix Matrix::transpose() const {
  Matrix out = uninitialized(cols_, rows_);
  for (std::size_t r = 0; r < rows_; ++r)
    for (std::size_t c = 0; c < cols_; ++c) out(c, r) = (*this)(r, c);
  return out;
}

Result<Matrix> Matrix::product(const Matrix& other) const {
  if (cols_ != other.rows_) return TorvoError::dimension_mismatch(cols_, other.rows_);
  Matrix out(rows_, other.cols_);
  // i-k-j order: each output entry sums its terms in ascending k, the same on every machine.
  for (std::size_t i = 0; i < rows_; ++i) {
    double* dst = out.data() + i * other.cols_;
    for (std::size_t k = 0; k < cols_; ++k) {
      const double a = (*this)(i, k);
      const double* src = other.data() + k * other.cols_;
      for (std::size_t j = 0; j < other.cols_; ++j) dst[j] += a * src[j];
    }
  }
  return out;
}

}  // namespace torvo
