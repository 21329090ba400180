// Row-major matrix of doubles: the only matrix type the core works with.
//
// A matrix either owns its cells or borrows them read-only from memory someone else keeps (the
// caller's array, read where it lies). A copy always owns its cells, so whatever keeps a matrix
// (a model, a stored task) keeps values of its own. A move hands the cells on as they are. Writing
// into a borrowed matrix first gives it cells of its own, so the memory it borrowed is never written.
#pragma once

#include <cstddef>
#include <memory>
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
  // Keeps borrowed cells readable; released with the last matrix that reads them.
  using Keeper = std::shared_ptr<const void>;

  Matrix() = default;
  Matrix(std::size_t rows, std::size_t cols, double fill = 0.0)
      : rows_(rows), cols_(cols), data_(rows * cols, fill), cells_(data_.data()) {}
  // Takes `data` (rows * cols values, row-major) over; the size is a precondition.
  Matrix(std::size_t rows, std::size_t cols, MatrixValues data);
  // A matrix whose cells hold unspecified values: the caller writes every cell before reading any.
  static Matrix uninitialized(std::size_t rows, std::size_t cols) {
    return Matrix(rows, cols, MatrixValues(rows * cols));
  }
  // Reads rows * cols row-major cells at `cells` without copying them; `keeper` keeps them readable
  // and unchanged in size for as long as any matrix reads them.
  static Matrix borrowed(std::size_t rows, std::size_t cols, const double* cells, Keeper keeper);

  Matrix(const Matrix& other);
  Matrix(Matrix&& other) noexcept;
  Matrix& operator=(const Matrix& other);
  Matrix& operator=(Matrix&& other) noexcept;
  ~Matrix() = default;

  std::size_t rows() const { return rows_; }
  std::size_t cols() const { return cols_; }
  bool empty() const { return rows_ == 0 || cols_ == 0; }
  bool is_borrowed() const { return keeper_ != nullptr; }

  double operator()(std::size_t r, std::size_t c) const { return cells_[r * cols_ + c]; }
  double& operator()(std::size_t r, std::size_t c) { return writable()[r * cols_ + c]; }

  std::span<const double> row(std::size_t r) const { return {cells_ + r * cols_, cols_}; }
  std::span<double> row_mut(std::size_t r) { return {writable() + r * cols_, cols_}; }

  // Every cell, row-major, owned or borrowed.
  std::span<const double> cells() const { return {cells_, rows_ * cols_}; }
  // The owned storage; a borrowed matrix has none (InternalFailure): read it through cells().
  const MatrixValues& values() const;
  MatrixValues& values_mut() { return (writable(), data_); }
  const double* data() const { return cells_; }
  double* data() { return writable(); }

  // A new matrix of the listed rows, in the listed order (indices may repeat).
  Matrix select_rows(std::span<const std::size_t> indices) const;
  std::vector<double> column(std::size_t c) const;
  Matrix transpose() const;
  // this (n x k) times other (k x m); DimensionMismatch when the inner sizes differ.
  Result<Matrix> product(const Matrix& other) const;

  bool operator==(const Matrix& other) const;

 private:
  // The cells, made the matrix's own first when they are borrowed.
  double* writable() {
    if (keeper_) own_cells();
    return data_.data();
  }
  void own_cells();

  std::size_t rows_ = 0;
  std::size_t cols_ = 0;
  MatrixValues data_;
  const double* cells_ = nullptr;  // data_.data(), or the borrowed cells
  Keeper keeper_;                  // set only while the cells are borrowed
};

}  // namespace torvo
