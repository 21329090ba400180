#include "preprocess/standard_scaler.hpp"

#include <cmath>

namespace torvo {

namespace {

// Sum of n values `stride` apart. Adjacent values (stride 1) of eight or more are summed in eight
// lanes, combined pairwise; everything else is added one by one in order. The summation order is
// part of the result, so it is fixed here rather than left to the compiler.
double column_sum(const double* v, std::size_t n, std::size_t stride) {
  if (stride != 1 || n < 8) {
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) sum += v[i * stride];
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

Status StandardScaler::fit(const Matrix& x) {
  const std::size_t n = x.rows(), p = x.cols();
  const double nd = static_cast<double>(n);
  std::vector<double> means(p), stds(p);
  for (std::size_t j = 0; j < p; ++j) {
    const double mean = (n == 0 ? 0.0 : column_sum(x.data() + j, n, p)) / nd;
    double squares = -0.0;
    for (std::size_t i = 0; i < n; ++i) {
      const double d = x(i, j) - mean;
      squares += d * d;
    }
    const double var = squares / nd;
    means[j] = mean;
    stds[j] = var > 0.0 ? std::sqrt(var) : 1.0;
  }
  means_ = std::move(means);
  stds_ = std::move(stds);
  return ok_status();
}

Result<Matrix> StandardScaler::transform(const Matrix& x) const {
  if (!means_ || !stds_) return TorvoError::not_trained();
  if (x.cols() != means_->size()) return TorvoError::dimension_mismatch(means_->size(), x.cols());
  Matrix out = x;
  const std::size_t p = x.cols();
  double* v = out.data();
  for (std::size_t i = 0; i < x.rows(); ++i)
    for (std::size_t j = 0; j < p; ++j) v[i * p + j] = (v[i * p + j] - (*means_)[j]) / (*stds_)[j];
  return out;
}

}  // namespace torvo
