// Oblique trees and forests: the projection draws, the split rules, the forest's seeding, the
// parallel projection search, infinities, and the records' reading rules and load refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "learner/oblique/oblique.hpp"
#include "platform/random_stream.hpp"
#include "serialize/model_file.hpp"

namespace torvo {
namespace {

const double kInf = std::numeric_limits<double>::infinity();

// Unwraps the created task, so the matrix and labels given must form a valid classification task.
ClassificationTask classif(Matrix x, std::vector<std::uint64_t> y) {
  return ClassificationTask::create("t", std::move(x), std::move(y)).value();
}

// Trains a tree or forest on either task kind and returns its serializable form. A failed training
// is reported through the error's display text before the result is used.
template <class L, class T>
std::unique_ptr<SerializableModel> train(const L& learner, const T& task) {
  // The immediately invoked lambda lets both branches yield one Result. `if constexpr` drops the
  // unmatched call, so the learner only needs the method for the task type it is given.
  Result<TrainedModelPtr> trained = [&] {
    if constexpr (std::is_same_v<T, ClassificationTask>) {
      return learner.train_classif(task);
    } else {
      return learner.train_regress(task);
    }
  }();
  EXPECT_TRUE(trained.ok()) << trained.error().display();
  return trained.value()->to_serializable();
}

// Throws std::bad_cast when the model is not a TrainedObliqueTree, such as a forest.
const TrainedObliqueTree& as_tree(const std::unique_ptr<SerializableModel>& m) {
  return dynamic_cast<const TrainedObliqueTree&>(*m);
}

// random_projection must take all its feature indices first, then one sign per term. The test
// replays those draws on a second stream seeded alike.
TEST(ObliqueProjection, IndexDrawsComeBeforeSignDraws) {
  for (std::size_t k : {0u, 2u, 3u, 7u}) {
    RandomStream rng = RandomStream::seeded(9);
    const std::vector<ProjectionTerm> got = random_projection(k, 5, rng);
    RandomStream ref = RandomStream::seeded(9);
    // Feature count is capped by the column count: k=7 gives 5 terms, and k=0 gives none and takes
    // no draws.
    const std::size_t m = std::min<std::size_t>(k, 5);
    std::vector<std::size_t> order{0, 1, 2, 3, 4};
    // Partial shuffle: each of the first m slots swaps with a drawn index, so the chosen features
    // are distinct.
    for (std::size_t i = 0; i < m; ++i) std::swap(order[i], order[ref.index_in(i, 5)]);
    ASSERT_EQ(got.size(), m);
    for (std::size_t i = 0; i < m; ++i) {
      EXPECT_EQ(got[i].feature, order[i]);
      // The sign comes from the top bit of a 32-bit draw: set gives +1.0, clear gives -1.0.
      EXPECT_EQ(got[i].weight, (ref.next_u32() >> 31) != 0 ? 1.0 : -1.0);
    }
    // Both streams must next yield the same value, which holds only if both made the same number
    // of draws.
    EXPECT_EQ(rng.next_u32(), ref.next_u32()) << "k=" << k;  // no draw beyond these
  }
}

// One feature with labels 0,0,1,1: whatever the sign drawn, the single projection is ±x and the
// cut lies between rows 2 and 3.
TEST(ObliqueTree, ExactSplitOnOneFeatureWhateverTheSign) {
  for (std::uint64_t seed = 0; seed < 6; ++seed) {
    ObliqueTree learner;
    learner.seed = seed;
    learner.n_projections = 1;
    auto model = train(learner, classif(Matrix(4, 1, {1.0, 2.0, 3.0, 4.0}), {0, 0, 1, 1}));
    const ObliqueTreeNodes& t = as_tree(model).root;
    ASSERT_EQ(t.nodes.size(), 3u);
    const double w = t.terms.at(0).weight;
    // The midpoint 2.5 is taken in projected space, so a weight of -1 gives a threshold of -2.5.
    EXPECT_EQ(t.nodes[0].threshold, 2.5 * w);
    EXPECT_EQ(as_tree(model).feature_importances, std::vector<double>{2.0});  // gain 0.5 times 4 rows
    const auto& left = t.nodes[t.nodes[0].left];
    // With w > 0 the left side holds rows 1 and 2 (class 0). With w < 0 the projected order flips
    // and the left side holds the class-1 rows.
    EXPECT_EQ(t.class_probabilities(left)[0], w > 0 ? 1.0 : 0.0);

    auto regressor = train(learner, RegressionTask::create("r", Matrix(4, 1, {1.0, 2.0, 3.0, 4.0}),
                                                           {1.0, 1.0, 5.0, 5.0}).value());
    const ObliqueTreeNodes& r = as_tree(regressor).root;
    ASSERT_EQ(r.nodes.size(), 3u);
    // Same mirroring for targets 1,1,5,5: left holds mean 1 when w > 0 and mean 5 otherwise.
    EXPECT_EQ(r.nodes[r.nodes[0].left].value, w > 0 ? 1.0 : 5.0);
    EXPECT_EQ(as_tree(regressor).feature_importances, std::vector<double>{16.0});  // variance 4 times 4 rows
  }
}

TEST(ObliqueTree, TiesGoToTheEarlierProjectionAndTheSmallerLeftSide) {
  // Two equal columns: every projection reaches the same gain, so the first one drawn splits.
  ObliqueTree learner;
  learner.n_projections = 6;
  learner.features_per_projection = 1;
  // Depth 1 lets only the root split, so both children are leaves.
  learner.max_depth = 1;
  for (std::uint64_t seed = 0; seed < 4; ++seed) {
    learner.seed = seed;
    auto model = train(learner, classif(Matrix(3, 2, {1.0, 1.0, 2.0, 2.0, 3.0, 3.0}), {0, 1, 0}));
    RandomStream rng = RandomStream::seeded(seed);
    // Replays the first projection that growth draws with the same seed, so the root must use the
    // first of the six projections.
    const std::vector<ProjectionTerm> first = random_projection(1, 2, rng);
    const ObliqueTreeNodes& t = as_tree(model).root;
    ASSERT_EQ(t.nodes[0].kind, ObliqueTreeNodes::Kind::Split);
    EXPECT_EQ(t.terms.at(0), first.at(0));
    // Left sides of 1 and 2 rows give the same gain: the one-row side goes left.
    const auto& left = t.nodes[t.nodes[0].left];
    EXPECT_EQ(t.class_probabilities(left).size(), 2u);
    // Labels 0,1,0 over x=1,2,3: cutting after row 1 or after row 2 both leave weighted gini 1/3.
    // Only the one-row left side is pure, so class 0 has probability exactly 1 or 0.
    EXPECT_TRUE(t.class_probabilities(left)[0] == 1.0 || t.class_probabilities(left)[0] == 0.0);
  }
}

TEST(ObliqueTree, MinSamplesLeafRefusalMakesALeaf) {
  ObliqueTree learner;
  // Each child must hold at least two rows.
  learner.min_samples_leaf = 2;
  // The best split cuts off one row; another candidate would pass the limit but is not tried.
  auto model = train(learner, classif(Matrix(5, 1, {1.0, 2.0, 3.0, 4.0, 5.0}), {0, 1, 1, 1, 1}));
  // Refused splits leave the root as the only node, a leaf.
  EXPECT_EQ(as_tree(model).root.nodes.size(), 1u);
  // With no split there is no importance to report, so the answer is nullopt rather than a zero
  // vector.
  EXPECT_EQ(as_tree(model).feature_importance(), std::nullopt);
}

TEST(ObliqueTree, ClassWithoutRowsKeepsItsColumnAndTiesGoHigh) {
  // Labels 0 and 2 give three classes, with class 1 empty. Both rows share x=1.0, so no split is
  // possible.
  auto task = ClassificationTask::create("t", Matrix(2, 1, {1.0, 1.0}), {0, 2}).value();
  auto model = train(ObliqueTree(), task);
  const ObliqueTreeNodes& t = as_tree(model).root;
  ASSERT_EQ(t.nodes.size(), 1u);
  // The leaf holds 0.5 for class 0 and 0.5 for class 2. The tie picks the higher label.
  EXPECT_EQ(t.nodes[0].label, 2u);
  Prediction pred = model->predict(Matrix(1, 1, {0.0})).value();
  const Matrix probs = std::get<ClassificationPrediction>(std::move(pred)).probabilities.value();
  // The empty class 1 still gets a probability column, holding 0.
  EXPECT_EQ(probs.cols(), 3u);
  EXPECT_EQ(probs(0, 1), 0.0);
}

TEST(ObliqueTree, InfiniteValuesPredictAsTheyTrained) {
  // +inf and -inf rows: thresholds keep the training partition (never inf, never a midpoint at inf).
  Matrix x(4, 2, {0.0, 1.0, kInf, 1.0, -kInf, 1.0, kInf, -kInf});
  std::vector<std::uint64_t> y{0, 1, 2, 1};
  for (std::uint64_t seed = 0; seed < 8; ++seed) {
    ObliqueTree learner;
    learner.seed = seed;
    learner.features_per_projection = 1;
    auto model = train(learner, classif(x, y));
    const auto pred = std::get<ClassificationPrediction>(model->predict(x).value());
    // Only rows 0 to 2 are compared; row 3's label is not checked.
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(pred.predicted[i], y[i]) << "seed " << seed << " row " << i;
    // Projections that combine inf - inf give NaN values: still a defined, finite model.
    learner.features_per_projection = 2;
    auto both = train(learner, classif(x, y));
    // The model trained on NaN projections must still write out as a model file.
    EXPECT_TRUE(model_file_text(*both).ok());
  }
}

TEST(ObliqueForest, TreeIEqualsTreeZeroOfAForestSeededSeedPlusI) {
  Matrix x(60, 3);
  std::vector<std::uint64_t> y(60);
  RandomStream data = RandomStream::seeded(1);
  for (std::size_t i = 0; i < 60; ++i) {
    for (std::size_t j = 0; j < 3; ++j) x(i, j) = data.unit_double();
    // The labels follow an oblique boundary, x0 + x1 > 1.
    y[i] = x(i, 0) + x(i, 1) > 1.0 ? 1 : 0;
  }
  ObliqueForest forest;
  forest.n_estimators = 4;
  forest.seed = 7;
  auto model = train(forest, classif(x, y));
  // A reference into `model`, which stays alive through the loop below.
  const auto& trees = dynamic_cast<const TrainedObliqueForest&>(*model).trees;
  forest.n_estimators = 1;
  for (std::size_t i = 0; i < 4; ++i) {
    // A one-tree forest seeded 7 + i must rebuild tree i of the seed-7 forest exactly.
    forest.seed = 7 + i;
    auto single = train(forest, classif(x, y));
    EXPECT_EQ(dynamic_cast<const TrainedObliqueForest&>(*single).trees.at(0), trees[i]) << i;
  }
}

TEST(ObliqueForest, BlockPredictionEqualsRowByRowPrediction) {
  // Large inputs walk a compact copy of each tree, rows side by side; one row walks the tree itself.
  const std::size_t n = 700;
  Matrix x(n, 4);
  std::vector<std::uint64_t> y(n);
  std::vector<double> t(n);
  RandomStream data = RandomStream::seeded(3);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < 4; ++j) x(i, j) = data.unit_double() * 4.0 - 2.0;
    y[i] = x(i, 0) - x(i, 2) > 0.3 ? 2 : (x(i, 1) > 0.0 ? 1 : 0);
    t[i] = x(i, 0) * x(i, 3) + x(i, 1);
  }
  ObliqueForest forest;
  forest.n_estimators = 7;
  // Runs the same forest settings once as a 3-class classifier and once as a regressor.
  for (bool classify : {true, false}) {
    auto model = classify ? train(forest, classif(x, y))
                          : train(forest, RegressionTask::create("r", x, t).value());
    const Prediction all = model->predict(x).value();
    for (std::size_t i = 0; i < n; ++i) {
      const Prediction one = model->predict(Matrix(1, 4, {x(i, 0), x(i, 1), x(i, 2), x(i, 3)})).value();
      if (classify) {
        const auto& a = std::get<ClassificationPrediction>(all);
        const auto& b = std::get<ClassificationPrediction>(one);
        ASSERT_EQ(a.predicted[i], b.predicted[0]);
        const Matrix& pa = a.probabilities.value();
        const Matrix& pb = b.probabilities.value();
        // Exact equality: the block walk and the single-row walk must add up the leaf
        // probabilities identically.
        for (std::size_t c = 0; c < 3; ++c) ASSERT_EQ(pa(i, c), pb(0, c));
      } else {
        ASSERT_EQ(std::get<RegressionPrediction>(all).predicted[i], std::get<RegressionPrediction>(one).predicted[0]);
      }
    }
  }
}

