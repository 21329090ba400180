// Read-only views of the training matrix that the CART growers search: a strided view, the
// column-major copy a fit makes once, and per-column value ranks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "learner/tree/row_sort.hpp"
#include "platform/matrix.hpp"

namespace torvo {

// A read-only view of a matrix with any row and column strides (in elements).
struct MatrixView {
  const double* data = nullptr;
  std::size_t rows = 0;
  std::size_t cols = 0;
  std::size_t row_stride = 0;
  std::size_t col_stride = 1;

  MatrixView() = default;
  MatrixView(const Matrix& m) : data(m.data()), rows(m.rows()), cols(m.cols()), row_stride(m.cols()) {}
  MatrixView(const double* d, std::size_t r, std::size_t c, std::size_t rs, std::size_t cs)
      : data(d), rows(r), cols(c), row_stride(rs), col_stride(cs) {}
  double operator()(std::size_t r, std::size_t c) const { return data[r * row_stride + c * col_stride]; }
  // The values of column c start here, one every row_stride elements.
  const double* column(std::size_t c) const { return data + c * col_stride; }
};

// A column-major copy of a matrix: the split search reads one column at a time, so forests and
// the decision tree build from this copy (made once per fit) instead of the row-major original.
class ColumnMajorCopy {
 public:
  explicit ColumnMajorCopy(const Matrix& x);
  MatrixView view() const { return MatrixView(data_.data(), rows_, cols_, 1, rows_); }

 private:
  std::vector<double> data_;
  std::size_t rows_ = 0;
  std::size_t cols_ = 0;
};

// Per column, every row's rank among the column's distinct values (equal values, -0.0 and 0.0
// included, share a rank). Sorting rows by rank gives the same stable order as sorting by value,
// with far fewer radix passes; a forest computes it once per fit for all its trees.
//
// An exhaustive split search reads a node's sorted values only to see which neighbours a threshold
// can separate (and to place the threshold, which the rows' own values give). Where every two
// distinct values of a column are far enough apart, a rank separates exactly where its value does,
// so the ranks alone stand for the values; a column with values closer than that keeps its
// distinct values by rank.
class ColumnRanks {
 public:
  // x holds no NaN and fewer than 2^32 rows.
  ColumnRanks(MatrixView x, std::size_t n_features);
  // Room for the ranks of `rows` rows, every rank 0 until set_column fills its column.
  ColumnRanks(std::size_t rows, std::size_t n_features) : data_(rows * n_features), bits_(n_features, 0), rows_(rows) {}
  // Ranks column f's rows of `list` from the list sorted by value: sorted[i] holds the order key
  // and list position of the i-th smallest. Rows outside the list keep rank 0.
  void set_column(std::size_t f, std::span<const SortItem> sorted, std::span<const std::size_t> list);
  const std::uint32_t* column(std::size_t f) const { return data_.data() + f * rows_; }
  // Every rank of column f is below 2^bits(f).
  unsigned bits(std::size_t f) const { return bits_[f]; }

  // Whether the ranks can stand for the column values in an exhaustive split search (they were
  // made from x, not by set_column).
  bool has_split_keys() const { return !distinct_.empty(); }
  // What stands for column f's values there: null where the rank itself does, else the column's
  // distinct values by rank. Either way neighbouring keys are separable (see split_record.hpp)
  // exactly where the ranked values are.
  const double* split_values(std::size_t f) const { return distinct_[f].empty() ? nullptr : distinct_[f].data(); }

 private:
  std::vector<std::uint32_t> data_;
  std::vector<unsigned> bits_;
  // Per column: its distinct values by rank where two of them lie too close to be separated, else
  // empty (the ranks themselves serve).
  std::vector<std::vector<double>> distinct_;
  std::size_t rows_ = 0;
};

}  // namespace torvo
