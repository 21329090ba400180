// Splitters and the train-and-score loop, with tiny learners defined here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numeric>
#include <set>

#include "measure/measure.hpp"
#include "tuning/benchmark.hpp"
#include "resample/resample.hpp"
#include "platform/random_stream.hpp"

using namespace torvo;

namespace {

// Takes the vector by value and returns a sorted copy, leaving the caller's order untouched.
std::vector<std::size_t> sorted(std::vector<std::size_t> v) {
  std::sort(v.begin(), v.end());
  return v;
}

std::vector<std::size_t> iota_list(std::size_t n) {
  std::vector<std::size_t> v(n);
  std::iota(v.begin(), v.end(), std::size_t{0});
  return v;
}

}  // namespace

TEST(CrossValidation, FoldsCutOnePermutationInOrder) {
  // With 10 rows and 3 folds, the first two folds get 3 test rows and the last gets the remaining
  // 4, since 10 = 3 + 3 + 4.
  const auto splits = CrossValidation(3, 42).splits(10);
  ASSERT_TRUE(splits.ok());
  ASSERT_EQ(splits->size(), 3u);
  std::vector<std::size_t> sizes, all_tests;
  for (const auto& s : *splits) {
    sizes.push_back(s.test.size());
    EXPECT_EQ(s.train.size() + s.test.size(), 10u);
    all_tests.insert(all_tests.end(), s.test.begin(), s.test.end());
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{3, 3, 4}));
  // The test slices, concatenated in fold order, are the permutation itself...
  EXPECT_EQ(sorted(all_tests), iota_list(10));
  // Because the test slices are contiguous pieces of one permutation taken in fold order, their
  // concatenation is that permutation.
  const auto& perm = all_tests;
  // ...and each train side is that permutation with the slice cut out, order kept.
  std::size_t start = 0;
  for (const auto& s : *splits) {
    // The expected train side is the permutation before the slice [start, start + size) followed
    // by everything after it.
    std::vector<std::size_t> expected(perm.begin(), perm.begin() + static_cast<std::ptrdiff_t>(start));
    expected.insert(expected.end(), perm.begin() + static_cast<std::ptrdiff_t>(start + s.test.size()), perm.end());
    EXPECT_EQ(s.train, expected);
    start += s.test.size();
  }
}

TEST(CrossValidation, SeedDecidesThePermutation) {
  const auto a = CrossValidation(5, 7).splits(50), b = CrossValidation(5, 7).splits(50);
  const auto c = CrossValidation(5, 8).splits(50);
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  EXPECT_EQ(*a, *b);
  EXPECT_NE(*a, *c);
  // The permutation is RandomStream's shuffle of 0..n-1 with the seed.
  auto perm = iota_list(50);
  auto stream = RandomStream::seeded(7);
  stream.permute(perm);
  // 50 rows over 5 folds gives 10 per fold, so fold 0's test side is the first 10 entries of the
  // seeded shuffle.
  EXPECT_EQ((*a)[0].test, std::vector<std::size_t>(perm.begin(), perm.begin() + 10));
}

TEST(CrossValidation, OneRowPerFoldWhenRowsEqualFolds) {
  const auto splits = CrossValidation(4, 1).splits(4);
  ASSERT_TRUE(splits.ok());
  for (const auto& s : *splits) {
    EXPECT_EQ(s.test.size(), 1u);
    EXPECT_EQ(s.train.size(), 3u);
  }
}

TEST(CrossValidation, Refusals) {
  struct Case {
    std::size_t folds, n;
    const char* text;
  };
  // The fold count is checked before the row count, which is why folds 0 with rows 0 reports the
  // folds error. Only then is n < folds refused.
  for (const Case& c : {Case{1, 10, "CrossValidation requires at least 2 folds, got 1"},
                        Case{0, 0, "CrossValidation requires at least 2 folds, got 0"},
                        Case{5, 4, "CrossValidation with 5 folds requires at least 5 samples, got 4"}}) {
    const auto r = CrossValidation(c.folds, 0).splits(c.n);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), TorvoError::Kind::InvalidParameter);
    EXPECT_EQ(r.error().text(), c.text);
  }
}

TEST(Holdout, TrainsOnTheFirstPermutedRows) {
  const auto r = Holdout(0.8, 3).splits(10);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 1u);
  auto perm = iota_list(10);
  auto stream = RandomStream::seeded(3);
  stream.permute(perm);
  // 0.8 times 10 gives 8 train rows taken from the front of the shuffle, and the last 2 become the
  // test side.
  EXPECT_EQ((*r)[0].train, std::vector<std::size_t>(perm.begin(), perm.begin() + 8));
  EXPECT_EQ((*r)[0].test, std::vector<std::size_t>(perm.begin() + 8, perm.end()));
}

