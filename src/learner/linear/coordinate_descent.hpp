// Cyclic coordinate descent with soft thresholding for the elastic-net objective
//   (1/(2e))·Σ w_i·(y_i − d_i·β)² + u·Σ_{j<p} |β_j| + (r2/2)·Σ_{j<p} β_j²,
// u = alpha·l1_ratio, r2 = (1 − l1_ratio)·alpha, e the weight sum (or n), over the design matrix
// D = [x | 1] (the intercept last and never penalised).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/matrix.hpp"

namespace torvo {

struct DescentSettings {
  double alpha = 1.0;
  double l1_ratio = 1.0;
  double tol = 1e-6;
  std::uint64_t max_iter = 1000;
};

struct DescentResult {
  std::vector<double> beta;  // p + 1 coefficients, the intercept last
  std::uint64_t sweeps = 0;  // sweeps made
};

// Coordinates in order 0..p (the intercept last), each set to the exact minimiser along it from
// every row's prediction recomputed with the current coefficients; stops after the first sweep
// whose largest change is below `tol`, or after `max_iter` sweeps. Any setting is used unchanged.
// Cannot fail.
DescentResult coordinate_descent(const Matrix& x, std::span<const double> y, const std::vector<double>* weights,
                                 const DescentSettings& s);

}  // namespace torvo
