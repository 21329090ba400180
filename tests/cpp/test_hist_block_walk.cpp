// Histogram-booster prediction over column blocks against the plain node-by-node walk, bit for bit:
// thresholds and cells at NaN, the infinities and both zeros, missing values on either side, blocks
// with and without missing cells, trees with category splits (walked in place) beside flat ones, every
// mode, and data too wide for the column copy to pay.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "learner/hist/boost_rows.hpp"
#include "learner/hist/flat_tree.hpp"
#include "learner/hist/xgb_model.hpp"
#include "platform/random_stream.hpp"

namespace torvo {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// Values the thresholds and cells are drawn from: every comparison edge case meets every other.
constexpr double kPool[] = {kNaN, -kInf, kInf, 0.0, -0.0, 0.5, -0.5, 1.0, 2.0, 3.0, 5e-324, 7.0};
constexpr std::size_t kPoolSize = sizeof(kPool) / sizeof(kPool[0]);

std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

// A random tree of at most `depth` levels over `cols` features, its nodes appended in an order that
// keeps children apart from their parents; with `categories`, some splits test category lists.
std::uint32_t grow(XGBTree& t, RandomStream& s, std::size_t depth, std::size_t cols, bool categories) {
  const auto at = static_cast<std::uint32_t>(t.nodes.size());
  t.nodes.emplace_back();
  if (depth == 0 || s.next_u32() % 5 == 0) {
    t.nodes[at].value = static_cast<double>(s.next_u32() % 1000) / 7.0 - 50.0;
    return at;
  }
  XGBNode node;
  node.feature = s.next_u32() % cols;
  node.nan_goes_left = s.next_u32() % 2 == 0;
  if (categories && s.next_u32() % 3 == 0) {
    node.kind = XGBNode::Kind::CatSplit;
    node.cats_begin = static_cast<std::uint32_t>(t.cats.size());
    for (std::uint16_t code = 0; code < 4; ++code)
      if (s.next_u32() % 2 == 0) t.cats.push_back(code);
    node.cats_size = static_cast<std::uint32_t>(t.cats.size()) - node.cats_begin;
  } else {
    node.kind = XGBNode::Kind::Split;
    node.value = kPool[s.next_u32() % kPoolSize];
  }
  node.right = grow(t, s, depth - 1, cols, categories);
  node.left = grow(t, s, depth - 1, cols, categories);
  t.nodes[at] = node;
  return at;
}

XGBTree random_tree(RandomStream& s, std::size_t depth, std::size_t cols, bool categories) {
  XGBTree t;
  grow(t, s, depth, cols, categories);
  return t;
}

Matrix awkward_rows(RandomStream& s, std::size_t n, std::size_t cols, bool with_nan) {
  Matrix x(n, cols);
  for (std::size_t r = 0; r < n; ++r)
    for (std::size_t c = 0; c < cols; ++c) {
      double v = kPool[s.next_u32() % kPoolSize];
      if (!with_nan && v != v) v = -0.0;
      x(r, c) = v;
    }
  return x;
}

TEST(FlatTreeBlocks, SameLeafAsNodeWalkWithAndWithoutMissingCells) {
  RandomStream s = RandomStream::seeded(31);
  constexpr std::size_t kCols = 5;
  std::vector<double> columns(kCols * FlatTree::kColumnStride);
  std::vector<double> out(FlatTree::kBlockRows);
  for (std::size_t t = 0; t < 60; ++t) {
    const XGBTree tree = random_tree(s, t % 9, kCols, false);
    const FlatTree flat(tree);
    ASSERT_TRUE(flat.walks_blocks());
    for (const bool with_nan : {true, false}) {
      const Matrix x = awkward_rows(s, 300, kCols, with_nan);
      // Windows off the block grid and short of a full group of lanes.
      for (const std::size_t lo : {std::size_t{0}, std::size_t{3}, std::size_t{170}})
        for (const std::size_t count : {std::size_t{1}, std::size_t{8}, std::size_t{29}, FlatTree::kBlockRows}) {
          const bool missing = FlatTree::load_block(x.data(), kCols, lo, count, columns.data());
          bool any_nan = false;
          for (std::size_t r = lo; r < lo + count; ++r)
            for (const double v : x.row(r)) any_nan = any_nan || v != v;
          ASSERT_EQ(missing, any_nan);
          flat.block_leaf_values(columns.data(), count, missing, out.data());
          for (std::size_t r = 0; r < count; ++r)
            ASSERT_EQ(bits(out[r]), bits(tree.find_leaf(x.row(lo + r).data()))) << "tree " << t << " row " << lo + r;
        }
    }
  }
}

// Per row: the initial scores, then s = s + leaf * lr for each tree of its output in round order.
std::vector<std::vector<double>> plain_scores(const HistBoostModel& m, const Matrix& x) {
  const std::size_t k_count = m.initial.size();
  std::vector<std::vector<double>> out(x.rows(), m.initial);
  for (std::size_t r = 0; r < x.rows(); ++r)
    for (std::size_t t = 0; t < m.trees.size(); ++t) {
      double& s = out[r][t % k_count];
      s = s + m.trees[t].find_leaf(x.row(r).data()) * m.learning_rate;
    }
  return out;
}

void expect_plain(const TrainedXGBoost& m, const Matrix& x) {
  const Result<Prediction> got = m.predict(x);
  ASSERT_TRUE(got.ok());
  const std::vector<std::vector<double>> s = plain_scores(m, x);
  if (m.mode.variant == GBMode::Variant::Regression) {
    const auto& p = std::get<RegressionPrediction>(got.value()).predicted;
    for (std::size_t r = 0; r < x.rows(); ++r) {
      const double e = s[r][0] < 30.0 ? std::exp(s[r][0]) : std::exp(30.0);
      const double want = m.transform == PredTransform::Exp ? e : s[r][0];
      ASSERT_EQ(bits(p[r]), bits(want)) << "row " << r;
    }
    return;
  }
  const auto& p = std::get<ClassificationPrediction>(got.value());
  const Matrix& probs = *p.probabilities;
  for (std::size_t r = 0; r < x.rows(); ++r) {
    if (m.mode.variant == GBMode::Variant::BinaryClassif) {
      const double pr = 1.0 / (1.0 + std::exp(-s[r][0]));
      ASSERT_EQ(bits(probs(r, 1)), bits(pr)) << "row " << r;
      ASSERT_EQ(bits(probs(r, 0)), bits(1.0 - pr)) << "row " << r;
      continue;
    }
    std::vector<double> want(s[r].size());
    ASSERT_EQ(p.predicted[r], softmax_row(s[r], want)) << "row " << r;
    for (std::size_t k = 0; k < want.size(); ++k) ASSERT_EQ(bits(probs(r, k)), bits(want[k])) << "row " << r;
  }
}

TEST(FlatTreeBlocks, PredictionsMatchThePlainWalk) {
  RandomStream s = RandomStream::seeded(32);
  const GBMode modes[] = {GBMode::regression(), GBMode::binary_classif(), GBMode::multi_classif(3)};
  // Four columns: the column copy pays. Sixty: it does not, and every tree reads the rows in place.
  for (const std::size_t cols : {std::size_t{4}, std::size_t{60}})
    for (const GBMode mode : modes)
      for (const PredTransform transform : {PredTransform::Identity, PredTransform::Exp}) {
        if (transform == PredTransform::Exp && mode.variant != GBMode::Variant::Regression) continue;
        TrainedXGBoost m;
        m.mode = mode;
        m.transform = transform;
        m.learning_rate = 0.3;
        m.feature_names.assign(cols, "f");
        const std::size_t k_count = mode.n_scores();
        for (std::size_t k = 0; k < k_count; ++k) m.initial.push_back(0.25 * static_cast<double>(k) - 0.1);
        // Every fourth tree has category splits.
        for (std::size_t t = 0; t < 12 * k_count; ++t) m.trees.push_back(random_tree(s, 1 + t % 7, cols, t % 4 == 1));
        for (const std::size_t n : {std::size_t{1}, std::size_t{19}, std::size_t{300}})
          for (const bool with_nan : {true, false}) {
            SCOPED_TRACE(testing::Message() << "cols " << cols << " classes " << k_count << " rows " << n << " nan "
                                            << with_nan);
            expect_plain(m, awkward_rows(s, n, cols, with_nan));
          }
      }
}

}  // namespace
}  // namespace torvo
