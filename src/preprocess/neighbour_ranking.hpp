// Ranking a class's members by feature distance from the bases the draws picked: each drawn base's
// candidates are ranked once, bases in parallel, as deep as its deepest drawn rank. Shared by the
// oversamplers.
#pragma once

#include <cmath>
#include <cstddef>
#include <utility>
#include <vector>

#include "platform/matrix.hpp"

namespace torvo::oversampling {

// One class's draws for its interpolated rows, in draw order.
struct ClassDraws {
  std::vector<std::size_t> base;  // member position of the base
  std::vector<std::size_t> rank;  // neighbour position t in the base's sorted candidates
  std::vector<double> factor;     // interpolation factor u
};

// Members located within `radius` of the base (planar distance sqrt(dx^2 + dy^2) <= radius; a NaN
// distance or radius never qualifies). `coords` holds the members' locations in member order.
struct WithinRadius {
  const std::vector<std::pair<double, double>>* coords;
  double radius;
  bool admits(std::size_t base, std::size_t member) const {
    const double dx = (*coords)[member].first - (*coords)[base].first;
    const double dy = (*coords)[member].second - (*coords)[base].second;
    return std::sqrt(dx * dx + dy * dy) <= radius;
  }
};

// The neighbour (member position) of every drawn row: candidate `rank` of the base's candidates (every
// other member, or only those `within` admits) in the order of a stable sort by feature distance.
// Each drawn rank must be below the base's candidate count.
std::vector<std::size_t> neighbours_of(const Matrix& x, const std::vector<std::size_t>& members,
                                       const ClassDraws& draws, const WithinRadius* within = nullptr);

}  // namespace torvo::oversampling
