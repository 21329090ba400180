// The kriging hybrid: variogram families, the empirical variogram's bins, the grid fit, neighbour
// grouping, the kriging system and the training order of checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "spatial/kriging_hybrid.hpp"

namespace torvo {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

const VariogramModel kFamilies[] = {VariogramModel::Spherical, VariogramModel::Exponential,
                                    VariogramModel::Gaussian, VariogramModel::Matern32, VariogramModel::Matern52};

TEST(Variogram, ValueAtZeroJustAboveAndAtTheRange) {
  const double e1 = std::exp(-1.0);
  const double t3 = 1.7320508075688772, t5 = 2.23606797749979;
  // nugget 0.5, sill 2.5 (partial sill 2), range 3: the value at h = range per family.
  const double at_range[] = {2.5, 0.5 + 2.0 * (1.0 - e1), 0.5 + 2.0 * (1.0 - e1),
                             0.5 + 2.0 * (1.0 - (1.0 + t3) * std::exp(-t3)),
                             0.5 + 2.0 * (1.0 - (1.0 + t5 + t5 * t5 / 3.0) * std::exp(-t5))};
  for (std::size_t f = 0; f < 5; ++f) {
    SCOPED_TRACE(variogram_model_debug(kFamilies[f]));
    const FittedVariogram v{0.5, 2.5, 3.0, kFamilies[f]};
    EXPECT_EQ(variogram_value(0.0, v), 0.0);
    EXPECT_EQ(variogram_value(-1.0, v), 0.0);
    EXPECT_NEAR(variogram_value(1e-12, v), 0.5, 1e-9);
    EXPECT_DOUBLE_EQ(variogram_value(3.0, v), at_range[f]);
    EXPECT_TRUE(std::isnan(variogram_value(std::nan(""), v)));
  }
  const FittedVariogram sph{0.5, 2.5, 3.0, VariogramModel::Spherical};
  EXPECT_EQ(variogram_value(3.0, sph), 2.5);  // exactly the sill at and beyond the range
  EXPECT_EQ(variogram_value(100.0, sph), 2.5);
  // A sill below the nugget leaves a partial sill of 0: the nugget everywhere above 0.
  EXPECT_EQ(variogram_value(1.0, FittedVariogram{0.5, 0.1, 3.0, VariogramModel::Exponential}), 0.5);
}

TEST(Variogram, DebugNamesFollowTheVariants) {
  const char* names[] = {"Spherical", "Exponential", "Gaussian", "Matern32", "Matern52"};
  for (std::size_t f = 0; f < 5; ++f) EXPECT_STREQ(variogram_model_debug(kFamilies[f]), names[f]);
}

TEST(Variogram, SphericalCurveIsFittedBack) {
  EmpiricalVariogram e;
  const FittedVariogram truth{0.2, 1.2, 4.0, VariogramModel::Spherical};
  for (int l = 0; l < 15; ++l) {
    const double h = 0.25 + 0.5 * l;
    e.lags.push_back(h);
    e.gammas.push_back(variogram_value(h, truth));
    e.counts.push_back(10.0);
  }
  const FittedVariogram fit = fit_variogram(e, 7.5, VariogramModel::Spherical);
  EXPECT_NEAR(fit.nugget, 0.2, 1e-12);
  EXPECT_NEAR(fit.sill, 1.196, 5e-4);
  EXPECT_DOUBLE_EQ(fit.range, 3.9375);
  EXPECT_EQ(fit.model, VariogramModel::Spherical);
}

TEST(Variogram, NoLagsGiveTheFloors) {
  const FittedVariogram fit = fit_variogram(EmpiricalVariogram{}, 0.0, VariogramModel::Matern52);
  EXPECT_EQ(fit.nugget, 0.0);
  EXPECT_EQ(fit.sill, 1e-10);
  EXPECT_EQ(fit.range, 1e-10);
  EXPECT_EQ(fit.model, VariogramModel::Matern52);
}

TEST(EmpiricalVariogram, BinsAtTheEdges) {
  // Pairs on a line: distances 1, 3, 4 from (0,0),(1,0),(4,0); max_lag 3 keeps 1 and 3, drops 4.
  const std::vector<GeoCoord> c = {{0, 0}, {1, 0}, {4, 0}};
  const std::vector<double> r = {0.0, 2.0, 5.0};
  const EmpiricalVariogram e = empirical_variogram(c, r, 3, 3.0);
  EXPECT_EQ(e.lags, (std::vector<double>{1.5, 2.5}));       // bin 1 (d = 1) and bin 2 (d = 3, capped)
  EXPECT_EQ(e.gammas, (std::vector<double>{2.0, 4.5}));     // 0.5·2², 0.5·3²
  EXPECT_EQ(e.counts, (std::vector<double>{1.0, 1.0}));

  const EmpiricalVariogram one_bin = empirical_variogram(c, r, 1, 4.0);
  EXPECT_EQ(one_bin.lags, std::vector<double>{2.0});  // max_lag / 2
  EXPECT_EQ(one_bin.counts, std::vector<double>{3.0});

  EXPECT_TRUE(empirical_variogram(std::vector<GeoCoord>{{1, 1}}, std::vector<double>{1.0}, 15, 0.0).lags.empty());
  const std::vector<GeoCoord> same = {{2, 2}, {2, 2}, {2, 2}};
  const EmpiricalVariogram coincident = empirical_variogram(same, std::vector<double>{1, 2, 4}, 15, 0.0);
  EXPECT_EQ(coincident.lags, std::vector<double>{5e-11});
  EXPECT_EQ(coincident.counts, std::vector<double>{3.0});
  EXPECT_EQ(max_pairwise_distance(same), 0.0);
  EXPECT_EQ(max_pairwise_distance(std::vector<GeoCoord>{{1, 1}}), 0.0);
}

TEST(EmpiricalVariogram, OverflowingDistancesFallInTheFirstBin) {
  // The largest distance overflows to infinity: the width is infinite and d / width NaN or 0.
  const std::vector<GeoCoord> c = {{-1e308, 0}, {1e308, 0}, {0, 0}};
  const double max_lag = max_pairwise_distance(c) * 0.6666666666666666;
  ASSERT_EQ(max_lag, kInf);
  const EmpiricalVariogram e = empirical_variogram(c, std::vector<double>{1, 2, 3}, 15, max_lag);
  EXPECT_EQ(e.counts, std::vector<double>{3.0});
  (void)fit_variogram(e, max_lag, VariogramModel::Spherical);  // completes
}

TEST(EmpiricalVariogram, ManyBinsKeepOnlyTheFilledOnes) {
  // Far more bins than the dense tables hold: only the three filled bins, as a direct count gives.
  const std::vector<GeoCoord> c = {{0, 0}, {1, 0}, {3, 0}};
  const std::uint64_t lags = (std::uint64_t{1} << 40);
  const EmpiricalVariogram e = empirical_variogram(c, std::vector<double>{0, 1, 3}, lags, 3.0);
  const double width = std::max(3.0 / static_cast<double>(lags), 1e-10);
  ASSERT_EQ(e.counts, (std::vector<double>{1.0, 1.0, 1.0}));
  EXPECT_EQ(e.lags[0], (std::floor(1.0 / width) + 0.5) * width);
  EXPECT_EQ(e.lags[2], (std::floor(3.0 / width) + 0.5) * width);
  EXPECT_EQ(e.gammas, (std::vector<double>{0.5, 2.0, 4.5}));
  // The last bin's cap with a bin count past the dense limit.
  const std::uint64_t capped = (std::uint64_t{1} << 21);
  const EmpiricalVariogram last = empirical_variogram(c, std::vector<double>{0, 1, 3}, capped, 3.0);
  EXPECT_EQ(last.lags.back(), (static_cast<double>(capped - 1) + 0.5) * (3.0 / static_cast<double>(capped)));
}

TEST(KrigingSystem, GroupsJoinByTheirRepresentativeOnly) {
  const std::vector<GeoCoord> c = {{0, 0}, {0.6e-8, 0}, {1.2e-8, 0}};
  const std::vector<std::pair<double, std::size_t>> nearest = {{0, 0}, {0.6e-8, 1}, {1.2e-8, 2}};
  const auto groups = group_neighbours(c, nearest);
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0], (std::vector<std::size_t>{0, 1}));
  EXPECT_EQ(groups[1], (std::vector<std::size_t>{2}));
}

