// Regression over located samples: a base learner predicts from the features and ordinary kriging
// of its in-sample residuals, with a variogram fitted at training, corrects it at new locations.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "error.hpp"
#include "learner/learner.hpp"
#include "spatial/geo_kernel.hpp"
#include "task/task.hpp"
#include "registry/registry.hpp"

namespace torvo {

enum class VariogramModel { Spherical, Exponential, Gaussian, Matern32, Matern52 };

// The variant name ("Spherical", ..., "Matern52").
const char* variogram_model_debug(VariogramModel model);

struct FittedVariogram {
  double nugget = 0.0;
  double sill = 0.0;  // nugget plus partial sill
  double range = 0.0;
  VariogramModel model = VariogramModel::Spherical;
};

// The semivariance at distance h: 0 for h <= 0 (a NaN h goes through the family formula).
double variogram_value(double h, const FittedVariogram& v);

// The largest distance between two of `coords` (NaN distances ignored); 0 below two locations.
double max_pairwise_distance(std::span<const GeoCoord> coords);

// One entry per non-empty distance bin, in ascending bin order.
struct EmpiricalVariogram {
  std::vector<double> lags;
  std::vector<double> gammas;
  std::vector<double> counts;
};

// Half mean squared residual difference per distance bin of width max(max_lag / n_lags, 1e-10);
// pairs farther than max_lag are left out. Precondition: n_lags >= 1.
EmpiricalVariogram empirical_variogram(std::span<const GeoCoord> coords, std::span<const double> residuals,
                                       std::uint64_t n_lags, double max_lag);

// Weighted least-squares grid search (a coarse grid, then a refinement around its winner).
FittedVariogram fit_variogram(const EmpiricalVariogram& empirical, double max_lag, VariogramModel model);

// The training locations nearest to the query among the first k of a (distance, index) list,
// grouped: each joins the first group whose representative (first member) lies closer than 1e-8.
// Each group lists positions in `nearest`.
std::vector<std::vector<std::size_t>> group_neighbours(std::span<const GeoCoord> coords,
                                                       std::span<const std::pair<double, std::size_t>> nearest);

// The weights of the ordinary kriging system whose left side is `a` (m × m, row-major, the last row
// and column the unbiasedness constraint) and right side `b`; NumericalError "singular kriging
// system ..." when a pivot ratio falls below 1e-12. `a` and `b` are overwritten.
Result<std::vector<double>> solve_kriging_system(std::vector<double>& a, std::vector<double>& b, std::size_t m);

// The power of two at or below the residuals' root mean square: dividing by it is exact and brings
// them to a root mean square in [1, 2), so the variogram's and the solver's absolute floors act in the
// residuals' own scale whatever the target's unit. 0 when every residual is 0; 1 (no rescaling) when
// one is not finite.
double residual_scale(std::span<const double> residuals);

// Whether the residuals are rounding noise of the target: none is larger than 2^-36 of the target's
// largest magnitude. A base that fits a constant target leaves such noise, and rescaled by its own
// root mean square it would look like a field worth kriging. False when a residual is not finite.
bool residuals_are_rounding_noise(std::span<const double> residuals, std::span<const double> y);

struct TrainedKrigingHybrid {
  TrainedModelPtr base_model;
  std::vector<GeoCoord> coords;
  // The in-sample residuals divided by `residual_scale`; the variogram is fitted to these. All 0
  // when they were rounding noise of the target.
  std::vector<double> residuals;
  FittedVariogram variogram;
  std::uint64_t n_neighbors = 1;
  double residual_scale = 1.0;  // 0: every residual is 0 (or was rounding noise), so there is nothing to krige

  // The fitted variogram in the target's units (nugget and sill times the squared scale).
  FittedVariogram variogram_in_target_units() const;

  // The base model's prediction plus the residual kriged from the n_neighbors nearest training
  // locations. Precondition: one pair per row of x.
  Result<Prediction> predict_spatial(const Matrix& x, std::span<const GeoCoord> query) const;

 private:
  // The corrections of consecutive query rows with k >= 1 neighbours each.
  Result<std::vector<double>> kriged_block(std::span<const GeoCoord> query, std::size_t k) const;
};

class KrigingHybrid {
 public:
  std::vector<GeoCoord> coords;
  LearnerFactory base_factory;
  std::uint64_t n_lags = 15;  // at least 1
  std::uint64_t n_neighbors = 20;
  VariogramModel variogram_model = VariogramModel::Spherical;

  Result<std::unique_ptr<TrainedKrigingHybrid>> train_regress_geo(const RegressionTask& task) const;
};

}  // namespace torvo
