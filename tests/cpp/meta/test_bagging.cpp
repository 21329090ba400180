// Core behaviour of bagging that Python cannot reach: the member tasks, the combination rules on
// members of any shape, the bounds, the block-wise prediction, and the factory's broken invariant.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "importance/permutation_importance.hpp"
#include "importance/shap.hpp"
#include "meta/bagging.hpp"
#include "registry/learner_factory.hpp"
#include "measure/measure.hpp"

using namespace torvo;

namespace {

// A member that answers fixed labels and probability rows (the same for every input row), or fails.
class FixedModel final : public TrainedModel {
 public:
  std::vector<std::uint64_t> labels;                 // a row whose first value is v: labels[v % size]
  std::optional<std::vector<double>> probabilities;  // one row, repeated
  std::optional<double> value;                       // a regression answer instead
  std::optional<std::size_t> fail_above_rows;        // fails for inputs with more rows
  std::optional<FeatureImportanceList> importances;

  // The row limit is checked before anything else, so a failing member fails even when it is set
  // to answer regression values.
  Result<Prediction> predict(const Matrix& x) const override {
    if (fail_above_rows && x.rows() > *fail_above_rows)
      return TorvoError::other("asked for " + std::to_string(x.rows()) + " rows");
    if (value) return Prediction(RegressionPrediction{std::vector<double>(x.rows(), *value), std::nullopt});
    ClassificationPrediction c;
    for (std::size_t r = 0; r < x.rows(); ++r)
      c.predicted.push_back(labels[static_cast<std::size_t>(x(r, 0)) % labels.size()]);
    if (probabilities) {
      c.probabilities = Matrix(x.rows(), probabilities->size());
      for (std::size_t r = 0; r < x.rows(); ++r)
        for (std::size_t j = 0; j < probabilities->size(); ++j) (*c.probabilities)(r, j) = (*probabilities)[j];
    }
    return Prediction(std::move(c));
  }
  // The list is returned as stored. Leaving it unset makes the member report nothing.
  std::optional<FeatureImportanceList> feature_importance() const override { return importances; }
};

// The label is always 0 and the probability row is the same for every input row.
std::unique_ptr<FixedModel> proba_member(std::vector<double> row) {
  auto m = std::make_unique<FixedModel>();
  m->labels = {0};
  m->probabilities = std::move(row);
  return m;
}

// Without probabilities this member pushes any ensemble containing it onto votes.
std::unique_ptr<FixedModel> label_member(std::vector<std::uint64_t> labels) {
  auto m = std::make_unique<FixedModel>();
  m->labels = std::move(labels);
  return m;
}

// The tests pass the expected width of the class answer as the second argument, or nullopt for the
// regression case.
TrainedBagging ensemble(std::vector<std::unique_ptr<FixedModel>> members, std::optional<std::size_t> k) {
  std::vector<TrainedModelPtr> owned;
  for (auto& m : members) owned.push_back(std::move(m));
  return TrainedBagging(std::move(owned), k);
}

// An initializer list holds const elements, so move-only members cannot be taken out of one; this
// helper moves exactly two members instead.
std::vector<std::unique_ptr<FixedModel>> list(std::unique_ptr<FixedModel> a, std::unique_ptr<FixedModel> b) {
  std::vector<std::unique_ptr<FixedModel>> out;
  out.push_back(std::move(a));
  out.push_back(std::move(b));
  return out;
}

// std::get throws if the prediction holds a regression answer rather than a classification one.
ClassificationPrediction classif(Result<Prediction> p) {
  EXPECT_TRUE(p.ok());
  return std::get<ClassificationPrediction>(std::move(p).value());
}

// Rows whose first value is the row index.
Matrix numbered_rows(std::size_t n) {
  // Row r holds r, so a label member answers labels[r % size] for that row.
  Matrix x(n, 1);
  for (std::size_t r = 0; r < n; ++r) x(r, 0) = static_cast<double>(r);
  return x;
}

// A learner that remembers nothing and trains a model describing the task it saw.
class TaskEcho final : public Learner {
 public:
  std::string_view id() const override { return "echo"; }
  // The member echoes what it was given. Its labels are the task's y, and its importance list
  // encodes the feature names, the class count and the weighting as names, so a test can read the
  // member's task back through feature_importance.
  Result<TrainedModelPtr> train_classif(const ClassificationTask& task) const override {
    auto m = std::make_unique<FixedModel>();
    m->labels = task.y();
    FeatureImportanceList names;
    for (const auto& n : task.feature_names()) names.emplace_back(n, 1.0);
    names.emplace_back(std::to_string(task.n_classes()) + " classes", 0.0);
    names.emplace_back(task.weights() ? "weighted" : "unweighted", 0.0);
    m->importances = std::move(names);
    return TrainedModelPtr(std::move(m));
  }
  LearnerCapabilities properties() const override { return {}; }
};

// Each call builds a separate TaskEcho.
LearnerFactory echo_factory() {
  return []() -> Result<LearnerPtr> { return LearnerPtr(std::make_unique<TaskEcho>()); };
}

// The labels reach class 3, so the task has four classes even though classes 2 and 3 may be
// missing from a resample. The names "a" and "b" are set so a test can tell whether members see
// them.
ClassificationTask small_task() {
  Matrix x(6, 2);
  for (std::size_t r = 0; r < 6; ++r) x(r, 0) = static_cast<double>(r);
  auto task = ClassificationTask::create("py", std::move(x), {0, 0, 0, 0, 1, 3});
  EXPECT_TRUE(task.ok());
  auto named = with_feature_names(std::move(task.value()), {"a", "b"});
  EXPECT_TRUE(named.ok());
  return std::move(named).value();
}

}  // namespace

