// A strict weak order on doubles that puts NaN after every number (all NaNs equal to each other), so a
// stable sort by it keeps finite values ordered around a NaN and keeps NaNs in input order at the end.
#pragma once

#include <cmath>

namespace torvo {

inline bool nan_last_less(double a, double b) {
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a < b;
}

// The same order with larger numbers first; NaN still goes last.
inline bool nan_last_greater(double a, double b) {
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a > b;
}

}  // namespace torvo
