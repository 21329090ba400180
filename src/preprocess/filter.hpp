// Filter feature ranking: each filter scores every column of a matrix against a target without
// training a learner (larger is more useful). Six score each column on its own; four (mRMR, JMI,
// JMIM, CMIM) rank the columns by greedy forward selection over ten-bin codes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "platform/matrix.hpp"

namespace torvo {

class Filter {
 public:
  virtual ~Filter() = default;
  // One score per column, in column order. The target filters expect one value per row.
  virtual std::vector<double> score(const Matrix& x, std::span<const double> y) const = 0;
};

// Population variance of each column; the target is not read.
class VarianceFilter final : public Filter {
 public:
  std::vector<double> score(const Matrix& x, std::span<const double> y) const override;
};
// |Pearson correlation| with the target; 0 for a column or target without spread.
class CorrelationFilter final : public Filter {
 public:
  std::vector<double> score(const Matrix& x, std::span<const double> y) const override;
};
// One-way ANOVA F across the target's classes.
class AnovaFFilter final : public Filter {
 public:
  std::vector<double> score(const Matrix& x, std::span<const double> y) const override;
};
// H(Y) - H(Y | ten-bin codes of the column), classes as the target.
class InformationGainFilter final : public Filter {
 public:
  std::vector<double> score(const Matrix& x, std::span<const double> y) const override;
};
// I(column codes; target codes), both by the ten-bin rule.
class MutualInformationFilter final : public Filter {
 public:
  std::vector<double> score(const Matrix& x, std::span<const double> y) const override;
};
// RReliefF weights over the 10 nearest rows with exponential distance weights.
class ReliefFilter final : public Filter {
 public:
  std::vector<double> score(const Matrix& x, std::span<const double> y) const override;
};

// The greedy criteria: how a candidate's score follows from the columns selected before it.
enum class GreedyCriterion { Mrmr, Jmi, Jmim, Cmim };

// Rank values of greedy forward selection: m for the first column chosen, m - 1 for the next, ...
// Among equal scores the lowest column index wins.
std::vector<double> greedy_select(const Matrix& x, std::span<const double> y, GreedyCriterion criterion);

class GreedyFilter final : public Filter {
 public:
  explicit GreedyFilter(GreedyCriterion criterion) : criterion_(criterion) {}
  std::vector<double> score(const Matrix& x, std::span<const double> y) const override {
    return greedy_select(x, y, criterion_);
  }

 private:
  GreedyCriterion criterion_;
};

struct ClassCodes {
  std::vector<std::size_t> codes;  // one per target value
  std::size_t n_classes = 0;       // distinct labels
};

// Codes 0, 1, ... in order of first appearance; values are keyed by their truncation to a signed
// 64-bit integer (saturating, NaN as 0).
ClassCodes encode_classes(std::span<const double> y);

// The first target value that is not a non-negative whole number, as the class-target refusal.
std::optional<TorvoError> check_class_target(std::span<const double> y);

// The filter of a method name ("variance", ..., "cmim", "relief"); nothing for an unknown name.
std::unique_ptr<Filter> make_filter(std::string_view method);

}  // namespace torvo
