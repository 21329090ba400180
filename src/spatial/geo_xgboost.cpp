/*
 * Trains and applies a geographically weighted booster. It has one global XGBoost on all rows, a
 * local XGBoost per training location fitted on its kernel-weighted neighbours, and a per-location
 * weight that blends local with global predictions. train_geo validates coordinates and settings,
 * fits the global model, optionally estimates each row's out-of-fold global error, then fits all
 * local models in parallel and derives blend weights from global and local residuals.
 * select_bandwidth scores candidate neighbour counts with a leave-one-out criterion built on the
 * same fit_local. predict returns the global values alone, while predict_spatial blends each row
 * with the local model of its nearest training location.
 */
#include "spatial/geo_xgboost.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <variant>

#include "learner/finite_fit.hpp"
#include "platform/number_text.hpp"
#include "resample/resample.hpp"
#include "spatial/every_index.hpp"

namespace torvo {

namespace {

// The boosters inside refuse a model that is not finite under their own name; the settings named
// are GeoXGBoost's.
Result<TrainedModelPtr> train_booster(const XGBoost& cfg, const RegressionTask& task) {
  Result<TrainedModelPtr> model = cfg.train_regress(task);
  constexpr std::string_view kInner = "xgboost ";
  // Only a non-finite-fit error whose text starts with "xgboost " is renamed, that prefix being
  // replaced by "geo_xgboost "; every other result passes through unchanged.
  if (!model.ok() && model.error().is_non_finite_fit() && model.error().text().starts_with(kInner))
    return TorvoError::non_finite_parameters("geo_xgboost " + model.error().text().substr(kInner.size()));
  return model;
}

// The values of a regression prediction; IncompatiblePrediction "Expected regression" otherwise.
Result<std::vector<double>> regression_values(Result<Prediction> predicted) {
  // An upstream error is passed on as is; only a successful prediction of another kind becomes
  // IncompatiblePrediction.
  if (!predicted.ok()) return std::move(predicted).error();
  auto* values = std::get_if<RegressionPrediction>(&*predicted);
  if (values == nullptr) return TorvoError::incompatible_prediction("Expected regression");
  return std::move(values->predicted);
}

std::string bandwidth_message(std::uint64_t bandwidth, std::size_t n) {
  return "bandwidth " + std::to_string(bandwidth) + " cannot be honoured with n=" + std::to_string(n) +
         " samples: it would be clamped to n-1=" + std::to_string(n - 1) + " neighbours, below the " +
         std::to_string(kGeoMinNeighbours) +
         "-neighbour minimum for reliable geographically weighted fits. Provide at least " +
         std::to_string(kGeoMinNeighbours + 1) +
         " samples, or explicitly request a sub-minimum bandwidth by setting bandwidth below " +
         std::to_string(kGeoMinNeighbours) + " for toy data";
}

std::string candidate_message(std::uint64_t candidate) {
  return "candidate bandwidth " + std::to_string(candidate) + " is below the minimum of " +
         std::to_string(kGeoMinNeighbours) +
         " neighbours: geographically weighted models are unreliable with fewer than ~30 units per "
         "neighbourhood. Set the bandwidth parameter directly if you really need a smaller value on toy data";
}

std::string sweep_size_message(std::size_t n) {
  return "dataset with n=" + std::to_string(n) + " samples cannot satisfy the " + std::to_string(kGeoMinNeighbours) +
         "-neighbour minimum: each location has at most n-1=" + std::to_string(n - 1) +
         " neighbours, so every candidate bandwidth would silently clamp to the same value and the selection "
         "sweep would be meaningless. Bandwidth selection needs at least " +
         std::to_string(kGeoMinNeighbours + 1) + " samples; set the bandwidth parameter directly for toy data";
}

// The task of the listed rows, in list order, with the training task's identifier and no weights.
Result<RegressionTask> subset(const RegressionTask& task, std::span<const std::size_t> rows) {
  std::vector<double> y;
  y.reserve(rows.size());
  for (const std::size_t r : rows) y.push_back(task.y()[r]);
  return RegressionTask::create(task.id(), task.x().select_rows(rows), std::move(y));
}

std::size_t neighbour_count(std::size_t n, std::uint64_t bandwidth) {
  // k never exceeds n − 1, the number of other locations; both callers refuse n == 0 before
  // calling. For example, n = 50 and bandwidth 100 give k = 49.
  return static_cast<std::size_t>(std::min<std::uint64_t>(n - 1, bandwidth));
}

}  // namespace

// The share of the local prediction, from the global error g and the local error l. It is 1 when
// the global model is no better, and otherwise falls linearly to 0 as the global advantage l − g
// reaches l. For example, g = 0.2 and l = 0.5 give 1 − 0.3/0.5 = 0.4, and g = 0 gives 0.
double geo_blend_weight(double g, double l) {
  if (g >= l) return 1.0;
  const double floor = l > 1e-10 ? l : 1e-10;  // a NaN l counts as the floor
  const double w = std::max(0.0, 1.0 - (l - g) / floor);
  // A NaN g fails g >= l and makes w NaN, which is mapped to 0, leaving the global prediction.
  return std::isnan(w) ? 0.0 : w;
}

// Only five settings come from GeoXGBoost and the rest are pinned, so the global, local and fold
// models differ only in their rows and weights.
XGBoost GeoXGBoost::booster() const {
  XGBoost b;
  b.n_estimators = n_estimators;
  b.max_depth = max_depth;
  b.learning_rate = learning_rate;
  b.lambda_ = lambda_;
  b.seed = seed;  // the same seed for every model
  b.alpha = 0.0;
  b.gamma = 0.0;
  b.subsample = 1.0;
  b.colsample_bytree = 1.0;
  b.min_child_weight = 1.0;
  b.max_bins = 256;
  b.early_stopping_rounds = 0;
  b.objective = XGBObjective::squared_error();
  return b;
}

// Builds the local model of location i from the rows with positive kernel weight other than i,
// weighted by their kernel values, then predicts row i with it. With fewer than three such rows,
// no model is fitted and the fallback is returned with no model and no importances.
Result<GeoLocalFit> GeoXGBoost::fit_local(const RegressionTask& task, std::size_t i, std::size_t k,
                                          double fallback) const {
  std::vector<double> scratch, weights;
  spatial_weights_into(coords, i, k, scratch, weights);
  std::vector<std::size_t> rows;
  std::vector<double> row_weights;
  for (std::size_t j = 0; j < weights.size(); ++j) {
    // The negated comparison also drops NaN weights.
    if (j == i || !(weights[j] > 0.0)) continue;
    rows.push_back(j);
    row_weights.push_back(weights[j]);
  }
  GeoLocalFit out;
  out.prediction = fallback;
  if (rows.size() < 3) return out;
  TORVO_TRY_ASSIGN(RegressionTask local, subset(task, rows));
  XGBoost cfg = booster();
  cfg.with_sample_weights(std::move(row_weights));
  TORVO_TRY_ASSIGN(out.model, train_booster(cfg, local));
  // Row i was excluded from the local training rows, so this prediction is out of sample.
  const std::size_t at[] = {i};
  TORVO_TRY_ASSIGN(std::vector<double> p, regression_values(out.model->predict(task.x().select_rows(at))));
  out.prediction = p.at(0);
  out.importances = out.model->feature_importance();
  return out;
}

// Each row's absolute error under a global model trained without it, from up to five
// cross-validation folds trained in parallel. For n = 3 there are three folds. With n <= 1 no fold
// can be formed, so in-sample residuals are returned instead.
Result<std::vector<double>> GeoXGBoost::global_oob_errors(const RegressionTask& task,
                                                          std::span<const double> fitted) const {
  const std::size_t n = task.n_rows();
  const std::vector<double>& y = task.y();
  if (n <= 1) {
    std::vector<double> errors;
    for (std::size_t i = 0; i < std::min(y.size(), fitted.size()); ++i) errors.push_back(std::abs(y[i] - fitted[i]));
    return errors;
  }
  TORVO_TRY_ASSIGN(std::vector<Split> splits, CrossValidation(std::min<std::size_t>(n, 5), seed).splits(n));
  using FoldErrors = std::vector<std::pair<std::size_t, double>>;
  auto fold = [&](std::size_t f) -> Result<FoldErrors> {
    const Split& s = splits[f];
    TORVO_TRY_ASSIGN(RegressionTask train, subset(task, s.train));
    TORVO_TRY_ASSIGN(TrainedModelPtr model, train_booster(booster(), train));
    TORVO_TRY_ASSIGN(std::vector<double> p, regression_values(model->predict(task.x().select_rows(s.test))));
    FoldErrors out;
    for (std::size_t t = 0; t < s.test.size() && t < p.size(); ++t)
      out.emplace_back(s.test[t], std::abs(y[s.test[t]] - p[t]));
    return out;
  };
  TORVO_TRY_ASSIGN(std::vector<FoldErrors> folds, map_every_index<FoldErrors>(splits.size(), fold));
  std::vector<double> errors(n, 0.0);
  for (const FoldErrors& f : folds)
    for (const auto& [row, e] : f) errors[row] = e;
  return errors;
}

Result<std::unique_ptr<TrainedGeoXGBoost>> GeoXGBoost::train_geo(const RegressionTask& task) const {
  const std::size_t n = task.n_rows();
  if (coords.size() != n) return TorvoError::dimension_mismatch(n, coords.size());
  if (auto e = check_finite_coords(coords)) return std::move(*e);
  if (auto e = check_coord_spread(coords)) return std::move(*e);
  // An explicit bandwidth below kGeoMinNeighbours is allowed for toy data; only a bandwidth at or
  // above the minimum that n cannot honour is refused.
  if (bandwidth >= kGeoMinNeighbours && n <= kGeoMinNeighbours)
    return TorvoError::invalid_parameter(bandwidth_message(bandwidth, n));
  // A non-finite fixed weight would turn every blended prediction into NaN or an infinity.
  if (alpha && !std::isfinite(*alpha))
    return TorvoError::invalid_parameter("alpha must be finite, got " + number_text(*alpha));
  // Named here: the boosters inside would refuse it under their own name.
  if (auto e = non_finite_learning_rate("geo_xgboost", learning_rate)) return std::move(*e);
  // The empty check comes after the parameter checks, so a bad setting is reported even for an
  // empty task.
  if (n == 0) return TorvoError::empty_dataset();
  const std::size_t k = neighbour_count(n, bandwidth);

  auto trained = std::make_unique<TrainedGeoXGBoost>();
  TORVO_TRY_ASSIGN(trained->global_model, train_booster(booster(), task));
  TORVO_TRY_ASSIGN(std::vector<double> fitted, regression_values(trained->global_model->predict(task.x())));
  std::vector<double> errors_global;
  // The out-of-fold errors are computed only when no fixed alpha is given, since only the computed
  // blend weights use them.
  if (!alpha) {
    TORVO_TRY_ASSIGN(errors_global, global_oob_errors(task, fitted));
  }

  // Each local fit falls back to the global in-sample value, so a location without a local model
  // gets l = |y − fitted|.
  TORVO_TRY_ASSIGN(std::vector<GeoLocalFit> fits, map_every_index<GeoLocalFit>(n, [&](std::size_t i) {
                     return fit_local(task, i, k, fitted[i]);
                   }));
  trained->local_models.reserve(n);
  trained->local_importances.reserve(n);
  trained->blend_weights.reserve(n);
  const std::vector<double>& y = task.y();
  for (std::size_t i = 0; i < n; ++i) {
    GeoLocalFit& fit = fits[i];
    trained->blend_weights.push_back(alpha ? *alpha
                                           : geo_blend_weight(errors_global[i], std::abs(y[i] - fit.prediction)));
    trained->local_models.push_back(std::move(fit.model));
    trained->local_importances.push_back(std::move(fit.importances));
  }
  trained->coords = coords;
  trained->feature_names = task.feature_names();
  return trained;
}

// RMSE over the locations that got a local model, each predicted without its own row. For example,
// squared errors {4, none, 1} give √(5/2) ≈ 1.58. With no local model at all, the result is
// infinity.
Result<double> GeoXGBoost::loo_cv_criterion(const RegressionTask& task, std::size_t k) const {
  const std::size_t n = task.n_rows();
  const std::vector<double>& y = task.y();
  // Each local model is released as soon as its prediction is taken, so memory stays flat.
  TORVO_TRY_ASSIGN(std::vector<std::optional<double>> squared,
                   map_every_index<std::optional<double>>(n, [&](std::size_t i) -> Result<std::optional<double>> {
                     TORVO_TRY_ASSIGN(GeoLocalFit fit, fit_local(task, i, k, 0.0));
                     if (!fit.model) return std::optional<double>();
                     const double r = y[i] - fit.prediction;
                     return std::optional<double>(r * r);
                   }));
  double sum = 0.0;
  std::size_t m = 0;
  for (const auto& s : squared) {
    if (!s) continue;
    sum += *s;
    ++m;
  }
  if (m == 0) return std::numeric_limits<double>::infinity();
  return std::sqrt(sum / static_cast<double>(m));
}

Result<GeoBandwidthSweep> GeoXGBoost::select_bandwidth(const RegressionTask& task,
                                                       std::span<const std::uint64_t> candidates) const {
  const std::size_t n = task.n_rows();
  if (coords.size() != n) return TorvoError::dimension_mismatch(n, coords.size());
  if (auto e = check_finite_coords(coords)) return std::move(*e);
  if (auto e = check_coord_spread(coords)) return std::move(*e);
  for (const std::uint64_t c : candidates)
    if (c < kGeoMinNeighbours) return TorvoError::invalid_parameter(candidate_message(c));
  // n − 1 below the minimum means every valid candidate would clamp to the same k; the n == 0 test
  // comes first, so n − 1 cannot wrap.
  if (n == 0 || n - 1 < kGeoMinNeighbours) return TorvoError::invalid_parameter(sweep_size_message(n));
  // Nothing to choose from: refused rather than reporting a count that was never evaluated.
  if (candidates.empty()) return TorvoError::invalid_parameter("no candidate bandwidths to evaluate");
  GeoBandwidthSweep sweep;
  for (const std::uint64_t c : candidates) {
    // Candidates are evaluated one after another, and each criterion runs its locations in
    // parallel.
    TORVO_TRY_ASSIGN(double criterion, loo_cv_criterion(task, neighbour_count(n, c)));
    sweep.criteria.emplace_back(c, criterion);
  }
  sweep.best = sweep.criteria[first_minimum(sweep.criteria)].first;
  return sweep;
}

// The strict comparison keeps the earliest index among equal minima, so the candidate listed first
// wins a tie.
std::size_t first_minimum(std::span<const std::pair<std::uint64_t, double>> criteria) {
  std::size_t best = 0;
  for (std::size_t j = 1; j < criteria.size(); ++j)
    if (criteria[j].second < criteria[best].second) best = j;
  return best;
}

// ---- the trained model -------------------------------------------------------------------------

Result<Prediction> TrainedGeoXGBoost::predict(const Matrix& x) const {
  // Plain predict uses only the global model, since the local models need query coordinates, which
  // only predict_spatial takes.
  if (x.cols() != feature_names.size()) return TorvoError::dimension_mismatch(feature_names.size(), x.cols());
  return global_model->predict(x);
}

// The mean of the local importance lists over the locations that have one, taking feature names
// from the first list. It falls back to the global model's importances when no location has a
// list.
std::optional<FeatureImportanceList> TrainedGeoXGBoost::feature_importance() const {
  const FeatureImportanceList* first = nullptr;
  std::vector<double> sums;
  std::size_t m = 0;
  for (const auto& list : local_importances) {
    if (!list) continue;
    if (first == nullptr) {
      first = &*list;
      sums.assign(list->size(), 0.0);
    }
    for (std::size_t f = 0; f < sums.size() && f < list->size(); ++f) sums[f] += (*list)[f].second;
    ++m;
  }
  if (first == nullptr) return global_model->feature_importance();
  FeatureImportanceList out;
  out.reserve(sums.size());
  for (std::size_t f = 0; f < sums.size(); ++f)
    out.emplace_back((*first)[f].first, sums[f] / static_cast<double>(m));
  return out;
}

Result<Prediction> TrainedGeoXGBoost::predict_spatial(const Matrix& x, std::span<const GeoCoord> query) const {
  if (x.cols() != feature_names.size()) return TorvoError::dimension_mismatch(feature_names.size(), x.cols());
  if (auto e = check_finite_coords(query)) return std::move(*e);
  const std::size_t rows = x.rows();
  if (query.size() != rows) return TorvoError::dimension_mismatch(rows, query.size());
  if (auto e = check_query_spread(coords, query)) return std::move(*e);
  TORVO_TRY_ASSIGN(std::vector<double> values, regression_values(global_model->predict(x)));
  // With no rows or no training locations, the global values are returned unblended.
  if (rows == 0 || coords.empty()) return Prediction(RegressionPrediction{std::move(values), std::nullopt});

  std::vector<std::size_t> nearest(rows);
  // Each row writes only its own slot, so the parallel search needs no locking.
  parallel_run(rows, [&](std::size_t r) { nearest[r] = nearest_location(coords, query[r]); });
  // Rows served by one local model are predicted together (each row's value is computed alone, so
  // batching changes no bit); groups are listed by their first row, so the first failing group holds
  // the lowest failing row.
  constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
  std::vector<std::size_t> group_of(coords.size(), kNone);
  std::vector<std::vector<std::size_t>> groups;
  for (std::size_t r = 0; r < rows; ++r) {
    const std::size_t v = nearest[r];
    // Rows whose nearest location has no local model keep the global value.
    if (!local_models[v]) continue;
    if (group_of[v] == kNone) {
      group_of[v] = groups.size();
      groups.emplace_back();
    }
    groups[group_of[v]].push_back(r);
  }
  auto run_group = [&](std::size_t g) -> Result<Unit> {
    const std::vector<std::size_t>& members = groups[g];
    const std::size_t v = nearest[members[0]];
    TORVO_TRY_ASSIGN(std::vector<double> local, regression_values(local_models[v]->predict(x.select_rows(members))));
    const double w = blend_weights[v];
    for (std::size_t t = 0; t < members.size() && t < local.size(); ++t) {
      double& value = values[members[t]];
      // For example, w = 0.4, local 10 and global 20 give 0.4·10 + 0.6·20 = 14.
      value = w * local[t] + (1.0 - w) * value;
    }
    return Unit{};
  };
  // The groups cover disjoint rows, so parallel groups write distinct values, and map_every_index
  // reports the lowest failing group.
  TORVO_TRY(map_every_index<Unit>(groups.size(), run_group));
  return Prediction(RegressionPrediction{std::move(values), std::nullopt});
}

}  // namespace torvo
