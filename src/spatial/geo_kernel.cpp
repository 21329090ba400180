/*
 * Computes adaptive bisquare kernel weights around one location, finds the nearest training
 * location of a query point, and validates coordinates before training or prediction. The weights
 * take as bandwidth the distance at sorted position k from location i, found by selection in a
 * reusable scratch buffer. The spread checks guard against distances that overflow to infinity.
 * Each first tests one bounding-box distance and searches pairs only when that distance overflows,
 * so the usual case stays linear.
 */
#include "spatial/geo_kernel.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>

#include "platform/number_text.hpp"

namespace torvo {

void spatial_weights_into(std::span<const GeoCoord> coords, std::size_t i, std::size_t k,
                          std::vector<double>& scratch, std::vector<double>& weights) {
  const std::size_t n = coords.size();
  // The weights are sized before the empty check, so an empty coordinate set gives an empty
  // result.
  weights.resize(n);
  if (n == 0) return;
  // Location i's own distance of 0 is included, so sorted position 0 is usually i itself and
  // position k is the k-th nearest other location.
  for (std::size_t j = 0; j < n; ++j) weights[j] = geo_distance(coords[i], coords[j]);
  // Only the value at one sorted position matters, not the order among the rest: a selection gives it
  // without sorting n distances (finite coordinates give no NaN distance).
  scratch.assign(weights.begin(), weights.end());
  // For example, distances {0, 1, 2, 4, 8} and k = 2 give at = 2 and h = 2. The location at
  // distance 1 gets (1 − 0.5²)² = 0.5625, and those at 2, 4 and 8 get 0.
  const std::size_t at = std::min(n - 1, k);
  std::nth_element(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(at), scratch.end());
  const double h = scratch[at];
  const double h_eff = h > 1e-10 ? h : 1e-10;  // also the floor for a NaN h
  for (std::size_t j = 0; j < n; ++j) {
    const double d = weights[j];
    // The comparison is strict, so a location exactly at distance h weighs 0.
    if (d < h_eff) {
      const double r = d / h_eff;
      const double t = 1.0 - r * r;
      weights[j] = t * t;
    } else {
      weights[j] = 0.0;
    }
  }
  // Location i is set to 0 explicitly, since its distance 0 would otherwise give it weight 1.
  weights[i] = 0.0;
}

std::vector<double> spatial_weights(std::span<const GeoCoord> coords, std::size_t i, std::size_t k) {
  std::vector<double> scratch, weights;
  spatial_weights_into(coords, i, k, scratch, weights);
  return weights;
}

std::size_t nearest_location(std::span<const GeoCoord> coords, const GeoCoord& point) {
  std::size_t best = 0;
  // Reads coords[0] unguarded, hence the non-empty precondition; the strict comparison below keeps
  // the lowest index among equal distances.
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
    // Only the first offending pair is reported, by its index.
    if (!std::isfinite(x) || !std::isfinite(y))
      return TorvoError::invalid_parameter("non-finite coordinate at index " + std::to_string(i) + ": (" +
                                           number_text(x) + ", " + number_text(y) +
                                           ") \u2014 every sample needs a finite georeference");
  }
  return std::nullopt;
}

namespace {

struct CoordBox {
  double min_x, max_x, min_y, max_y;
};

// Precondition: `coords` is not empty.
CoordBox bounding_box(std::span<const GeoCoord> coords) {
  // Seeded from the first pair so that the min and max start at real values.
  CoordBox box{coords[0].first, coords[0].first, coords[0].second, coords[0].second};
  for (const auto& [x, y] : coords) {
    box.min_x = std::min(box.min_x, x);
    box.max_x = std::max(box.max_x, x);
    box.min_y = std::min(box.min_y, y);
    box.max_y = std::max(box.max_y, y);
  }
  return box;
}

// Shortest round-trip digits with an exponent where that is shorter: these coordinates are huge.
std::string coordinate_text(double value) {
  char buffer[32];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  // to_chars without a format gives the shortest round-trip text, using an exponent when that is
  // shorter; if the buffer is too small, number_text is used instead.
  return ec == std::errc() ? std::string(buffer, end) : number_text(value);
}

std::string located(std::size_t row, const GeoCoord& c) {
  return "coords[" + std::to_string(row) + "] = (" + coordinate_text(c.first) + ", " + coordinate_text(c.second) +
         ")";
}

TorvoError too_far(const std::string& here, const std::string& there) {
  return TorvoError::invalid_parameter(here + " is too far from " + there +
                                       ": their distance overflows a float; rescale the coordinates so that "
                                       "locations lie less than about 1e154 apart");
}

}  // namespace

// Rounding is monotone, so no pair is farther apart than the box's corners: one distance decides for
// all rows unless the box itself overflows, and only then are the pairs searched.
std::optional<TorvoError> check_coord_spread(std::span<const GeoCoord> coords) {
  if (coords.empty()) return std::nullopt;
  const CoordBox box = bounding_box(coords);
  if (std::isfinite(geo_distance({box.min_x, box.min_y}, {box.max_x, box.max_y}))) return std::nullopt;
  // The pairs are scanned by j, then i, so the report names the smallest j that overflows against
  // any earlier row, and the first such i.
  for (std::size_t j = 1; j < coords.size(); ++j)
    for (std::size_t i = 0; i < j; ++i)
      if (std::isinf(geo_distance(coords[i], coords[j]))) return too_far(located(j, coords[j]), located(i, coords[i]));
  return std::nullopt;
}

std::optional<TorvoError> check_query_spread(std::span<const GeoCoord> coords, std::span<const GeoCoord> query) {
  if (coords.empty()) return std::nullopt;
  const CoordBox box = bounding_box(coords);
  for (std::size_t r = 0; r < query.size(); ++r) {
    const auto [qx, qy] = query[r];
    // On each axis the box edge farther from the query is chosen, which gives the box corner
    // farthest from it. For example, qx = 10 with x in [0, 4] picks 0. If even that distance is
    // finite, every training location is nearer.
    const GeoCoord corner{std::abs(qx - box.min_x) > std::abs(qx - box.max_x) ? box.min_x : box.max_x,
                          std::abs(qy - box.min_y) > std::abs(qy - box.max_y) ? box.min_y : box.max_y};
    if (std::isfinite(geo_distance(query[r], corner))) continue;
    // Only a query whose farthest corner overflows gets a search over the training locations, and
    // the lowest overflowing training index is reported.
    for (std::size_t i = 0; i < coords.size(); ++i)
      if (std::isinf(geo_distance(query[r], coords[i])))
        return too_far(located(r, query[r]), "the training location " + located(i, coords[i]));
  }
  return std::nullopt;
}

}  // namespace torvo
