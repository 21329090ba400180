/*
 * Tests spatial cross-validation splits. A buffered CV must match a brute-force scan at large
 * coordinate offsets, with duplicates, a near-exact distance tie and extreme radii. A block CV is
 * checked on four corner points, with fold counts from one up to 10^15.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "platform/random_stream.hpp"
#include "resample/resample.hpp"
#include "resample/spatial.hpp"

using namespace torvo;

namespace {

// The buffer rule by the plain scan over every test sample.
std::vector<Split> plain_buffer(const std::vector<Coord>& c, std::size_t k, double r, std::uint64_t seed) {
  // Fold i tests the permuted samples in its slice. Every other sample, in permutation order,
  // trains only if its Euclidean distance to every test sample is at least r, so a distance
  // exactly equal to r is kept.
  const auto perm = seeded_permutation(c.size(), seed);
  std::vector<Split> out(k);
  for (std::size_t i = 0; i < k; ++i) {
    const auto [begin, end] = fold_slice(c.size(), k, i);
    out[i].test.assign(perm.begin() + begin, perm.begin() + end);
    for (std::size_t p = 0; p < c.size(); ++p) {
      if (p >= begin && p < end) continue;
      bool keep = true;
      for (std::size_t t : out[i].test) {
        const double dx = c[perm[p]].first - c[t].first, dy = c[perm[p]].second - c[t].second;
        keep = keep && !(std::sqrt(dx * dx + dy * dy) < r);
      }
      if (keep) out[i].train.push_back(perm[p]);
    }
  }
  return out;
}

}  // namespace

TEST(SpatialBufferCV, GridEqualsThePlainScanAtAnyScale) {
  RandomStream rng = RandomStream::seeded(17);
  // Large offsets make rounding in the distances matter, so the grid has to agree with the plain
  // scan even there.
  for (double offset : {0.0, 1e9, -3e12}) {
    std::vector<Coord> c(500);
    for (auto& p : c) p = {offset + rng.double_in(0.0, 20.0), offset + rng.double_in(0.0, 20.0)};
    // Copies of the first 40 points lie at distance 0, so any positive radius excludes them
    // whenever their twin is tested.
    for (std::size_t i = 0; i < 40; ++i) c[450 + i] = c[i];           // duplicates
    // A 0.6, 0.8 offset gives a distance of 1 up to rounding, which tests the r = 1 boundary.
    c[100] = {c[101].first + 0.6, c[101].second + 0.8};                  // 1 apart up to rounding
    for (double r : {1.0, 0.3, 7.0, 1e-9, 1e-160, 1e200}) {
      for (std::size_t k : {2u, 3u}) {
        const SpatialBufferCV cv(k, c, r, 5);
        EXPECT_EQ(cv.splits(c.size()).value(), plain_buffer(c, k, r, 5)) << offset << " " << r << " " << k;
      }
    }
  }
}

TEST(SpatialBlockCV, CornersAndHugeFoldCounts) {
  const std::vector<Coord> corners = {{0.1, 0.1}, {0.9, 0.1}, {0.1, 0.9}, {0.9, 0.9}};
  // Each corner lands in its own block, so fold f tests only sample f.
  const auto four = SpatialBlockCV(4, corners, std::nullopt).splits(4).value();
  ASSERT_EQ(four.size(), 4u);
  for (std::size_t f = 0; f < 4; ++f) EXPECT_EQ(four[f].test, std::vector<std::size_t>{f});
  // 10^15 folds: c = 31622777 columns; the four corners are four far-apart cells, in cell order.
  const auto many = SpatialBlockCV(1'000'000'000'000'000, corners, std::nullopt).splits(4).value();
  EXPECT_EQ(many.size(), 4u);
  // A single fold is refused as an invalid parameter.
  EXPECT_EQ(SpatialBlockCV(1, corners, std::nullopt).splits(4).error().kind(), TorvoError::Kind::InvalidParameter);
}
