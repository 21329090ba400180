// Feature standardisation of the linear classifiers: population means and standard deviations per
// column (optionally weighted), and the standardised copy of a matrix.
#pragma once

#include <vector>

#include "platform/matrix.hpp"

namespace torvo {

struct Standardization {
  std::vector<double> means;
  std::vector<double> stds;  // a column without spread (variance 0 or NaN) gets 1.0
};

// Without weights: mean = Σx / n, var = Σ(x − mean)² / n. With weights: W = Σw (from −0.0),
// mean = Σ x·w / W, var = Σ (x − mean)²·w / W. Every sum runs in row order.
Standardization standardization(const Matrix& x, const std::vector<double>* weights);

// z_ij = (x_ij − mean_j) / std_j.
Matrix standardized(const Matrix& x, const Standardization& s);

}  // namespace torvo
