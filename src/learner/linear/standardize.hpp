// Feature standardisation of the linear classifiers: population means and standard deviations per
// column (optionally weighted), and the standardised copy of a matrix.
#pragma once

#include <vector>

#include "platform/matrix.hpp"

namespace torvo {

struct Standardization {
  std::vector<double> means;
  std::vector<double> stds;
};

// Which standard deviations count as "no spread" and become 1.0.
enum class NoSpread {
  NonPositiveVariance,  // variance not above 0 (0 or NaN): the linear classifiers
  TinyDeviation,        // deviation below 1e-12 (a NaN deviation stays): the extreme learning machine
};

// Without weights: mean = Σx / n, var = Σ(x − mean)² / n. With weights: W = Σw (from −0.0),
// mean = Σ x·w / W, var = Σ (x − mean)²·w / W. Every sum runs in row order.
Standardization standardization(const Matrix& x, const std::vector<double>* weights,
                                NoSpread rule = NoSpread::NonPositiveVariance);

// z_ij = (x_ij − mean_j) / std_j.
Matrix standardized(const Matrix& x, const Standardization& s);

}  // namespace torvo