TEST(BaggingCombine, MeanProbabilityTiesAndNaNGoToTheLaterClass) {
  // The class means are (0.4, 0.5, 0.1), so class 1 wins on both rows.
  auto tie = ensemble(list(proba_member({0.6, 0.4, 0.0}), proba_member({0.2, 0.6, 0.2})), 3);
  const auto c = classif(tie.predict(Matrix(2, 1)));
  EXPECT_EQ(c.predicted, (std::vector<std::uint64_t>{1, 1}));
  EXPECT_DOUBLE_EQ((*c.probabilities)(0, 0), 0.4);
  // Class 1's mean is NaN. Class 0 is not strictly above NaN, so class 1 takes over, and then
  // class 2's 0.0 is not below NaN, so class 2 takes over.
  auto nan = ensemble(list(proba_member({0.9, std::nan(""), 0.0}), proba_member({0.9, 0.1, 0.0})), 3);
  EXPECT_EQ(classif(nan.predict(Matrix(1, 1))).predicted[0], 2u);  // NaN hands over, then 0.0 is not below it
}

TEST(BaggingCombine, AMemberWithoutProbabilitiesSwitchesToVotes) {
  std::vector<std::unique_ptr<FixedModel>> members;
  members.push_back(proba_member({0.1, 0.9}));
  members.push_back(label_member({0, 1}));
  members.push_back(label_member({0, 0}));
  auto votes = ensemble(std::move(members), 2);
  const auto c = classif(votes.predict(numbered_rows(2)));
  // Row 0: votes 0,0,0; row 1: votes 0 (from the label 0 of the first member), 1, 0.
  EXPECT_EQ(c.predicted, (std::vector<std::uint64_t>{0, 0}));
  // One member without probabilities is enough for the whole answer to lose them.
  EXPECT_FALSE(c.probabilities.has_value());
  auto tied = ensemble(list(label_member({0}), label_member({1})), 2);
  // One vote each for classes 0 and 1 goes to the later class.
  EXPECT_EQ(classif(tied.predict(Matrix(1, 1))).predicted[0], 1u);
}

