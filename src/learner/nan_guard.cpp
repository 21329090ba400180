#include "learner/nan_guard.hpp"

#include <cmath>
#include <string>

namespace torvo {

std::optional<TorvoError> find_nan(const Matrix& x) {
  const std::size_t p = x.cols();
  const double* data = x.data();
  for (std::size_t i = 0; i < x.rows() * p; ++i)
    if (std::isnan(data[i]))
      return TorvoError::invalid_parameter("NaN found at row " + std::to_string(i / p) + ", column " +
                                           std::to_string(i % p));
  return std::nullopt;
}

}  // namespace torvo