TEST(ObliqueForest, RefusesWeightsThenZeroTreesThenNaN) {
  // The NaN is at row 1, column 0 (zero-based), as the last message states.
  auto task = RegressionTask::create("t", Matrix(2, 1, {1.0, std::nan("")}), {1.0, 2.0}).value();
  ObliqueForest learner;
  // With zero trees and a NaN both present, the calls below show which check comes first: weights,
  // then tree count, then the NaN scan.
  learner.n_estimators = 0;
  EXPECT_NE(learner.train_regress(with_weights(task, {1.0, 1.0})).error().display().find(
                "ObliqueForest does not support sample weights"),
            std::string::npos);
  EXPECT_EQ(learner.train_regress(task).error().display(),
            "invalid parameter: n_estimators=0 would build a forest without trees; use n_estimators >= 1");
  learner.n_estimators = 1;
  EXPECT_EQ(learner.train_regress(task).error().display(), "invalid parameter: NaN found at row 1, column 0");
}

TEST(ObliqueBuilder, ParallelProjectionSearchEqualsTheSerialOne) {
  const std::size_t n = 3000, p = 6;
  Matrix x(n, p);
  std::vector<std::uint64_t> labels(n);
  std::vector<double> targets(n);
  RandomStream data = RandomStream::seeded(2);
  for (std::size_t i = 0; i < n; ++i) {
    // Whole numbers 0 to 7 make many tied projected values, testing tie handling in both searches.
    for (std::size_t j = 0; j < p; ++j) x(i, j) = std::floor(data.unit_double() * 8.0);  // many ties
    labels[i] = (x(i, 0) - x(i, 3) + data.unit_double() * 4.0) > 2.0 ? 2 : (i % 2);
    targets[i] = x(i, 1) * 2.0 - x(i, 4) + data.unit_double();
  }
  std::vector<std::uint32_t> rows(n);
  // Since 7 and 3000 share no factor, i*7 mod 3000 visits every row once in scrambled order. For
  // example, i=429 gives 3003 mod 3000 = 3.
  for (std::size_t i = 0; i < n; ++i) rows[i] = static_cast<std::uint32_t>((i * 7) % n);
  ObliqueGrowth serial;
  serial.features_per_projection = 3;
  ObliqueGrowth parallel = serial;
  // The only difference between the two growth settings.
  parallel.parallel_rows = 1;
  auto grow_c = [&](const ObliqueGrowth& g) {
    // A fresh stream with seed 5 per growth, so serial and parallel see identical projection
    // draws.
    RandomStream rng = RandomStream::seeded(5);
    // 3 is the class count, matching labels 0 to 2.
    return grow_oblique_classifier(x, labels, rows, 3, g, rng);
  };
  auto grow_r = [&](const ObliqueGrowth& g) {
    RandomStream rng = RandomStream::seeded(5);
    return grow_oblique_regressor(x, targets, rows, g, rng);
  };
  const GrownObliqueTree a = grow_c(serial), b = grow_c(parallel);
  // At least 50 nodes, so many node searches are compared, not just the root's.
  EXPECT_GT(a.tree.nodes.size(), 50u);
  EXPECT_EQ(a.tree, b.tree);
  EXPECT_EQ(a.importances, b.importances);
  const GrownObliqueTree c = grow_r(serial), d = grow_r(parallel);
  EXPECT_EQ(c.tree, d.tree);
  EXPECT_EQ(c.importances, d.importances);
}

