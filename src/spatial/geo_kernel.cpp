#include "spatial/geo_kernel.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "platform/number_text.hpp"

namespace torvo {

void spatial_weights_into(std::span<const GeoCoord> coords, std::size_t i, std::size_t k,
                          std::vector<double>& scratch, std::vector<double>& weights) {
  const std::size_t n = coords.size();
  weights.resize(n);
  if (n == 0) return;
  for (std::size_t j = 0; j < n; ++j) weights[j] = geo_distance(coords[i], coords[j]);
  // Only the value at one sorted position matters, not the order among the rest: a selection gives it
  // without sorting n distances (finite coordinates give no NaN distance).
  scratch.assign(weights.begin(), weights.end());
  const std::size_t at = std::min(n - 1, k);
  std::nth_element(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(at), scratch.end());
  const double h = scratch[at];
  const double h_eff = h > 1e-10 ? h : 1e-10;  // also the floor for a NaN h
  for (std::size_t j = 0; j < n; ++j) {
    const double d = weights[j];
    if (d < h_eff) {
      const double r = d / h_eff;
      const double t = 1.0 - r * r;
      weights[j] = t * t;
    } else {
      weights[j] = 0.0;
    }
  }
  weights[i] = 0.0;
}

std::vector<double> spatial_weights(std::span<const GeoCoord> coords, std::size_t i, std::size_t k) {
  std::vector<double> scratch, weights;
  spatial_weights_into(coords, i, k, scratch, weights);
  return weights;
}

std::size_t nearest_location(std::span<const GeoCoord> coords, const GeoCoord& point) {
  std::size_t best = 0;
  double best_d = geo_distance(point, coords[0]);
  for (std::size_t v = 1; v < coords.size(); ++v) {
    const double d = geo_distance(point, coords[v]);
    if (d < best_d) {
      best_d = d;
      best = v;
    }
  }
  return best;
}

std::optional<TorvoError> check_finite_coords(std::span<const GeoCoord> coords) {
  for (std::size_t i = 0; i < coords.size(); ++i) {
    const auto [x, y] = coords[i];
    if (!std::isfinite(x) || !std::isfinite(y))
      return TorvoError::invalid_parameter("non-finite coordinate at index " + std::to_string(i) + ": (" +
                                           number_text(x) + ", " + number_text(y) +
                                           ") \u2014 every sample needs a finite georeference");
  }
  return std::nullopt;
}

}  // namespace torvo
