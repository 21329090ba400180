/*
 * A Matrix either owns its cells in data_ or borrows cells that keeper_ keeps alive, and cells_
 * points at whichever of the two is read. Copying always yields owned cells. Moving carries both
 * the storage and the keeper across and leaves the source with null cells. values() works only on
 * owned cells, and own_cells turns borrowed cells into owned ones.
 */
#include "platform/matrix.hpp"

#include <algorithm>
#include <utility>

namespace torvo {

Matrix::Matrix(std::size_t rows, std::size_t cols, MatrixValues data)
    : rows_(rows), cols_(cols), data_(std::move(data)), cells_(data_.data()) {
  // The shape must match the data exactly: a 2 x 3 matrix needs 6 values, or the constructor
  // throws.
  if (data_.size() != rows * cols) throw InternalFailure("Matrix: data size does not match its shape");
}

Matrix Matrix::borrowed(std::size_t rows, std::size_t cols, const double* cells, Keeper keeper) {
  // A borrowed matrix must have a keeper; null cells are allowed only when rows * cols is 0.
  if (keeper == nullptr || (cells == nullptr && rows * cols != 0))
    throw InternalFailure("Matrix: borrowed cells without a keeper");
  Matrix out;
  out.rows_ = rows;
  out.cols_ = cols;
  out.cells_ = cells;
  out.keeper_ = std::move(keeper);
  return out;
}

// The copy reads through cells_, so copying a borrowed matrix gives an owned one, and the keeper
// is not shared.
Matrix::Matrix(const Matrix& other)
    : rows_(other.rows_), cols_(other.cols_), data_(other.cells_, other.cells_ + other.rows_ * other.cols_),
      cells_(data_.data()) {}

Matrix::Matrix(Matrix&& other) noexcept
    : rows_(other.rows_), cols_(other.cols_), data_(std::move(other.data_)),
      cells_(std::exchange(other.cells_, nullptr)), keeper_(std::move(other.keeper_)) {
  other.data_.clear();
}

Matrix& Matrix::operator=(const Matrix& other) {
  // Copy assignment builds a temporary copy and move-assigns it.
  if (this != &other) *this = Matrix(other);
  return *this;
}

Matrix& Matrix::operator=(Matrix&& other) noexcept {
  if (this == &other) return *this;
  rows_ = other.rows_;
  cols_ = other.cols_;
  data_ = std::move(other.data_);
  other.data_.clear();
  cells_ = std::exchange(other.cells_, nullptr);
  keeper_ = std::move(other.keeper_);
  return *this;
}

const MatrixValues& Matrix::values() const {
  if (keeper_) throw InternalFailure("Matrix: borrowed cells have no owned storage; read them through cells()");
  return data_;
}

void Matrix::own_cells() {
  // The cells are copied before the keeper is dropped, because the keeper may be the only thing
  // keeping the borrowed cells alive.
  data_.assign(cells_, cells_ + rows_ * cols_);
  cells_ = data_.data();
  keeper_.reset();
}

bool Matrix::operator==(const Matrix& other) const {
  if (rows_ != other.rows_ || cols_ != other.cols_) return false;
  const auto a = cells(), b = other.cells();
  // The shapes are compared first, then the cells one by one with ==, so any NaN cell makes two
  // matrices unequal.
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

Matrix Matrix::select_rows(std::span<const std::size_t> indices) const {
  // The output starts unwritten, but every row is then overwritten by the copy; indices may
  // repeat.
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
  // The inner sizes must agree: 2 x 3 times 3 x 4 gives 2 x 4, while 2 x 3 times 2 x 4 is refused.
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