TEST(KrigingSystem, SingularSystemIsReported) {
  // Two groups whose semivariances are all 0: rows 0 and 1 are equal.
  std::vector<double> a = {0, 0, 1, 0, 0, 1, 1, 1, 0};
  std::vector<double> b = {0, 0, 1};
  auto w = solve_kriging_system(a, b, 3);
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().display(), "numerical error: singular kriging system (duplicate or degenerate coordinates?)");

  // A regular system: the query on group 0 gives weight 1 there.
  std::vector<double> a2 = {0, 1, 1, 1, 0, 1, 1, 1, 0};
  std::vector<double> b2 = {0, 1, 1};
  auto w2 = solve_kriging_system(a2, b2, 3);
  ASSERT_TRUE(w2.ok());
  EXPECT_NEAR((*w2)[0], 1.0, 1e-15);
  EXPECT_NEAR((*w2)[1], 0.0, 1e-15);
}

TEST(ResidualScale, APowerOfTwoAtOrBelowTheRootMeanSquare) {
  struct Case {
    std::vector<double> residuals;
    double scale;
  };
  const Case cases[] = {
      {{3.0, -4.0}, 2.0},                     // rms 3.54
      {{1.0, 1.0}, 1.0},                      // rms exactly 1
      {{0.0, -0.0}, 0.0},                     // nothing to krige
      {{}, 0.0},
      {{1e300, -1e300, 1e300}, 0x1p996},      // the squares would overflow
      {{4e-320, 0.0}, 0x1p-1062},             // subnormal
      {{1.0, std::nan("")}, 1.0},             // not rescaled
      {{1.0, -kInf}, 1.0},
  };
  for (const Case& c : cases) EXPECT_EQ(residual_scale(c.residuals), c.scale) << c.residuals.size();
  // Dividing by the scale is exact and leaves a root mean square in [1, 2).
  const std::vector<double> r = {1e-9, -3e-9, 2.5e-9};
  const double s = residual_scale(r);
  double squares = 0.0;
  for (const double v : r) squares += (v / s) * (v / s);
  EXPECT_GE(std::sqrt(squares / 3.0), 1.0);
  EXPECT_LT(std::sqrt(squares / 3.0), 2.0);
  for (const double v : r) EXPECT_EQ((v / s) * s, v);
}

