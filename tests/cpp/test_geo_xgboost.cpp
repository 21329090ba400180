// Geographically weighted boosting: the kernel, the blend weights, the size rules of training, the
// importance averaging and the every-index loop that reports the lowest failing location.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <tbb/task_arena.h>

#include "spatial/every_index.hpp"
#include "spatial/geo_xgboost.hpp"
#include "platform/number_text.hpp"

namespace torvo {
namespace {

// Quiet NaN is used for coordinates, alpha values and error inputs that must be refused or must
// give a zero weight.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Location i lies at (i, 0), so the distance between locations i and j is |i - j|.
std::vector<GeoCoord> on_a_line(std::size_t n) {
  std::vector<GeoCoord> c;
  for (std::size_t i = 0; i < n; ++i) c.emplace_back(static_cast<double>(i), 0.0);
  return c;
}

// n rows of two features with a smooth target.
RegressionTask task_of(std::size_t n) {
  Matrix x(n, 2);
  std::vector<double> y(n);
  for (std::size_t i = 0; i < n; ++i) {
    x(i, 0) = std::sin(static_cast<double>(i));
    x(i, 1) = static_cast<double>(i % 7);
    // The target follows 2*sin(i) plus a small column term and a slow trend of 0.01 per index.
    y[i] = 2.0 * x(i, 0) + 0.1 * x(i, 1) + 0.01 * static_cast<double>(i);
  }
  return RegressionTask::create("t", std::move(x), std::move(y)).value();
}

// Three trees of depth 2 keep every training here small; alpha is left at its default.
GeoXGBoost small_config(std::vector<GeoCoord> coords, std::uint64_t bandwidth) {
  GeoXGBoost cfg;
  cfg.coords = std::move(coords);
  cfg.bandwidth = bandwidth;
  cfg.n_estimators = 3;
  cfg.max_depth = 2;
  return cfg;
}

TEST(GeoKernel, LocationAtExactlyHGetsZeroAndTheLocationItselfZero) {
  // Distances from location 0: 0, 1, 2, 3, 4; k = 2 puts h at 2.
  const auto w = spatial_weights(on_a_line(5), 0, 2);
  const double r = 1.0 / 2.0;
  // At distance 1 with h = 2 the weight is (1 - 0.25)^2 = 0.5625; distance 0 (itself) and
  // distances of 2 or more get 0.
  EXPECT_EQ(w, (std::vector<double>{0.0, (1.0 - r * r) * (1.0 - r * r), 0.0, 0.0, 0.0}));
  // k beyond n - 1 takes the farthest location as h: it alone gets 0.
  const auto all = spatial_weights(on_a_line(5), 2, 100);
  // From location 2 the farthest distance is 2, to both 0 and 4, so both ends sit at h and get 0.
  EXPECT_EQ(all[2], 0.0);
  EXPECT_GT(all[1], 0.0);
  EXPECT_GT(all[3], 0.0);
  EXPECT_EQ(all[0], 0.0);  // distance 2 = h (positions 0 and 4 tie at the farthest distance)
  EXPECT_EQ(all[4], 0.0);
}

TEST(GeoKernel, IdenticalCoordinatesGetOneAndKZeroGivesOnlyThose) {
  const std::vector<GeoCoord> c = {{1.0, 1.0}, {1.0, 1.0}, {5.0, 1.0}, {1.0, 1.0}};
  // With k = 0, other locations at distance 0 get weight 1, while the location itself and the
  // distinct point get 0.
  EXPECT_EQ(spatial_weights(c, 0, 0), (std::vector<double>{0.0, 1.0, 0.0, 1.0}));
  // With k = 0 on distinct points, every weight is 0.
  EXPECT_EQ(spatial_weights(on_a_line(4), 1, 0), (std::vector<double>(4, 0.0)));
}

TEST(GeoKernel, NearestLocationTakesTheLowestIndexAmongEqualDistances) {
  const std::vector<GeoCoord> c = {{9.0, 9.0}, {0.0, 0.0}, {4.0, 0.0}, {2.0, 2.0}};
  EXPECT_EQ(nearest_location(c, {2.0, 0.0}), 1u);  // 1, 2 and 3 all at distance 2
  EXPECT_EQ(nearest_location(c, {8.0, 8.0}), 0u);
  // With a single location, any query maps to index 0.
  EXPECT_EQ(nearest_location(std::vector<GeoCoord>{{3.0, 3.0}}, {-1.0, 7.0}), 0u);
}

TEST(GeoKernel, OnlyDistancesThatOverflowAreRefused) {
  // The box's diagonal overflows but no pair's distance does: the pairs are searched and pass.
  const std::vector<GeoCoord> corners = {{1.1e154, 0.55e154}, {0.55e154, 1.1e154}, {0, 0}};
  // Pair distances reach about 1.23e154, whose square is about 1.5e308 and stays below the double
  // maximum of about 1.8e308; the bounding box diagonal of about 1.56e154 would square to about
  // 2.4e308 and overflow.
  EXPECT_FALSE(check_coord_spread(corners).has_value());
  const GeoCoord inside[] = {{0.5e154, 0.5e154}, {-0.1e154, 0.3e154}};  // the second searched too
  EXPECT_FALSE(check_query_spread(corners, inside).has_value());
  const std::vector<GeoCoord> apart = {{0, 0}, {1, 1}, {-1e154, 0}, {1e154, 0}};
  // Locations 2 and 3 lie 2e154 apart, whose square of 4e308 overflows; the message names the
  // later index first and gives the rescaling advice.
  auto far = check_coord_spread(apart);
  ASSERT_TRUE(far.has_value());
  EXPECT_EQ(far->display(),
            "invalid parameter: coords[3] = (1e+154, 0) is too far from coords[2] = (-1e+154, 0): their distance "
            "overflows a float; rescale the coordinates so that locations lie less than about 1e154 apart");
  const GeoCoord queries[] = {{0, 0}, {0, -1.2e154}};  // too far from (1.1e154, 0.55e154) only
  auto query = check_query_spread(corners, queries);
  ASSERT_TRUE(query.has_value());
  // Only the start of the query message is compared, up to the training location's first
  // coordinate.
  EXPECT_EQ(query->display().substr(0, 105),
            "invalid parameter: coords[1] = (0, -1.2e+154) is too far from the training location coords[0] = "
            "(1.1e+154");
  // With no training locations there is nothing to compare against, so no error is returned.
  EXPECT_FALSE(check_query_spread(std::vector<GeoCoord>{}, queries).has_value());
}

TEST(GeoBlend, WeightsFromErrors) {
  // Expectations: errors 0.3 and 0.2 give 1, 0.2 and 0.4 give 0.5, two zeros give 1, and NaN in
  // either argument gives 0.
  EXPECT_EQ(geo_blend_weight(0.3, 0.2), 1.0);
  EXPECT_EQ(geo_blend_weight(0.2, 0.4), 0.5);
  EXPECT_EQ(geo_blend_weight(0.0, 0.0), 1.0);
  EXPECT_EQ(geo_blend_weight(kNaN, 0.4), 0.0);
  EXPECT_EQ(geo_blend_weight(0.2, kNaN), 0.0);
  EXPECT_EQ(geo_blend_weight(0.0, 1e-12), 1.0 - 1e-12 / 1e-10);  // a tiny local error is measured against the floor
}

TEST(GeoTraining, ThirtyOneRowsTrainWithBandwidthThirtyAndThirtyDoNot) {
  // The minimum neighbourhood is 30, and each location has at most n - 1 neighbours, so bandwidth
  // 30 needs at least 31 rows; a bandwidth below 30 is taken as an explicit toy choice and passes
  // with 30 rows.
  EXPECT_TRUE(small_config(on_a_line(31), 30).train_geo(task_of(31)).ok());
  EXPECT_TRUE(small_config(on_a_line(30), 29).train_geo(task_of(30)).ok());
  auto refused = small_config(on_a_line(30), 30).train_geo(task_of(30));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), TorvoError::Kind::InvalidParameter);
  EXPECT_EQ(refused.error().display(),
            "invalid parameter: bandwidth 30 cannot be honoured with n=30 samples: it would be clamped to n-1=29 "
            "neighbours, below the 30-neighbour minimum for reliable geographically weighted fits. Provide at least "
            "31 samples, or explicitly request a sub-minimum bandwidth by setting bandwidth below 30 for toy data");
}

