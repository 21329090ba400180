/*
 * Tests spatial SMOTE: the order in which it refuses bad input, and that a balanced task comes
 * back with one location per output row. A synthetic row's location lies between its class's two
 * real locations.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "preprocess/spatial_smote.hpp"

namespace torvo {
namespace {

ClassificationTask small_task(double corner) {
  Matrix x(5, 2, MatrixValues{0, 0, 1, 0, 0, 1, 5, 5, corner, 6});
  auto task = ClassificationTask::create("t", std::move(x), {0, 0, 0, 2, 2});
  return std::move(task).value();
}

// One location per row of small_task. The two class-2 rows sit at (5,5) and (6,6).
const std::vector<Location> kPlaces{{0, 0}, {1, 0}, {0, 1}, {5, 5}, {6, 6}};

std::string refusal(const ClassificationTask& task, const std::vector<Location>& places) {
  const auto out = SpatialSmote(2.0, 5, 1).balance(task, places);
  return out.ok() ? "" : out.error().display();
}

// Each call passes the earlier checks so that it reaches the next one. The order is weights, then
// location count, NaN features, infinite features, and finally non-finite coordinates.
TEST(SpatialSmote, RefusalsComeInOrder) {
  const double nan = std::nan(""), inf = std::numeric_limits<double>::infinity();
  std::vector<Location> bad_place = kPlaces;
  bad_place[2] = {inf, -2.5};
  EXPECT_NE(refusal(with_weights(small_task(nan), std::vector<double>(5, 1.0)), {}).find("before SpatialSmote"),
            std::string::npos);
  // Empty locations are refused by count, before the NaN features are looked at.
  EXPECT_EQ(refusal(small_task(nan), {}), "dimension mismatch: expected 5, got 0");
  EXPECT_NE(refusal(small_task(nan), bad_place).find("NaN-free features"), std::string::npos);
  EXPECT_NE(refusal(small_task(inf), bad_place).find("requires finite features"), std::string::npos);
  EXPECT_EQ(refusal(small_task(6.0), bad_place),
            "invalid parameter: non-finite coordinate at index 2: (inf, -2.5) \u2014 every sample needs a finite "
            "georeference");
}

// The synthetic class-2 location falls on the segment from (5,5) to (6,6), so both coordinates are
// equal and lie in [5, 6].
TEST(SpatialSmote, OutputKeepsTheTaskAndGivesOneLocationPerRow) {
  ClassificationTask task = with_feature_names(small_task(6.0), {"a", "b"}).value();
  const auto out = SpatialSmote(std::nullopt, 5, 1).balance(task, kPlaces);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->task.id(), "t");
  EXPECT_EQ(out->task.n_rows(), 6u);
  EXPECT_EQ(out->task.feature_names(), task.feature_names());
  ASSERT_EQ(out->locations.size(), 6u);
  const Location made = out->locations[5];
  EXPECT_GE(made.first, 5.0);
  EXPECT_LE(made.first, 6.0);
  EXPECT_EQ(made.first, made.second);
}

}  // namespace
}  // namespace torvo
