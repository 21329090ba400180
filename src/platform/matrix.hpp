// Owned row-major matrix of doubles: the only matrix type the core works with.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "error.hpp"
#include "platform/default_init_allocator.hpp"

namespace torvo {

// A matrix's cells, row-major. Sizing it leaves new cells unwritten, so producers that write every
// cell (often from many threads) skip a serial zero fill.
using MatrixValues = std::vector<double, DefaultInitAllocator<double>>;

class Matrix {
 public:
  Matrix() = default;
  Matrix(std::size_t rows, std::size_t cols, double fill = 0.0) : rows_(rows), cols_(cols), data_(rows * cols, fill) {}
  // Takes `data` (rows * cols values, row-major) over; the size is a precondition.
  Matrix(std::size_t rows, std::size_t cols, MatrixValues data);
  // A matrix whose cells hold unspecified values: the caller writes every cell before reading any.
  static Matrix uninitialized(std::size_t rows, std::size_t cols) {
    return Matrix(rows, cols, MatrixValues(rows * cols));
  }

  std::size_t rows() const { return rows_; }
  std::size_t cols() const { return cols_; }
  bool empty() const { return rows_ == 0 || cols_ == 0; }

  double operator()(std::size_t r, std::size_t c) const { return data_[r * cols_ + c]; }
  double& operator()(std::size_t r, std::size_t c) { return data_[r * cols_ + c]; }

  std::span<const double> row(std::size_t r) const { return {data_.data() + r * cols_, cols_}; }
  std::span<double> row_mut(std::size_t r) { return {data_.data() + r * cols_, cols_}; }

  const MatrixValues& values() const { return data_; }
  MatrixValues& values_mut() { return data_; }
  const double* data() const { return data_.data(); }
  double* data() { return data_.data(); }

  // A new matrix of the listed rows, in the listed order (indices may repeat).
  Matrix select_rows(std::span<const std::size_t> indices) const;
  std::vector<double> column(std::size_t c) const;
  Matrix transpose() const;
  // this (n x k) times other (k x m); DimensionMismatch when the inner sizes differ.
  Result<Matrix> product(const Matrix& other) const;

  bool operator==(const Matrix&) const = default;

 private:
  std::size_t rows_ = 0;
  std::size_t cols_ = 0;
  MatrixValues data_;
};

}  // namespace torvo
