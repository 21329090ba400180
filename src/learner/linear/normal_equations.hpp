// The normal equations of least squares over the design matrix D = [x | 1] (the intercept column
// last), and their solution by Gaussian elimination with partial pivoting.
#pragma once

#include <cstddef>
#include <functional>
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

// Upper-triangle sums G[i][j] = Σ_r (w_r·u_ri)·u_rj (weights absent: u_ri·u_rj) over the rows of a
// matrix U that is never stored whole: `fill(begin, rows, panel)` writes rows [begin, begin + rows)
// column by column, column c at panel + c·kGramBlockRows. Returns a width × width row-major matrix
// (width = n_cols rounded up to whole tiles) whose entries i < n_left, i ≤ j < n_cols hold the sums.
// Rows are summed in fixed blocks whose partial sums are added in block order, so the result is the
// same on any number of threads.
inline constexpr std::size_t kGramBlockRows = 256;
// Rows of one task (a whole number of blocks): rows [c·kGramChunkRows, (c + 1)·kGramChunkRows) are
// filled in order on one thread, so `fill` may keep per-task sums indexed by begin / kGramChunkRows.
inline constexpr std::size_t kGramChunkRows = 16 * kGramBlockRows;
struct Gram {
  std::size_t width = 0;
  std::vector<double> sums;
  double at(std::size_t i, std::size_t j) const { return sums[i * width + j]; }
};
Gram upper_gram(std::size_t n_rows, std::size_t n_left, std::size_t n_cols, const std::vector<double>* weights,
                const std::function<void(std::size_t begin, std::size_t rows, double* panel)>& fill);

// Solves A·X = B (A n × n, B n × k, both row-major) by Gaussian elimination with partial pivoting on
// [A | B] and back substitution per column. Every column sees the same pivots and factors, so each
// is the same as solving it alone. A pivot magnitude below 1e-12 fails with NumericalError
// `singular_text` (a NaN pivot passes).
Result<std::vector<double>> solve_pivoted(std::vector<double> a, std::size_t n, std::vector<double> b, std::size_t k,
                                          std::string_view singular_text);

// Gaussian elimination with partial pivoting on [A | b] and back substitution. At every step the
// pivot is the first row of largest magnitude; a magnitude below 1e-12 fails with NumericalError
// `singular_text` (a NaN pivot passes).
Result<std::vector<double>> solve_normal_equations(NormalEquations eq, std::string_view singular_text);

}  // namespace torvo