TEST(Holdout, TinyAndEmptyInputs) {
  const auto one = Holdout(0.8, 3).splits(1);
  ASSERT_TRUE(one.ok());
  // With one row, 0.8 times 1 truncates to 0 train rows, so the single row goes to test. Zero rows
  // still yield one empty split rather than an error.
  EXPECT_EQ((*one)[0], (Split{{}, {0}}));
  const auto none = Holdout(0.5, 3).splits(0);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, (std::vector<Split>{Split{}}));
  const auto r = Holdout(0.3, 9).splits(3);  // 0.3 * 3 = 0.8999999999999999 truncates to 0
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)[0].train.size(), 0u);
}

TEST(Holdout, RatioOutsideOpenUnitIntervalIsRefused) {
  for (const auto& [ratio, text] : std::vector<std::pair<double, std::string>>{
           {1.0, "Holdout ratio must be in (0, 1), got 1"},
           {0.0, "Holdout ratio must be in (0, 1), got 0"},
           {-0.25, "Holdout ratio must be in (0, 1), got -0.25"},
           {std::nan(""), "Holdout ratio must be in (0, 1), got NaN"}}) {
    // Every ratio outside the open interval (0, 1) is refused, including NaN, whose message prints
    // "NaN".
    const auto r = Holdout(ratio, 0).splits(10);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), TorvoError::Kind::InvalidParameter);
    EXPECT_EQ(r.error().text(), text);
  }
}

TEST(SpatialBlockSplits, FoldsAscendingWithEmptySidesLeftOut) {
  const std::vector<std::size_t> fold_of{1, 0, 1, 2, 0};
  // fold_of gives each row's fold. Fold 0 tests rows 1 and 4 and trains on the rest in ascending
  // row order.
  const auto splits = spatial_block_splits(fold_of, 3);
  ASSERT_EQ(splits.size(), 3u);
  EXPECT_EQ(splits[0], (Split{{0, 2, 3}, {1, 4}}));
  EXPECT_EQ(splits[1], (Split{{1, 3, 4}, {0, 2}}));
  EXPECT_EQ(splits[2], (Split{{0, 1, 2, 4}, {3}}));
  // When all rows are in fold 0, fold 0 has no train rows and folds 1 and 2 have no test rows, so
  // all three splits are left out.
  EXPECT_TRUE(spatial_block_splits(std::vector<std::size_t>{0, 0, 0}, 3).empty());
  // Fold 1 has no rows, so its split is dropped, leaving 2.
  EXPECT_EQ(spatial_block_splits(std::vector<std::size_t>{0, 2, 2}, 3).size(), 2u);
}

// --- the train-and-score loop ---------------------------------------------------------------

namespace {

// What a learner saw of each training task.
struct Seen {
  std::string id;
  std::vector<std::string> feature_names;
  std::vector<FeatureKind> feature_types;
  std::vector<std::string> class_names;
  std::optional<std::vector<double>> weights;
  std::size_t rows = 0;
};

// A model that predicts one constant for every row. Setting wrong_kind makes it return the other
// kind of prediction than the one it was trained for.
class ConstantModel : public TrainedModel {
 public:
  ConstantModel(bool classification, double value, bool wrong_kind)
      : classification_(classification), value_(value), wrong_kind_(wrong_kind) {}
  Result<Prediction> predict(const Matrix& x) const override {
    // classification_ != wrong_kind_ acts as an exclusive or: the kind flips exactly when
    // wrong_kind_ is set.
    const bool as_classification = classification_ != wrong_kind_;
    if (as_classification) {
      // A truth the loop must replace.
      return Prediction{ClassificationPrediction{std::vector<std::uint64_t>(x.rows(), static_cast<std::uint64_t>(value_)),
                                                 std::vector<std::uint64_t>(x.rows(), 99), std::nullopt}};
    }
    return Prediction{RegressionPrediction{std::vector<double>(x.rows(), value_), std::nullopt}};
  }

 private:
  bool classification_;
  double value_;
  bool wrong_kind_;
};

// Majority class for classification, the mean (weighted when weights are given) for regression.
class TinyLearner : public Learner {
 public:
  // The record of seen tasks is shared through a pointer, so the const training methods can append
  // to it and the test can read it afterwards.
  explicit TinyLearner(std::shared_ptr<std::vector<Seen>> seen, bool wrong_kind = false)
      : seen_(std::move(seen)), wrong_kind_(wrong_kind) {}
  std::string_view id() const override { return "tiny"; }
  LearnerCapabilities properties() const override { return {true, true, true}; }