TEST(GeoTraining, RefusalsInTheirOrder) {
  // Checks run in order: the coordinate count first, then finite coordinates, then alpha.
  auto short_coords = small_config(on_a_line(9), 5).train_geo(task_of(10));
  ASSERT_FALSE(short_coords.ok());
  EXPECT_EQ(short_coords.error().display(), "dimension mismatch: expected 10, got 9");
  auto c = on_a_line(10);
  c[3].second = kNaN;
  c[6].first = std::numeric_limits<double>::infinity();
  auto bad = small_config(c, 5).train_geo(task_of(10));
  ASSERT_FALSE(bad.ok());
  // Indices 3 and 6 are both non-finite, and only the lowest, 3, is reported.
  EXPECT_EQ(bad.error().display(),
            "invalid parameter: non-finite coordinate at index 3: (3, NaN) \u2014 every sample needs a finite georeference");
  for (const double a : {kNaN, std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    GeoXGBoost cfg = small_config(on_a_line(10), 5);
    cfg.alpha = a;
    auto r = cfg.train_geo(task_of(10));
    ASSERT_FALSE(r.ok());
    // The refused alpha is printed through number_text, so NaN and both infinities appear in that
    // function's form.
    EXPECT_EQ(r.error().display(), "invalid parameter: alpha must be finite, got " + number_text(a));
  }
}

TEST(GeoTraining, FixedAlphaIsEveryBlendWeightAndLocalModelsNeedThreeNeighbours) {
  for (const double a : {0.0, 0.5, 2.0, -1.0}) {
    GeoXGBoost cfg = small_config(on_a_line(12), 6);
    cfg.alpha = a;
    auto trained = cfg.train_geo(task_of(12));
    ASSERT_TRUE(trained.ok());
    // A fixed alpha becomes every blend weight unchanged, including 0, a negative value and a
    // value above 1.
    EXPECT_EQ((*trained)->blend_weights, std::vector<double>(12, a));
  }
  // k = 3 on a line: the ends have 1 positive neighbour, inner locations 2: no local model anywhere.
  auto none = small_config(on_a_line(12), 3).train_geo(task_of(12));
  ASSERT_TRUE(none.ok());
  for (std::size_t i = 0; i < 12; ++i) {
    EXPECT_EQ((*none)->local_models[i], nullptr);
    EXPECT_FALSE((*none)->local_importances[i].has_value());
  }
  // Bandwidth 0 on scattered data: no local model either; on one shared point every location has one.
  auto zero = small_config(on_a_line(12), 0).train_geo(task_of(12));
  ASSERT_TRUE(zero.ok());
  EXPECT_EQ((*zero)->local_models[5], nullptr);
  // On six identical points each location has five neighbours of weight 1, enough for a local
  // model everywhere.
  auto shared = small_config(std::vector<GeoCoord>(6, {2.0, 3.0}), 0).train_geo(task_of(6));
  ASSERT_TRUE(shared.ok());
  for (const auto& model : (*shared)->local_models) EXPECT_NE(model, nullptr);
}

TEST(GeoTraining, OneRowTrainsWithoutLocalModels) {
  auto one = small_config(on_a_line(1), 5).train_geo(task_of(1));
  ASSERT_TRUE(one.ok());
  EXPECT_EQ((*one)->local_models.size(), 1u);
  EXPECT_EQ((*one)->local_models[0], nullptr);
  EXPECT_EQ((*one)->blend_weights, std::vector<double>{1.0});  // in-sample error equals the fallback's
}

TEST(GeoTrainedModel, ImportancesAreTheMeanOverReportingLocationsElseTheGlobalModels) {
  // Bandwidth 3 leaves every location without local importances, so the model falls back to the
  // global one.
  auto trained = small_config(on_a_line(12), 3).train_geo(
      with_feature_names(task_of(12), {"north", "east"}).value());
  ASSERT_TRUE(trained.ok());
  TrainedGeoXGBoost& model = **trained;
  // No local importances: the global model's, under the task's names.
  auto global = model.feature_importance();
  ASSERT_TRUE(global.has_value());
  EXPECT_EQ(global, model.global_model->feature_importance());
  EXPECT_EQ((*global)[0].first, "north");
  // Only locations 2 and 7 report: 0.625 = (0.25 + 1.0) / 2 and 0.375 = (0.75 + 0.0) / 2, so the
  // ten locations without importances are left out of the mean rather than counted as zeros.
  model.local_importances[2] = FeatureImportanceList{{"x0", 0.25}, {"x1", 0.75}};
  model.local_importances[7] = FeatureImportanceList{{"x0", 1.0}, {"x1", 0.0}};
  EXPECT_EQ(model.feature_importance(), (FeatureImportanceList{{"x0", 0.625}, {"x1", 0.375}}));
}

TEST(GeoTrainedModel, PredictRefusesAnotherColumnCount) {
  auto trained = small_config(on_a_line(12), 5).train_geo(task_of(12));
  ASSERT_TRUE(trained.ok());
  auto wide = (*trained)->predict(Matrix(2, 3));
  ASSERT_FALSE(wide.ok());
  // The model learned 2 columns, so 3 is refused by predict and by predict_spatial alike.
  EXPECT_EQ(wide.error().display(), "dimension mismatch: expected 2, got 3");
  const std::vector<GeoCoord> q = {{0.0, 0.0}, {1.0, 0.0}};
  EXPECT_EQ((*trained)->predict_spatial(Matrix(2, 3), q).error().display(), "dimension mismatch: expected 2, got 3");
  const std::vector<GeoCoord> bad = {{0.0, 0.0}, {kNaN, 0.0}};
  // A finite column count lets the coordinate check run, and it names the NaN query at index 1.
  EXPECT_EQ((*trained)->predict_spatial(Matrix(2, 2), bad).error().display(),
            "invalid parameter: non-finite coordinate at index 1: (NaN, 0) \u2014 every sample needs a finite "
            "georeference");
}

TEST(GeoSweep, CriterionIsInfiniteWithoutLocalModelsAndTheFirstMinimumWins) {
  GeoXGBoost cfg = small_config(on_a_line(12), 30);
  // With no local model the criterion is positive infinity rather than an error.
  auto none = cfg.loo_cv_criterion(task_of(12), 0);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, std::numeric_limits<double>::infinity());
  const double inf = std::numeric_limits<double>::infinity();
  using Pairs = std::vector<std::pair<std::uint64_t, double>>;
  // When all criteria are infinite the first candidate wins; among equal minima the earlier one
  // wins; a NaN in first place is kept even against a later 1.0.
  EXPECT_EQ(first_minimum(Pairs{{30, inf}, {40, inf}}), 0u);
  EXPECT_EQ(first_minimum(Pairs{{30, 2.0}, {40, 1.0}, {50, 1.0}}), 1u);
  EXPECT_EQ(first_minimum(Pairs{{30, kNaN}, {40, 1.0}}), 0u);
}

