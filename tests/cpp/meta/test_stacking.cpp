// The meta-feature layout of stacking, which Python cannot see: blocks per base, out-of-fold rows,
// zeros for a base without probabilities, and the meta task's default names.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "meta/stacking.hpp"

using namespace torvo;

namespace {

// Answers every row with the probability row [x0, rows it was trained on, 0], or with labels only.
class Probe final : public TrainedModel {
 public:
  Probe(std::size_t trained_rows, bool probabilities) : trained_rows_(trained_rows), probabilities_(probabilities) {}
  Result<Prediction> predict(const Matrix& x) const override {
    ClassificationPrediction c;
    c.predicted.assign(x.rows(), 0);
    if (probabilities_) {
      c.probabilities = Matrix(x.rows(), 3);
      for (std::size_t r = 0; r < x.rows(); ++r) {
        (*c.probabilities)(r, 0) = x(r, 0);
        (*c.probabilities)(r, 1) = static_cast<double>(trained_rows_);
      }
    }
    return Prediction(std::move(c));
  }

 private:
  std::size_t trained_rows_;
  bool probabilities_;
};

class ProbeLearner final : public Learner {
 public:
  explicit ProbeLearner(bool probabilities) : probabilities_(probabilities) {}
  std::string_view id() const override { return "probe"; }
  Result<TrainedModelPtr> train_classif(const ClassificationTask& task) const override {
    if (task.n_classes() != 3) return TorvoError::other("fold task without every class");
    return TrainedModelPtr(std::make_unique<Probe>(task.n_rows(), probabilities_));
  }
  LearnerCapabilities properties() const override { return {}; }

 private:
  bool probabilities_;
};

// Keeps the task the meta learner is trained on.
struct MetaCapture final : public Learner {
  std::shared_ptr<std::optional<ClassificationTask>> seen = std::make_shared<std::optional<ClassificationTask>>();
  std::string_view id() const override { return "capture"; }
  Result<TrainedModelPtr> train_classif(const ClassificationTask& task) const override {
    seen->emplace(task);
    return TrainedModelPtr(std::make_unique<Probe>(0, true));
  }
  LearnerCapabilities properties() const override { return {}; }
};

}  // namespace

TEST(StackingLayout, TwoBasesThreeClassesFiveFoldsGiveSixColumns) {
  const std::size_t n = 23;
  Matrix x(n, 2);
  std::vector<std::uint64_t> y(n);
  for (std::size_t r = 0; r < n; ++r) {
    x(r, 0) = static_cast<double>(r) + 0.5;
    y[r] = r == 0 ? 2 : r % 2;  // class 2 has one row: most folds train without it
  }
  auto task = ClassificationTask::create("py", std::move(x), std::move(y)).value();

  auto seen = std::make_shared<std::optional<ClassificationTask>>();
  Stacking stacking;
  stacking.bases = {[] { return Result<LearnerPtr>(std::make_unique<ProbeLearner>(true)); },
                    [] { return Result<LearnerPtr>(std::make_unique<ProbeLearner>(false)); }};
  stacking.meta = [seen] {
    auto capture = std::make_unique<MetaCapture>();
    capture->seen = seen;
    return Result<LearnerPtr>(std::move(capture));
  };
  stacking.cv_folds = 5;
  ASSERT_TRUE(stacking.train_classif(task).ok());
  ASSERT_TRUE(seen->has_value());
  const ClassificationTask& meta = **seen;
  EXPECT_EQ(meta.id(), "meta");
  EXPECT_EQ(meta.feature_names(), (std::vector<std::string>{"x0", "x1", "x2", "x3", "x4", "x5"}));
  EXPECT_EQ(meta.y(), task.y());
  for (std::size_t r = 0; r < n; ++r) {
    EXPECT_EQ(meta.x()(r, 0), static_cast<double>(r) + 0.5);  // the base's answer for this very row
    // Out of fold: the model that answered trained on the other folds' rows only.
    EXPECT_LT(meta.x()(r, 1), static_cast<double>(n));
    EXPECT_GE(meta.x()(r, 1), static_cast<double>(n - n / 5 - n % 5));
    EXPECT_EQ(meta.x()(r, 2), 0.0);
    for (std::size_t c = 3; c < 6; ++c) EXPECT_EQ(meta.x()(r, c), 0.0);  // no probabilities: zeros
  }
}

TEST(StackingLayout, RefusalsComeInTheirOrder) {
  auto task = ClassificationTask::create("py", Matrix(4, 1), {0, 1, 0, 1}).value();
  Stacking stacking;
  stacking.meta = [] { return Result<LearnerPtr>(std::make_unique<ProbeLearner>(true)); };
  stacking.cv_folds = 2;
  EXPECT_EQ(stacking.train_classif(task).error().text(), "features must have at least 1 column");
  stacking.cv_folds = 5;
  EXPECT_EQ(stacking.train_classif(task).error().text(),
            "CrossValidation with 5 folds requires at least 5 samples, got 4");
  auto weighted = with_weights(std::move(task), std::vector<double>(4, 1.0));
  EXPECT_EQ(stacking.train_classif(weighted).error().text(),
            "Stacking does not support sample weights yet; remove sample_weight or use a weight-aware learner");
}