  Result<TrainedModelPtr> train_classif(const ClassificationTask& task) const override {
    record(task, task.class_names());
    std::vector<std::size_t> votes(task.n_classes(), 0);
    // max_element returns the first maximum, so a tie between classes goes to the lower class
    // index.
    for (auto y : task.y()) ++votes[y];
    const auto best = std::max_element(votes.begin(), votes.end()) - votes.begin();
    return TrainedModelPtr(std::make_unique<ConstantModel>(true, static_cast<double>(best), wrong_kind_));
  }
  Result<TrainedModelPtr> train_regress(const RegressionTask& task) const override {
    record(task, {});
    double sum = 0, total = 0;
    for (std::size_t i = 0; i < task.n_rows(); ++i) {
      // With weights present the model predicts the weighted mean, and without them the plain
      // mean.
      const double w = task.weights() ? (*task.weights())[i] : 1.0;
      sum += w * task.y()[i];
      total += w;
    }
    return TrainedModelPtr(std::make_unique<ConstantModel>(false, sum / total, wrong_kind_));
  }

 private:
  // Copies what the learner received from the training task, so tests can check which attributes
  // survived the row subsetting.
  void record(const Task& task, std::vector<std::string> class_names) const {
    seen_->push_back({task.id(), task.feature_names(), task.feature_types(), std::move(class_names), task.weights(),
                      task.n_rows()});
  }
  std::shared_ptr<std::vector<Seen>> seen_;
  bool wrong_kind_;
};

Matrix column_matrix(std::size_t n) {
  Matrix x(n, 2);
  for (std::size_t i = 0; i < n; ++i) {
    x(i, 0) = static_cast<double>(i);
    // The second column cycles through 0, 1 and 2, which fits the categorical(3) kind given to it
    // at 757.
    x(i, 1) = static_cast<double>(i % 3);
  }
  return x;
}

ClassificationTask classif_task(std::size_t n) {
  std::vector<std::uint64_t> y(n);
  // Every fourth row is class 1, 25 of 100. An 80-row training fold therefore holds at most 25
  // class-1 rows, so class 0 is always the majority.
  for (std::size_t i = 0; i < n; ++i) y[i] = i % 4 == 0 ? 1 : 0;
  auto task = ClassificationTask::create("flowers", column_matrix(n), std::move(y)).value();
  task = with_feature_names(std::move(task), {"petal", "colour"}).value();
  task = with_feature_types(std::move(task), {FeatureKind::numeric(), FeatureKind::categorical(3)}).value();
  // The third class name never occurs in y, but it must still reach every training task.
  return with_class_names(std::move(task), {"no", "yes", "never seen"});
}

}  // namespace

TEST(TrainAndScore, FiveFoldsGiveFiveScoresAndTheirMean) {
  auto seen = std::make_shared<std::vector<Seen>>();
  const TinyLearner learner(seen);
  const auto task = classif_task(100);
  // 100 rows over 5 folds gives 20 test rows per fold, which is why each expected score divides by
  // 20.
  const auto result = resample_classif(learner, task, CrossValidation(5, 11), Accuracy());
  ASSERT_TRUE(result.ok()) << result.error().display();
  EXPECT_EQ(result->learner_id, "tiny");
  EXPECT_EQ(result->measure_ids, std::vector<std::string>{"classif.accuracy"});
  ASSERT_EQ(result->fold_scores.size(), 5u);
  // Majority is class 0 in every fold; each score is the share of class-0 rows in its test fold.
  const auto splits = CrossValidation(5, 11).splits(100).value();
  double sum = 0;
  for (std::size_t f = 0; f < 5; ++f) {
    double zeros = 0;
    for (auto i : splits[f].test) zeros += task.y()[i] == 0 ? 1 : 0;
    ASSERT_EQ(result->fold_scores[f].size(), 1u);
    EXPECT_DOUBLE_EQ(result->fold_scores[f][0], zeros / 20.0);  // the loop set the truth, not the model
    sum += result->fold_scores[f][0];
  }
  EXPECT_DOUBLE_EQ(result->mean_scores()[0], sum / 5.0);
  // Each training task keeps the full task's identity, names, kinds and class names.
  ASSERT_EQ(seen->size(), 5u);
  for (const auto& s : *seen) {
    EXPECT_EQ(s.id, "flowers");
    EXPECT_EQ(s.rows, 80u);
    EXPECT_EQ(s.feature_names, (std::vector<std::string>{"petal", "colour"}));
    EXPECT_EQ(s.feature_types, (std::vector<FeatureKind>{FeatureKind::numeric(), FeatureKind::categorical(3)}));
    EXPECT_EQ(s.class_names, (std::vector<std::string>{"no", "yes", "never seen"}));
    EXPECT_FALSE(s.weights.has_value());
  }
}

