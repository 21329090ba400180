#include "cluster/kmeans.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "cluster/euclidean.hpp"
#include "cluster/lloyd.hpp"
#include "platform/parallel.hpp"
#include "platform/random_stream.hpp"

namespace torvo {

namespace {

// k-means++ seeding: the seed rows, centroid j being the j-th seed chosen. The draws are one index,
// then one 64-bit value per further seed while the weights have a positive total.
std::vector<std::size_t> choose_seeds(const Matrix& x, std::size_t k, RandomStream& rng) {
  const std::size_t n = x.rows();
  const std::size_t p = x.cols();
  std::vector<std::size_t> seeds;
  seeds.reserve(k);
  std::vector<char> chosen(n, 0);
  std::size_t lowest_unchosen = 0;
  std::vector<double> weight(n);

  auto take = [&](std::size_t row, bool first) {
    seeds.push_back(row);
    chosen[row] = 1;
    const double* seed_row = x.row(row).data();
    for_row_ranges(n, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        const double d = squared_distance(x.row(i).data(), seed_row, p);
        if (first || d < weight[i]) weight[i] = d;
      }
    });
  };

  take(static_cast<std::size_t>(rng.index_in(0, n)), true);
  while (seeds.size() < k) {
    double total = 0.0;
    for (double w : weight) total += w;
    std::size_t next = n - 1;
    if (total <= 0.0) {
      // No draw: every remaining row coincides with a seed.
      while (chosen[lowest_unchosen]) ++lowest_unchosen;
      next = lowest_unchosen;
    } else {
      const double threshold = total * rng.unit_double();
      double running = 0.0;
      for (std::size_t i = 0; i < n; ++i) {
        running += weight[i];
        if (running >= threshold) {
          next = i;
          break;
        }
      }
    }
    take(next, false);
  }
  return seeds;
}

}  // namespace

KMeansRun kmeans_restart(const Matrix& x, std::size_t k, std::size_t max_iter, std::uint64_t seed,
                         bool prune) {
  RandomStream rng = RandomStream::seeded(seed);
  const std::vector<std::size_t> seeds = choose_seeds(x, k, rng);
  Lloyd lloyd(x, x.select_rows(seeds), prune);
  lloyd.run(max_iter);
  KMeansRun run;
  run.inertia = lloyd.inertia();
  run.labels = lloyd.labels();
  run.centroids = lloyd.take_centroids();
  return run;
}

Result<ClusterResult> KMeans::fit(const Matrix& x) const {
  const std::size_t n = x.rows();
  if (k > n) {
    return TorvoError::invalid_parameter("k=" + std::to_string(k) + " > n_samples=" + std::to_string(n));
  }
  if (k == 0) throw InternalFailure("KMeans::fit: k must be at least 1");
  const std::size_t restarts = std::max<std::size_t>(n_init, 1);
  // Restarts are independent; a batch of them runs at once and the keep rule then visits the batch
  // in restart order, so memory stays one batch of results.
  const std::size_t batch = std::max<std::size_t>(pool_concurrency(), 1);
  std::optional<KMeansRun> kept;
  for (std::size_t first = 0; first < restarts;) {
    const std::size_t count = std::min(batch, restarts - first);
    auto runs = parallel_map(count, [&](std::size_t r) -> Result<KMeansRun> {
      return kmeans_restart(x, k, max_iter, seed + static_cast<std::uint64_t>(first + r));
    });
    for (KMeansRun& run : runs.value()) {
      // Strictly lower only: ties keep the earlier restart and a NaN inertia never replaces.
      if (!kept || run.inertia < kept->inertia) kept = std::move(run);
    }
    first += count;
  }
  ClusterResult result;
  result.labels = std::move(kept->labels);
  result.n_clusters = count_clusters(result.labels);
  result.centroids = std::move(kept->centroids);
  return result;
}

}  // namespace torvo
