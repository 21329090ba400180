// The CART builder: grows one binary tree over a list of training rows with Gini impurity
// (classification) or variance reduction (regression), with or without row weights; exhaustive
// thresholds or one random threshold per feature; optionally a random feature subset per node; and
// an importance accumulator (impurity decrease times node size).
//
// Growing is iterative in pre-order (a node, its whole left subtree, then its right subtree), which
// fixes the order of random draws and of importance sums. The builder validates nothing: callers
// refuse NaN in x first and size every input (labels < class count, rows inside the data,
// n_features <= columns and <= feature_importances.size()).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "learner/tree/node.hpp"
#include "platform/matrix.hpp"
#include "platform/random_stream.hpp"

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
class ColumnRanks {
 public:
  // x holds no NaN and fewer than 2^32 rows.
  ColumnRanks(MatrixView x, std::size_t n_features);
  const std::uint32_t* column(std::size_t f) const { return data_.data() + f * rows_; }
  // Every rank of column f is below 2^bits(f).
  unsigned bits(std::size_t f) const { return bits_[f]; }

 private:
  std::vector<std::uint32_t> data_;
  std::vector<unsigned> bits_;
  std::size_t rows_ = 0;
};

// Two values closer than this are never separated by a threshold.
inline constexpr double kSplitEpsilon = 2.220446049250313e-16;

// The threshold stored between two neighbouring sorted values lo < hi: their midpoint, or lo when
// the midpoint is not finite or rounds up to hi, so that routing reproduces the training partition
// (lo = -inf gives the lowest finite double instead when hi is above it).
double split_threshold(double lo, double hi);

struct TreeBuilder {
  std::optional<std::uint64_t> max_depth;     // a node at this depth or deeper becomes a leaf
  std::optional<std::uint64_t> max_features;  // features searched per node; absent: all
  std::vector<double> feature_importances;    // accumulator: caller puts in zeros, takes after build
  std::uint64_t min_samples_split = 2;
  std::uint64_t min_samples_leaf = 1;
  std::uint64_t n_features = 0;               // features are columns 0 .. n_features - 1
  bool random_thresholds = false;
  const ColumnRanks* ranks = nullptr;         // optional ranks of x's columns: faster sorting only

  Tree build_classifier(MatrixView x, std::span<const std::uint64_t> labels, std::span<const std::size_t> rows,
                        std::size_t n_classes, std::uint64_t depth, RandomStream& rng);
  Tree build_classifier_weighted(MatrixView x, std::span<const std::uint64_t> labels, std::span<const double> weights,
                                 std::span<const std::size_t> rows, std::size_t n_classes, std::uint64_t depth,
                                 RandomStream& rng);
  Tree build_regressor(MatrixView x, std::span<const double> targets, std::span<const std::size_t> rows,
                       std::uint64_t depth, RandomStream& rng);
  Tree build_regressor_weighted(MatrixView x, std::span<const double> targets, std::span<const double> weights,
                                std::span<const std::size_t> rows, std::uint64_t depth, RandomStream& rng);

  // Features searched at one node: distinct_indices(n_features, max_features) in draw order when
  // max_features < n_features, else 0 .. n_features - 1 without a draw.
  std::vector<std::size_t> candidate_features(RandomStream& rng) const;
};

double gini(std::span<const std::uint64_t> labels, std::span<const std::size_t> rows, std::size_t n_classes);
double gini_weighted(std::span<const std::uint64_t> labels, std::span<const double> weights,
                     std::span<const std::size_t> rows, std::size_t n_classes);
// Weighted variance of the targets of the rows; NaN for an empty list.
double wmse(std::span<const double> targets, std::span<const double> weights, std::span<const std::size_t> rows);
LeafValue classification_leaf(std::span<const std::uint64_t> labels, std::span<const std::size_t> rows,
                              std::size_t n_classes);
LeafValue classification_leaf_weighted(std::span<const std::uint64_t> labels, std::span<const double> weights,
                                       std::span<const std::size_t> rows, std::size_t n_classes);
// The listed rows of positive weight, in order (repeats kept); when none, every positive-weight row
// of 0 .. n - 1 ascending.
std::vector<std::size_t> retain_positive_weight(std::vector<std::size_t> rows, std::span<const double> weights,
                                                std::size_t n);

}  // namespace torvo
