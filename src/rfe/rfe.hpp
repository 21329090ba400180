// Recursive feature elimination: train a learner on the columns still in play, drop the one with
// the smallest importance share, repeat until the requested number of columns is left.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "platform/matrix.hpp"
#include "registry/registry.hpp"

namespace torvo {

// The learner of one of the five elimination names ("decision_tree", "random_forest",
// "extra_trees", "xgboost", "ridge") with the registry's default settings; nothing for any other
// name.
std::optional<LearnerFactory> make_rfe_factory(std::string_view learner_type);

class RFE {
 public:
  RFE(LearnerFactory factory, std::size_t n_features, bool classification)
      : factory_(std::move(factory)), keep_(n_features), classification_(classification) {}

  // Classification reads each target value as a class index (truncated toward zero, saturating: a
  // negative value or NaN is class 0). With no more columns than to keep nothing is trained.
  Status fit(const Matrix& x, std::span<const double> target);

  const std::optional<std::size_t>& n_input_columns() const { return n_input_columns_; }
  // Ascending input column indices; empty before a successful fit.
  const std::optional<std::vector<std::size_t>>& kept_indices() const { return kept_; }

 private:
  Result<std::optional<std::vector<double>>> step_shares(const Matrix& x, std::span<const double> target,
                                                        const std::vector<std::uint64_t>& labels,
                                                        std::span<const std::size_t> remaining) const;

  LearnerFactory factory_;
  std::size_t keep_;
  bool classification_;
  std::optional<std::size_t> n_input_columns_;
  std::optional<std::vector<std::size_t>> kept_;
};

// The position of the smallest share: a later position wins only when strictly smaller, so ties
// keep the earliest and NaN never moves the choice. Precondition: shares is not empty.
std::size_t smallest_share_position(std::span<const double> shares);

}  // namespace torvo
