/*
 * Checks the EBM learner against a written-out boosting loop and its predictions against walks
 * over every tree. tied_matrix gives a column with many ties, and literal_shape_trees repeats the
 * training rounds with TreeBuilder so the trained shape_trees can be compared whole. Other tests
 * pin the summation order of leaf_mass and demand that predicted sums match, bit for bit, the sums
 * from walking each feature's trees. They cover special query values and a feature with too many
 * steps to tabulate.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <numeric>
#include <set>
#include <vector>

#include "learner/ebm/ebm.hpp"
#include "learner/tree/tree_builder.hpp"
#include "platform/random_stream.hpp"

using namespace torvo;

namespace {

Matrix tied_matrix(std::size_t n, std::size_t p) {
  RandomStream rng = RandomStream::seeded(3);
  Matrix x(n, p);
  // Column 0 coarse (many ties), the others finer.
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < p; ++j) x(i, j) = std::round(rng.double_in(-3.0, 3.0) * (j == 0 ? 2.0 : 50.0));
  return x;
}

// The training loop written out with the node-by-node builder: a fresh one-column copy and row list
// per build, residuals recomputed before every build.
std::vector<std::vector<Tree>> literal_shape_trees(const EBM& cfg, const Matrix& x, std::span<const double> y,
                                                   bool classify, double intercept) {
  const std::size_t n = x.rows(), p = x.cols();
  // f is the running score of every row, starting at the intercept; e holds the residuals the next
  // tree is fitted to.
  std::vector<double> f(n, intercept), e(n);
  std::vector<std::vector<Tree>> out(p);
  // One random stream serves every build in order, so the learner must make its draws in the same
  // sequence.
  RandomStream rng = RandomStream::seeded(cfg.seed);
  for (std::uint64_t r = 0; r < cfg.n_rounds; ++r) {
    // Rounds are outer and features inner: each round fits one tree per column in column order,
    // and f changes after every tree.
    for (std::size_t j = 0; j < p; ++j) {
      // Residuals are recomputed before each build, so a feature's tree sees the previous
      // feature's tree from the same round. Classification uses y minus the logistic of f,
      // regression y minus f.
      for (std::size_t i = 0; i < n; ++i) e[i] = classify ? y[i] - 1.0 / (1.0 + std::exp(-f[i])) : y[i] - f[i];
      Matrix column(n, 1);
      for (std::size_t i = 0; i < n; ++i) column(i, 0) = x(i, j);
      TreeBuilder b;
      b.max_depth = cfg.max_depth;
      b.min_samples_split = 2;
      b.min_samples_leaf = cfg.min_samples_leaf;
      b.n_features = 1;
      b.feature_importances.assign(1, 0.0);
      std::vector<std::size_t> rows(n);
      std::iota(rows.begin(), rows.end(), std::size_t{0});
      Tree tree = b.build_regressor(column, e, rows, 0, rng);
      // The update is written as value × learning_rate + f, the same order as in
      // expect_walked_sums, because a reordered sum could differ in the last bit.
      for (std::size_t i = 0; i < n; ++i) f[i] = tree.route(column.row(i)).value * cfg.learning_rate + f[i];
      out[j].push_back(std::move(tree));
    }
  }
  return out;
}

}  // namespace

TEST(EBM, ShapeTreesEqualTheNodeByNodeBuilder) {
  const Matrix x = tied_matrix(700, 3);
  std::vector<double> yr(x.rows());
  std::vector<std::uint64_t> yc(x.rows());
  for (std::size_t i = 0; i < x.rows(); ++i) {
    yr[i] = std::sin(x(i, 0)) + 0.01 * x(i, 1) * x(i, 2);
    yc[i] = yr[i] > 0.1 ? 1 : 0;
  }
  // One depth limit of 3 and one unlimited run.
  for (std::optional<std::uint64_t> depth : {std::optional<std::uint64_t>(3), std::optional<std::uint64_t>()}) {
    EBM cfg;
    cfg.max_depth = depth;
    cfg.n_rounds = 4;
    cfg.learning_rate = 0.3;
    auto reg = cfg.train_regress(RegressionTask::create("t", x, yr).value()).value();
    const auto& r = dynamic_cast<const TrainedEBM&>(*reg);
    // The intercept is read from the trained model, so only the trees are checked here.
    EXPECT_EQ(r.shape_trees, literal_shape_trees(cfg, x, yr, false, r.intercept));

    auto cls = cfg.train_classif(ClassificationTask::create("t", x, yc).value()).value();
    const auto& c = dynamic_cast<const TrainedEBM&>(*cls);
    // The 0/1 labels become doubles for the residual y minus the logistic of f.
    const std::vector<double> yd(yc.begin(), yc.end());
    EXPECT_EQ(c.shape_trees, literal_shape_trees(cfg, x, yd, true, c.intercept));
  }
}

TEST(EBM, LeafMassAddsSubtreesBeforeTheirParent) {
  // Split(Split(leaf 1e16, leaf 1), leaf -1): (1e16 + 1) + 1 differs from 1e16 + (1 + 1).
  Tree t;
  const auto root = t.add_split(0, 0.0);
  const auto inner = t.add_split(0, -1.0);
  t.set_left(root, inner);
  t.set_left(inner, t.add_value_leaf(1e16));
  t.set_right(inner, t.add_value_leaf(1.0));
  t.set_right(root, t.add_value_leaf(-1.0));
  // The -1.0 leaf enters the expected mass as +1.0, and the inner subtree's two leaves are summed
  // first.
  EXPECT_EQ(leaf_mass(t), (1e16 + 1.0) + 1.0);
}

// Each feature's trees are walked on that query's single cell, passed as a one-value row.
void expect_walked_sums(const TrainedEBM& model, const Matrix& queries) {
  const auto predicted = std::get<RegressionPrediction>(model.predict(queries).value()).predicted;
  for (std::size_t i = 0; i < queries.rows(); ++i) {
    double f = model.intercept;
    for (std::size_t j = 0; j < queries.cols(); ++j)
      for (const Tree& tree : model.shape_trees[j]) f = tree.route(&queries.row(i)[j]).value * model.learning_rate + f;
    // Bit patterns are compared because NaN never equals itself under == and 0.0 == -0.0 would
    // hide a sign difference.
    ASSERT_EQ(std::bit_cast<std::uint64_t>(predicted[i]), std::bit_cast<std::uint64_t>(f)) << i;
  }
}

TEST(EBM, PredictionAddsWhatWalkingEveryTreeAdds) {
  // Coarse columns (queries land exactly on thresholds), a column of infinities, and signed zeros,
  // infinities and NaN in the queries.
  const std::size_t n = 400;
  Matrix x = tied_matrix(n, 3);
  const double inf = std::numeric_limits<double>::infinity();
  Matrix wide(n, 4);
  std::vector<double> y(n);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < 3; ++j) wide(i, j) = x(i, j);
    // Column 3 holds only infinities, -inf on every third row.
    wide(i, 3) = i % 3 == 0 ? -inf : inf;
    y[i] = std::sin(x(i, 0)) + 0.02 * x(i, 1) + (i % 3 == 0 ? 1.0 : 0.0);
  }
  EBM cfg;
  cfg.n_rounds = 6;
  cfg.learning_rate = 0.7;
  auto trained = cfg.train_regress(RegressionTask::create("t", wide, y).value()).value();
  const auto& model = dynamic_cast<const TrainedEBM&>(*trained);

  Matrix queries = wide;
  const double specials[] = {std::nan(""), inf, -inf, 0.0, -0.0, 1e300};
  // Every seventh row gets a special value in column i % 4; row 0 gets NaN in column 0, and row 7
  // gets +inf in column 3.
  for (std::size_t i = 0; i < n; i += 7) queries(i, i % 4) = specials[(i / 7) % 6];
  expect_walked_sums(model, queries);
}

TEST(EBM, AFeatureTooLargeForItsStepTableIsWalked) {
  // 3,200 deep trees over 3,000 distinct values: more steps than prediction tabulates.
  const std::size_t n = 3000;
  Matrix x(n, 1);
  std::vector<double> y(n);
  for (std::size_t i = 0; i < n; ++i) {
    // 7919 is prime and larger than 3000, so i × 7919 mod 3000 runs over every value 0 to 2999
    // exactly once.
    x(i, 0) = static_cast<double>((i * 7919) % n);
    y[i] = 100.0 * std::sin(0.01 * x(i, 0));
  }
  EBM cfg;
  cfg.n_rounds = 3200;
  cfg.max_depth = 12;
  cfg.learning_rate = 0.001;
  auto trained = cfg.train_regress(RegressionTask::create("t", x, y).value()).value();
  const auto& model = dynamic_cast<const TrainedEBM&>(*trained);
  std::set<double> thresholds;
  for (const Tree& tree : model.shape_trees[0])
    for (const Node& node : tree.nodes())
      if (node.kind == NodeKind::Split) thresholds.insert(node.threshold);
  // Steps times trees must pass 2^23 = 8,388,608; with 3,200 trees that needs at least 2,621
  // distinct thresholds.
  ASSERT_GT((thresholds.size() + 1) * model.shape_trees[0].size(), std::size_t{1} << 23);  // the tables' budget
  expect_walked_sums(model, x.select_rows(std::vector<std::size_t>{0, 5, 17, 2999}));
}