TEST(GeoSweep, RefusalsOfTheCoreSweep) {
  const std::uint64_t ok[] = {30};
  // With 30 rows no candidate can reach 30 neighbours, so the whole sweep is refused before any
  // candidate is tried.
  auto small = small_config(on_a_line(30), 30).select_bandwidth(task_of(30), ok);
  ASSERT_FALSE(small.ok());
  EXPECT_EQ(small.error().display(),
            "invalid parameter: dataset with n=30 samples cannot satisfy the 30-neighbour minimum: each location has "
            "at most n-1=29 neighbours, so every candidate bandwidth would silently clamp to the same value and the "
            "selection sweep would be meaningless. Bandwidth selection needs at least 31 samples; set the "
            "bandwidth parameter directly for toy data");
  const std::uint64_t low[] = {40, 29, 10};
  // The valid candidate 40 does not rescue the list: candidate 29 is below the minimum and is
  // named in the error.
  EXPECT_EQ(small_config(on_a_line(40), 30).select_bandwidth(task_of(40), low).error().display(),
            "invalid parameter: candidate bandwidth 29 is below the minimum of 30 neighbours: geographically "
            "weighted models are unreliable with fewer than ~30 units per neighbourhood. Set the bandwidth "
            "parameter directly if you really need a smaller value on toy data");
  // A mismatch between 39 coordinates and 40 rows is reported as a plain dimension mismatch.
  EXPECT_EQ(small_config(on_a_line(39), 30).select_bandwidth(task_of(40), ok).error().display(),
            "dimension mismatch: expected 40, got 39");
}

