// Core behaviour of the two single-model wrappers that Python cannot reach: the cost argmin on
// rows of any shape, predictions of the wrong kind from the base, the core's own target checks (from
// Python the target finiteness check answers first), and what the base sees as its task.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "meta/cost_sensitive.hpp"
#include "meta/target_transform.hpp"
#include "serialize/serializable_model.hpp"

using namespace torvo;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// A model that answers a fixed prediction whatever the input.
class FixedModel final : public TrainedModel {
 public:
  explicit FixedModel(Prediction answer) : answer_(std::move(answer)) {}
  // Ignores the query matrix and copies the stored answer, so every call returns the same
  // prediction whatever the row count.
  Result<Prediction> predict(const Matrix&) const override { return answer_; }

 private:
  Prediction answer_;
};

// A regression learner whose model reports the task it saw: its values are the training targets,
// its importances the feature names, one per feature kind that is categorical marked "*".
class TaskEcho final : public Learner {
 public:
  std::string_view id() const override { return "echo"; }
  // Only regression is overridden; the cost-sensitive test expects classification to be refused as
  // "echo does not support classification".
  Result<TrainedModelPtr> train_regress(const RegressionTask& task) const override {
    return TrainedModelPtr(std::make_unique<Echo>(task));
  }
  LearnerCapabilities properties() const override { return {}; }

 private:
  class Echo final : public TrainedModel {
   public:
    // Names and kinds are read by the same index j, so each name gets "*" exactly when its own
    // column is categorical; every weight is 1.0.
    explicit Echo(const RegressionTask& task) : y_(task.y()) {
      for (std::size_t j = 0; j < task.feature_names().size(); ++j)
        names_.emplace_back(task.feature_names()[j] + (task.feature_types()[j].is_categorical() ? "*" : ""),
                            1.0);
    }
    Result<Prediction> predict(const Matrix&) const override {
      // The answer is the training targets with no truth, so its length follows the training rows,
      // not the query.
      return Prediction(RegressionPrediction{y_, std::nullopt});
    }
    std::optional<FeatureImportanceList> feature_importance() const override { return names_; }

   private:
    std::vector<double> y_;
    FeatureImportanceList names_;
  };
};

// The maker is captured by value, so the factory can be called again after the argument is gone;
// each call builds a fresh learner.
LearnerFactory factory_of(std::function<LearnerPtr()> make) {
  return [make]() -> Result<LearnerPtr> { return make(); };
}

// Only the targets matter to these tests; value() assumes the task is accepted.
RegressionTask regression_task(std::vector<double> y) {
  Matrix x(y.size(), 2);
  return RegressionTask::create("t", std::move(x), std::move(y)).value();
}

// Skips training so the inverse transform can be checked on chosen base outputs, including ones no
// real base would give.
TrainedTargetTransformRegressor over(Prediction base, TargetTransform t) {
  return TrainedTargetTransformRegressor(std::make_unique<FixedModel>(std::move(base)), t);
}

// On an unexpected success this records a failure and returns "", so the caller's comparison fails
// with a readable diff.
std::string error_text(const Result<TrainedModelPtr>& r) {
  EXPECT_FALSE(r.ok());
  return r.ok() ? "" : r.error().text();
}

}  // namespace

// Expected cost E_k sums p_i times cost[i][k] over the true classes i. With p = {0.8, 0.2}: E_0 =
// 0.2·5 = 1.0, E_1 = 0.8·1 = 0.8 and E_2 = 0.8 + 0.2 = 1.0, so class 1 wins.
TEST(CostArgmin, ShortRowsTiesNaNAndTinyMatrices) {
  const CostMatrix c = {{0, 1, 1}, {5, 0, 1}, {5, 5, 0}};
  EXPECT_EQ(least_cost_class(c, std::vector<double>{0.8, 0.2}), 1u);  // the missing p_2 counts as 0
  EXPECT_EQ(least_cost_class(c, std::vector<double>{}), 0u);          // all costs 0: the lowest class
  const CostMatrix nan_first = {{kNaN, 0}, {kNaN, 0}};
  EXPECT_EQ(least_cost_class(nan_first, std::vector<double>{0.5, 0.5}), 1u);  // a NaN E_0 never wins either
  EXPECT_EQ(least_cost_class(CostMatrix{{kNaN, kNaN}, {0, 0}}, std::vector<double>{0.5, 0.5}), 0u);  // all NaN
  const CostMatrix nan_later = {{1, kNaN, 2, 0.5}, {1, kNaN, 2, 0.5}, {0, 0, 0, 0}, {0, 0, 0, 0}};
  EXPECT_EQ(least_cost_class(nan_later, std::vector<double>{0.5, 0.5}), 3u);  // NaN never wins
  // E_0 = 0.5·inf + 0.5·(-inf) is NaN and cannot win, leaving E_1 = 1.5.
  const CostMatrix mixed_inf = {{kInf, 1}, {-kInf, 2}};
  EXPECT_EQ(least_cost_class(mixed_inf, std::vector<double>{0.5, 0.5}), 1u);  // inf - inf is no cost
  EXPECT_EQ(least_cost_class(CostMatrix{}, std::vector<double>{1.0}), 0u);
  EXPECT_EQ(least_cost_class(CostMatrix{{-3}}, std::vector<double>{1.0}), 0u);
  // E_0 = 1·(-inf) = -inf; in E_1, 0·inf adds nothing, so E_1 = 0 and class 0 wins.
  const CostMatrix inf_cost = {{0, kInf}, {-kInf, 0}};
  EXPECT_EQ(least_cost_class(inf_cost, std::vector<double>{0.0, 1.0}), 0u);  // -inf at E_0
}

