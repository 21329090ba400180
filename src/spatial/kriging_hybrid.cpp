/*
 * Trains and supports the kriging hybrid. train_regress_geo fits the base learner and takes its
 * in-sample residuals. It zeroes them when they are rounding noise of the target and divides them
 * by a power-of-two scale. It then bins their half squared differences by distance into an
 * empirical variogram and fits one of five variogram families to that by a two-stage grid search.
 * The stored scale lets variogram_in_target_units and prediction map the unit-free residual model
 * back to the target's units.
 */
#include "spatial/kriging_hybrid.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <utility>
#include <variant>

#include "platform/saturating.hpp"

namespace torvo {

const char* variogram_model_debug(VariogramModel model) {
  switch (model) {
    case VariogramModel::Spherical: return "Spherical";
    case VariogramModel::Exponential: return "Exponential";
    case VariogramModel::Gaussian: return "Gaussian";
    case VariogramModel::Matern32: return "Matern32";
    case VariogramModel::Matern52: return "Matern52";
  }
  // Reached only for a value outside the enumerators, which then reads as the first variant.
  return "Spherical";
}

// Every family starts at the nugget for any positive h and rises toward the sill; the partial sill
// is clamped at 0. Example: Spherical with nugget 1, sill 3, range 10 at h = 5 gives w = 0.5,
// 1.5·0.5 − 0.5·0.125 = 0.6875, so 1 + 2·0.6875 = 2.375.
double variogram_value(double h, const FittedVariogram& v) {
  if (h <= 0.0) return 0.0;
  const double c0 = v.nugget;
  const double a = v.range;
  const double p = std::max(v.sill - c0, 0.0);
  switch (v.model) {
    case VariogramModel::Spherical: {
      // Spherical reaches the sill exactly at the range and stays there; the other families only
      // approach it.
      if (h >= a) return v.sill;
      const double w = h / a;
      return c0 + p * (1.5 * w - 0.5 * w * w * w);
    }
    case VariogramModel::Exponential: return c0 + p * (1.0 - std::exp(-h / a));
    case VariogramModel::Gaussian: {
      const double w = h / a;
      return c0 + p * (1.0 - std::exp(-(w * w)));
    }
    case VariogramModel::Matern32: {
      // t = √3·h/a, the usual Matérn 3/2 scaling of distance by range.
      const double t = h * 1.7320508075688772 / a;
      return c0 + p * (1.0 - (1.0 + t) * std::exp(-t));
    }
    case VariogramModel::Matern52: {
      // t = √5·h/a for the Matérn 5/2 form.
      const double t = h * 2.23606797749979 / a;
      return c0 + p * (1.0 - (1.0 + t + t * t / 3.0) * std::exp(-t));
    }
  }
  // Reached only for a value outside the enumerators.
  return 0.0;
}

// Checks every pair once, so the cost grows with the square of the number of locations.
double max_pairwise_distance(std::span<const GeoCoord> coords) {
  double best = 0.0;
  for (std::size_t i = 0; i < coords.size(); ++i)
    for (std::size_t j = i + 1; j < coords.size(); ++j) {
      const double dx = coords[i].first - coords[j].first;
      const double dy = coords[i].second - coords[j].second;
      const double d = std::sqrt(dx * dx + dy * dy);
      if (d > best) best = d;  // a NaN distance never replaces
    }
  return best;
}

namespace {

// Above this many bins the tables are kept sparse: only bins that receive a pair cost memory, so
// n_lags never drives an allocation of its own.
constexpr std::uint64_t kDenseBinLimit = std::uint64_t{1} << 20;

// Calls add(bin, half squared difference) for every kept pair, in (i, j) order.
template <class Add>
void visit_binned_pairs(std::span<const GeoCoord> coords, std::span<const double> residuals, std::uint64_t n_lags,
                        double max_lag, double width, Add&& add) {
  // Only rows present in both spans take part.
  const std::size_t n = std::min(coords.size(), residuals.size());
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = i + 1; j < n; ++j) {
      const double dx = coords[i].first - coords[j].first;
      const double dy = coords[i].second - coords[j].second;
      const double d = std::sqrt(dx * dx + dy * dy);
      // Pairs beyond max_lag add nothing to any bin.
      if (d > max_lag) continue;
      // An infinite width (overflowing distances) gives NaN here, which converts to bin 0.
      const std::uint64_t bin = std::min(saturating_u64(d / width), n_lags - 1);
      const double diff = residuals[i] - residuals[j];
      add(bin, 0.5 * (diff * diff));
    }
}

void append_bin(EmpiricalVariogram& out, std::uint64_t bin, double width, double sum, double count) {
  // The lag reported for a bin is its centre: bin 1 of width 2 gives 3.
  out.lags.push_back((static_cast<double>(bin) + 0.5) * width);
  out.gammas.push_back(sum / count);
  out.counts.push_back(count);
}

}  // namespace

