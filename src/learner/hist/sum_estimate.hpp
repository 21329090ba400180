// Deciding how a sum in row order compares with a bound from the same values summed in another order
// (in blocks, on many threads): the long serial chain is then needed only near the bound.
#pragma once

#include <cstddef>
#include <limits>
#include <optional>

namespace torvo {

// Whether the sum in row order of n values is below `bound`, given their sum in another order
// (`estimate`) and the sum of their magnitudes. Two orders differ by at most 2 * gamma(n - 1) times
// the magnitudes (gamma(k) = k u / (1 - k u)); the margin is twice that. Empty when the estimate
// cannot settle it: near the bound, NaN, or magnitudes large enough for a partial sum to overflow.
inline std::optional<bool> estimate_below(double estimate, double magnitude, std::size_t n, double bound) {
  constexpr double kUnitRoundoff = std::numeric_limits<double>::epsilon() / 2;
  if (!(magnitude < 1e300)) return std::nullopt;
  const double margin = 4.0 * static_cast<double>(n) * kUnitRoundoff * magnitude;
  if (estimate + margin < bound) return true;
  if (estimate - margin > bound) return false;
  return std::nullopt;
}

}  // namespace torvo
