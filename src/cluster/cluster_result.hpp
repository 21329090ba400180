// The result of a clustering (k-means or DBSCAN labels) and its silhouette score.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/matrix.hpp"

namespace torvo {

struct ClusterResult {
  std::vector<std::int32_t> labels;  // one per row; negative marks noise
  std::optional<Matrix> centroids;   // k-means: one row per cluster index
  std::size_t n_clusters = 0;        // distinct non-negative labels

  // A result without centroids whose n_clusters counts the distinct non-negative labels.
  static ClusterResult from_labels(std::vector<std::int32_t> labels);

  // Mean silhouette over the rows with a non-negative label, in [-1, 1]; 0.0 with fewer than two
  // clusters or no rows. Noise rows are neither scored nor members of any cluster; a singleton
  // cluster's member counts with 0. `x` has one row per label (a precondition). Rows are scored in
  // parallel; their contributions are added in row order, so any thread count gives the same bits.
  double silhouette_score(const Matrix& x) const;
};

// The number of distinct non-negative values.
std::size_t count_clusters(const std::vector<std::int32_t>& labels);

}  // namespace torvo
