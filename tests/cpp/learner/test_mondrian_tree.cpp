// The Mondrian trees: edge cases of the batch growth, the generator continuing across trainings, the
// draws of one online extension, the parallel forest against a serial walk, refusals and the records.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "learner/mondrian/mondrian.hpp"
#include "serialize/json_reader.hpp"
#include "serialize/model_file.hpp"

using namespace torvo;

namespace {

// Builds a classification task named "t" from the given rows and labels and unwraps it.
ClassificationTask classes(const Matrix& x, std::vector<std::uint64_t> y) {
  return ClassificationTask::create("t", x, std::move(y)).value();
}

// The model is downcast by reference, so any other model type throws std::bad_cast.
const TrainedMondrianTree& as_tree(const TrainedModelPtr& m) { return dynamic_cast<const TrainedMondrianTree&>(*m); }

}  // namespace

TEST(MondrianTree, LifetimeZeroGivesOneLeafAndInfiniteLifetimeSeparatesPoints) {
  // The four corners of a 10 by 10 square, labeled 0, 1, 2 and 1.
  const Matrix x(4, 2, MatrixValues{0, 0, 10, 0, 0, 10, 10, 10});
  const auto task = classes(x, {0, 1, 2, 1});
  // With lifetime 0 no split time can come before the lifetime, so the root holds counts 1, 2, 1
  // and predicts class 1 everywhere with share 2/4 = 0.5.
  auto flat = MondrianTree(0.0, 42).train_classif(task);
  ASSERT_TRUE(flat.ok());
  EXPECT_EQ(as_tree(flat.value()).tree.nodes.size(), 1u);
  const auto shares = std::get<ClassificationPrediction>(flat.value()->predict(x).value());
  EXPECT_EQ(shares.predicted, (std::vector<std::uint64_t>{1, 1, 1, 1}));
  EXPECT_DOUBLE_EQ((*shares.probabilities)(0, 1), 0.5);
  // The default lifetime is infinite, so the tree keeps splitting until each corner has its own
  // leaf and predicts its own label.
  auto deep = MondrianTree().train_classif(task);
  ASSERT_TRUE(deep.ok());
  const auto own = std::get<ClassificationPrediction>(deep.value()->predict(x).value());
  EXPECT_EQ(own.predicted, (std::vector<std::uint64_t>{0, 1, 2, 1}));
  // Leaves keep the infinite lifetime as tau, while inner nodes hold the finite times at which
  // they split.
  for (const MondrianNode& n : as_tree(deep.value()).tree.nodes) {
    if (n.is_leaf()) EXPECT_TRUE(std::isinf(n.tau));
    else EXPECT_TRUE(std::isfinite(n.tau));
  }
}

TEST(MondrianTree, EqualRowsGiveALeafAndTheGeneratorGoesOn) {
  // Identical rows make a box of size zero, so the tree is one leaf and predicts the mean of 1 to
  // 5, which is 3.
  const Matrix same(5, 3, 1.5);
  MondrianTree learner(std::numeric_limits<double>::infinity(), 7);
  auto leaf = learner.train_regress(RegressionTask::create("r", same, {1.0, 2.0, 3.0, 4.0, 5.0}).value());
  ASSERT_TRUE(leaf.ok());
  EXPECT_EQ(as_tree(leaf.value()).tree.nodes.size(), 1u);
  EXPECT_DOUBLE_EQ(std::get<RegressionPrediction>(leaf.value()->predict(same).value()).predicted[0], 3.0);
  Matrix x(40, 2);
  std::vector<double> y(40);
  for (std::size_t i = 0; i < 40; ++i) {
    // Column 0 is 7i mod 13 and column 1 is i mod 5, grid values with many ties.
    x(i, 0) = static_cast<double>(i * 7 % 13);
    x(i, 1) = static_cast<double>(i % 5);
    y[i] = static_cast<double>(i);
  }
  const auto task = RegressionTask::create("r", x, y).value();
  // a and b share lifetime 2 and seed 3. The first training of a equals the training of b, while
  // a's second training continues its generator and gives a different file.
  MondrianTree a(2.0, 3), b(2.0, 3);
  auto first = a.train_regress(task), again = a.train_regress(task), fresh = b.train_regress(task);
  const std::string t1 = model_file_text(*first.value()->to_serializable(), 100'000'000).value();
  EXPECT_EQ(model_file_text(*fresh.value()->to_serializable(), 100'000'000).value(), t1);
  EXPECT_NE(model_file_text(*again.value()->to_serializable(), 100'000'000).value(), t1);
  // The record reads back to the same predictions.
  auto loaded = parse_model_file(t1);
  ASSERT_TRUE(loaded.ok()) << loaded.error().display();
  EXPECT_EQ(std::get<RegressionPrediction>(loaded.value()->predict(x).value()).predicted,
            std::get<RegressionPrediction>(first.value()->predict(x).value()).predicted);
}