TEST(CostArgmin, AClassOfProbabilityZeroAddsNothingWhateverItsCost) {
  const CostMatrix forbid_one = {{0, kInf}, {1, 0}};
  EXPECT_EQ(least_cost_class(forbid_one, std::vector<double>{0.0, 1.0}), 1u);  // 0 x inf is not NaN
  EXPECT_EQ(least_cost_class(forbid_one, std::vector<double>{0.1, 0.9}), 0u);  // possible: forbidden
  EXPECT_EQ(least_cost_class(CostMatrix{{0, 1}, {kInf, 0}}, std::vector<double>{1.0, 0.0}), 0u);
  EXPECT_EQ(least_cost_class(CostMatrix{{0, 1}, {kInf, 0}}, std::vector<double>{1.0}), 0u);  // short row
  // A -0.0 probability also counts as zero: E_0 = 1·inf = inf, while E_1 skips -0·(-inf) and is 0.
  EXPECT_EQ(least_cost_class(CostMatrix{{0, -kInf}, {kInf, 0}}, std::vector<double>{-0.0, 1.0}), 1u);
}

// Cells are scanned row by row: [0][1] is inf and allowed, [1][0] is the first NaN, and [1][1] is
// never named.
TEST(CostSensitiveTraining, RefusesANaNCostNamingTheFirstCell) {
  CostSensitiveClassifier learner;
  learner.base = factory_of([] { return LearnerPtr(std::make_unique<TaskEcho>()); });
  learner.cost_matrix = {{0, kInf}, {kNaN, kNaN}};
  const auto task = ClassificationTask::create("t", Matrix(2, 1), std::vector<std::uint64_t>{0, 1}).value();
  EXPECT_EQ(error_text(learner.train_classif(task)),
            "cost matrix entry [1][0] is NaN; costs must be numbers (inf is allowed)");
  learner.cost_matrix = {{0, kInf}, {-kInf, 0}};  // infinities pass on to the base (which refuses)
  EXPECT_EQ(error_text(learner.train_classif(task)), "echo does not support classification");
}

TEST(CostSensitivePredict, RefusesBasePredictionsItCannotUse) {
  const CostMatrix c = {{0, 1}, {1, 0}};
  // A regression prediction cannot give per-class probabilities, so it is refused with text.
  TrainedCostSensitiveClassifier regress(c, std::make_unique<FixedModel>(RegressionPrediction{{1.0}, std::nullopt}));
  auto r = regress.predict(Matrix(1, 1));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "CostSensitiveClassifier requires classification predictions");
  ClassificationPrediction labels_only;
  labels_only.predicted = {1};
  // Labels without probabilities give no expected costs, so predict fails.
  TrainedCostSensitiveClassifier no_proba(c, std::make_unique<FixedModel>(labels_only));
  EXPECT_FALSE(no_proba.predict(Matrix(1, 1)).ok());
  EXPECT_EQ(no_proba.to_serializable(), nullptr);
}

// Row 0: E_0 = 0.2·5 = 1.0 and E_1 = 0.8, giving 1. Row 1: E_0 = 0.05·5 = 0.25 and E_1 = 0.95,
// giving 0. Only the labels change.
TEST(CostSensitivePredict, KeepsTruthAndProbabilitiesOfTheBase) {
  ClassificationPrediction base;
  base.predicted = {0, 0};
  base.truth = std::vector<std::uint64_t>{1, 0};
  base.probabilities = Matrix(2, 2);
  (*base.probabilities)(0, 0) = 0.8;
  (*base.probabilities)(0, 1) = 0.2;
  (*base.probabilities)(1, 0) = 0.95;
  (*base.probabilities)(1, 1) = 0.05;
  TrainedCostSensitiveClassifier model({{0, 1}, {5, 0}}, std::make_unique<FixedModel>(base));
  auto c = std::get<ClassificationPrediction>(model.predict(Matrix(2, 1)).value());
  EXPECT_EQ(c.predicted, (std::vector<std::uint64_t>{1, 0}));
  EXPECT_EQ(*c.truth, *base.truth);
  EXPECT_EQ(c.probabilities->values(), base.probabilities->values());
}