// The sweep's criterion and choice are the same on one thread and on all.
TEST(GeoSweep, SameCriteriaOnOneThreadAndOnAll) {
  std::vector<GeoCoord> c;
  // Irregular, partly coinciding positions give the 45 locations uneven neighbourhoods.
  for (std::size_t i = 0; i < 45; ++i) c.emplace_back(std::cos(static_cast<double>(i)) * i, std::sin(i * 0.7) * 9.0);
  const GeoXGBoost cfg = small_config(c, 30);
  const std::uint64_t candidates[] = {30, 35, 44};
  std::vector<GeoBandwidthSweep> runs;
  // The sweep runs once in a single-thread arena and once with automatic concurrency; criteria and
  // choice must match exactly.
  for (const int threads : {1, tbb::task_arena::automatic}) {
    tbb::task_arena arena(threads);
    arena.execute([&] { runs.push_back(cfg.select_bandwidth(task_of(45), candidates).value()); });
  }
  EXPECT_EQ(runs[0].criteria, runs[1].criteria);
  EXPECT_EQ(runs[0].best, runs[1].best);
  // A finite first criterion shows local models were fitted, so the comparison is not between two
  // infinities.
  EXPECT_TRUE(std::isfinite(runs[0].criteria[0].second));
}

// Every index runs, and the lowest failing one is reported, on one thread and on all.
TEST(GeoEveryIndex, RunsEveryIndexAndReportsTheLowestFailure) {
  for (const int threads : {1, tbb::task_arena::automatic}) {
    tbb::task_arena arena(threads);
    arena.execute([&] {
      std::atomic<std::size_t> ran{0};
      // Failures at 150, 37 and 120 must not stop the loop: all 200 calls run, counted atomically,
      // and the lowest failing index, 37, is reported whatever the thread order.
      auto r = map_every_index<int>(200, [&](std::size_t i) -> Result<int> {
        ran.fetch_add(1);
        if (i == 150 || i == 37 || i == 120) return TorvoError::other("fail " + std::to_string(i));
        return static_cast<int>(i);
      });
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().display(), "fail 37");
      EXPECT_EQ(ran.load(), 200u);
      // On success the results come back in index order: 0, 1, 4, 9, 16.
      auto fine = map_every_index<int>(5, [](std::size_t i) -> Result<int> { return static_cast<int>(i * i); });
      ASSERT_TRUE(fine.ok());
      EXPECT_EQ(*fine, (std::vector<int>{0, 1, 4, 9, 16}));
    });
  }
}

}  // namespace
}  // namespace torvo