EmpiricalVariogram empirical_variogram(std::span<const GeoCoord> coords, std::span<const double> residuals,
                                       std::uint64_t n_lags, double max_lag) {
  // The floor keeps a zero max_lag (all locations coincide, or fewer than two) from dividing by
  // zero; every pair then lands in bin 0.
  const double width = std::max(max_lag / static_cast<double>(n_lags), 1e-10);
  EmpiricalVariogram out;
  // Both branches emit the same ascending, non-empty bins, because the map iterates keys in order.
  if (n_lags <= kDenseBinLimit) {
    std::vector<double> sums(n_lags, 0.0), counts(n_lags, 0.0);
    visit_binned_pairs(coords, residuals, n_lags, max_lag, width, [&](std::uint64_t b, double half) {
      sums[b] += half;
      counts[b] += 1.0;
    });
    // Empty bins are dropped, so the lags need not be evenly spaced.
    for (std::uint64_t b = 0; b < n_lags; ++b)
      if (counts[b] > 0.0) append_bin(out, b, width, sums[b], counts[b]);
  } else {
    std::map<std::uint64_t, std::pair<double, double>> bins;  // bin -> (sum, count)
    visit_binned_pairs(coords, residuals, n_lags, max_lag, width, [&](std::uint64_t b, double half) {
      auto& [sum, count] = bins[b];
      sum += half;
      count += 1.0;
    });
    for (const auto& [b, entry] : bins) append_bin(out, b, width, entry.first, entry.second);
  }
  return out;
}

namespace {

// Each bin adds count × (model − empirical)² / model². Well-populated bins and relative misfit
// dominate. The model value is floored at 1e-12 so a zero semivariance cannot divide by zero.
double variogram_loss(const EmpiricalVariogram& e, double nugget, double psill, double range, VariogramModel model) {
  const FittedVariogram v{nugget, nugget + psill, range, model};
  double loss = 0.0;
  for (std::size_t l = 0; l < e.lags.size(); ++l) {
    const double g = std::max(variogram_value(e.lags[l], v), 1e-12);
    const double d = g - e.gammas[l];
    loss += ((e.counts[l] * d) * d) / (g * g);
  }
  return loss;
}

}  // namespace

FittedVariogram fit_variogram(const EmpiricalVariogram& e, double max_lag, VariogramModel model) {
  double a = 0.0;
  // a is the largest empirical semivariance, the scale of the nugget and partial-sill grids.
  for (const double g : e.gammas)
    if (g > a) a = g;  // NaN ignored
  a = std::max(a, 1e-10);
  const double c = std::max(max_lag, 1e-10);
  // With no bins there is nothing to fit: no nugget, sill a, range c.
  if (e.lags.empty()) return FittedVariogram{0.0, a, c, model};

  // The coarse grid takes nugget 0..a in 10 points and partial sill 0..1.5a in 15 points. Range
  // runs from c/20 to c in 20 points, never 0. That is 3000 evaluations.
  const double step_nugget = a / 9.0;
  const double step_psill = (1.5 * a) / 14.0;
  const double step_range = c / 20.0;
  double best_nugget = 0.0, best_psill = a, best_range = c;
  double best_loss = std::numeric_limits<double>::infinity();
  auto consider = [&](double nugget, double psill, double range) {
    const double loss = variogram_loss(e, nugget, psill, range, model);
    // Strict comparison keeps the first minimum in loop order; a NaN loss never wins, so the
    // defaults (0, a, c) survive if no loss is finite.
    if (loss < best_loss) {
      best_loss = loss;
      best_nugget = nugget;
      best_psill = psill;
      best_range = range;
    }
  };
  for (int i = 0; i <= 9; ++i)
    for (int j = 0; j <= 14; ++j)
      for (int k = 0; k <= 19; ++k) consider(i * step_nugget, j * step_psill, (k + 1) * step_range);

  // The refinement takes 9 points per axis, from the centre − 1 step to + 1 step in quarter steps:
  // 729 evaluations. Nugget and partial sill are clamped to 0 and range to a tenth of its step.
  // The centre is among them, so the result is never worse than the coarse winner.
  const double centre_nugget = best_nugget, centre_psill = best_psill, centre_range = best_range;
  for (int i = 0; i <= 8; ++i) {
    const double nugget = std::max(centre_nugget + (2 * i * 0.125 - 1.0) * step_nugget, 0.0);
    for (int j = 0; j <= 8; ++j) {
      const double psill = std::max(centre_psill + (2 * j * 0.125 - 1.0) * step_psill, 0.0);
      for (int k = 0; k <= 8; ++k)
        consider(nugget, psill, std::max(centre_range + (2 * k * 0.125 - 1.0) * step_range, 0.1 * step_range));
    }
  }
  // The sill is returned as nugget plus partial sill, the convention of FittedVariogram.
  return FittedVariogram{best_nugget, best_psill + best_nugget, best_range, model};
}

