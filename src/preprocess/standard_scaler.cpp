#include "preprocess/standard_scaler.hpp"

#include <algorithm>
#include <cmath>

#include "platform/parallel.hpp"

namespace torvo {

namespace {

// Sum of n adjacent values (a one-column matrix). Eight or more are summed in eight lanes, combined
// pairwise; fewer are added one by one in order. The summation order is part of the result, so it is
// fixed here rather than left to the compiler.
double column_sum(const double* v, std::size_t n) {
  if (n < 8) {
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) sum += v[i];
    return sum;
  }
  double s[8] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
  std::size_t i = 0;
  for (; n - i >= 8; i += 8)
    for (std::size_t k = 0; k < 8; ++k) s[k] += v[i + k];
  double sum = (((0.0 + (s[0] + s[4])) + (s[1] + s[5])) + (s[2] + s[6])) + (s[3] + s[7]);
  for (; i < n; ++i) sum += v[i];
  return sum;
}

}  // namespace

// Rows per parallel task of transform.
constexpr std::size_t kRowsPerTask = 4096;

Status StandardScaler::fit(const Matrix& x) {
  const std::size_t n = x.rows(), p = x.cols();
  const double nd = static_cast<double>(n);
  const double* v = x.data();
  // One pass over the rows per statistic, p running sums: each column's sum still runs in row
  // order, exactly as a walk down the column would, without striding through memory.
  std::vector<double> means(p, 0.0);
  if (p == 1) {
    means[0] = n == 0 ? 0.0 : column_sum(v, n);
  } else {
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < p; ++j) means[j] += v[i * p + j];
  }
  for (double& mean : means) mean /= nd;
  std::vector<double> squares(p, -0.0);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < p; ++j) {
      const double d = v[i * p + j] - means[j];
      squares[j] += d * d;
    }
  }
  std::vector<double> stds(p);
  for (std::size_t j = 0; j < p; ++j) {
    const double var = squares[j] / nd;
    stds[j] = var > 0.0 ? std::sqrt(var) : 1.0;
  }
  means_ = std::move(means);
  stds_ = std::move(stds);
  return ok_status();
}

Result<Matrix> StandardScaler::transform(const Matrix& x) const { return transform(Matrix(x)); }

Result<Matrix> StandardScaler::transform(Matrix&& x) const {
  if (!means_ || !stds_) return TorvoError::not_trained();
  if (x.cols() != means_->size()) return TorvoError::dimension_mismatch(means_->size(), x.cols());
  const std::size_t n = x.rows(), p = x.cols();
  const double* mean = means_->data();
  const double* std = stds_->data();
  double* v = x.data();
  // Every entry is computed on its own, so the rows may be split among threads freely.
  parallel_run((n + kRowsPerTask - 1) / kRowsPerTask, [&](std::size_t block) {
    const std::size_t end = std::min(n, (block + 1) * kRowsPerTask);
    for (std::size_t i = block * kRowsPerTask; i < end; ++i)
      for (std::size_t j = 0; j < p; ++j) v[i * p + j] = (v[i * p + j] - mean[j]) / std[j];
  }, Grain::Fine);
  return std::move(x);
}

}  // namespace torvo
