// The normal equations of least squares over the design matrix D = [x | 1] (the intercept column
// last), and their solution by Gaussian elimination with partial pivoting.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "platform/matrix.hpp"

namespace torvo {

// A·β = b with h = p + 1 unknowns: A = DᵀD and b = Dᵀy, or with weights A = Σ w_i·d_i·d_iᵀ and
// b = Σ w_i·y_i·d_i (weights used unchanged).
struct NormalEquations {
  std::size_t h = 0;
  std::vector<double> a;  // h × h, row-major
  std::vector<double> b;  // h
  double& at(std::size_t i, std::size_t j) { return a[i * h + j]; }
};

// Forms the equations without building D. Rows are summed in fixed blocks whose partial sums are
// added in block order, so the result is the same on any number of threads.
NormalEquations form_normal_equations(const Matrix& x, std::span<const double> y, const std::vector<double>* weights);

// Gaussian elimination with partial pivoting on [A | b] and back substitution. At every step the
// pivot is the first row of largest magnitude; a magnitude below 1e-12 fails with NumericalError
// `singular_text` (a NaN pivot passes).
Result<std::vector<double>> solve_normal_equations(NormalEquations eq, std::string_view singular_text);

}  // namespace torvo
