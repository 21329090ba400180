// What the explanations can ask of a classification stack when its meta model answers labels
// alone, which no registry classifier does.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "importance/permutation_importance.hpp"
#include "importance/shap.hpp"
#include "meta/stacking.hpp"
#include "measure/measure.hpp"

using namespace torvo;

namespace {

// Label 1 where the first meta feature (base 0's probability of class 0) is below one half; with
// `probabilities`, that feature and its complement as the probability row.
class ThresholdModel final : public TrainedModel {
 public:
  explicit ThresholdModel(bool probabilities) : probabilities_(probabilities) {}
  Result<Prediction> predict(const Matrix& x) const override {
    ClassificationPrediction c;
    if (probabilities_) c.probabilities = Matrix(x.rows(), 2);
    for (std::size_t r = 0; r < x.rows(); ++r) {
      c.predicted.push_back(x(r, 0) < 0.5 ? 1 : 0);
      if (probabilities_) {
        (*c.probabilities)(r, 0) = x(r, 0);
        (*c.probabilities)(r, 1) = 1.0 - x(r, 0);
      }
    }
    return Prediction(std::move(c));
  }

 private:
  bool probabilities_;
};

// A base whose probability of class 1 is the row's first value clipped to [0, 1].
class ClippedBase final : public TrainedModel {
 public:
  Result<Prediction> predict(const Matrix& x) const override {
    ClassificationPrediction c;
    c.probabilities = Matrix(x.rows(), 2);
    for (std::size_t r = 0; r < x.rows(); ++r) {
      const double p = std::min(1.0, std::max(0.0, x(r, 0)));
      (*c.probabilities)(r, 0) = 1.0 - p;
      (*c.probabilities)(r, 1) = p;
      c.predicted.push_back(p >= 0.5 ? 1 : 0);
    }
    return Prediction(std::move(c));
  }
};

TrainedStacking stack(bool meta_probabilities) {
  std::vector<TrainedModelPtr> bases;
  bases.push_back(std::make_unique<ClippedBase>());
  return TrainedStacking(std::move(bases), std::make_unique<ThresholdModel>(meta_probabilities), 2);
}

}  // namespace

TEST(StackingExplanations, ProbabilitiesAreExplainedOnlyWhenTheMetaModelGivesThem) {
  Matrix x(8, 2);
  std::vector<std::uint64_t> y;
  for (std::size_t r = 0; r < 8; ++r) {
    x(r, 0) = static_cast<double>(r) / 7.0;
    x(r, 1) = static_cast<double>(r % 3);
    y.push_back(r >= 4 ? 1 : 0);
  }
  auto task = ClassificationTask::create("shap", std::move(x), std::move(y));
  ASSERT_TRUE(task.ok());

  const TrainedStacking labels_only = stack(false);
  auto shap = explain_shap(labels_only, task.value(), ShapOutput{true, 1}, 4);
  ASSERT_FALSE(shap.ok());
  EXPECT_EQ(shap.error().display(), "incompatible prediction: Requires probabilities");
  EXPECT_TRUE(permutation_importance_classif(labels_only, task.value(), Accuracy{}, 2, 42).ok());
  auto auc = permutation_importance_classif(labels_only, task.value(), AucRoc{}, 2, 42);
  ASSERT_FALSE(auc.ok());
  EXPECT_EQ(auc.error().display(), "incompatible prediction: AUC-ROC requires probabilities");

  const TrainedStacking with_probabilities = stack(true);
  auto explained = explain_shap(with_probabilities, task.value(), ShapOutput{true, 1}, 8);
  ASSERT_TRUE(explained.ok());
  // The meta model's class-1 probability is the row's first value: the second column explains nothing.
  for (std::size_t r = 0; r < 8; ++r) {
    EXPECT_EQ(explained.value().values(r, 1), 0.0) << r;
    EXPECT_NEAR(explained.value().values(r, 0), static_cast<double>(r) / 7.0 - 0.5, 1e-12) << r;
  }
  EXPECT_TRUE(permutation_importance_classif(with_probabilities, task.value(), AucRoc{}, 2, 42).ok());
}
