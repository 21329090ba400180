// Conversions from a double to an unsigned count or index that never overflow: a value outside the
// unsigned range would be undefined behaviour in a plain cast.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace torvo {

// Truncates towards zero; NaN and values below 1 give 0, values at or above 2^64 give the largest value.
inline std::uint64_t saturating_u64(double value) {
  if (!(value >= 1.0)) return 0;
  if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

// Rounds up first, then converts as saturating_u64.
inline std::uint64_t saturating_ceil_u64(double value) { return saturating_u64(std::ceil(value)); }

}  // namespace torvo
