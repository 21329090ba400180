// Euclidean distances between rows as the clustering tools define them. Every caller must use these
// exact operations: labels, neighbourhoods and scores depend on the last bit of each distance.
#pragma once

#include <cmath>
#include <cstddef>

namespace torvo {

// Sum over columns, in column order and starting from 0, of the squared differences.
inline double squared_sum(const double* a, const double* b, std::size_t p) {
  double s = 0.0;
  for (std::size_t c = 0; c < p; ++c) {
    const double d = a[c] - b[c];
    s += d * d;
  }
  return s;
}

inline double euclidean_distance(const double* a, const double* b, std::size_t p) {
  return std::sqrt(squared_sum(a, b, p));
}

// The squared distance is the distance squared again, (sqrt s)^2, which can differ from s in the
// last bit; k-means seeding and inertia are defined on this value.
inline double squared_distance(const double* a, const double* b, std::size_t p) {
  const double d = euclidean_distance(a, b, p);
  return d * d;
}

}  // namespace torvo
