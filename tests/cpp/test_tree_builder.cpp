/*
 * Checks how the decision-tree node store routes rows: equal values go left, greater values and
 * NaN go right. It also checks handling of a million-level tree, tree consistency checks, and
 * threshold placement between neighbouring values. The split search is tested for its tie,
 * leaf-size, zero-gain, feature-subset and random-threshold rules, and for identical results
 * across data layouts, unit weights and column budgets. Several tests rebuild a RandomStream from
 * the same seed and compare next_u64 afterwards, to pin down exactly which draws the builder made.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

#include "learner/tree/node.hpp"
#include "learner/tree/tree_builder.hpp"
#include "platform/random_stream.hpp"

using namespace torvo;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// The builder gets min_samples_split 2 and min_samples_leaf 1, so only purity, gain, max_depth or
// the feature rules stop growth. It also gets one zeroed importance per feature.
TreeBuilder make_builder(std::size_t p, std::optional<std::uint64_t> max_depth = std::nullopt) {
  TreeBuilder b;
  b.max_depth = max_depth;
  b.feature_importances.assign(p, 0.0);
  b.min_samples_split = 2;
  b.min_samples_leaf = 1;
  b.n_features = p;
  return b;
}

std::vector<std::size_t> all_rows(std::size_t n) {
  std::vector<std::size_t> r(n);
  std::iota(r.begin(), r.end(), std::size_t{0});
  return r;
}

// The size is read before v is moved into the Matrix.
Matrix column(MatrixValues v) {
  const std::size_t n = v.size();
  return Matrix(n, 1, std::move(v));
}

}  // namespace

TEST(TreeRouting, EqualGoesLeftGreaterAndNanGoRight) {
  Tree t;
  const auto root = t.add_split(0, 2.5);
  t.set_left(root, t.add_value_leaf(1.0));
  t.set_right(root, t.add_value_leaf(2.0));
  // 2.5 equals the threshold and goes left. The next double above 2.5 goes right, and NaN goes
  // right.
  const double at[] = {2.5}, above[] = {std::nextafter(2.5, 10.0)}, nan[] = {std::nan("")};
  EXPECT_EQ(t.route(at).value, 1.0);
  EXPECT_EQ(t.route(above).value, 2.0);
  EXPECT_EQ(t.route(nan).value, 2.0);
}

TEST(TreeRouting, DeepChainRoutesCopiesAndDestroysWithoutRecursion) {
  // A million-level chain (as max_depth=None grows on sorted data).
  Tree t;
  const std::size_t depth = 1'000'000;
  std::uint32_t prev = 0;
  // Split d has threshold d and a left leaf valued d, and its right child is the next split. The
  // last split's right child is the leaf -1, so the row 1e9 passes through all million splits to
  // reach -1.
  for (std::size_t d = 0; d < depth; ++d) {
    const auto s = t.add_split(0, static_cast<double>(d));
    if (d > 0) t.set_right(prev, s);
    t.set_left(s, t.add_value_leaf(static_cast<double>(d)));
    prev = s;
  }
  t.set_right(prev, t.add_value_leaf(-1.0));
  const double row[] = {1e9};
  EXPECT_EQ(t.route(row).value, -1.0);
  // A recursive walk a million levels deep could exhaust the stack. Route, clone, ==, depth and
  // problem must all finish here.
  Tree copy = t.clone();
  EXPECT_TRUE(copy == t);
  EXPECT_EQ(copy.depth(), depth);
  // With one feature and only value leaves, the chain is consistent.
  EXPECT_FALSE(copy.problem(1, NodeKind::ValueLeaf).has_value());
}

TEST(TreeCheck, ReportsInconsistentTrees) {
  Tree t;
  // Feature 3 is valid when four features exist, so the second check isolates the mix of class and
  // value leaves.
  const auto root = t.add_split(3, 0.0);
  t.set_left(root, t.add_class_leaf(0, std::vector<double>{1.0, 0.0}));
  t.set_right(root, t.add_value_leaf(1.0));
  EXPECT_TRUE(t.problem(2, NodeKind::ClassLeaf).has_value());  // feature 3 of 2
  EXPECT_TRUE(t.problem(4, NodeKind::ClassLeaf).has_value());  // mixed leaves
}

TEST(SplitThreshold, ReproducesTheTrainingPartition) {
  EXPECT_EQ(split_threshold(1.0, 2.0), 1.5);
  // With an infinite upper neighbour, the finite lower value itself is the threshold.
  EXPECT_EQ(split_threshold(5.0, kInf), 5.0);
  // A lower neighbour of -inf gives the lowest finite double. A -inf value is at or below it and
  // goes left, while any finite value goes right.
  EXPECT_EQ(split_threshold(-kInf, kInf), std::numeric_limits<double>::lowest());
  EXPECT_EQ(split_threshold(-kInf, 3.0), std::numeric_limits<double>::lowest());
  // No finite double lies below lowest(), so -inf itself is the threshold.
  EXPECT_EQ(split_threshold(-kInf, std::numeric_limits<double>::lowest()), -kInf);
  EXPECT_EQ(split_threshold(1.7e308, 1.79e308), 1.7e308);  // the sum overflows
  const double a = 4.0 + std::ldexp(1.0, -50), b = std::nextafter(a, 10.0);
  const double t = split_threshold(a, b);
  // For adjacent doubles the midpoint may round. The threshold must still keep a at or below it
  // and b above it, so a routes left and b routes right as in training.
  EXPECT_TRUE(a <= t && t < b);
}

TEST(TreeBuilder, ClassifierFourRows) {
  Matrix x = column({1, 2, 3, 4});
  std::vector<std::uint64_t> y{0, 0, 1, 1};
  auto b = make_builder(1);
  auto rng = RandomStream::seeded(1);
  Tree t = b.build_classifier(x, y, all_rows(4), 2, 0, rng);
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t.root().kind, NodeKind::Split);
  EXPECT_EQ(t.root().threshold, 2.5);
  // The root Gini is 0.5 and both children are pure, so the importance is 4 rows * 0.5 = 2.0.
  EXPECT_DOUBLE_EQ(b.feature_importances[0], 2.0);
  // A class leaf stores the majority class and the class proportions of its rows.
  EXPECT_EQ(t.leaf_value(t.root().left), LeafValue::make_class(0, {1.0, 0.0}));
  EXPECT_EQ(t.leaf_value(t.root().right), LeafValue::make_class(1, {0.0, 1.0}));
}

TEST(TreeBuilder, RegressorFourRows) {
  Matrix x = column({1, 2, 3, 4});
  std::vector<double> y{1, 1, 3, 3};
  auto b = make_builder(1);
  auto rng = RandomStream::seeded(1);
  Tree t = b.build_regressor(x, y, all_rows(4), 0, rng);
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t.root().threshold, 2.5);
  // The root variance of 1, 1, 3, 3 is 1 and both children are constant, so the importance is 4 *
  // 1 = 4.0.
  EXPECT_DOUBLE_EQ(b.feature_importances[0], 4.0);
  EXPECT_EQ(t.node(t.root().left).value, 1.0);
  EXPECT_EQ(t.node(t.root().right).value, 3.0);
}

TEST(TreeBuilder, DepthLimits) {
  Matrix x = column({1, 2, 3, 4});
  std::vector<std::uint64_t> y{0, 1, 0, 1};
  // Alternating labels would need deeper splits. Depth 0 leaves only the root, and depth 1 allows
  // a single split.
  for (std::uint64_t d : {0u, 1u}) {
    auto b = make_builder(1, d);
    auto rng = RandomStream::seeded(1);
    Tree t = b.build_classifier(x, y, all_rows(4), 2, 0, rng);
    EXPECT_LE(t.depth(), d);
  }
}

TEST(TreeBuilder, EpsilonSeparation) {
  std::vector<std::uint64_t> y{0, 1};
  {
    Matrix x = column({0.0, 1e-16});
    auto b = make_builder(1);
    auto rng = RandomStream::seeded(1);
    // A gap of 1e-16 between the values is not split.
    EXPECT_EQ(b.build_classifier(x, y, all_rows(2), 2, 0, rng).size(), 1u);
  }
  {
    Matrix x = column({0.0, 3e-16});
    auto b = make_builder(1);
    auto rng = RandomStream::seeded(1);
    Tree t = b.build_classifier(x, y, all_rows(2), 2, 0, rng);
    ASSERT_EQ(t.size(), 3u);
    // A gap of 3e-16 is split, at the midpoint 1.5e-16.
    EXPECT_EQ(t.root().threshold, 1.5e-16);
  }
}

TEST(TreeBuilder, TiesPickEarlierFeatureAndLowestThreshold) {
  // Two identical columns: the lower column index wins.
  Matrix x(4, 2, MatrixValues{1, 1, 2, 2, 3, 3, 4, 4});
  // Splitting at 1.5 or at 3.5 isolates one pure row and leaves a 2:1 mix, so both give the same
  // gain. max_depth 1 limits the tree to the root choice.
  std::vector<std::uint64_t> y{0, 1, 1, 0};
  auto b = make_builder(2, 1);
  auto rng = RandomStream::seeded(1);
  Tree t = b.build_classifier(x, y, all_rows(4), 2, 0, rng);
  ASSERT_EQ(t.root().kind, NodeKind::Split);
  EXPECT_EQ(t.root().feature, 0u);
  EXPECT_EQ(t.root().threshold, 1.5);  // gains at 1.5 and 3.5 are equal
}

TEST(TreeBuilder, MinSamplesLeafRefusesTheBestSplit) {
  Matrix x = column({1, 2, 3, 4, 5});
  // The best split, at 1.5, isolates row 0 (the only class 1) in a one-row leaf.
  std::vector<std::uint64_t> y{1, 0, 0, 0, 0};
  auto b = make_builder(1);
  b.min_samples_leaf = 2;
  auto rng = RandomStream::seeded(1);
  // With min_samples_leaf 2, that split is refused and the root stays a leaf.
  EXPECT_EQ(b.build_classifier(x, y, all_rows(5), 2, 0, rng).size(), 1u);
}

TEST(TreeBuilder, ZeroGainNeverSplits) {
  Matrix x = column({1, 2, 3, 4});
  std::vector<std::uint64_t> y{0, 1, 1, 0};
  auto b = make_builder(1);
  auto rng = RandomStream::seeded(1);
  // Splits at 1.5 or 3.5 have positive gain; identical x for all rows gives none.
  Matrix flat = column({2, 2, 2, 2});
  // Every row has x = 2, so no threshold can separate them.
  EXPECT_EQ(b.build_classifier(flat, y, all_rows(4), 2, 0, rng).size(), 1u);
}

TEST(TreeBuilder, RegressionNodeWithSignedZerosIsSearchedButStaysLeaf) {
  Matrix x = column({1, 2});
  // 0.0 and -0.0 compare equal, so the node has no variance to reduce.
  std::vector<double> y{0.0, -0.0};
  TreeBuilder b = make_builder(1);
  b.max_features = 1;
  b.n_features = 2;
  // Importances are resized to two entries to match x2's two columns.
  b.feature_importances.assign(2, 0.0);
  Matrix x2(2, 2, MatrixValues{1, 1, 2, 2});
  auto rng = RandomStream::seeded(5);
  auto probe = RandomStream::seeded(5);
  Tree t = b.build_regressor(x2, y, all_rows(2), 0, rng);
  EXPECT_EQ(t.size(), 1u);
  // One draw of a single feature out of two is replayed. Equal next draws then show that the
  // builder made exactly this draw and nothing more.
  probe.distinct_indices(2, 1);  // the searched node made its feature draw
  EXPECT_EQ(rng.next_u64(), probe.next_u64());
}

TEST(TreeBuilder, MaxFeaturesZeroSearchesNothing) {
  Matrix x = column({1, 2, 3, 4});
  std::vector<std::uint64_t> y{0, 0, 1, 1};
  auto b = make_builder(1);
  b.max_features = 0;
  auto rng = RandomStream::seeded(1);
  // An empty candidate list means no split, even though 2.5 would separate the classes perfectly.
  EXPECT_EQ(b.build_classifier(x, y, all_rows(4), 2, 0, rng).size(), 1u);
}

TEST(TreeBuilder, RandomThresholdStoresMidpointOfStraddlingValues) {
  Matrix x = column({1, 2, 4});
  std::vector<std::uint64_t> y{0, 0, 1};
  // Find a seed whose first draw lands in (2, 4).
  for (std::uint64_t seed = 0; seed < 100; ++seed) {
    auto probe = RandomStream::seeded(seed);
    // The probe repeats the builder's first draw across the value range [1, 4] of the root.
    const double t = probe.double_in(1.0, 4.0);
    if (!(t > 2.0 && t < 4.0)) continue;
    auto b = make_builder(1, 1);
    b.random_thresholds = true;
    auto rng = RandomStream::seeded(seed);
    Tree tree = b.build_classifier(x, y, all_rows(3), 2, 0, rng);
    ASSERT_EQ(tree.root().kind, NodeKind::Split);
    // A draw between 2 and 4 is stored as the midpoint of the straddling values 2 and 4, which is
    // 3, not as the draw itself.
    EXPECT_EQ(tree.root().threshold, 3.0);
    return;
  }
  FAIL() << "no seed found";
}

TEST(TreeBuilder, RandomModeSkipsConstantAndInfiniteFeatures) {
  // Column 0 constant, column 1 reaches +inf: neither draws nor splits.
  Matrix x(3, 2, MatrixValues{1, 1, 1, 2, 1, kInf});
  std::vector<std::uint64_t> y{0, 0, 1};
  auto b = make_builder(2);
  b.random_thresholds = true;
  auto rng = RandomStream::seeded(3);
  auto probe = RandomStream::seeded(3);
  EXPECT_EQ(b.build_classifier(x, y, all_rows(3), 2, 0, rng).size(), 1u);
  // Column 0's range is empty and column 1's is unbounded, so neither draws. The stream is left
  // untouched.
  EXPECT_EQ(rng.next_u64(), probe.next_u64());
}

TEST(TreeBuilder, InfiniteValuesAreRoutedLikeTheirTrainingRows) {
  Matrix x = column({1, 5, kInf});
  std::vector<std::uint64_t> y{0, 0, 1};
  auto b = make_builder(1);
  auto rng = RandomStream::seeded(1);
  // The threshold between 5 and inf is 5, so the inf row goes right.
  Tree t = b.build_classifier(x, y, all_rows(3), 2, 0, rng);
  for (std::size_t r = 0; r < 3; ++r) EXPECT_EQ(t.route(x.row(r)).class_index, y[r]) << r;
  // Equal infinities are never separated.
  Matrix same = column({1, kInf, kInf});
  std::vector<std::uint64_t> y2{0, 0, 1};
  auto b2 = make_builder(1);
  Tree t2 = b2.build_classifier(same, y2, all_rows(3), 2, 0, rng);
  const double inf_row[] = {kInf};
  // Both inf rows reach the same leaf, and the tree keeps at most one split.
  EXPECT_EQ(t2.route(inf_row).proba_count, 2u);
  EXPECT_LE(t2.size(), 3u);
}

TEST(TreeBuilder, ClassificationLeafTiesGoToHigherClass) {
  std::vector<std::uint64_t> y{0, 1, 1, 0};
  // Two rows of class 0 and two of class 1 tie, and class 1 wins. Class 2 is present with
  // proportion 0.
  LeafValue leaf = classification_leaf(y, all_rows(4), 3);
  EXPECT_EQ(leaf, LeafValue::make_class(1, {0.5, 0.5, 0.0}));
}

TEST(TreeBuilder, RetainPositiveWeight) {
  std::vector<double> w{1.0, 0.0, 2.0, 3.0};
  // Row 1 has weight 0 and is dropped. The duplicate 3s are kept in their order.
  EXPECT_EQ(retain_positive_weight({3, 1, 3}, w, 4), (std::vector<std::size_t>{3, 3}));
  // Every given row has weight 0, so the result falls back to all rows of the 4 with positive
  // weight: 0, 2 and 3.
  EXPECT_EQ(retain_positive_weight({1, 1}, w, 4), (std::vector<std::size_t>{0, 2, 3}));
}

TEST(TreeBuilder, WeightedImportanceUsesWeightSum) {
  Matrix x = column({1, 2, 3, 4});
  std::vector<std::uint64_t> y{0, 0, 1, 1};
  std::vector<double> w{2, 2, 2, 2};
  auto b = make_builder(1);
  auto rng = RandomStream::seeded(1);
  Tree t = b.build_classifier_weighted(x, y, w, all_rows(4), 2, 0, rng);
  EXPECT_EQ(t.root().threshold, 2.5);
  // The total weight is 8 and the Gini decrease is 0.5, giving 4. The regression case that follows
  // gives variance 1 * 8.
  EXPECT_DOUBLE_EQ(b.feature_importances[0], 0.5 * 8.0);
  std::vector<double> yr{1, 1, 3, 3};
  auto br = make_builder(1);
  Tree tr = br.build_regressor_weighted(x, yr, w, all_rows(4), 0, rng);
  EXPECT_DOUBLE_EQ(br.feature_importances[0], 1.0 * 8.0);
  EXPECT_EQ(tr.node(tr.root().right).value, 3.0);
}

TEST(TreeBuilder, CandidateFeaturesDrawOnlyWhenSubsetting) {
  auto b = make_builder(5);
  auto rng = RandomStream::seeded(9);
  auto probe = RandomStream::seeded(9);
  // With max_features unset, all features come back in order and no draw is made. rng is therefore
  // still in its seeded state for the next comparison.
  EXPECT_EQ(b.candidate_features(rng), (std::vector<std::size_t>{0, 1, 2, 3, 4}));
  b.max_features = 2;
  EXPECT_EQ(b.candidate_features(rng), probe.distinct_indices(5, 2));
}

TEST(TreeBuilder, SameStreamGivesSameTreeAndEveryTrainingRowIsReproduced) {
  // Random data with repeats and ties; random-threshold mode with feature subsets.
  auto gen = RandomStream::seeded(77);
  const std::size_t n = 3000, p = 6;
  Matrix x(n, p);
  std::vector<std::uint64_t> y(n);
  for (std::size_t r = 0; r < n; ++r) {
    // Values fall on quarter steps in [-12.5, 12.5], so ties and repeats are common.
    for (std::size_t c = 0; c < p; ++c) x(r, c) = std::floor(gen.double_in(-50.0, 50.0)) / 4.0;
    // The label is a function of the row's values, so identical rows never disagree. A tree grown
    // without limits can therefore classify every training row.
    y[r] = (x(r, 0) + x(r, 1) > 0 ? 1 : 0) + (x(r, 2) > 5 ? 1 : 0);
  }
  for (bool random : {false, true}) {
    auto b1 = make_builder(p);
    b1.max_features = 3;
    b1.random_thresholds = random;
    auto b2 = b1;
    auto r1 = RandomStream::seeded(4), r2 = RandomStream::seeded(4);
    Tree t1 = b1.build_classifier(x, y, all_rows(n), 3, 0, r1);
    // The column-major copy must produce the same tree and importances as the row-major matrix.
    Tree t2 = b2.build_classifier(ColumnMajorCopy(x).view(), y, all_rows(n), 3, 0, r2);
    EXPECT_TRUE(t1 == t2);
    EXPECT_EQ(b1.feature_importances, b2.feature_importances);
    // Grown without limits, every training row reaches a leaf of its own class.
    std::size_t wrong = 0;
    for (std::size_t r = 0; r < n; ++r) wrong += t1.route(x.row(r)).class_index != y[r];
    EXPECT_EQ(wrong, 0u) << (random ? "random" : "exhaustive");
  }
}

TEST(TreeRouting, BatchRoutingMatchesRowByRow) {
  auto gen = RandomStream::seeded(11);
  const std::size_t n = 1000, p = 4;
  Matrix x(n, p);
  std::vector<double> y(n);
  for (std::size_t r = 0; r < n; ++r) {
    for (std::size_t c = 0; c < p; ++c) x(r, c) = gen.double_in(-1.0, 1.0);
    y[r] = x(r, 0) * x(r, 1) + x(r, 2);
  }
  // max_depth 12 keeps the tree bounded for the batch comparison.
  auto b = make_builder(p, 12);
  auto rng = RandomStream::seeded(1);
  Tree t = b.build_regressor(x, y, all_rows(n), 0, rng);
  // Probe rows include NaN and infinities.
  Matrix probe = x;
  // Every seventh row gets a NaN and every eleventh row from row 3 gets ±inf, in a column that
  // rotates with the row.
  for (std::size_t r = 0; r < n; r += 7) probe(r, r % p) = std::nan("");
  for (std::size_t r = 3; r < n; r += 11) probe(r, r % p) = (r % 2) ? kInf : -kInf;
  std::vector<std::uint32_t> leaves(n);
  t.leaf_indices(probe.data(), n, p, p, leaves.data());
  for (std::size_t r = 0; r < n; ++r) ASSERT_EQ(leaves[r], t.leaf_index(probe.row(r).data())) << r;
}

TEST(TreeLayout, InPreorderRestoresTheBuilderLayout) {
  // Root split whose right subtree was stored before its left one.
  Tree t;
  // Nodes are added in the order root, right leaf, left split, so index 1 holds the right leaf.
  const auto root = t.add_split(0, 1.0);
  const auto right = t.add_value_leaf(2.0);
  const auto left = t.add_split(0, 0.0);
  t.set_right(root, right);
  t.set_left(root, left);
  t.set_left(left, t.add_value_leaf(-1.0));
  t.set_right(left, t.add_value_leaf(0.5));
  Tree p = t.in_preorder();
  // After in_preorder, the left child sits right after its parent and is the split.
  EXPECT_EQ(p.node(0).left, 1u);
  EXPECT_EQ(p.node(1).kind, NodeKind::Split);
  // The probes lie around thresholds 0 and 1, including the two equal values, so each side of both
  // splits is exercised.
  for (double v : {-3.0, 0.0, 0.7, 1.0, 5.0}) EXPECT_EQ(p.route(&v).value, t.route(&v).value);
}

TEST(TreeBuilder, RandomModeUnweightedEqualsUnitWeights) {
  // The unweighted classifier takes a shortcut in random mode (no sort per feature); unit weights
  // take the sorting road. Both must grow the same tree with the same draws.
  auto gen = RandomStream::seeded(21);
  const std::size_t n = 2000, p = 5;
  Matrix x(n, p);
  std::vector<std::uint64_t> y(n);
  for (std::size_t r = 0; r < n; ++r) {
    for (std::size_t c = 0; c < p; ++c) x(r, c) = std::floor(gen.double_in(-20.0, 20.0)) / 3.0;
    // Every third row gets -0.0 in column 4, mixing it with +0.0 values, so both paths must treat
    // the signed zeros alike.
    x(r, 4) = (r % 3 == 0) ? -0.0 : x(r, 4);
    y[r] = static_cast<std::uint64_t>(x(r, 0) > 1.0) + static_cast<std::uint64_t>(x(r, 1) + x(r, 2) > 0.0);
  }
  std::vector<double> ones(n, 1.0);
  for (std::optional<std::uint64_t> mf : {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{2}}) {
    auto a = make_builder(p);
    a.random_thresholds = true;
    a.max_features = mf;
    auto b = a;
    auto ra = RandomStream::seeded(8), rb = RandomStream::seeded(8);
    Tree ta = a.build_classifier(x, y, all_rows(n), 3, 0, ra);
    Tree tb = b.build_classifier_weighted(x, y, ones, all_rows(n), 3, 0, rb);
    EXPECT_TRUE(ta == tb);
    EXPECT_EQ(a.feature_importances, b.feature_importances);
    // Equal next draws mean both paths drew the same number of values. A size above 50 keeps the
    // comparison from being trivial.
    EXPECT_EQ(ra.next_u64(), rb.next_u64());
    EXPECT_GT(ta.size(), 50u);
  }
}

TEST(TreeBuilder, RandomModeTreeDoesNotDependOnTheColumnBudget) {
  // Nodes over the budget gather their values (in row order once large), smaller subtrees work on
  // copies of their columns: the budget decides only which, so every tree, importance and draw
  // must match. Rows in a shuffled order with repeats, and large enough to take the row-order path.
  auto gen = RandomStream::seeded(5);
  const std::size_t n = 20000, p = 4;
  Matrix x(n, p);
  std::vector<double> y(n), w(n);
  std::vector<std::uint64_t> labels(n);
  for (std::size_t r = 0; r < n; ++r) {
    for (std::size_t c = 0; c < p; ++c) x(r, c) = std::floor(gen.double_in(-50.0, 50.0)) / 4.0;
    y[r] = x(r, 0) * x(r, 1) + gen.double_in(0.0, 1.0);
    // Weights cycle through 0.5, 1.5 and 2.5.
    w[r] = 0.5 + static_cast<double>(r % 3);
    labels[r] = static_cast<std::uint64_t>(x(r, 2) > 0.0) + static_cast<std::uint64_t>(x(r, 0) > 5.0);
  }
  std::vector<std::size_t> rows(n);
  // Rows are drawn with replacement, so the list is shuffled and has repeats.
  for (auto& r : rows) r = static_cast<std::size_t>(gen.index_in(0, n));
  // This is the byte size of n rows of p + 2 doubles. The budgets tried are 0, a sixteenth of it,
  // and all of it.
  const std::size_t full = n * (p + 2) * sizeof(double);
  enum Kind { Regress, RegressWeighted, ClassifWeighted };
  for (Kind kind : {Regress, RegressWeighted, ClassifWeighted}) {
    std::optional<Tree> first;
    std::vector<double> first_importances;
    std::uint64_t first_next = 0;
    for (std::size_t budget : {std::size_t{0}, full / 16, full}) {
      auto b = make_builder(p, 12);
      b.random_thresholds = true;
      b.column_budget = budget;
      auto rng = RandomStream::seeded(9);
      Tree t = kind == Regress           ? b.build_regressor(x, y, rows, 0, rng)
               : kind == RegressWeighted ? b.build_regressor_weighted(x, y, w, rows, 0, rng)
                                         : b.build_classifier_weighted(x, labels, w, rows, 3, 0, rng);
      // The first budget's tree, importances and next draw are the reference for the other two
      // budgets.
      if (!first) {
        EXPECT_GT(t.size(), 100u) << kind;
        first = std::move(t);
        first_importances = b.feature_importances;
        first_next = rng.next_u64();
        continue;
      }
      EXPECT_TRUE(t == *first) << "kind " << kind << " budget " << budget;
      EXPECT_EQ(b.feature_importances, first_importances) << "kind " << kind << " budget " << budget;
      EXPECT_EQ(rng.next_u64(), first_next) << "kind " << kind << " budget " << budget;
    }
  }
}
