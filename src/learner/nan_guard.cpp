#include "learner/nan_guard.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "platform/parallel.hpp"

namespace torvo {

namespace {

// Values scanned by one pool task; a smaller matrix is scanned by the calling thread alone.
constexpr std::size_t kBlock = std::size_t{1} << 18;
// Values checked together without a branch, so the check runs on vectors.
constexpr std::size_t kLane = 64;

// The index of the first NaN in [begin, end), or end.
std::size_t first_nan(const double* data, std::size_t begin, std::size_t end) {
  for (std::size_t i = begin; i < end; i += kLane) {
    const std::size_t stop = std::min(end, i + kLane);
    bool any = false;
    for (std::size_t k = i; k < stop; ++k) any |= data[k] != data[k];
    if (any)
      for (std::size_t k = i; k < stop; ++k)
        if (std::isnan(data[k])) return k;
  }
  return end;
}

}  // namespace

std::optional<TorvoError> find_nan(const Matrix& x) {
  const std::size_t p = x.cols(), total = x.rows() * p;
  const double* data = x.data();
  const auto found = [&](std::size_t i) {
    return TorvoError::invalid_parameter("NaN found at row " + std::to_string(i / p) + ", column " +
                                         std::to_string(i % p));
  };
  if (total <= kBlock) {
    const std::size_t i = first_nan(data, 0, total);
    if (i < total) return found(i);
    return std::nullopt;
  }
  // The lowest failing block's error is the one returned: the first NaN in row order.
  const Status scanned = parallel_for_each((total + kBlock - 1) / kBlock, [&](std::size_t b) -> Status {
    const std::size_t end = std::min(total, (b + 1) * kBlock);
    const std::size_t i = first_nan(data, b * kBlock, end);
    if (i < end) return found(i);
    return ok_status();
  });
  if (!scanned.ok()) return scanned.error();
  return std::nullopt;
}

}  // namespace torvo
