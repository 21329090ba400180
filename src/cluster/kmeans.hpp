// k-means clustering: k-means++ seeding, Lloyd iterations with repair of empty clusters, and the
// restart of lowest inertia.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cluster/cluster_result.hpp"
#include "error.hpp"
#include "platform/matrix.hpp"

namespace torvo {

struct KMeans {
  std::size_t k = 1;          // at least 1 (the Python class refuses 0)
  std::size_t max_iter = 300;  // Lloyd iterations per restart at most; 0 keeps the seeds
  std::size_t n_init = 10;    // restarts; 0 acts as 1
  std::uint64_t seed = 42;    // restart r draws from a stream seeded seed + r (wrapping)

  // The labels and centroids (k by p) of the restart of strictly lowest inertia, the earliest on
  // ties. InvalidParameter "k={} > n_samples={}" when k exceeds the row count. NaN features are
  // accepted. Restarts run in parallel batches and are compared in restart order afterwards, and
  // the rows of one restart are assigned in parallel, so the result is the same on any thread count.
  Result<ClusterResult> fit(const Matrix& x) const;
};

// One restart, as fit runs it: its labels, centroids and inertia.
struct KMeansRun {
  std::vector<std::int32_t> labels;
  Matrix centroids;
  double inertia = 0.0;
};
// `prune` false computes every distance in every iteration (the plain method the tests compare with).
KMeansRun kmeans_restart(const Matrix& x, std::size_t k, std::size_t max_iter, std::uint64_t seed,
                         bool prune = true);

}  // namespace torvo
