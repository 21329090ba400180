// Oversampling of located samples: SMOTE whose neighbours of a base may be restricted to same-class
// samples within a radius of its location, and whose synthetic rows get an interpolated location.
// A base without admissible neighbours makes nothing, so a class gets at most 10 attempts per missing
// row and may stay short. Deterministic for a seed on any thread count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "error.hpp"
#include "task/task.hpp"

namespace torvo {

using Location = std::pair<double, double>;

struct SpatialBalance {
  ClassificationTask task;           // the input rows, then the synthetic rows by class
  std::vector<Location> locations;   // one per output row, in the same order
};

class SpatialSmote {
 public:
  SpatialSmote(std::optional<double> max_spatial_distance, std::size_t k_neighbors, std::uint64_t seed)
      : max_spatial_distance_(max_spatial_distance), k_neighbors_(k_neighbors), seed_(seed) {}

  // Refuses weighted tasks, a location count other than the row count, NaN or infinite features and
  // non-finite locations, in that order.
  Result<SpatialBalance> balance(const ClassificationTask& task, std::span<const Location> locations) const;

 private:
  std::optional<double> max_spatial_distance_;
  std::size_t k_neighbors_;
  std::uint64_t seed_;
};

}  // namespace torvo
