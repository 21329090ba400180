// Automatic tuning: a strategy scores configurations by resampling, then the best configuration is
// trained on the whole task. The result predicts with that refitted learner and remembers the best
// configuration, its tuning score and every trial.
#pragma once

#include <cstdint>
#include <memory>
#include <variant>

#include "learner/learner.hpp"
#include "measure/measure.hpp"
#include "resample/resample.hpp"
#include "tuning/trial.hpp"

namespace torvo {

struct TunerSpec {
  struct Grid {
    ParamGrid grid;
  };
  struct Random {
    std::uint64_t n_iter = 0;
    SearchSpace space;
  };
  struct Bayesian {
    std::uint64_t n_iter = 0;
    std::uint64_t n_initial = 0;
    SearchSpace space;
  };
  struct Hyperband {
    std::uint64_t max_resource = 0;  // the largest number of folds
    std::uint64_t eta = 0;
    SearchSpace space;
  };
  std::variant<Grid, Random, Bayesian, Hyperband> choice;
};

class TrainedAutoTuner final : public TrainedModel {
 public:
  TrainedModelPtr model;  // the best configuration trained on the whole task
  Configuration best_params;
  double best_score = 0.0;  // the tuning score, not a score of `model`
  std::vector<TrialResult> all_results;

  Result<Prediction> predict(const Matrix& x) const override { return model->predict(x); }
  Result<Prediction> predict_labels(const Matrix& x) const override { return model->predict_labels(x); }
  std::optional<FeatureImportanceList> feature_importance() const override { return model->feature_importance(); }
  // No model-file record: to_serializable stays absent.
};

class AutoTuner {
 public:
  AutoTuner(TunerSpec tuner, ConfiguredLearnerFactory factory, std::unique_ptr<Resample> resample,
            std::unique_ptr<Measure> measure, std::uint64_t seed)
      : tuner(std::move(tuner)),
        factory(std::move(factory)),
        resample(std::move(resample)),
        measure(std::move(measure)),
        seed(seed) {}

  // Tunes, then refits the best configuration on every row; the first error met, unchanged.
  Result<std::unique_ptr<TrainedAutoTuner>> fit_classif(const ClassificationTask& task) const;
  Result<std::unique_ptr<TrainedAutoTuner>> fit_regress(const RegressionTask& task) const;

  TunerSpec tuner;
  ConfiguredLearnerFactory factory;
  std::unique_ptr<Resample> resample;
  std::unique_ptr<Measure> measure;
  std::uint64_t seed;
};

}  // namespace torvo
