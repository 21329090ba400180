// k-means with pruned assignments must give exactly the plain method's labels, centroids and inertia.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "cluster/kmeans.hpp"
#include "platform/random_stream.hpp"

using namespace torvo;

namespace {

// `centres` blobs of the given spread in p columns, shifted by `offset` and scaled by `scale`.
Matrix blobs(std::size_t n, std::size_t p, std::size_t centres, double spread, std::uint64_t seed,
             double scale = 1.0, double offset = 0.0) {
  // Centre coordinates are drawn between -5 and 5, then each row picks a centre and adds noise
  // within ±spread per column.
  RandomStream rng = RandomStream::seeded(seed);
  Matrix centre_values(centres, p);
  for (double& v : centre_values.values_mut()) v = rng.double_in(-5.0, 5.0);
  Matrix x(n, p);
  for (std::size_t i = 0; i < n; ++i) {
    const auto c = static_cast<std::size_t>(rng.index_in(0, centres));
    for (std::size_t j = 0; j < p; ++j) {
      // Scale applies after the noise and offset last: with scale 1e-6 and offset 1e9, values sit
      // near 1e9 and differ only by a few millionths.
      x(i, j) = (centre_values(c, j) + rng.double_in(-spread, spread)) * scale + offset;
    }
  }
  return x;
}

void expect_same_runs(const Matrix& x, std::size_t k, std::uint64_t seed, const std::string& what) {
  // Both runs share the seed, so only the pruning flag differs between them.
  const KMeansRun pruned = kmeans_restart(x, k, 300, seed, true);
  const KMeansRun plain = kmeans_restart(x, k, 300, seed, false);
  EXPECT_EQ(pruned.labels, plain.labels) << what;
  EXPECT_EQ(pruned.centroids.values().size(), plain.centroids.values().size()) << what;
  // Centroids must match exactly; NaN is accepted against NaN because == is false for it.
  for (std::size_t i = 0; i < plain.centroids.values().size(); ++i) {
    const double a = pruned.centroids.values()[i], b = plain.centroids.values()[i];
    EXPECT_TRUE(a == b || (std::isnan(a) && std::isnan(b))) << what << " centroid value " << i;
  }
  EXPECT_TRUE(pruned.inertia == plain.inertia || (std::isnan(pruned.inertia) && std::isnan(plain.inertia))) << what;
}

}  // namespace

TEST(KMeansPruning, SameResultAsThePlainMethod) {
  for (std::uint64_t seed = 0; seed < 4; ++seed) {
    // Overlapping blobs converge slowly: many iterations with few label changes.
    expect_same_runs(blobs(2000, 3, 6, 3.0, seed), 7, seed, "overlapping");
    expect_same_runs(blobs(1500, 20, 8, 0.5, seed + 10), 8, seed, "separated");
    // Seventeen clusters over three blobs leaves many centroids close together.
    expect_same_runs(blobs(1000, 2, 3, 4.0, seed + 20), 17, seed, "many clusters");
    // Squared distances here reach the subnormal range, and at scale 1e150 they come near the top
    // of the double range.
    expect_same_runs(blobs(800, 5, 4, 2.0, seed + 30, 1e-160), 5, seed, "tiny scale");
    expect_same_runs(blobs(800, 5, 4, 2.0, seed + 40, 1e150), 5, seed, "huge scale");
    expect_same_runs(blobs(800, 2, 4, 2.0, seed + 50, 1e-6, 1e9), 5, seed, "large offset");
    expect_same_runs(blobs(500, 1, 3, 3.0, seed + 60), 1, seed, "one cluster");
  }
}

TEST(KMeansPruning, SameResultWithDuplicatesAndNaN) {
  Matrix x = blobs(600, 3, 4, 1.0, 7);
  // Rows 300 to 599 copy rows 0 to 6, so at most 300 distinct points remain.
  for (std::size_t i = 300; i < 600; ++i) {
    for (std::size_t c = 0; c < 3; ++c) x(i, c) = x(i % 7, c);  // many duplicates: empty clusters
  }
  expect_same_runs(x, 12, 3, "duplicates");
  // Each later case keeps the earlier changes: the infinity run still holds the NaN.
  x(5, 1) = std::numeric_limits<double>::quiet_NaN();
  expect_same_runs(x, 6, 4, "a NaN row");
  x(8, 0) = std::numeric_limits<double>::infinity();
  expect_same_runs(x, 6, 5, "an infinite value");
}
