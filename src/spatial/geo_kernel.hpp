// The geometry of geographically weighted boosting: planar distances, the adaptive bisquare kernel,
// the nearest training location of a query point and the coordinate check.
#pragma once

#include <cmath>
#include <cstddef>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "error.hpp"

namespace torvo {

using GeoCoord = std::pair<double, double>;  // (x, y)

// √((y_a − y_b)² + (x_a − x_b)²).
inline double geo_distance(const GeoCoord& a, const GeoCoord& b) {
  const double dy = a.second - b.second;
  const double dx = a.first - b.first;
  return std::sqrt(dy * dy + dx * dx);
}

// The kernel weights of location i with neighbour count k: h is the distance at sorted position
// min(n − 1, k) (floored at 1e-10; NaN gives the floor), a location j gets (1 − (d_j / h)²)² when
// d_j < h and 0 otherwise, and location i itself 0.
std::vector<double> spatial_weights(std::span<const GeoCoord> coords, std::size_t i, std::size_t k);
// The same into `weights`, with `scratch` a buffer the caller may reuse between locations.
void spatial_weights_into(std::span<const GeoCoord> coords, std::size_t i, std::size_t k,
                          std::vector<double>& scratch, std::vector<double>& weights);

// The training location nearest to `point`: the lowest index among equal distances. Precondition:
// `coords` is not empty.
std::size_t nearest_location(std::span<const GeoCoord> coords, const GeoCoord& point);

// InvalidParameter "non-finite coordinate at index {}: ({}, {}) — ..." for the first pair with a NaN
// or infinite value.
std::optional<TorvoError> check_finite_coords(std::span<const GeoCoord> coords);

// Distances are computed as √(dy² + dx²), which overflows to infinity once two locations are about
// 1.3e154 apart; an infinite distance turns kernel weights and variograms into NaN. InvalidParameter
// naming the first row of `coords` that lies that far from an earlier row. Precondition: finite pairs.
std::optional<TorvoError> check_coord_spread(std::span<const GeoCoord> coords);
// The same for query rows against the training locations `coords`.
std::optional<TorvoError> check_query_spread(std::span<const GeoCoord> coords, std::span<const GeoCoord> query);

}  // namespace torvo
