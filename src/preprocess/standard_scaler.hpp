// Standardises each column to zero mean and unit (population) standard deviation.
#pragma once

#include <optional>
#include <vector>

#include "preprocess/transformer.hpp"

namespace torvo {

class StandardScaler final : public Transformer {
 public:
  // Replaces earlier statistics; never fails. A column with zero or NaN variance gets deviation 1.
  Status fit(const Matrix& x) override;
  // NotTrained before fit; DimensionMismatch (fitted count, given count) for another column count.
  Result<Matrix> transform(const Matrix& x) const override;
  // The same, rewriting the given matrix in place of a copy.
  Result<Matrix> transform(Matrix&& x) const;

  const std::optional<std::vector<double>>& means() const { return means_; }
  const std::optional<std::vector<double>>& stds() const { return stds_; }

 private:
  std::optional<std::vector<double>> means_;
  std::optional<std::vector<double>> stds_;
};

}  // namespace torvo