// ---- records ----

std::string envelope(const std::string& model) {
  return "{\"format_version\": 1, \"torvo_version\": \"3.2.0\", \"model\": " + model + "}";
}

// Returns "loaded" on success, so a find for an expected error fragment then fails and shows that
// text.
std::string load_error(const std::string& model) {
  auto loaded = parse_model_file(envelope(model));
  return loaded.ok() ? std::string("loaded") : loaded.error().display();
}

// Leaf A predicts label 1 (0.25/0.75); leaf B predicts label 0 (1.0/0.0).
const char* const kLeafA = R"({"Leaf": {"Class": [1, [0.25, 0.75]]}})";
const char* const kLeafB = R"({"Leaf": {"Class": [0, [1.0, 0.0]]}})";

// `tail` supplies n_classes and is_classifier and may add further keys. Names a,b and importances
// 1,3 are fixed.
std::string tree_record(const std::string& root, const std::string& tail) {
  return R"({"model_type": "ObliqueTree", "root": )" + root + R"(, "feature_names": ["a", "b"], )" +
         R"("feature_importances": [1.0, 3.0])" + tail + "}";
}

// Left is always leaf B (label 0) and right is always leaf A (label 1).
std::string split(const std::string& projection, const std::string& threshold) {
  return R"({"Split": {"projection": )" + projection + R"(, "threshold": )" + threshold + R"(, "left": )" + kLeafB +
         R"(, "right": )" + kLeafA + "}}";
}