// What the explanations can ask of a classification ensemble follows its answer: probabilities only
// when every member gives them, labels always.
TEST(BaggingExplanations, AVoteOnlyEnsembleExplainsLabelsButNoProbability) {
  auto task = ClassificationTask::create("shap", numbered_rows(6), {0, 1, 0, 1, 0, 1});
  ASSERT_TRUE(task.ok());
  std::vector<std::unique_ptr<FixedModel>> members;
  members.push_back(proba_member({0.1, 0.9}));
  members.push_back(label_member({0, 1}));
  const auto votes = ensemble(std::move(members), 2);
  // The vote-only ensemble gives labels but no probabilities. SHAP on a probability output fails,
  // Accuracy permutation works, and LogLoss fails with its own message.
  auto shap = explain_shap(votes, task.value(), ShapOutput{true, 1}, 4);
  ASSERT_FALSE(shap.ok());
  EXPECT_EQ(shap.error().display(), "incompatible prediction: Requires probabilities");
  EXPECT_TRUE(permutation_importance_classif(votes, task.value(), Accuracy{}, 2, 42).ok());
  auto logloss = permutation_importance_classif(votes, task.value(), LogLoss{}, 2, 42);
  ASSERT_FALSE(logloss.ok());
  EXPECT_EQ(logloss.error().display(), "incompatible prediction: LogLoss requires probabilities");

  const auto averaged = ensemble(list(proba_member({0.1, 0.9}), proba_member({0.3, 0.7})), 2);
  auto explained = explain_shap(averaged, task.value(), ShapOutput{true, 1}, 4);
  ASSERT_TRUE(explained.ok());
  // Every row receives the mean of the members' second entries, (0.9 + 0.7) / 2 = 0.8, which SHAP
  // reports as the base value.
  EXPECT_DOUBLE_EQ(explained.value().base_value, 0.8);
  EXPECT_TRUE(permutation_importance_classif(averaged, task.value(), LogLoss{}, 2, 42).ok());
}

TEST(BaggingCombine, OutOfRangeLabelsAndWideRowsAreIgnored) {
  // With a width of 2, only the first two entries count, so the 0.5 in the third column is ignored
  // and 0.3 beats 0.2 for class 1.
  auto wide = ensemble(list(proba_member({0.2, 0.3, 0.5}), proba_member({0.2, 0.3, 0.5})), 2);
  const auto c = classif(wide.predict(Matrix(1, 1)));
  EXPECT_EQ(c.probabilities->cols(), 2u);
  EXPECT_EQ(c.predicted[0], 1u);
  // Label 7 is outside the two classes, so its vote is dropped and the single vote for 1 decides.
  auto high = ensemble(list(label_member({7}), label_member({1})), 2);
  EXPECT_EQ(classif(high.predict(Matrix(1, 1))).predicted[0], 1u);
}

TEST(BaggingCombine, RegressionDividesByEveryMember) {
  auto a = std::make_unique<FixedModel>();
  a->value = 3.0;
  auto mixed = ensemble(list(std::move(a), label_member({1})), std::nullopt);
  auto p = mixed.predict(Matrix(2, 1));
  ASSERT_TRUE(p.ok());
  // The label member adds no value but still counts in the divisor: 3.0 / 2 = 1.5.
  EXPECT_EQ(std::get<RegressionPrediction>(p.value()).predicted, (std::vector<double>{1.5, 1.5}));
}

TEST(BaggingCombine, BlocksOfRowsGiveTheSerialAnswerAndTheSerialError) {
  const std::size_t rows = 5000;
  // For rows where r % 3 == 0, both members vote 0. For every other row the votes are 1 and 0, and
  // the tie goes to the later class 1.
  auto alternating = ensemble(list(label_member({0, 1, 1}), proba_member({0.5, 0.5})), 2);
  const auto c = classif(alternating.predict(numbered_rows(rows)));
  ASSERT_EQ(c.predicted.size(), rows);
  for (std::size_t r = 0; r < rows; ++r) ASSERT_EQ(c.predicted[r], r % 3 == 0 ? 0u : 1u) << r;

  auto failing = std::make_unique<FixedModel>();
  failing->labels = {0};
  failing->fail_above_rows = 100;
  auto second = ensemble(list(label_member({0}), std::move(failing)), 2);
  auto error = second.predict(Matrix(rows, 1));
  ASSERT_FALSE(error.ok());
  // The message names all 5000 rows, so the error reported is the one a single call over the whole
  // input gives.
  EXPECT_EQ(error.error().display(), "asked for 5000 rows");
}

