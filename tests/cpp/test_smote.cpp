/*
 * Tests that SMOTE balancing refuses weighted tasks before any other check, refuses infinite
 * features, and keeps a task's identifier, names, kinds and class names. It also checks that a
 * synthetic minority row is appended.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "preprocess/smote.hpp"

namespace torvo {
namespace {

// Three class-0 rows and two class-2 rows. `corner` sets the last row's first feature so tests can
// inject NaN or infinity.
ClassificationTask small_task(double corner) {
  Matrix x(5, 2, MatrixValues{0, 0, 1, 0, 0, 1, 5, 5, corner, 6});
  auto task = ClassificationTask::create("t", std::move(x), {0, 0, 0, 2, 2});
  return std::move(task).value();
}

// The NaN corner would fail a later check, so a weight refusal here shows that weights are checked
// first.
TEST(Smote, WeightedTaskIsRefusedBeforeAnyOtherCheck) {
  ClassificationTask task = with_weights(small_task(std::nan("")), std::vector<double>(5, 1.0));
  const auto out = Smote(5, 1).balance(task);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().kind(), TorvoError::Kind::InvalidParameter);
  EXPECT_NE(out.error().text().find("resampling a weighted task is not supported"), std::string::npos);
}

TEST(Smote, OutputKeepsIdentifierNamesKindsAndClassNames) {
  ClassificationTask task = small_task(6.0);
  task = with_feature_names(std::move(task), {"a", "b"}).value();
  task = with_class_names(std::move(task), {"no", "mid", "yes", "extra"});
  const auto out = Smote(5, 1).balance(task);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->id(), "t");
  // One synthetic class-2 row brings that class from 2 to 3, matching class 0, and is appended
  // last.
  EXPECT_EQ(out->n_rows(), 6u);
  EXPECT_EQ(out->feature_names(), task.feature_names());
  EXPECT_EQ(out->feature_types(), task.feature_types());
  EXPECT_EQ(out->class_names(), task.class_names());
  EXPECT_FALSE(out->weights().has_value());
  EXPECT_EQ(out->y().back(), 2u);
}

TEST(Smote, InfinityIsRefused) {
  const auto out = Smote(5, 1).balance(small_task(std::numeric_limits<double>::infinity()));
  ASSERT_FALSE(out.ok());
  EXPECT_NE(out.error().text().find("requires finite features"), std::string::npos);
}

}  // namespace
}  // namespace torvo