std::string forest_record(const std::vector<std::string>& roots, const std::string& tail) {
  std::string trees;
  for (const std::string& root : roots) trees += (trees.empty() ? "" : ", ") + root;
  return R"({"model_type": "ObliqueForest", "trees": [)" + trees + R"(], "feature_names": ["a", "b"], )" +
         R"("feature_importances": [1.0, 3.0])" + tail + "}";
}

TEST(ObliqueRecord, ReadingRules) {
  const std::string tail = R"(, "n_classes": 2, "is_classifier": true)";
  // A Split as a four-element array, an integer threshold, unknown keys at both levels.
  const std::string positional = std::string(R"({"Split": [[[1, -1.0], [0, 1]], 2, )") + kLeafB + ", " + kLeafA + "]}";
  auto a = parse_model_file(envelope(tree_record(positional, tail + R"(, "extra": [1])")));
  ASSERT_TRUE(a.ok()) << a.error().display();
  const std::string keyed = R"({"Split": {"extra": {}, "projection": [[1, -1.0], [0, 1.0]], "threshold": 2.0, "left": )" +
                            std::string(kLeafB) + R"(, "right": )" + kLeafA + "}}";
  auto b = parse_model_file(envelope(tree_record(keyed, tail)));
  ASSERT_TRUE(b.ok()) << b.error().display();
  const Matrix x(2, 2, {0.0, 1.0, 5.0, 1.0});  // projected -1 (left) and 4 (right)
  const auto pa = std::get<ClassificationPrediction>(a.value()->predict(x).value());
  EXPECT_EQ(pa.predicted, (std::vector<std::uint64_t>{0, 1}));
  // The array spelling with an integer threshold and the keyed spelling write identical text.
  EXPECT_EQ(model_file_text(*a.value()).value(), model_file_text(*b.value()).value());
  // Feature b's importance 3 is reported as the share 3 / (1 + 3) = 0.75.
  EXPECT_EQ(a.value()->feature_importance()->at(1).second, 0.75);

  // More importances than names: the shares pair up to the shorter list.
  auto longer = parse_model_file(envelope(R"({"model_type": "ObliqueTree", "root": {"Leaf": {"Value": 2}}, )"
                                          R"("feature_names": ["a"], "feature_importances": [1.0, 3.0], )"
                                          R"("n_classes": null, "is_classifier": false})"));
  ASSERT_TRUE(longer.ok()) << longer.error().display();
  const FeatureImportanceList shares = longer.value()->feature_importance().value();
  ASSERT_EQ(shares.size(), 1u);
  // The share is taken over both importances, 1 / (1 + 3) = 0.25, though only name a is paired.
  EXPECT_EQ(shares[0], (std::pair<std::string, double>("a", 0.25)));

  // A regression record without "n_classes" reads as one with null.
  const std::string value_tail = R"(, "is_classifier": false)";
  auto missing = parse_model_file(envelope(tree_record(R"({"Leaf": {"Value": 2}})", value_tail)));
  ASSERT_TRUE(missing.ok()) << missing.error().display();
  // Writing the record back yields an explicit null for n_classes.
  EXPECT_NE(model_file_text(*missing.value()).value().find("\"n_classes\": null"), std::string::npos);

  const std::string three_class = R"({"Leaf": {"Class": [1, [0.5, 0.5], 3]}})";
  EXPECT_NE(load_error(tree_record(three_class, tail)).find("tuple variant ObliqueLeaf::Class with 2 elements"),
            std::string::npos);
  const std::string three_split = std::string(R"({"Split": [[[0, 1.0]], 2.0, )") + kLeafB + "]}";
  EXPECT_NE(load_error(tree_record(three_split, tail)).find("struct variant ObliqueNode::Split with 4 elements"),
            std::string::npos);
  EXPECT_NE(load_error(tree_record(kLeafA, tail + R"(, "is_classifier": true)")).find("duplicate field `is_classifier`"),
            std::string::npos);
  // A whole record given as a positional array is refused. The streamed error shows the actual
  // text when the fragment is missing.
  EXPECT_NE(load_error(R"(["ObliqueForest", [], ["a"], [0.0], null, false, 1])").find("struct TrainedObliqueForest"),
            std::string::npos) << load_error(R"(["ObliqueForest", [], ["a"], [0.0], null, false, 1])");
}