TEST(BaggingImportance, MeanOverReportingMembersWithinTheFirstListsLength) {
  auto a = label_member({0});
  a->importances = FeatureImportanceList{};
  auto b = label_member({0});
  b->importances = FeatureImportanceList{{"x0", 0.25}, {"x1", 0.75}};
  auto c = label_member({0});
  c->importances = FeatureImportanceList{{"x0", 0.75}, {"x1", 0.25}, {"x2", 9.0}};
  auto first_empty = ensemble(list(std::move(a), std::move(b)), 2);
  // The first reporting list has length 0, which leaves nothing to average.
  EXPECT_FALSE(first_empty.feature_importance().has_value());  // the first list has length 0

  std::vector<std::unique_ptr<FixedModel>> members;
  members.push_back(label_member({0}));  // reports nothing
  auto b2 = label_member({0});
  b2->importances = FeatureImportanceList{{"x0", 0.25}, {"x1", 0.75}};
  members.push_back(std::move(b2));
  members.push_back(std::move(c));
  auto mean = ensemble(std::move(members), 2).feature_importance();
  ASSERT_TRUE(mean.has_value());
  // Only the second and third members report. x0 = (0.25 + 0.75) / 2 = 0.5 and likewise x1 = 0.5,
  // while x2 lies beyond the first reporting list's length of 2 and is dropped.
  EXPECT_EQ(*mean, (FeatureImportanceList{{"x0", 0.5}, {"x1", 0.5}}));

  auto zero = label_member({0});
  zero->importances = FeatureImportanceList{{"x0", 0.0}};
  // The only reporting list holds a single zero, and the test expects no importance at all in that
  // case.
  EXPECT_FALSE(ensemble(list(std::move(zero), label_member({0})), 2).feature_importance().has_value());
}

TEST(BaggingTraining, MembersSeeTheirSampleWithDefaultNamesAndEveryClass) {
  Bagging bagging;
  bagging.base = echo_factory();
  bagging.n_estimators = 3;
  // The largest seed checks that seeding at the top of the uint64 range still trains.
  bagging.seed = std::numeric_limits<std::uint64_t>::max();
  auto trained = bagging.train_classif(small_task());
  ASSERT_TRUE(trained.ok());
  const auto& model = dynamic_cast<const TrainedBagging&>(*trained.value());
  ASSERT_EQ(model.members().size(), 3u);
  for (const auto& member : model.members()) {
    auto names = member->feature_importance();
    ASSERT_TRUE(names.has_value());
    // Members see default names x0 and x1, not the task's a and b. Each also sees 4 classes and no
    // weights, whatever rows its sample holds.
    EXPECT_EQ((*names)[0].first, "x0");
    EXPECT_EQ((*names)[1].first, "x1");
    EXPECT_EQ((*names)[2].first, "4 classes");
    EXPECT_EQ((*names)[3].first, "unweighted");
  }
}

TEST(BaggingTraining, WeightsAreRefusedBeforeTheMemberCount) {
  Bagging bagging;
  bagging.base = echo_factory();
  bagging.n_estimators = 0;
  auto task = small_task();
  EXPECT_EQ(bagging.train_classif(task).error().text(),
            "bagging n_estimators must be at least 1 (got 0): an ensemble with zero members would silently predict "
            "a constant");
  auto weighted = with_weights(std::move(task), std::vector<double>(6, 1.0));
  // Zero members and weights together yield the weights message, so the weight check runs before
  // the member count check.
  EXPECT_EQ(bagging.train_classif(weighted).error().text(),
            "Bagging does not support sample weights yet; remove sample_weight or use a weight-aware learner");
  bagging.n_estimators = 2;
  // With two members, regression passes Bagging's own checks. The refusal then comes from the echo
  // learner itself.
  EXPECT_EQ(bagging.train_regress(RegressionTask::create("py", Matrix(2, 1), {1.0, 2.0}).value()).error().text(),
            "echo does not support regression");
}

TEST(LearnerFactory, BuildsAFreshLearnerPerCallAndAbortsOnAnUnknownId) {
  LearnerFactory tree = factory_from_id("decision_tree", "validated in Bagging::new");
  auto a = tree();
  auto b = tree();
  ASSERT_TRUE(a.ok() && b.ok());
  // Two calls return two distinct learner objects.
  EXPECT_NE(a.value().get(), b.value().get());
  EXPECT_EQ(a.value()->id(), "decision_tree");
  LearnerFactory broken = factory_from_id("nope", "validated in Stacking::new");
  // The unknown id is reported only when the factory is called, not when it is made. It is
  // reported as an InternalFailure whose message begins with the given context followed by ": ".
  try {
    (void)broken();
    FAIL() << "no failure";
  } catch (const InternalFailure& e) {
    EXPECT_EQ(std::string(e.what()).rfind("validated in Stacking::new: ", 0), 0u) << e.what();
  }
}
