#include "learner/tree/split_record.hpp"

#include <cmath>
#include <limits>

namespace torvo {

double split_threshold(double lo, double hi) {
  const double mid = (lo + hi) * 0.5;
  if (std::isfinite(mid) && mid < hi) return mid;
  // Below a finite value, -inf is better stored as the lowest finite double: the same partition,
  // and a threshold the model file can hold.
  constexpr double kLowest = std::numeric_limits<double>::lowest();
  if (lo == -std::numeric_limits<double>::infinity() && hi > kLowest) return kLowest;
  return lo;
}

}  // namespace torvo