TEST(MondrianTree, RefusalsAndRecordRules) {
  const Matrix x(3, 1, MatrixValues{0.0, 1.0, 2.0});
  // A negative lifetime is refused at training time with this exact message.
  auto negative = MondrianTree(-1.0, 1).train_classif(classes(x, {0, 1, 0}));
  ASSERT_FALSE(negative.ok());
  EXPECT_EQ(negative.error().display(),
            "invalid parameter: mondrian lifetime must be non-negative (infinity, the default, is valid), got -1");
  // A hand-written file header whose model object is left open for the fields each case appends.
  const std::string head = R"({"format_version": 1, "torvo_version": "x", "model": {"model_type": "MondrianTree", )";
  // A record without root loads as an untrained model. With two columns where one is expected, the
  // dimension error is returned, so that check comes before the untrained check.
  auto no_root = parse_model_file(head + R"("n_classes": 2, "n_features": 1, "is_classifier": true}})");
  ASSERT_TRUE(no_root.ok()) << no_root.error().display();
  EXPECT_EQ(no_root.value()->predict(Matrix(1, 2)).error().display().rfind("dimension mismatch", 0), 0u);
  EXPECT_EQ(no_root.value()->predict(x).error().kind(), TorvoError::Kind::NotTrained);
  // Hostile records: refused at load, before any prediction could read or write out of bounds.
  const std::string leaf = R"({"min_d": [0], "max_d": [1], "tau": 2, "kind": {"Leaf": {"stats": )";
  const std::string counts = leaf + R"({"Classification": {"counts": [1, 2]}}}}})";
  const std::string tail = R"(, "n_features": 1, "is_classifier": true}})";
  // Each case breaks one rule: three counts for two classes, regression statistics in a
  // classifier, box bounds of different lengths, a split on feature 1 when there is one feature,
  // and a class count above 65536.
  const struct {
    std::string root;
    std::string n_classes;
    std::string text;
  } hostile[] = {
      {leaf + R"({"Classification": {"counts": [1, 2, 3]}}}}})", "2", "a classifier leaf must hold 2 class counts"},
      {leaf + R"({"Regression": {"n": 1, "mean": 0.5, "m2": 0}}}}})", "2", "a classifier leaf must hold 2 class counts"},
      {R"({"min_d": [0], "max_d": [1, 2], "tau": 2, "kind": {"Leaf": {"stats": {"Classification": )"
       R"({"counts": [1, 2]}}}}})",
       "2", "must have the same length"},
      {R"({"min_d": [0], "max_d": [1], "tau": 1, "kind": {"Split": {"feature": 1, "value": 0.5, "left": )" + counts +
           R"(, "right": )" + counts + "}}}",
       "2", "split feature 1 is not below n_features 1"},
      {counts, "70000", "n_classes 70000 is above 65536"},
  };
  // Each case is built into a whole file and must be refused with a Json error that names the
  // record and the broken rule.
  for (const auto& c : hostile) {
    auto loaded = parse_model_file(head + R"("root": )" + c.root + R"(, "n_classes": )" + c.n_classes + tail);
    ASSERT_FALSE(loaded.ok()) << c.text;
    EXPECT_EQ(loaded.error().kind(), TorvoError::Kind::Json);
    EXPECT_NE(loaded.error().display().find("invalid MondrianTree record: "), std::string::npos);
    EXPECT_NE(loaded.error().display().find(c.text), std::string::npos) << loaded.error().display();
  }
  // Unlike root, is_classifier is required.
  auto missing = parse_model_file(head + R"("n_classes": 2, "n_features": 1}})");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().display().find("missing field `is_classifier`"), std::string::npos);
}

