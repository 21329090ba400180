// Decision-threshold tuning for binary classifiers: label 1 when the base model's class-1
// probability reaches the threshold, which is either fixed or tuned on a seeded holdout to make a
// label measure as good as possible; the base is then refitted on all rows.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <variant>
#include <vector>

#include "learner/learner.hpp"
#include "measure/measure.hpp"
#include "registry/registry.hpp"

namespace torvo {

class TrainedThresholdedClassifier final : public TrainedModel {
 public:
  TrainedModelPtr model;  // the base trained on all rows
  double threshold = 0.5;

  Result<Prediction> predict(const Matrix& x) const override;
  std::optional<FeatureImportanceList> feature_importance() const override { return model->feature_importance(); }
};

struct ThresholdedClassifier {
  LearnerFactory base;
  // A measure to tune for, or a fixed threshold.
  std::variant<std::unique_ptr<Measure>, double> rule{std::make_unique<F1Score>()};
  double calib_fraction = 0.3;  // share of rows held out for tuning
  std::uint64_t seed = 42;      // the holdout shuffle

  Result<std::unique_ptr<TrainedThresholdedClassifier>> fit_classif(const ClassificationTask& task) const;
};

ThresholdedClassifier with_metric(ThresholdedClassifier wrapper, std::unique_ptr<Measure> measure);
ThresholdedClassifier with_threshold(ThresholdedClassifier wrapper, double threshold);

// Entry 1 of every probability row (0.0 for a shorter row), or the incompatible-prediction refusal.
Result<std::vector<double>> positive_probs(const Prediction& prediction);

// The candidate thresholds, ascending (NaN last), near-duplicates within 2^-52 dropped: the
// probabilities, 0.0 and one value above them all.
std::vector<double> threshold_candidates(std::span<const double> probabilities);

// The threshold to apply: the candidate whose labels (1 when p >= t) score best against `truth`
// (the lowest of equal scores) moved down to the midpoint of the gap below it, which labels every
// row as the candidate does; the lowest candidate itself. 0.5, the base's own rule, when the rows
// cannot tell the candidates apart: `truth` holds fewer than two classes, or no two candidates get
// different scores, NaN scores aside (so also when every score is NaN). Every candidate is scored
// either way, so a measure's error is returned as before. The seven label measures are swept in one
// pass over the sorted probabilities, counting per class; others score every candidate afresh.
Result<double> tune_threshold(std::span<const double> probabilities, std::span<const std::uint64_t> truth,
                              const Measure& measure);
// The same choice, every candidate scored from a full prediction built from scratch.
Result<double> tune_threshold_literal(std::span<const double> probabilities, std::span<const std::uint64_t> truth,
                                      const Measure& measure);

}  // namespace torvo
