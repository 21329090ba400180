// Probability calibration: the base classifier trains on one side of a seeded holdout, one monotone
// calibrator per class (class 1 alone when binary) is fitted on its probabilities for the other side,
// and the base is refitted on all rows; predictions map the refit model's probabilities through the
// calibrators and renormalise them.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "learner/learner.hpp"
#include "registry/registry.hpp"

namespace torvo {

enum class CalibrationMethod { Platt, Isotonic };

// 1 / (1 + e^(a s + b)).
struct PlattCalibrator {
  double a = 0.0, b = 0.0;
};

// A non-decreasing step function with linear interpolation between its thresholds.
struct IsotonicCalibrator {
  std::vector<double> thresholds;  // strictly increasing, more than 2^-52 apart (NaN only at the end)
  std::vector<double> values;      // non-decreasing, in [0, 1]
};

struct Calibrator {
  std::variant<PlattCalibrator, IsotonicCalibrator> fit;
  double apply(double score) const;
};

// The calibrators of class c from the scores s_i and the labels (target: label == c).
PlattCalibrator fit_platt(std::span<const double> scores, std::span<const std::uint64_t> labels, std::uint64_t c);
IsotonicCalibrator fit_isotonic(std::span<const double> scores, std::span<const std::uint64_t> labels,
                                std::uint64_t c);

class CalibratedClassifier final : public Learner {
 public:
  LearnerFactory base;
  double calib_fraction = 0.3;
  std::uint64_t seed = 42;  // the holdout shuffle
  CalibrationMethod method = CalibrationMethod::Platt;

  std::string_view id() const override { return "calibrated"; }
  Result<TrainedModelPtr> train_classif(const ClassificationTask& task) const override;
  LearnerCapabilities properties() const override;
};

class TrainedCalibratedClassifier final : public TrainedModel {
 public:
  std::vector<Calibrator> calibrators;  // class 1 alone when binary, else one per class
  TrainedModelPtr model;                // the base trained on all rows
  std::size_t n_classes = 0;
  bool is_binary = false;

  Result<Prediction> predict(const Matrix& x) const override;
  std::optional<FeatureImportanceList> feature_importance() const override { return model->feature_importance(); }
};

}  // namespace torvo
