// The grid search of DBSCAN must return exactly what testing every row returns.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "cluster/range_index.hpp"
#include "platform/random_stream.hpp"

using namespace torvo;

namespace {

// Every row's neighbours from the index equal the brute-force ones; returns whether the grid served.
bool index_matches_brute_force(const Matrix& x, double eps, const std::string& what) {
  // Builds a fresh index for each call. The output vectors are reused across rows, which relies on
  // query and brute_force_range_query replacing their contents.
  const RangeIndex index(x, eps);
  std::vector<std::size_t> indexed, brute;
  for (std::size_t i = 0; i < x.rows(); ++i) {
    index.query(i, indexed);
    brute_force_range_query(x, i, eps, brute);
    EXPECT_EQ(indexed, brute) << what << ", eps " << eps << ", row " << i;
    // Stops at the first differing row so that one broken configuration yields a single failure
    // rather than one per row.
    if (indexed != brute) break;
  }
  // Returning uses_grid lets callers assert which path served the queries. Calls that ignore it
  // check only equality with brute force.
  return index.uses_grid();
}

// Points on an integer lattice (many duplicates, many distances exactly 1, 2, 5, ...) scaled by `unit`
// and moved by `offset`.
Matrix lattice(std::size_t n, std::size_t p, std::uint64_t seed, double unit, double offset) {
  RandomStream rng = RandomStream::seeded(seed);
  Matrix x(n, p);
  // Each coordinate is one of a few integer steps from index_in(0, 7), times unit, plus offset, so
  // duplicate rows and distances exactly equal to eps are common.
  for (double& v : x.values_mut()) v = static_cast<double>(rng.index_in(0, 7)) * unit + offset;
  return x;
}

Matrix uniform(std::size_t n, std::size_t p, std::uint64_t seed, double low, double high) {
  RandomStream rng = RandomStream::seeded(seed);
  Matrix x(n, p);
  for (double& v : x.values_mut()) v = rng.double_in(low, high);
  return x;
}

}  // namespace

TEST(RangeIndex, EqualsBruteForceOnLatticesAndRandomData) {
  for (std::size_t p = 1; p <= 5; ++p) {
    for (std::uint64_t seed = 0; seed < 3; ++seed) {
      const Matrix grid_points = lattice(150, p, seed, 1.0, 0.0);
      for (double eps : {0.0, 1.0, 2.0, 2.5, 5.0, 100.0}) {
        // Here the grid must also be the path taken, for every eps including 0 and 100.
        EXPECT_TRUE(index_matches_brute_force(grid_points, eps, "lattice p=" + std::to_string(p)));
      }
      // Not exactly representable steps: distances land just beside eps either way.
      const Matrix tenths = lattice(150, p, seed + 10, 0.1, 0.3);
      // 0.30000000000000004 is the double sum of 0.1 and 0.2, so lattice distances computed in
      // doubles fall just above or just below these eps values.
      for (double eps : {0.1, 0.2, 0.30000000000000004, 0.5}) {
        index_matches_brute_force(tenths, eps, "tenths p=" + std::to_string(p));
      }
      const Matrix spread = uniform(200, p, seed + 20, -3.0, 3.0);
      for (double eps : {0.0, 0.05, 0.4, 1.5, 10.0}) {
        index_matches_brute_force(spread, eps, "uniform p=" + std::to_string(p));
      }
    }
  }
}

TEST(RangeIndex, EqualsBruteForceAtExtremeScales) {
  // Tiny differences whose squares underflow, large offsets, huge spans, subnormal values.
  const Matrix tiny = lattice(80, 2, 1, 1e-170, 0.0);
  for (double eps : {0.0, 1e-300, 1e-170, 3e-170}) index_matches_brute_force(tiny, eps, "tiny");
  // 4.9e-324 is the smallest positive subnormal double, so the lattice steps are single subnormal
  // units.
  const Matrix subnormal = lattice(80, 2, 2, 4.9e-324, 0.0);
  for (double eps : {0.0, 4.9e-324, 1e-320}) index_matches_brute_force(subnormal, eps, "subnormal");
  const Matrix offset = lattice(80, 3, 3, 1e-9, 1e6);
  for (double eps : {0.0, 1e-9, 2e-9}) index_matches_brute_force(offset, eps, "offset");
  Matrix wide = uniform(100, 2, 4, -1.0, 1.0);
  // One coordinate at 1e15 and another at -1e15 stretch the bounding span far beyond eps, which
  // would demand an enormous number of cells for small eps.
  wide(0, 0) = 1e15;
  wide(1, 1) = -1e15;
  for (double eps : {1e-6, 0.1, 1.0}) index_matches_brute_force(wide, eps, "wide span");
  Matrix overflow = uniform(50, 2, 5, -1.0, 1.0);
  overflow(0, 0) = 1.7e308;
  // The span between these two values exceeds the largest double, so the difference overflows to
  // infinity.
  overflow(1, 0) = -1.7e308;
  for (double eps : {0.5, 1e308}) index_matches_brute_force(overflow, eps, "overflowing span");
}

TEST(RangeIndex, NonFiniteRowsHaveNoNeighboursUnlessEpsIsInfinite) {
  Matrix x = lattice(40, 2, 6, 1.0, 0.0);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  x(3, 0) = nan;
  x(5, 1) = inf;
  x(7, 0) = -inf;
  x(8, 0) = inf;
  x(8, 1) = inf;
  // Row 3 holds NaN, rows 5, 7 and 8 hold infinities, and both index and brute force must agree
  // for finite and infinite eps alike.
  for (double eps : {0.0, 1.0, 3.0, 1e300, inf}) index_matches_brute_force(x, eps, "non-finite rows");
  std::vector<std::size_t> out;
  // Even at eps 1 on the lattice, the NaN row is reported with no neighbours, itself included.
  RangeIndex(x, 1.0).query(3, out);
  EXPECT_TRUE(out.empty());
}

TEST(RangeIndex, NegativeAndNanEpsFindNothing) {
  const Matrix x = lattice(30, 2, 7, 1.0, 0.0);
  for (double eps : {-0.0, -1.0, std::numeric_limits<double>::quiet_NaN()}) {
    index_matches_brute_force(x, eps, "eps");
  }
  // The output starts non-empty, so an empty result shows that query clears earlier contents when
  // eps is negative.
  std::vector<std::size_t> out{1, 2};
  RangeIndex(x, -1.0).query(0, out);
  EXPECT_TRUE(out.empty());
}

TEST(RangeIndex, LowDimensionalDataUsesTheGrid) {
  EXPECT_TRUE(index_matches_brute_force(uniform(500, 2, 8, 0.0, 1.0), 0.05, "grid"));
  EXPECT_TRUE(index_matches_brute_force(uniform(100, 8, 9, 0.0, 1.0), 0.5, "grid, eight columns"));
  // With infinite eps the index must fall back from the grid, yet its results must still equal
  // brute force.
  EXPECT_FALSE(index_matches_brute_force(uniform(50, 2, 10, 0.0, 1.0), std::numeric_limits<double>::infinity(),
                                         "infinite eps"));
}