TEST(MondrianTree, InfiniteValuesAndOverflowingRangesAreRefused) {
  const double big = std::numeric_limits<double>::max();
  const double inf = std::numeric_limits<double>::infinity();
  // Values are given row by row. In the first case row 1 holds -inf in column 1 and row 2 holds
  // inf in column 0, and the message names the first one met in that order; likewise the NaN at
  // row 0, column 0 is reported before the inf that follows it.
  const struct {
    MatrixValues values;  // 3 rows, 2 columns
    std::string text;
  } cases[] = {
      {{0, 1, 2, -inf, inf, 3}, "invalid parameter: infinite value found at row 1, column 1"},
      {{std::nan(""), inf, 0, 0, 0, 0}, "invalid parameter: NaN found at row 0, column 0"},
      {{-big, 0, big, 0, 0, 1}, "invalid parameter: feature ranges too wide for the Mondrian process (their sum "
                                "overflows); rescale the features"},
      {{0, -big / 2, 0, big / 2, big, 0}, "invalid parameter: feature ranges too wide for the Mondrian process "
                                          "(their sum overflows); rescale the features"},
  };
  for (const auto& c : cases) {
    const Matrix x(3, 2, c.values);
    MondrianTree learner;
    auto classified = learner.train_classif(classes(x, {0, 1, 0}));
    auto regressed = learner.train_regress(RegressionTask::create("r", x, {0.0, 1.0, 2.0}).value());
    ASSERT_FALSE(classified.ok());
    ASSERT_FALSE(regressed.ok());
    EXPECT_EQ(classified.error().display(), c.text);
    EXPECT_EQ(regressed.error().display(), c.text);
  }
  // Ranges just below the overflow train, and the refusals drew nothing.
  MondrianTree learner(std::numeric_limits<double>::infinity(), 4), fresh(std::numeric_limits<double>::infinity(), 4);
  // Column 0 spans max/2 - (-max/2) = max and column 1 spans 1; max + 1 rounds to max, so the sum
  // stays finite.
  const Matrix wide(3, 2, MatrixValues{-big / 2, 0, big / 2, 0, 0, 1});
  EXPECT_FALSE(learner.train_classif(classes(Matrix(3, 2, MatrixValues{0, 1, inf, 0, 0, 0}), {0, 1, 0})).ok());
  const std::string a = model_file_text(*learner.train_classif(classes(wide, {0, 1, 0})).value()->to_serializable()).value();
  const std::string b = model_file_text(*fresh.train_classif(classes(wide, {0, 1, 0})).value()->to_serializable()).value();
  EXPECT_EQ(a, b);
}

TEST(MondrianExtension, DrawsOnlyWherePointsLieOutsideTheBoxes) {
  const double inf = std::numeric_limits<double>::infinity();
  MondrianTreeState state(inf, 5);
  state.n_classes = 2;
  // The streams are copies. The check holds when a sits exactly skip draws ahead of b.
  auto next_draws_equal = [](RandomStream a, RandomStream b, int skip) {
    for (int i = 0; i < skip; ++i) b.next_u64();
    return a.next_u64() == b.next_u64();
  };
  const RandomStream start = state.rng;
  // The first point makes the root leaf, whose box is just that point, so nothing is drawn.
  state.learn(std::vector<double>{0.0, 0.0}, {false, 0, 0.0});  // the root leaf: no draw
  EXPECT_TRUE(next_draws_equal(state.rng, start, 0));
  state.learn(std::vector<double>{1.0, 3.0}, {false, 1, 0.0});  // outside a +inf leaf: E, U1, U2
  EXPECT_TRUE(next_draws_equal(state.rng, start, 3));
  const MondrianArena& t = state.tree;
  // The outside point adds a new split root above the old leaf; its box covers both points, and
  // both leaves keep the infinite lifetime.
  ASSERT_EQ(t.nodes.size(), 3u);
  const MondrianNode& root = t.nodes[t.root];
  ASSERT_FALSE(root.is_leaf());
  EXPECT_TRUE(std::isfinite(root.tau));
  EXPECT_EQ(std::vector<double>(t.min_d(t.root).begin(), t.min_d(t.root).end()), (std::vector<double>{0.0, 0.0}));
  EXPECT_EQ(std::vector<double>(t.max_d(t.root).begin(), t.max_d(t.root).end()), (std::vector<double>{1.0, 3.0}));
  for (std::size_t child : {root.left, root.right}) {
    EXPECT_TRUE(t.nodes[child].is_leaf());
    EXPECT_EQ(t.nodes[child].tau, inf);
  }
  // The old leaf is the one holding the first point's class 0.
  const std::size_t old_leaf = t.nodes[root.left].counts[0] == 1 ? root.left : root.right;
  EXPECT_EQ(t.nodes[old_leaf].counts, (std::vector<std::uint64_t>{1, 0}));
  // A point inside every box on its path only counts at its leaf.
  const RandomStream before = state.rng;
  state.learn(std::vector<double>{0.0, 0.0}, {false, 0, 0.0});
  EXPECT_TRUE(next_draws_equal(state.rng, before, 0));
  EXPECT_EQ(state.tree.nodes.size(), 3u);
  EXPECT_EQ(state.tree.nodes[old_leaf].counts, (std::vector<std::uint64_t>{2, 0}));
}

