// A trained model for the wrappers' tests: its probability rows are the input rows themselves, so a
// test chooses every score a wrapper sees; and a learner whose training gives such a model.
#pragma once

#include <memory>

#include "learner/learner.hpp"

namespace torvo {

class ScoreModel final : public TrainedModel {
 public:
  bool with_probabilities = true;
  bool regression = false;  // answers column 0 as regression values instead

  Result<Prediction> predict(const Matrix& x) const override {
    if (regression) {
      RegressionPrediction r;
      for (std::size_t i = 0; i < x.rows(); ++i) r.predicted.push_back(x(i, 0));
      return Prediction(std::move(r));
    }
    ClassificationPrediction c;
    c.predicted.assign(x.rows(), 0);
    if (with_probabilities) c.probabilities = x;
    return Prediction(std::move(c));
  }
};

class ScoreLearner final : public Learner {
 public:
  ScoreModel answers;

  std::string_view id() const override { return "score"; }
  LearnerCapabilities properties() const override { return {}; }
  Result<TrainedModelPtr> train_classif(const ClassificationTask&) const override {
    return TrainedModelPtr(std::make_unique<ScoreModel>(answers));
  }
};

// A factory of ScoreLearners answering like `answers`.
inline LearnerFactory score_factory(ScoreModel answers) {
  return [answers]() -> Result<LearnerPtr> {
    auto learner = std::make_unique<ScoreLearner>();
    learner->answers = answers;
    return LearnerPtr(std::move(learner));
  };
}

}  // namespace torvo
