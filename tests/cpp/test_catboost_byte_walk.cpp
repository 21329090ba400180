// CatBoost prediction on byte codes against the plain per-row walk of the encoded rows, bit for bit:
// thresholds and cells at NaN, the infinities and both zeros, missing values on either side, category
// columns, every mode, trees too deep for a byte index, and a column with too many thresholds for
// byte codes or a call with few rows (the double walk).
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "learner/catboost/catboost_model.hpp"
#include "learner/catboost/oblivious_byte_walk.hpp"
#include "learner/hist/boost_rows.hpp"
#include "platform/random_stream.hpp"

namespace torvo {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::size_t kCols = 4;
// Values the thresholds and cells are drawn from: every comparison edge case meets every other.
constexpr double kPool[] = {kNaN, -kInf, kInf, 0.0, -0.0, 0.5, -0.5, 1.0, 2.0, -3.0, 5e-324, 7.0};
constexpr std::size_t kPoolSize = sizeof(kPool) / sizeof(kPool[0]);

ObliviousTree random_tree(RandomStream& s, std::size_t levels, bool all_nan_entries) {
  ObliviousTree t;
  for (std::size_t i = 0; i < levels; ++i) {
    t.splits.emplace_back(s.next_u32() % kCols, kPool[s.next_u32() % kPoolSize]);
    // Some trees leave their last level without an entry: a missing value takes bit 0 there.
    if (all_nan_entries || i + 1 < levels) t.nan_left.push_back(s.next_u32() % 2 == 0);
  }
  for (std::size_t leaf = 0; leaf < (std::size_t{1} << levels); ++leaf)
    t.leaf_weights.push_back(static_cast<double>(s.next_u32() % 1000) / 7.0 - 50.0);
  return t;
}

// Rows of pool values, then rows of category codes (seen, unseen and huge) in column 1.
Matrix awkward_rows(RandomStream& s, std::size_t n) {
  Matrix x(n, kCols);
  for (std::size_t r = 0; r < n; ++r)
    for (std::size_t c = 0; c < kCols; ++c) x(r, c) = kPool[s.next_u32() % kPoolSize];
  for (std::size_t r = 0; r < n; r += 3) x(r, 1) = static_cast<double>(s.next_u32() % 6) - 1.5;
  return x;
}

std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

// Each output's score: its initial value plus the shrunken leaf of each of its trees, in round order,
// each tree walked on the encoded row.
std::vector<double> plain_scores(const TrainedCatBoost& m, const Matrix& x, std::size_t k, std::size_t k_count) {
  const Matrix enc = m.encode_for_output(x, k);
  std::vector<double> out(x.rows());
  for (std::size_t r = 0; r < x.rows(); ++r) {
    double s = m.initial[k];
    for (std::size_t t = k; t < m.trees.size(); t += k_count) s = s + m.trees[t].leaf_value(enc.row(r).data()) * m.learning_rate;
    out[r] = s;
  }
  return out;
}

void expect_plain(const TrainedCatBoost& m, const Matrix& x) {
  const Result<Prediction> got = m.predict(x);
  ASSERT_TRUE(got.ok());
  if (m.mode.variant == CBMode::Variant::Regression) {
    const auto& p = std::get<RegressionPrediction>(got.value()).predicted;
    const std::vector<double> want = plain_scores(m, x, 0, 1);
    for (std::size_t r = 0; r < x.rows(); ++r) ASSERT_EQ(bits(p[r]), bits(want[r])) << "row " << r;
    return;
  }
  const auto& p = std::get<ClassificationPrediction>(got.value());
  const Matrix& probs = *p.probabilities;
  if (m.mode.variant == CBMode::Variant::BinaryClassif) {
    const std::vector<double> s = plain_scores(m, x, 0, 1);
    for (std::size_t r = 0; r < x.rows(); ++r) {
      const double pr = 1.0 / (std::exp(-s[r]) + 1.0);
      ASSERT_EQ(bits(probs(r, 1)), bits(pr)) << "row " << r;
      ASSERT_EQ(bits(probs(r, 0)), bits(1.0 - pr)) << "row " << r;
    }
    return;
  }
  const std::size_t k_count = m.mode.n_classes;
  std::vector<std::vector<double>> s;
  for (std::size_t k = 0; k < k_count; ++k) s.push_back(plain_scores(m, x, k, k_count));
  for (std::size_t r = 0; r < x.rows(); ++r) {
    std::vector<double> row(k_count);
    std::vector<double> want(k_count);
    for (std::size_t k = 0; k < k_count; ++k) row[k] = s[k][r];
    ASSERT_EQ(p.predicted[r], softmax_row(row, want)) << "row " << r;
    for (std::size_t k = 0; k < k_count; ++k) ASSERT_EQ(bits(probs(r, k)), bits(want[k])) << "row " << r;
  }
}

TrainedCatBoost random_model(RandomStream& s, CBMode mode, std::size_t rounds, std::size_t max_levels) {
  TrainedCatBoost m;
  m.mode = mode;
  m.learning_rate = 0.3;
  m.feature_names = {"a", "b", "c", "d"};
  const std::size_t k_count = mode.n_scores();
  for (std::size_t k = 0; k < k_count; ++k) m.initial.push_back(0.25 * static_cast<double>(k) - 0.1);
  for (std::size_t t = 0; t < rounds * k_count; ++t)
    m.trees.push_back(random_tree(s, s.next_u32() % (max_levels + 1), t % 3 != 0));
  // Column 1 is categorical for one output only (output 1 of several: the others read x itself);
  // NaN stays NaN, an unseen key takes the prior.
  CategoryTable table;
  table.insert_or_assign(0, 0.5);
  table.insert_or_assign(-1, -kInf);
  table.insert_or_assign(1, -0.0);
  table.insert_or_assign(2, kNaN);
  m.cat_features = {1};
  m.cat_encodings.resize(k_count);
  m.cat_encodings[k_count > 1 ? 1 : 0][1] = table;
  m.prior.assign(k_count, 1.0);
  return m;
}

TEST(CatBoostByteWalk, PredictionsMatchThePlainWalk) {
  RandomStream s = RandomStream::seeded(21);
  const CBMode modes[] = {CBMode::regression(), CBMode::binary_classif(), CBMode::multi_classif(4)};
  for (const CBMode mode : modes)
    for (const std::size_t max_levels : {std::size_t{6}, std::size_t{11}}) {
      const TrainedCatBoost m = random_model(s, mode, 25, max_levels);
      // Calls of fewer than 64 rows take the double walk; 64 rows are one short block, 300 three blocks.
      for (const std::size_t n : {std::size_t{1}, std::size_t{17}, std::size_t{64}, std::size_t{300}}) {
        SCOPED_TRACE(testing::Message() << "classes " << mode.n_scores() << " levels " << max_levels << " rows " << n);
        expect_plain(m, awkward_rows(s, n));
      }
    }
}

// One-level trees on column 2, `count` of them with distinct thresholds from `from` up.
std::vector<ObliviousTree> many_thresholds(std::size_t count, double from) {
  std::vector<ObliviousTree> out;
  for (std::size_t i = 0; i < count; ++i) {
    ObliviousTree t;
    t.splits = {{2, from + static_cast<double>(i) * 0.01}};
    t.nan_left = {i % 2 == 0};
    t.leaf_weights = {-static_cast<double>(i), static_cast<double>(i) * 0.5};
    out.push_back(t);
  }
  return out;
}

TEST(CatBoostByteWalk, ColumnsWithTooManyThresholdsTakeTheDoubleWalk) {
  RandomStream s = RandomStream::seeded(22);
  TrainedCatBoost m = random_model(s, CBMode::regression(), 10, 6);
  const std::vector<ObliviousTree> many = many_thresholds(300, -1.0);
  EXPECT_FALSE(ObliviousByteWalk::build(many, 0, 1, 0.3).has_value());
  EXPECT_TRUE(ObliviousByteWalk::build(m.trees, 0, 1, 0.3).has_value());
  m.trees.insert(m.trees.end(), many.begin(), many.end());
  Matrix x = awkward_rows(s, 200);
  for (std::size_t r = 0; r < x.rows(); r += 2) x(r, 2) = static_cast<double>(s.next_u32() % 400) * 0.01 - 1.5;
  expect_plain(m, x);
}

TEST(CatBoostByteWalk, EachOutputCountsOnlyItsOwnThresholds) {
  // Two outputs of 200 thresholds each on one column: 400 together, too many for one walk.
  RandomStream s = RandomStream::seeded(24);
  TrainedCatBoost m = random_model(s, CBMode::multi_classif(2), 0, 6);
  const std::vector<ObliviousTree> a = many_thresholds(200, -1.0);
  const std::vector<ObliviousTree> b = many_thresholds(200, 1.005);
  for (std::size_t round = 0; round < 200; ++round) m.trees.insert(m.trees.end(), {a[round], b[round]});
  EXPECT_FALSE(ObliviousByteWalk::build(m.trees, 0, 1, 0.3).has_value());
  EXPECT_TRUE(ObliviousByteWalk::build(m.trees, 0, 2, 0.3).has_value());
  EXPECT_TRUE(ObliviousByteWalk::build(m.trees, 1, 2, 0.3).has_value());
  Matrix x = awkward_rows(s, 300);
  for (std::size_t r = 0; r < x.rows(); r += 2) x(r, 2) = static_cast<double>(s.next_u32() % 500) * 0.01 - 1.5;
  expect_plain(m, x);
}

TEST(CatBoostByteWalk, SameLeafAsLeafIndexInEveryWindow) {
  RandomStream s = RandomStream::seeded(23);
  std::vector<ObliviousTree> trees;
  for (std::size_t t = 0; t < 40; ++t) trees.push_back(random_tree(s, t % 10, t % 2 == 0));
  const Matrix x = awkward_rows(s, 333);
  // A learning rate of 1 and scores of -0.0: each score ends as the leaf weight itself.
  const ObliviousByteWalk walk = *ObliviousByteWalk::build(trees, 0, 1, 1.0);
  std::vector<std::uint8_t> codes(walk.code_columns() * ObliviousByteWalk::kRows);
  std::vector<double> out(ObliviousByteWalk::kRows);
  // Windows that start off the block grid and end short of a full group of sixteen rows.
  for (const std::size_t lo : {std::size_t{0}, std::size_t{5}, std::size_t{200}})
    for (const std::size_t count : {std::size_t{1}, std::size_t{16}, std::size_t{37}, ObliviousByteWalk::kRows}) {
      walk.quantize(x.data(), kCols, lo, count, codes.data());
      for (std::size_t t = 0; t < trees.size(); ++t) {
        std::fill(out.begin(), out.end(), -0.0);
        walk.add_leaves(t, codes.data(), count, out.data(), 1);
        for (std::size_t r = 0; r < count; ++r)
          ASSERT_EQ(bits(out[r]), bits(trees[t].leaf_value(x.row(lo + r).data()))) << "tree " << t << " row " << lo + r;
      }
    }
}

}  // namespace
}  // namespace torvo