// Example: rms 3 = 0.75·2², so the exponent is 2 and the scale 2¹ = 2; 3 / 2 = 1.5 lies in [1, 2).
// Empty residuals give 0.
double residual_scale(std::span<const double> residuals) {
  double largest = 0.0;
  for (const double r : residuals) {
    if (!std::isfinite(r)) return 1.0;
    largest = std::max(largest, std::abs(r));
  }
  if (largest == 0.0) return 0.0;
  // Relative to the largest, so the squares can neither overflow nor all underflow.
  double squares = 0.0;
  for (const double r : residuals) squares += (r / largest) * (r / largest);
  const double rms = largest * std::sqrt(squares / static_cast<double>(residuals.size()));
  int exponent = 0;
  (void)std::frexp(rms, &exponent);  // rms = m x 2^exponent with m in [0.5, 1)
  return std::ldexp(1.0, exponent - 1);
}

bool residuals_are_rounding_noise(std::span<const double> residuals, std::span<const double> y) {
  double largest = 0.0;
  for (const double v : y) largest = std::max(largest, std::abs(v));  // NaN ignored
  // Example: a largest |y| of 1000 gives a bound near 1.46e-8. An all-zero target gives bound 0,
  // so only exact zeros count as noise. Empty residuals give true.
  const double bound = std::ldexp(largest, -36);
  for (const double r : residuals)
    if (!(std::abs(r) <= bound)) return false;
  return true;
}

FittedVariogram TrainedKrigingHybrid::variogram_in_target_units() const {
  // Nugget and sill are variances, so they scale by the square; range is a distance and stays.
  const double square = residual_scale * residual_scale;
  return FittedVariogram{variogram.nugget * square, variogram.sill * square, variogram.range, variogram.model};
}

Result<std::unique_ptr<TrainedKrigingHybrid>> KrigingHybrid::train_regress_geo(const RegressionTask& task) const {
  // All input checks run before the base learner is trained, so a refusal costs no fitting.
  if (auto refusal = reject_sample_weights("KrigingHybrid", task)) return std::move(*refusal);
  const std::size_t n = task.n_rows();
  if (coords.size() != n) return TorvoError::dimension_mismatch(n, coords.size());
  if (auto e = check_finite_coords(coords)) return std::move(*e);
  if (auto e = check_coord_spread(coords)) return std::move(*e);

  auto trained = std::make_unique<TrainedKrigingHybrid>();
  TORVO_TRY_ASSIGN(LearnerPtr learner, base_factory());
  TORVO_TRY_ASSIGN(trained->base_model, learner->train_regress(task));
  // The base model predicts its own training rows; the residuals are therefore in-sample.
  TORVO_TRY_ASSIGN(Prediction fitted, trained->base_model->predict(task.x()));
  auto* values = std::get_if<RegressionPrediction>(&fitted);
  if (values == nullptr) return TorvoError::incompatible_prediction("expected regression prediction");
  const std::vector<double>& y = task.y();
  const std::size_t m = std::min(y.size(), values->predicted.size());
  trained->residuals.reserve(m);
  for (std::size_t i = 0; i < m; ++i) trained->residuals.push_back(y[i] - values->predicted[i]);
  // Zeroing makes residual_scale return 0, which the guard below relies on to skip the division.
  if (residuals_are_rounding_noise(trained->residuals, y))
    std::fill(trained->residuals.begin(), trained->residuals.end(), 0.0);
  trained->residual_scale = residual_scale(trained->residuals);
  if (trained->residual_scale > 0.0)
    for (double& r : trained->residuals) r /= trained->residual_scale;

  // Only pairs up to two thirds of the widest separation enter the empirical variogram, and the
  // range grid is bounded by the same value.
  const double max_lag = max_pairwise_distance(coords) * 0.6666666666666666;
  const EmpiricalVariogram empirical = empirical_variogram(coords, trained->residuals, n_lags, max_lag);
  trained->variogram = fit_variogram(empirical, max_lag, variogram_model);
  // The training locations and neighbour count are kept for predict_spatial.
  trained->coords = coords;
  trained->n_neighbors = n_neighbors;
  return trained;
}

}  // namespace torvo
