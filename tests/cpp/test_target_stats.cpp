// Ordered target statistics and their final tables: what a row sees, keys, NaN, weights, draws.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "learner/catboost/catboost.hpp"
#include "learner/catboost/target_stats.hpp"

namespace torvo {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

Matrix column(const MatrixValues& v) { return Matrix(v.size(), 1, v); }

// Keys are truncated toward zero, so 3.7 gives 3, -2.99 gives -2, and both -0.5 and 0.5 give 0. A
// value beyond the int64 range saturates to the nearest bound.
TEST(TargetStats, CategoryKeysTruncateTowardZeroAndSaturate) {
  EXPECT_EQ(category_key(3.0), category_key(3.7));
  EXPECT_EQ(category_key(-0.5), 0);
  EXPECT_EQ(category_key(0.5), 0);
  EXPECT_EQ(category_key(-2.99), -2);
  EXPECT_EQ(category_key(kInf), kMax);
  EXPECT_EQ(category_key(1e300), kMax);
  // 2^63 is one above the int64 maximum, so it saturates.
  EXPECT_EQ(category_key(9223372036854775808.0), kMax);
  EXPECT_EQ(category_key(-kInf), kMin);
  // -2^63 is exactly the int64 minimum, so it converts without saturating.
  EXPECT_EQ(category_key(-9223372036854775808.0), kMin);
  EXPECT_EQ(category_key(-1e300), kMin);
  EXPECT_EQ(category_key(9223372036854774784.0), 9223372036854774784);  // the largest double below 2^63
}

TEST(TargetStats, EachRowSeesOnlyTheRowsBeforeItInThePermutation) {
  const Matrix x = column({4, 4});
  const std::vector<double> t = {1.0, 0.0};
  const std::vector<std::size_t> cats = {0};
  RandomStream stream = RandomStream::seeded(3);
  // Both rows have category 4, with targets 1 and 0, prior 0.25 and prior weight 1. A row's
  // encoding is (sum of earlier targets + prior * weight) / (earlier count + weight), taken over
  // the rows that come before it in the permutation.
  const Matrix out = ordered_target_encode(x, t, cats, 0.25, 1.0, nullptr, stream);
  const double first = (0.0 + 0.25 * 1.0) / (0.0 + 1.0);
  // Whichever row came first encodes to the prior; the other sees exactly its target.
  const bool row0_first = out(0, 0) == first;
  if (row0_first) {
    EXPECT_EQ(out(1, 0), (1.0 + 0.25) / (1.0 + 1.0));
  } else {
    EXPECT_EQ(out(1, 0), first);
    EXPECT_EQ(out(0, 0), (0.0 + 0.25) / (1.0 + 1.0));
  }
  const OutputTable table = build_final_encodings(x, t, cats, 0.25, 1.0, nullptr);
  // The final table uses every row: (1 + 0 + 0.25) / (2 + 1).
  EXPECT_EQ(*table.at(0).find(4), (1.0 + 0.25) / (2.0 + 1.0));
}

TEST(TargetStats, NaNStaysNaNAndCountsNowhereAndUnlistedColumnsAreCopied) {
  // Column 0 holds NaN, 3.0, 3.7 and 7.0. Column 1 holds 1.5, NaN, -2 and 0.25 and is not listed
  // as categorical.
  Matrix x(4, 2, MatrixValues{kNaN, 1.5, 3.0, kNaN, 3.7, -2.0, 7.0, 0.25});
  const std::vector<double> t = {10.0, 1.0, 3.0, 5.0};
  const std::vector<std::size_t> cats = {0};
  RandomStream stream = RandomStream::seeded(1);
  const Matrix out = ordered_target_encode(x, t, cats, 0.5, 2.0, nullptr, stream);
  EXPECT_TRUE(std::isnan(out(0, 0)));
  for (std::size_t r = 0; r < 4; ++r) {
    // NaN never compares equal, so a NaN cell is checked with isnan instead of EXPECT_EQ.
    if (std::isnan(x(r, 1))) {
      EXPECT_TRUE(std::isnan(out(r, 1)));
    } else {
      EXPECT_EQ(out(r, 1), x(r, 1));
    }
  }
  const OutputTable table = build_final_encodings(x, t, cats, 0.5, 2.0, nullptr);
  ASSERT_EQ(table.size(), 1u);
  const CategoryTable& c = table.at(0);
  EXPECT_EQ(c.size(), 2u);  // keys 3 (3.0 and 3.7) and 7
  // Key 3 collects rows 1 and 2 (targets 1 and 3): (4 + 0.5 * 2) / (2 + 2). Key 7 gives (5 + 1) /
  // (1 + 2). The NaN row's target 10 is counted in neither.
  EXPECT_EQ(*c.find(3), (1.0 + 3.0 + 0.5 * 2.0) / (2.0 + 2.0));
  EXPECT_EQ(*c.find(7), (5.0 + 1.0) / (1.0 + 2.0));
  // Encoding with the table: NaN stays, a seen key takes its value, an unseen one the fallback.
  const Matrix enc = encode_with_table(Matrix(3, 2, {kNaN, 0, 3.2, 0, 8.0, 0}), table, -1.0);
  EXPECT_TRUE(std::isnan(enc(0, 0)));
  EXPECT_EQ(enc(1, 0), *c.find(3));
  EXPECT_EQ(enc(2, 0), -1.0);
}

TEST(TargetStats, AWeightZeroRowStillGetsAnEncodingAndATableEntry) {
  const Matrix x = column({1, 2, 2});
  const std::vector<double> t = {1.0, 1.0, 0.0};
  const std::vector<double> w = {0.0, 2.0, 1.0};
  const std::vector<std::size_t> cats = {0};
  RandomStream stream = RandomStream::seeded(9);
  const Matrix out = ordered_target_encode(x, t, cats, 0.4, 1.0, &w, stream);
  // Row 0 has weight 0 and is the first of its category, so it receives the plain prior.
  EXPECT_EQ(out(0, 0), (0.0 + 0.4) / (0.0 + 1.0));  // the only row of category 1
  const OutputTable table = build_final_encodings(x, t, cats, 0.4, 1.0, &w);
  EXPECT_EQ(*table.at(0).find(1), (0.0 + 0.4) / (0.0 + 1.0));
  // Category 2 has the weighted target sum 2 * 1 + 1 * 0 = 2 and weight 3, plus 0.4 over 1.
  // Category 1's only row has weight 0 and adds nothing, leaving the prior.
  EXPECT_EQ(*table.at(0).find(2), (2.0 + 0.4) / (3.0 + 1.0));
}

TEST(TargetStats, OneRowOrNoColumnDrawsNothingAndPriorWeightZeroGivesNaN) {
  const std::vector<std::size_t> cats = {0};
  RandomStream used = RandomStream::seeded(5);
  const Matrix one = ordered_target_encode(column({6}), std::vector<double>{1.0}, cats, 0.3, 1.0, nullptr, used);
  // A single row sees no earlier rows: (0 + 0.3 * 1) / (0 + 1) = 0.3.
  EXPECT_EQ(one(0, 0), 0.3);
  (void)ordered_target_encode(column({6, 7}), std::vector<double>{1.0, 0.0}, {}, 0.3, 1.0, nullptr, used);
  RandomStream fresh = RandomStream::seeded(5);
  // After a one-row call and a call with no categorical columns, the stream still matches a fresh
  // one seeded alike, so neither call drew from it.
  EXPECT_EQ(used.next_u64(), fresh.next_u64());

  RandomStream stream = RandomStream::seeded(5);
  // With prior weight 0, the second row of the category sees count 1 and gets the first row's
  // target over 1, which is finite.
  const Matrix out = ordered_target_encode(column({6, 6}), std::vector<double>{1.0, 0.0}, cats, 0.3, 0.0, nullptr, stream);
  EXPECT_EQ(std::isnan(out(0, 0)) + std::isnan(out(1, 0)), 1);  // the first row of the category: 0 / 0
}

TEST(TargetStats, CoreCategoricalColumnsReplaceTheTasksKinds) {
  Matrix x(6, 2, MatrixValues{0, 1, 1, 1, 2, 2, 0, 2, 1, 1, 2, 3});
  // The task marks column 0 categorical, while the learner's cat_features names column 1. The
  // trained model lists column 1 only.
  auto task = with_categorical_features(
                  RegressionTask::create("t", x, std::vector<double>{1, 2, 3, 4, 5, 6}).value(),
                  std::vector<std::size_t>{0})
                  .value();
  CatBoost cb;
  cb.n_estimators = 2;
  cb.cat_features = {1};
  auto model = cb.train_regress(task);
  ASSERT_TRUE(model.ok()) << model.error().display();
  const auto& m = dynamic_cast<const TrainedCatBoost&>(*model.value());
  EXPECT_EQ(m.cat_features, (std::vector<std::uint64_t>{1}));
  ASSERT_EQ(m.cat_encodings.size(), 1u);
  EXPECT_EQ(m.cat_encodings[0].size(), 1u);
  EXPECT_EQ(m.cat_encodings[0].count(1), 1u);
  // An index at or past the column count is refused, naming it.
  cb.cat_features = {2};
  auto refused = cb.train_regress(task);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(), "invalid parameter: cat_features index 2 is not below the column count 2");
}

}  // namespace
}  // namespace torvo