TEST(ObliqueRecord, HostileRecordsAreRefusedAtLoad) {
  const std::string tail = R"(, "n_classes": 2, "is_classifier": true)";
  // Each case pairs a record with a fragment its load error must contain.
  const struct {
    std::string record;
    std::string text;
  } cases[] = {
      {tree_record(split("[[2, 1.0]]", "0.5"), tail), "a projection uses feature 2 but there are 2 feature names"},
      {tree_record(R"({"Leaf": {"Class": [0, [0.2, 0.3, 0.5]]}})", tail), "holds 3 probabilities but n_classes is 2"},
      {tree_record(kLeafA, R"(, "n_classes": null, "is_classifier": true)"), "a classifier needs n_classes >= 1"},
      {tree_record(R"({"Leaf": {"Value": 1.0}})", R"(, "n_classes": 65537, "is_classifier": false)"),
       "n_classes 65537 is above 65536"},
      {R"({"model_type": "ObliqueForest", "trees": [], "feature_names": ["a"], "feature_importances": [0.0],
           "n_classes": null, "is_classifier": false})",
       "the forest has no trees"},
      {forest_record({kLeafA, split("[[0, 1.0], [5, -1.0]]", "0.5")}, tail),
       "tree 1: a projection uses feature 5 but there are 2 feature names"},
      {forest_record({kLeafB, R"({"Leaf": {"Class": [0, [0.2, 0.3, 0.5]]}})"}, tail),
       "tree 1: a Class leaf holds 3 probabilities but n_classes is 2"},
      {forest_record({kLeafA}, R"(, "n_classes": 70000, "is_classifier": true)"), "n_classes 70000 is above 65536"},
  };
  for (const auto& c : cases) EXPECT_NE(load_error(c.record).find(c.text), std::string::npos) << load_error(c.record);
}

}  // namespace
}  // namespace torvo
