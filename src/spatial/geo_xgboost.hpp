// Geographically weighted boosting for regression: a global XGBoost model over all rows, one
// leave-one-out local XGBoost per training location fitted to its kernel-weighted neighbours, and a
// blend weight per location from the two models' out-of-sample errors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "error.hpp"
#include "learner/hist/xgboost.hpp"
#include "learner/learner.hpp"
#include "spatial/geo_kernel.hpp"
#include "task/task.hpp"

namespace torvo {

// The fewest neighbours a geographically weighted fit is considered reliable with.
inline constexpr std::uint64_t kGeoMinNeighbours = 30;

class TrainedGeoXGBoost : public TrainedModel {
 public:
  std::vector<TrainedModelPtr> local_models;  // null where the location has no local model
  std::vector<double> blend_weights;
  std::vector<GeoCoord> coords;
  std::vector<std::string> feature_names;
  std::vector<std::optional<FeatureImportanceList>> local_importances;
  TrainedModelPtr global_model;

  // The global model's prediction (coordinates are not taken here).
  Result<Prediction> predict(const Matrix& x) const override;
  // The mean of the local importances, or the global model's when no location has any.
  std::optional<FeatureImportanceList> feature_importance() const override;
  // Each row by the local model of its nearest training location, blended with the global model.
  Result<Prediction> predict_spatial(const Matrix& x, std::span<const GeoCoord> query) const;
};

// What the local fit at one location gives: its model (null with fewer than 3 neighbours), its
// prediction at the left-out location and the model's importances.
struct GeoLocalFit {
  TrainedModelPtr model;
  double prediction = 0.0;
  std::optional<FeatureImportanceList> importances;
};

// The bandwidth sweep: the chosen count and (candidate, criterion) in evaluation order.
struct GeoBandwidthSweep {
  std::uint64_t best = 0;
  std::vector<std::pair<std::uint64_t, double>> criteria;
};

class GeoXGBoost {
 public:
  std::optional<double> alpha;  // fixed blend weight; absent: per location from errors
  std::vector<GeoCoord> coords;
  std::uint64_t bandwidth = kGeoMinNeighbours;
  std::uint64_t n_estimators = 100;
  std::uint64_t max_depth = 6;
  double learning_rate = 0.3;
  double lambda_ = 1.0;
  std::uint64_t seed = 42;

  GeoXGBoost& with_bandwidth(std::uint64_t value) {
    bandwidth = value;
    return *this;
  }

  Result<std::unique_ptr<TrainedGeoXGBoost>> train_geo(const RegressionTask& task) const;

  // The boosted model every fit here trains; local models also get their kernel weights.
  XGBoost booster() const;
  // The global model's absolute out-of-fold error per row (in-sample below 2 rows).
  Result<std::vector<double>> global_oob_errors(const RegressionTask& task, std::span<const double> fitted) const;
  // The leave-one-out local fit at location i with k neighbours; `fallback` is the prediction of a
  // location without a local model.
  Result<GeoLocalFit> fit_local(const RegressionTask& task, std::size_t i, std::size_t k, double fallback) const;
  // The root mean squared leave-one-out error of the local models with k neighbours; +inf when no
  // location has one.
  Result<double> loo_cv_criterion(const RegressionTask& task, std::size_t k) const;
  // Evaluates the candidates one after another; the first smallest criterion wins.
  Result<GeoBandwidthSweep> select_bandwidth(const RegressionTask& task,
                                             std::span<const std::uint64_t> candidates) const;
};

// The blend weight of the local model from the global out-of-fold error g and the local
// leave-one-out error l: 1 when g >= l, else max(0, 1 − (l − g) / max(l, 1e-10)), NaN giving 0.
double geo_blend_weight(double g, double l);

// The position of the smallest criterion, scanning with a strict comparison: the earliest among
// equals, so when all are +inf (or NaN) the first. Precondition: not empty.
std::size_t first_minimum(std::span<const std::pair<std::uint64_t, double>> criteria);

}  // namespace torvo