TEST(TargetTransformTraining, NonFiniteBeforeDomainRowByRow) {
  TargetTransformRegressor learner;
  learner.base = factory_of([] { return LearnerPtr(std::make_unique<TaskEcho>()); });
  learner.kind = TargetTransform::Kind::Log;
  struct Case {
    std::vector<double> y;
    std::string text;
  };
  // Rows are checked in order, finiteness then domain, stopping at the first bad row. In the first
  // case NaN at 1 is reported before -1 at 2; in the third, 0 at 1 is reported before inf at 2.
  const std::vector<Case> cases = {
      {{1.0, kNaN, -1.0},
       "target_transform(log): target contains non-finite value NaN at index 1; targets must be finite"},
      {{1.0, -kInf}, "target_transform(log): target contains non-finite value -inf at index 1; targets must be finite"},
      {{2.0, 0.0, kInf}, "target_transform(log): target value 0 at index 1 is outside the transform's domain "
                         "(requires y > 0)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_text(learner.train_regress(regression_task(c.y))), c.text);
  }
}

TEST(TargetTransformTraining, StandardizeStatisticsAndOverflowRefusals) {
  TargetTransformRegressor learner;
  learner.base = factory_of([] { return LearnerPtr(std::make_unique<TaskEcho>()); });
  learner.kind = TargetTransform::Kind::Standardize;
  auto fitted = learner.train_regress(regression_task({1, 2, 3, 4}));
  ASSERT_TRUE(fitted.ok());
  const auto& t = dynamic_cast<const TrainedTargetTransformRegressor&>(*fitted.value()).transform();
  // Mean (1+2+3+4)/4 = 2.5; the variance divides by n: (2.25+0.25+0.25+2.25)/4 = 1.25.
  EXPECT_EQ(t.mean, 2.5);
  EXPECT_EQ(t.std, std::sqrt(1.25));
  // 1e308 + 1e308 overflows the sum, so the mean is inf.
  EXPECT_EQ(error_text(learner.train_regress(regression_task({1e308, 1e308}))),
            "target_transform(standardize): the mean of the target is not finite (inf); rescale y");
  // The mean is 0, but each squared deviation 1e400 overflows.
  EXPECT_EQ(error_text(learner.train_regress(regression_task({1e200, -1e200}))),
            "target_transform(standardize): the variance of the target is not finite (inf); rescale y");
}

TEST(TargetTransformTraining, TheBaseSeesNamesKindsAndTransformedTargets) {
  TargetTransformRegressor learner;
  learner.base = factory_of([] { return LearnerPtr(std::make_unique<TaskEcho>()); });
  learner.kind = TargetTransform::Kind::Sqrt;
  Matrix x(3, 2);
  x(0, 1) = 1;
  auto task = RegressionTask::create("t", std::move(x), {4.0, 9.0, -0.0}).value();
  task = with_feature_names(std::move(task), {"a", "b"}).value();
  task = with_categorical_features(std::move(task), std::vector<std::size_t>{1}).value();
  auto fitted = learner.train_regress(task);
  ASSERT_TRUE(fitted.ok());
  const auto& model = *fitted.value();
  // The base's task keeps the names, and b is still marked categorical.
  EXPECT_EQ(*model.feature_importance(), (FeatureImportanceList{{"a", 1.0}, {"b*", 1.0}}));
  // The echo answers the targets it trained on, 2, 3 and -0; the inverse squares them back.
  auto p = std::get<RegressionPrediction>(model.predict(Matrix(3, 2)).value());
  EXPECT_EQ(p.predicted, (std::vector<double>{4.0, 9.0, 0.0}));
}

TEST(TargetTransformPredict, InverseWithoutClampAndKindRefusal) {
  // The base's -2 squares to 4 with no clamp, and the truth 7.0 passes through untransformed.
  auto sqrt = over(RegressionPrediction{{-2.0}, std::vector<double>{7.0}}, {TargetTransform::Kind::Sqrt});
  auto p = std::get<RegressionPrediction>(sqrt.predict(Matrix(1, 1)).value());
  EXPECT_EQ(p.predicted[0], 4.0);
  EXPECT_EQ((*p.truth)[0], 7.0);
  auto log = over(RegressionPrediction{{1000.0}, std::nullopt}, {TargetTransform::Kind::Log});
  // exp(1000) overflows to inf and is returned, not refused.
  EXPECT_EQ(std::get<RegressionPrediction>(log.predict(Matrix(1, 1)).value()).predicted[0], kInf);
  auto classif = over(ClassificationPrediction{{0}, std::nullopt, std::nullopt}, {TargetTransform::Kind::Log});
  auto r = classif.predict(Matrix(1, 1));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "TargetTransformRegressor requires regression predictions from its base model");
  EXPECT_EQ(classif.to_serializable(), nullptr);
}

// No base is set, and the refusal still comes, so it precedes any use of the base or task.
TEST(TargetTransformTraining, ClassificationIsRefusedWithoutLookingAtTheTask) {
  TargetTransformRegressor learner;
  auto task = ClassificationTask::create("t", Matrix(2, 1), {0, 1}).value();
  EXPECT_EQ(error_text(learner.train_classif(task)),
            "TargetTransformRegressor is a regression-only wrapper (target transforms like log/sqrt have no meaning "
            "for class labels)");
}
