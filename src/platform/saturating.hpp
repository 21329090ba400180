// Double-to-count conversions that never leave the unsigned range (an out-of-range conversion is
// undefined behaviour in C++).
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace torvo {

// Truncates toward zero; NaN and negatives give 0, values at or above 2^64 give UINT64_MAX.
inline std::uint64_t saturating_u64(double v) {
  if (!(v > 0.0)) return 0;
  if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

// Rounds up first.
inline std::uint64_t saturating_ceil_u64(double v) { return saturating_u64(std::ceil(v)); }

}  // namespace torvo