TEST(MondrianForest, ParallelTreesEqualASerialWalkOverRowsAndTrees) {
  const std::size_t n = 400, p = 3, n_trees = 6;
  Matrix x(n, p);
  std::vector<std::uint64_t> labels(n);
  std::vector<double> targets(n);
  RandomStream data = RandomStream::seeded(8);
  for (std::size_t i = 0; i < n; ++i) {
    // Values are rounded down to quarters in [-4, 4), so many rows tie.
    for (std::size_t j = 0; j < p; ++j) x(i, j) = std::floor(data.double_in(-4.0, 4.0) * 4.0) / 4.0;
    labels[i] = x(i, 0) + x(i, 1) > 0.5 ? 2 : (x(i, 2) > 0.0 ? 1 : 0);
    targets[i] = x(i, 0) * x(i, 2) + data.unit_double();
  }
  for (double lifetime : {std::numeric_limits<double>::infinity(), 1.5}) {
    MondrianForest forest;
    forest.n_trees = n_trees;
    forest.lifetime = lifetime;
    forest.seed = 30;
    for (bool regress : {false, true}) {
      auto model = regress ? forest.train_regress(RegressionTask::create("r", x, targets).value())
                           : forest.train_classif(classes(x, labels));
      ASSERT_TRUE(model.ok());
      std::vector<MondrianTreeState> states;
      for (std::size_t i = 0; i < n_trees; ++i) {
        // Tree i is seeded 30 + i, and the walk feeds every row to every tree in row order, with
        // tree order inside each row.
        states.emplace_back(lifetime, 30 + i);
        states.back().n_classes = regress ? 0 : 3;
      }
      for (std::size_t r = 0; r < n; ++r)
        for (MondrianTreeState& s : states) s.learn(x.row(r), {regress, labels[r], targets[r]});
      TrainedMondrianForest serial;
      // The whole serial forest is written and compared with the parallel one as file text.
      for (MondrianTreeState& s : states) serial.trees.emplace_back(std::move(s.tree), !regress);
      serial.n_features = p;
      serial.n_classes = regress ? 0 : 3;
      serial.is_classifier = !regress;
      EXPECT_EQ(model_file_text(*model.value()->to_serializable()).value(), model_file_text(serial).value())
          << "lifetime " << lifetime << (regress ? " regression" : " classification");
    }
  }
}

TEST(MondrianTree, ClassifierAndRegressorRecordsRoundTrip) {
  Matrix x(30, 2);
  std::vector<std::uint64_t> labels(30);
  std::vector<double> targets(30);
  for (std::size_t i = 0; i < 30; ++i) {
    x(i, 0) = static_cast<double>(i % 6);
    x(i, 1) = static_cast<double>(i * 11 % 7) * 0.5;
    // Labels 0 to 3 give four classes, so the probabilities have four columns.
    labels[i] = (i * 5) % 4;  // no rows of class 3 at some leaves: zero counts are kept
    targets[i] = x(i, 0) - 2.0 * x(i, 1);
  }
  // The probe includes points outside the training range, such as (-1, 9).
  const Matrix probe(4, 2, MatrixValues{0.5, 0.0, 5.5, 3.0, -1.0, 9.0, 2.0, 1.0});
  for (bool regress : {false, true}) {
    MondrianTree learner(3.0, 21);
    auto model = regress ? learner.train_regress(RegressionTask::create("r", x, targets).value())
                         : learner.train_classif(classes(x, labels));
    ASSERT_TRUE(model.ok());
    const std::string text = model_file_text(*model.value()->to_serializable()).value();
    // rfind takes the last occurrence of each key, so the keys written after root are the ones
    // whose order is checked.
    const std::size_t order[] = {text.find("\"model_type\": \"MondrianTree\""), text.find("\"root\""),
                                 text.rfind("\"n_classes\""), text.rfind("\"n_features\""),
                                 text.rfind("\"is_classifier\"")};
    for (std::size_t i = 1; i < 5; ++i) EXPECT_LT(order[i - 1], order[i]) << "key " << i;
    auto loaded = parse_model_file(text);
    ASSERT_TRUE(loaded.ok()) << loaded.error().display();
    // Writing the loaded model again must give the same text, byte for byte.
    EXPECT_EQ(model_file_text(*loaded.value()).value(), text);
    for (const Matrix* m : {static_cast<const Matrix*>(&x), &probe}) {
      const Prediction a = model.value()->predict(*m).value(), b = loaded.value()->predict(*m).value();
      if (regress) {
        EXPECT_EQ(std::get<RegressionPrediction>(a).predicted, std::get<RegressionPrediction>(b).predicted);
      } else {
        const auto& ca = std::get<ClassificationPrediction>(a);
        const auto& cb = std::get<ClassificationPrediction>(b);
        EXPECT_EQ(ca.predicted, cb.predicted);
        EXPECT_EQ(ca.probabilities->values(), cb.probabilities->values());
        EXPECT_EQ(ca.probabilities->cols(), 4u);
      }
    }
  }
}