TEST(ResidualScale, RoundingNoiseIsJudgedAgainstTheTargetsLargestMagnitude) {
  struct Case {
    std::vector<double> residuals;
    std::vector<double> y;
    bool noise;
  };
  const Case cases[] = {
      {{2.2e-17, -2.2e-17}, {0.1, 0.1}, true},
      {{0x1p-36, 0.0}, {-1.0, 0.5}, true},           // at the bound
      {{0x1.0000000000001p-36, 0.0}, {-1.0, 0.5}, false},
      {{1e-3, 1e-3}, {1e-3, 1e-3}, false},           // a real offset however small the target
      {{0.0, 0.0}, {0.0, 0.0}, true},
      {{1e-300, 0.0}, {0.0, 0.0}, false},            // nothing is noise of a zero target
      {{1e-320, 0.0}, {1e-300, 1e-300}, true},       // subnormal
      {{1e288, 0.0}, {1e300, -1e300}, true},
      {{std::nan(""), 0.0}, {1.0, 1.0}, false},
      {{kInf, 0.0}, {1.0, 1.0}, false},
      {{}, {}, true},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(residuals_are_rounding_noise(cases[i].residuals, cases[i].y), cases[i].noise) << "case " << i;
}

RegressionTask small_task() {
  Matrix x(4, 1);
  for (std::size_t i = 0; i < 4; ++i) x(i, 0) = static_cast<double>(i);
  return RegressionTask::create("t", std::move(x), std::vector<double>{1, 2, 3, 5}).value();
}

TEST(KrigingHybridTraining, RefusalsComeBeforeTheFactory) {
  int calls = 0;
  KrigingHybrid cfg;
  cfg.coords = {{0, 0}, {1, 0}, {2, 0}, {3, 0}};
  cfg.base_factory = [&]() -> Result<LearnerPtr> {
    ++calls;
    return learner_from_id("linear_regression");
  };
  auto weighted = cfg.train_regress_geo(with_weights(small_task(), std::vector<double>{1, 1, 1, 1}));
  ASSERT_FALSE(weighted.ok());
  EXPECT_EQ(weighted.error().display(),
            "invalid parameter: KrigingHybrid does not support sample weights yet; remove sample_weight or use a "
            "weight-aware learner");
  cfg.coords.pop_back();
  EXPECT_FALSE(cfg.train_regress_geo(small_task()).ok());
  cfg.coords.push_back({std::nan(""), 1.0});
  auto bad = cfg.train_regress_geo(small_task());
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().display().find("non-finite coordinate at index 3: (NaN, 1)"), std::string::npos);
  EXPECT_EQ(calls, 0);

  cfg.coords.back() = {3.0, 0.0};
  auto trained = cfg.train_regress_geo(small_task());
  ASSERT_TRUE(trained.ok());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ((*trained)->residuals.size(), 4u);

  cfg.base_factory = [] { return learner_from_id("gaussian_nb"); };
  auto classifier = cfg.train_regress_geo(small_task());
  ASSERT_FALSE(classifier.ok());
  EXPECT_NE(classifier.error().display().find("does not support regression"), std::string::npos);
}

}  // namespace
}  // namespace torvo
