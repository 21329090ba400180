// Deciding how a sum in row order compares with a bound from the same values summed in another order
// (in blocks, on many threads): the long serial chain is then needed only near the bound.
#pragma once

#include <cmath>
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

// An estimate of a sum in row order that a caller may also take from other estimates: `value`
// lies within `error` of the exact sum of the n values, whose magnitudes add up to at most
// `magnitude`. With u the unit roundoff and k u <= 1/4 for every count k here:
// - a sum of k values in any order lies within gamma(k - 1) A of the exact sum, A the magnitudes'
//   exact sum, gamma(j) = j u / (1 - j u) <= (4/3) j u; their computed sum A' is at least
//   (1 - gamma(k - 1)) A, so A <= 1.5 A' and the error is at most 2 (k - 1) u A';
// - the sum in row order lies within gamma(n - 1) A <= (4/3) n u * magnitude of the exact sum too;
// - a difference of two estimates rounds once: its error is theirs plus u / (1 - u) <= 2u times
//   its magnitude; its values are a part of the first's, so the first's magnitude bounds theirs.
// The rule then settles a comparison when the estimate is further from the bound than its error
// plus the row-order sum's, each computed bound enlarged by 2^-20 for its own roundings (far more
// than a few hundred operations of relative error u each), and by the smallest normal number for
// products that round in the subnormal range.
struct RowSumEstimate {
  double value = 0.0;
  double error = 0.0;
  double magnitude = 0.0;

  static constexpr double kUnitRoundoff = std::numeric_limits<double>::epsilon() / 2;
  static constexpr double kSlack = 1.0 + 0x1p-20;
  static constexpr double kTiny = std::numeric_limits<double>::min();

  // From the sum of k values and the sum of their magnitudes, both in any order.
  static RowSumEstimate of_sums(double sum, double magnitude_sum, std::size_t k) {
    return {sum, 2.0 * static_cast<double>(k) * kUnitRoundoff * magnitude_sum * kSlack + kTiny,
            1.5 * magnitude_sum * kSlack + kTiny};
  }
  // The estimate of the values in `whole` and not in `part` (`part` taken from `whole`'s values).
  static RowSumEstimate difference(const RowSumEstimate& whole, const RowSumEstimate& part) {
    const double value = whole.value - part.value;
    return {value, (whole.error + part.error + 2.0 * kUnitRoundoff * std::abs(value)) * kSlack + kTiny,
            whole.magnitude};
  }

  // Whether the sum in row order of the estimate's n values is below `bound`; empty when the
  // estimate cannot settle it: near the bound, NaN, or magnitudes large enough for a partial sum to
  // overflow.
  std::optional<bool> below(std::size_t n, double bound) const {
    if (!(magnitude < 1e300) || !(error < 1e300)) return std::nullopt;
    const double margin = (error + (4.0 / 3.0) * static_cast<double>(n) * kUnitRoundoff * magnitude) * kSlack +
                          kTiny;
    if (value + margin < bound) return true;
    if (value - margin > bound) return false;
    return std::nullopt;
  }
};

}  // namespace torvo
