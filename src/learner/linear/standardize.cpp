/*
 * Computes per-column population means and standard deviations, optionally weighted, then
 * subtracts and divides by them; standardized needs a Standardization with as many entries as x
 * has columns.
 */
#include "learner/linear/standardize.hpp"

#include <cmath>

namespace torvo {

Standardization standardization(const Matrix& x, const std::vector<double>* weights, NoSpread rule) {
  const std::size_t n = x.rows(), p = x.cols();
  // With no rows and no weights total is 0, so every mean is 0/0 = NaN and, under
  // NonPositiveVariance, every deviation becomes 1.0.
  double total = static_cast<double>(n);
  if (weights != nullptr) {
    total = -0.0;
    for (double w : *weights) total += w;
  }
  Standardization s;
  s.means.assign(p, 0.0);
  s.stds.assign(p, 0.0);
  // Row by row, every column's sum its own chain in row order.
  for (std::size_t i = 0; i < n; ++i) {
    const double* row = x.data() + i * p;
    const double w = weights != nullptr ? (*weights)[i] : 1.0;
    for (std::size_t j = 0; j < p; ++j) s.means[j] += weights != nullptr ? row[j] * w : row[j];
  }
  for (double& m : s.means) m /= total;
  std::vector<double>& var = s.stds;
  for (std::size_t i = 0; i < n; ++i) {
    const double* row = x.data() + i * p;
    for (std::size_t j = 0; j < p; ++j) {
      const double d = row[j] - s.means[j];
      var[j] += weights != nullptr ? (d * d) * (*weights)[i] : d * d;
    }
  }
  // Example, unweighted column [1, 3]: mean 2, variance (1 + 1) / 2 = 1, deviation 1, so
  // standardized gives [−1, 1].
  for (double& v : var) {
    v /= total;
    if (rule == NoSpread::NonPositiveVariance) {
      v = v > 0.0 ? std::sqrt(v) : 1.0;
    } else {
      v = std::sqrt(v);
      if (v < 1e-12) v = 1.0;
    }
  }
  return s;
}

Matrix standardized(const Matrix& x, const Standardization& s) {
  Matrix z(x.rows(), x.cols());
  const std::size_t p = x.cols();
  for (std::size_t i = 0; i < x.rows(); ++i) {
    const double* row = x.data() + i * p;
    double* out = z.data() + i * p;
    for (std::size_t j = 0; j < p; ++j) out[j] = (row[j] - s.means[j]) / s.stds[j];
  }
  return z;
}

}  // namespace torvo
