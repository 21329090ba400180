// DBSCAN density clustering: core points have at least min_pts rows (themselves included) within eps;
// clusters grow through the neighbourhoods of core points; rows no cluster reaches are noise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/matrix.hpp"

namespace torvo {

struct DBSCAN {
  double eps = 0.5;           // any value; negative or NaN leaves every neighbourhood empty
  std::uint64_t min_pts = 5;  // neighbourhood size of a core point, the point itself counted

  // The rows j with eps >= distance(i, j), ascending, by testing every row.
  std::vector<std::size_t> range_query(const Matrix& x, std::size_t i) const;

  // One label per row: -1 for noise, else the cluster number in the order clusters are started.
  // A label once given never changes, so a border point keeps the first cluster that reaches it.
  // Never fails. Runs on the calling thread.
  std::vector<std::int32_t> fit_predict(const Matrix& x) const;
};

}  // namespace torvo