TEST(TrainAndScore, RegressionPassesTrainWeightsInTrainOrder) {
  auto seen = std::make_shared<std::vector<Seen>>();
  const TinyLearner learner(seen);
  std::vector<double> y(20), w(20);
  for (std::size_t i = 0; i < 20; ++i) {
    y[i] = static_cast<double>(i);
    w[i] = 1.0 + static_cast<double>(i);
  }
  auto task = with_weights(RegressionTask::create("r", column_matrix(20), y).value(), w);
  const Holdout holdout(0.75, 5);
  // Holdout 0.75 on 20 rows trains on 15 rows and tests on 5. The weights reaching the learner
  // must follow the train rows' order.
  const auto result = resample_regress(learner, task, holdout, Mae());
  ASSERT_TRUE(result.ok()) << result.error().display();
  const auto split = holdout.splits(20).value()[0];
  ASSERT_EQ(seen->size(), 1u);
  std::vector<double> expected_w;
  double sum = 0, total = 0;
  for (auto i : split.train) {
    expected_w.push_back(w[i]);
    sum += w[i] * y[i];
    total += w[i];
  }
  EXPECT_EQ(seen->front().weights, expected_w);
  double mae = 0;
  for (auto i : split.test) mae += std::fabs(sum / total - y[i]);
  // The model predicts sum / total, the weighted mean of the train labels, and the MAE over the
  // test rows is recomputed here to within 1e-12.
  EXPECT_NEAR(result->fold_scores[0][0], mae / static_cast<double>(split.test.size()), 1e-12);
}

TEST(TrainAndScore, AllZeroTrainWeightsAreAnErrorNotAnAbort) {
  auto seen = std::make_shared<std::vector<Seen>>();
  const TinyLearner learner(seen);
  // Only row 0 carries weight; the fold that tests row 0 trains on zero weights only.
  std::vector<double> w(6, 0.0);
  w[0] = 1.0;
  auto task = with_weights(RegressionTask::create("r", column_matrix(6), std::vector<double>(6, 1.0)).value(), w);
  // With 6 rows and 3 folds, each fold tests 2 rows. The fold testing row 0 trains on 4 rows whose
  // weights are all zero, hence "all 4 weights" in the message.
  const auto result = resample_regress(learner, task, CrossValidation(3, 1), Rmse());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind(), TorvoError::Kind::InvalidParameter);
  EXPECT_EQ(result.error().text(), "sample_weight: all 4 weights are zero \u2014 at least one sample must have positive weight");
}

TEST(TrainAndScore, ErrorsEndTheLoop) {
  auto seen = std::make_shared<std::vector<Seen>>();
  // A prediction of the other kind gets no truth; the measure refuses it.
  const TinyLearner wrong(seen, /*wrong_kind=*/true);
  // The classification learner returns a regression prediction here, so no truth is attached and
  // Accuracy refuses it, ending the loop.
  const auto refused = resample_classif(wrong, classif_task(10), CrossValidation(2, 0), Accuracy());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), TorvoError::Kind::IncompatiblePrediction);
  EXPECT_EQ(refused.error().text(), "Accuracy requires classification prediction with truth");

  const TinyLearner learner(seen);
  // A one-row holdout trains on no rows at all.
  const auto empty_train = resample_classif(learner, classif_task(1), Holdout(0.5, 0), Accuracy());
  ASSERT_FALSE(empty_train.ok());
  EXPECT_EQ(empty_train.error().kind(), TorvoError::Kind::EmptyDataset);
  // Splitter errors pass through unchanged.
  const auto few = resample_classif(learner, classif_task(3), CrossValidation(5, 0), Accuracy());
  ASSERT_FALSE(few.ok());
  EXPECT_EQ(few.error().text(), "CrossValidation with 5 folds requires at least 5 samples, got 3");
}

namespace {

class NoSplits : public Resample {
 public:
  // Returns no splits at all, so the loop has no fold to run.
  Result<std::vector<Split>> splits(std::size_t) const override { return std::vector<Split>{}; }
};

class OutOfRange : public Resample {
 public:
  // Its single test index equals n, one past the last valid row.
  Result<std::vector<Split>> splits(std::size_t n) const override { return std::vector<Split>{{{0}, {n}}}; }
};

}  // namespace

TEST(TrainAndScore, NoSplitsGiveNaNMeansAndBadIndicesAreRefused) {
  auto seen = std::make_shared<std::vector<Seen>>();
  const TinyLearner learner(seen);
  const auto result = resample_classif(learner, classif_task(10), NoSplits(), F1Score());
  ASSERT_TRUE(result.ok());
  EXPECT_TRUE(result->fold_scores.empty());
  ASSERT_EQ(result->mean_scores().size(), 1u);
  // With no folds, the mean score has nothing to average and comes out as NaN, one entry per
  // measure.
  EXPECT_TRUE(std::isnan(result->mean_scores()[0]));

  const auto bad = resample_classif(learner, classif_task(10), OutOfRange(), F1Score());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), TorvoError::Kind::InvalidParameter);
  EXPECT_EQ(bad.error().text(), "split row index 10 is out of range for 10 rows");
}
