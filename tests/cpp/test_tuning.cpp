/*
 * Tests the tuning layer from parameter values up to AutoTuner. Configurations come from
 * sample_param_space, cartesian_product or RandomSearch and are scored by score_batch through a
 * ConfiguredLearnerFn that builds a learner per configuration. TuneResult::select_best then picks
 * a winner under fixed tie and NaN rules. Along the way the tests pin exact error texts, the order
 * in which draws are taken from the generator, the handling of non-finite-fit refusals as NaN
 * scores, and the error a batch reports when several configurations fail.
 */
#include <gtest/gtest.h>

#include <tbb/task_arena.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "learner/hist/lightgbm.hpp"
#include "learner/hist/xgboost.hpp"
#include "learner/knn/knn.hpp"
#include "learner/linear/regularized.hpp"
#include "learner/tree/random_forest.hpp"
#include "measure/measure.hpp"
#include "resample/resample.hpp"
#include "tuning/auto_tuner.hpp"
#include "tuning/grid_search.hpp"
#include "tuning/learner_factories.hpp"
#include "tuning_task.hpp"
#include "tuning/random_search.hpp"

using namespace torvo;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Short constructors for the three ParamValue kinds the tests build most often.
ParamValue f(double v) { return ParamValue::from_float(v); }
ParamValue i(std::int64_t v) { return ParamValue::from_int(v); }
ParamValue s(std::string v) { return ParamValue::from_str(std::move(v)); }

// Renders a configuration as "name=value " pairs in sorted name order with a trailing space, so
// the result does not depend on insertion order.
std::string config_text(const Configuration& c) {
  std::string out;
  for (const auto& name : sorted_names(c)) out += name + "=" + c.at(name).debug_text() + " ";
  return out;
}

}  // namespace

TEST(ParamValue, DebugTextsAndStringAccess) {
  // Floats print in shortest form and keep a ".0" on whole numbers. Small magnitudes switch to
  // exponent form between 1e-4 and 1e-7. Strings are quoted, with their quotes and backslashes
  // escaped.
  const std::vector<std::pair<ParamValue, std::string>> cases = {
      {f(0.5), "Float(0.5)"},       {f(2.0), "Float(2.0)"},        {f(1e-7), "Float(1e-7)"},
      {f(1e-4), "Float(0.0001)"},   {f(1.5e16), "Float(1.5e16)"},  {f(-0.0), "Float(-0.0)"},
      {f(kNaN), "Float(NaN)"},      {f(-kInf), "Float(-inf)"},     {i(3), "Int(3)"},
      {i(-7), "Int(-7)"},           {ParamValue::from_bool(true), "Bool(true)"},
      {s("a\"b\\"), "Str(\"a\\\"b\\\\\")"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(value.debug_text(), text);
  EXPECT_EQ(*s("huber").as_str(), "huber");
  // display prefixes the error kind, while text gives the bare message, as the next line shows.
  EXPECT_EQ(i(3).as_str().error().display(), "invalid parameter: expected a string parameter value, got Int(3)");
  EXPECT_EQ(f(0.5).as_str().error().text(), "expected a string parameter value, got Float(0.5)");
}

TEST(ParamSpace, ValidationMessages) {
  // Each entry is validated alone under the name 'p'; an empty message marks an entry that must
  // pass.
  const std::vector<std::pair<ParamDistribution, std::string>> refused = {
      {UniformRange{0, kInf}, "param 'p': Uniform bounds must be finite with low <= high, got (0, inf)"},
      {UniformRange{1, 0}, "param 'p': Uniform bounds must be finite with low <= high, got (1, 0)"},
      {UniformRange{kNaN, 1}, "param 'p': Uniform bounds must be finite with low <= high, got (NaN, 1)"},
      {LogUniformRange{0, 1}, "param 'p': LogUniform bounds must be finite with 0 < low <= high, got (0, 1)"},
      {LogUniformRange{-1, 1}, "param 'p': LogUniform bounds must be finite with 0 < low <= high, got (-1, 1)"},
      {LogUniformRange{1e-7, 0.5}, ""},  // valid
      {ChoiceList{}, "param 'p': Choice requires at least one value"},
  };
  for (const auto& [entry, message] : refused) {
    const Status status = validate_param_space(SearchSpace{{"p", entry}});
    if (message.empty()) {
      EXPECT_TRUE(status.ok());
    } else {
      ASSERT_FALSE(status.ok()) << message;
      EXPECT_EQ(status.error().kind(), TorvoError::Kind::InvalidParameter);
      EXPECT_EQ(status.error().text(), message);
    }
  }
  // Bounds in these messages print in plain decimal, so 1e-7 appears as 0.0000001.
  EXPECT_EQ(validate_param_space(SearchSpace{{"p", LogUniformRange{2, 1e-7}}}).error().text(),
            "param 'p': LogUniform bounds must be finite with 0 < low <= high, got (2, 0.0000001)");
  // Finite bounds whose width overflows could only be sampled as inf or NaN.
  const Status wide = validate_param_space(SearchSpace{{"p", UniformRange{-1e308, 1e308}}});
  ASSERT_FALSE(wide.ok());
  EXPECT_EQ(wide.error().text().rfind("param 'p': Uniform bounds must be finite with low <= high, got (-1", 0), 0u);
  EXPECT_TRUE(validate_param_space(SearchSpace{{"p", UniformRange{-1e307, 1e307}}}).ok());
  EXPECT_TRUE(validate_param_space({}).ok());
  // Equal bounds are a valid one-point range.
  EXPECT_TRUE(validate_param_space(SearchSpace{{"p", UniformRange{3, 3}}}).ok());
}

// Sampling visits names in sorted order whatever their insertion order, so a manual stream drawing
// a, b, c, d, e in turn must stay in step. Choices draw an index and log-uniform ranges draw
// uniformly between log10 bounds before raising 10 to the result.
TEST(ParamSpace, SamplingVisitsSortedNamesWithFixedDraws) {
  SearchSpace space;
  space["b"] = ChoiceList{{i(1), i(2)}};
  space["a"] = UniformRange{0.0, 1.0};
  space["c"] = LogUniformRange{1e-3, 10.0};
  space["d"] = UniformRange{5.0, 5.0};
  space["e"] = LogUniformRange{1.0, 1.0};
  for (std::uint64_t seed : {0u, 1u, 42u, 7777u}) {
    RandomStream drawn = RandomStream::seeded(seed);
    RandomStream manual = RandomStream::seeded(seed);
    for (int round = 0; round < 50; ++round) {
      const Configuration c = sample_param_space(space, drawn);
      ASSERT_EQ(c.size(), 5u);
      EXPECT_EQ(c.at("a"), f(manual.double_in(0.0, 1.0)));
      EXPECT_EQ(c.at("b"), manual.index_in(0, 2) == 0 ? i(1) : i(2));
      EXPECT_EQ(c.at("c"), f(std::pow(10.0, manual.double_in(std::log10(1e-3), std::log10(10.0)))));
      manual.next_u64();  // d: a range of one point still draws
      EXPECT_EQ(c.at("d"), f(5.0));
      // The fixed log-uniform range for e also takes one draw.
      manual.next_u64();
      EXPECT_EQ(c.at("e"), f(1.0));
    }
    // Equal next draws after 50 rounds show that sampling consumed no extra values.
    EXPECT_EQ(drawn.next_u64(), manual.next_u64());
  }
}

// 10^log10(3.3) is 3.2999999999999994: a draw that rounding puts outside the bounds is held to them.
TEST(ParamSpace, LogUniformDrawsStayWithinTheirBounds) {
  // Each pair is a single point or a span of one or two ulps, where rounding of the log and power
  // steps can land outside the bounds. The uniform q is checked alongside p.
  const std::vector<std::pair<double, double>> bounds = {
      {3.3, 3.3}, {0.7, 0.7}, {3.3, 3.3000000000000003}, {1e-300, 1e-300}, {123.456, 123.45600000000002}, {2.9, 3.3}};
  for (const auto& [low, high] : bounds) {
    const SearchSpace space{{"p", LogUniformRange{low, high}}, {"q", UniformRange{low, high}}};
    RandomStream stream = RandomStream::seeded(11);
    for (int round = 0; round < 200; ++round) {
      const Configuration c = sample_param_space(space, stream);
      for (const char* name : {"p", "q"}) {
        const double v = c.at(name).float_value();
        EXPECT_TRUE(low <= v && v <= high) << name << " drew " << v << " for (" << low << ", " << high << ")";
      }
    }
  }
  RandomStream stream = RandomStream::seeded(0);
  // A one-point log-uniform range yields exactly its bound.
  EXPECT_EQ(sample_param_space(SearchSpace{{"p", LogUniformRange{3.3, 3.3}}}, stream).at("p"), f(3.3));
}

// Products follow sorted names with the last name varying fastest. After c is added, entry 1 is
// a=x, b=1, c=1.5, and the count is 2·2·3 = 12.
TEST(ParamSpace, CartesianProductOrderAndEmptyCases) {
  ParamGrid grid;
  grid["b"] = {i(1), i(2)};
  grid["a"] = {s("x"), s("y")};
  std::vector<std::string> texts;
  for (const auto& c : cartesian_product(grid)) texts.push_back(config_text(c));
  EXPECT_EQ(texts, (std::vector<std::string>{"a=Str(\"x\") b=Int(1) ", "a=Str(\"x\") b=Int(2) ",
                                             "a=Str(\"y\") b=Int(1) ", "a=Str(\"y\") b=Int(2) "}));
  grid["c"] = {f(0.5), f(1.5), f(2.5)};
  EXPECT_EQ(cartesian_product(grid).size(), 12u);
  EXPECT_EQ(config_text(cartesian_product(grid)[1]), "a=Str(\"x\") b=Int(1) c=Float(1.5) ");

  // An empty grid yields one empty configuration, while a name with no values yields no
  // configurations at all.
  const auto empty_grid = cartesian_product({});
  ASSERT_EQ(empty_grid.size(), 1u);
  EXPECT_TRUE(empty_grid[0].empty());
  grid["d"] = {};
  EXPECT_TRUE(cartesian_product(grid).empty());
}

TEST(ParamSpace, SelectBestPrefersNumbersOverNaNAndKeepsTheTieRule) {
  struct Case {
    std::vector<double> scores;
    bool maximize;
    std::size_t chosen;
  };
  // Maximising keeps the last of equal best scores and minimising keeps the first. A NaN ranks
  // below any number, even -inf when maximising.
  const std::vector<Case> cases = {
      {{0.8, 0.9, 0.9}, true, 2},     // equal maxima: the last
      {{0.2, 0.1, 0.1}, false, 1},    // equal minima: the first
      {{0.5, kNaN, 0.3}, true, 0},    // a NaN never replaces a number
      {{kNaN, 0.1}, false, 1},        // a number always replaces a NaN
      {{kNaN, 0.1}, true, 1},
      {{0.4, kNaN}, false, 0},
      {{kNaN, kNaN, kNaN}, true, 2},  // NaNs are equal to each other
      {{kNaN, kNaN, kNaN}, false, 0},
      {{kNaN, 0.3, kNaN, 0.3}, true, 3},
      {{kNaN, 0.3, kNaN, 0.3}, false, 1},
      {{-kInf, kNaN}, true, 0},
      {{0.7}, false, 0},
  };
  for (const auto& c : cases) {
    std::vector<TrialResult> results;
    // Trial k carries the configuration k=k, so the chosen index can be read back from
    // best_params.
    for (std::size_t k = 0; k < c.scores.size(); ++k) results.push_back({Configuration{{"k", i(k)}}, c.scores[k]});
    const TuneResult r = TuneResult::select_best(results, "regr.rmse", c.maximize).value();
    EXPECT_EQ(r.best_params.at("k"), i(static_cast<std::int64_t>(c.chosen))) << c.maximize;
    EXPECT_EQ(r.all_results.size(), c.scores.size());
    EXPECT_EQ(r.measure, "regr.rmse");
    EXPECT_EQ(r.higher_is_better, c.maximize);
  }
  // An empty result list is an error, not an empty winner.
  const auto empty = TuneResult::select_best({}, "m", true);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().display(),
            "invalid parameter: tuning produced no candidates to select from (n_iter=0 or an empty grid?)");
}

// Learner names are case-sensitive and an unknown learner has no tunable parameters. Float counts
// truncate, so 49.99 gives 49 and negative or NaN counts give 0. Parameters a learner does not use
// are ignored, and unset ones keep defaults such as depth 10 and seed 42.
TEST(LearnerFactories, ReadTheirNamesWithTheirDefaults) {
  EXPECT_FALSE(make_learner_factory("RF").has_value());
  EXPECT_TRUE(tunable_parameters("svm").empty());
  for (const char* alias : {"rf", "random_forest"}) {
    const auto built = (**make_learner_factory(alias))({{"n_estimators", f(49.99)}}).value();
    const auto& forest = dynamic_cast<const RandomForest&>(*built);
    EXPECT_EQ(forest.n_estimators, 49u);
    EXPECT_EQ(forest.max_depth, 10u);
    EXPECT_EQ(forest.seed, 42u);
  }
  const auto factory = *make_learner_factory("rf");
  for (double bad : {-3.0, kNaN})
    EXPECT_EQ(dynamic_cast<const RandomForest&>(*(*factory)({{"n_estimators", f(bad)}}).value()).n_estimators, 0u);
  // An alpha given as Bool(true) leaves the ridge with alpha 1.0.
  EXPECT_EQ(dynamic_cast<const Ridge&>(*(**make_learner_factory("ridge"))({{"alpha", ParamValue::from_bool(true)}})
                                            .value())
                .alpha,
            1.0);
  const auto lgb = (**make_learner_factory("lightgbm"))({}).value();
  EXPECT_EQ(dynamic_cast<const LightGBM&>(*lgb).max_depth, 6u);
  const auto xgb = (**make_learner_factory("xgboost"))({{"objective", s("huber")}, {"huber_delta", f(2.5)},
                                                        {"unrelated", s("ignored")}})
                       .value();
  EXPECT_EQ(dynamic_cast<const XGBoost&>(*xgb).objective.kind, XGBObjective::Kind::Huber);
  EXPECT_EQ(dynamic_cast<const XGBoost&>(*xgb).objective.huber_delta, 2.5);

  // A string where a number is expected fails with kind Other, and its text wraps the
  // invalid-parameter message with the parameter's name.
  const auto str_value = (**make_learner_factory("knn"))({{"k", s("five")}});
  ASSERT_FALSE(str_value.ok());
  EXPECT_EQ(str_value.error().kind(), TorvoError::Kind::Other);
  EXPECT_EQ(str_value.error().display(),
            "invalid value for parameter 'k': invalid parameter: expected a numeric parameter value, got string "
            "\"five\"");
  EXPECT_EQ((**make_learner_factory("xgboost"))({{"objective", f(0.5)}}).error().display(),
            "invalid value for parameter 'objective': invalid parameter: expected a string parameter value, got "
            "Float(0.5)");
  EXPECT_EQ((**make_learner_factory("xgboost"))({{"objective", s("hinge")}}).error().display(),
            "invalid value for parameter 'objective': unknown objective 'hinge'; expected one of: squared_error, "
            "huber, poisson");
}

// score_batch keeps results in configuration order, each equal to scoring that configuration
// alone. When configurations 5, 9 and 13 all fail, the error reported is always the one from
// configuration 5, both on a single-thread arena and on default threading repeated five times.
TEST(TrialBatch, ResultsInOrderAndTheLowestFailingIndexWinsOnAnyThreadCount) {
  const RegressionTask task = small_regression();
  const CrossValidation cv(3, 42);
  const auto measure = std::make_unique<Rmse>();
  // Configurations 5, 9 and 13 cannot be built; the rest train a ridge of alpha = k.
  const ConfiguredLearnerFn factory = [](const Configuration& c) -> Result<LearnerPtr> {
    const auto k = c.at("k").int_value();
    if (k == 5 || k == 9 || k == 13) return TorvoError::other("bad " + std::to_string(k));
    auto l = std::make_unique<Ridge>();
    l->alpha = static_cast<double>(k);
    return LearnerPtr(std::move(l));
  };
  auto configs = [](std::int64_t n, std::int64_t from = 0) {
    std::vector<Configuration> out;
    for (std::int64_t k = from; k < from + n; ++k) out.push_back({{"k", i(k)}});
    return out;
  };
  const auto all = score_batch(factory, configs(5), task, cv, *measure).value().results;
  ASSERT_EQ(all.size(), 5u);
  for (std::int64_t k = 0; k < 5; ++k) {
    EXPECT_EQ(all[k].first.at("k"), i(k));
    EXPECT_EQ(all[k].second, score_configuration(factory, {{"k", i(k)}}, task, cv, *measure).value());
  }
  std::vector<double> one_thread;
  // A task arena of one thread runs the batch serially; its scores must equal the parallel ones
  // exactly.
  tbb::task_arena(1).execute([&] {
    EXPECT_EQ(score_batch(factory, configs(20), task, cv, *measure).error().text(), "bad 5");
    for (const auto& r : score_batch(factory, configs(5), task, cv, *measure).value().results)
      one_thread.push_back(r.second);
  });
  for (int repeat = 0; repeat < 5; ++repeat)
    EXPECT_EQ(score_batch(factory, configs(20), task, cv, *measure).error().text(), "bad 5");
  for (std::size_t k = 0; k < 5; ++k) EXPECT_EQ(one_thread[k], all[k].second);
}

namespace {

// A learner that refuses every fit with the error it was given.
class RefusingLearner final : public Learner {
 public:
  // Holds the error that each train_regress call returns.
  explicit RefusingLearner(TorvoError error) : error_(std::move(error)) {}
  std::string_view id() const override { return "refusing"; }
  Result<TrainedModelPtr> train_regress(const RegressionTask&) const override { return error_; }
  LearnerCapabilities properties() const override { return {}; }

 private:
  TorvoError error_;
};

// A learner that trains a ridge on the whole task but refuses any smaller one (every fold) as a fit
// whose numbers would not be finite.
class FoldRefusingLearner final : public Learner {
 public:
  // whole is the row count of the full task; any task with fewer rows, such as a fold, is refused
  // with a non-finite-parameters error carrying text.
  FoldRefusingLearner(std::size_t whole, std::string text) : whole_(whole), text_(std::move(text)) {}
  std::string_view id() const override { return "fold_refusing"; }
  Result<TrainedModelPtr> train_regress(const RegressionTask& task) const override {
    if (task.n_rows() < whole_) return TorvoError::non_finite_parameters(text_);
    return Ridge().train_regress(task);
  }
  LearnerCapabilities properties() const override { return {}; }

 private:
  std::size_t whole_;
  std::string text_;
};

}  // namespace

// A trial whose learner refuses because its trained numbers would not be finite scores NaN; any other
// refusal, even one with the very same text, stops the search.
TEST(TrialBatch, ANonFiniteFitRefusalScoresNaNAndNothingElseDoes) {
  const RegressionTask task = small_regression();
  const CrossValidation cv(3, 42);
  const Rmse measure;
  // The refusals for k = 1 and k = 2 share this text and differ only in error kind.
  const std::string text = "ridge alpha is NaN; the model's coefficients would not be finite";
  const ConfiguredLearnerFn factory = [&](const Configuration& c) -> Result<LearnerPtr> {
    const auto k = c.at("k").int_value();
    if (k == 1) return LearnerPtr(std::make_unique<RefusingLearner>(TorvoError::non_finite_parameters(text)));
    if (k == 2) return LearnerPtr(std::make_unique<RefusingLearner>(TorvoError::invalid_parameter(text)));
    auto l = std::make_unique<Ridge>();
    l->alpha = static_cast<double>(k);
    return LearnerPtr(std::move(l));
  };
  // The non-finite refusal at k = 1 scores NaN while the trials around it still score normally.
  const auto scored = score_batch(factory, {{{"k", i(0)}}, {{"k", i(1)}}, {{"k", i(3)}}}, task, cv, measure);
  ASSERT_TRUE(scored.ok()) << scored.error().display();
  EXPECT_FALSE(std::isnan(scored.value().results[0].second));
  EXPECT_TRUE(std::isnan(scored.value().results[1].second));
  EXPECT_FALSE(std::isnan(scored.value().results[2].second));
  EXPECT_TRUE(std::isnan(score_configuration(factory, {{"k", i(1)}}, task, cv, measure).value()));

  // An invalid-parameter refusal at k = 2 stops the batch before k = 1 is reached, and its error
  // is not marked as a non-finite fit.
  const auto stopped = score_batch(factory, {{{"k", i(0)}}, {{"k", i(2)}}, {{"k", i(1)}}}, task, cv, measure);
  ASSERT_FALSE(stopped.ok());
  EXPECT_FALSE(stopped.error().is_non_finite_fit());
  EXPECT_EQ(stopped.error().text(), text);

  // Ridge's own refusal of a NaN alpha is the one that scores NaN.
  const GridSearch grid{[](const Configuration& c) { return (**make_learner_factory("ridge"))(c); },
                        ParamGrid{{"alpha", {f(kNaN), f(2.0)}}}};
  // The NaN alpha comes first in the grid and scores NaN, so the finite alpha 2.0 wins.
  const TuneResult tuned = grid.tune_regress(task, cv, measure).value();
  EXPECT_TRUE(std::isnan(tuned.all_results[0].second));
  EXPECT_EQ(tuned.best_params.at("alpha"), f(2.0));
}

TEST(RandomSearch, DrawsDependOnlyOnSpaceCountAndSeed) {
  SearchSpace space{{"alpha", LogUniformRange{1e-3, 10.0}}, {"k", ChoiceList{{i(1), i(3), i(5)}}}};
  // Built without a factory, since only drawing is tested, with 8 iterations and seed 11.
  RandomSearch search{nullptr, space, 8, 11};
  const auto first = search.draw_configurations().value();
  ASSERT_EQ(first.size(), 8u);
  // Each call restarts from the seed, so repeated draws are identical and match sample_param_space
  // on a stream seeded with 11.
  EXPECT_EQ(first, search.draw_configurations().value());
  RandomStream stream = RandomStream::seeded(11);
  for (const auto& c : first) EXPECT_EQ(c, sample_param_space(space, stream));
  search.seed = 12;
  EXPECT_NE(first, search.draw_configurations().value());
  search.n_iter = 0;
  EXPECT_TRUE(search.draw_configurations().value().empty());
  // The space is validated before drawing, so an empty choice list returns its validation error.
  search.space["bad"] = ChoiceList{};
  EXPECT_EQ(search.draw_configurations().error().text(), "param 'bad': Choice requires at least one value");
}

TEST(AutoTuner, TunesRefitsAndForwardsTheRefittedModel) {
  const RegressionTask task = small_regression();
  // Each tuner uses the ridge factory with 4-fold cross-validation, RMSE and seed 42, and differs
  // only in its search spec.
  auto make = [](TunerSpec spec) {
    return AutoTuner(std::move(spec), *make_learner_factory("ridge"), std::make_unique<CrossValidation>(4, 3),
                     std::make_unique<Rmse>(), 42);
  };
  // An empty grid scores the factory's defaults once and refits them.
  const auto defaults = make({TunerSpec::Grid{}}).fit_regress(task).value();
  ASSERT_EQ(defaults->all_results.size(), 1u);
  EXPECT_TRUE(defaults->best_params.empty());
  EXPECT_EQ(defaults->best_score, defaults->all_results[0].second);
  // The refitted model returns no serializable form.
  EXPECT_EQ(defaults->to_serializable(), nullptr);

  const AutoTuner grid = make({TunerSpec::Grid{{{"alpha", {f(100.0), f(0.001), f(10.0)}}}}});
  const auto tuned = grid.fit_regress(task).value();
  // Among the three alphas the smallest gives the lowest RMSE on this task. The refit must then
  // predict exactly like a ridge of that alpha trained directly on every row.
  EXPECT_EQ(tuned->best_params.at("alpha"), f(0.001));
  Ridge direct;
  direct.alpha = 0.001;
  const auto direct_model = direct.train_regress(task).value();
  EXPECT_EQ(std::get<RegressionPrediction>(tuned->predict(task.x()).value()).predicted,
            std::get<RegressionPrediction>(direct_model->predict(task.x()).value()).predicted);
  // Prediction on a 2×5 zero matrix is refused.
  EXPECT_FALSE(tuned->predict(Matrix(2, 5)).ok());

  const AutoTuner random = make({TunerSpec::Random{6, {{"alpha", LogUniformRange{1e-3, 10.0}}}}});
  const auto once = random.fit_regress(task).value();
  const auto twice = random.fit_regress(task).value();
  // A random spec repeats its scores and winner across fits because the tuner's seed fixes the
  // draws.
  EXPECT_EQ(once->all_results, twice->all_results);
  EXPECT_EQ(once->best_params, twice->best_params);

  // Zero random iterations fail in selection, and text omits the "invalid parameter: " prefix that
  // display would add.
  EXPECT_EQ(make({TunerSpec::Random{0, {}}}).fit_regress(task).error().text(),
            "tuning produced no candidates to select from (n_iter=0 or an empty grid?)");
  EXPECT_EQ(make({TunerSpec::Grid{{{"alpha", {s("big")}}}}}).fit_regress(task).error().text(),
            "invalid value for parameter 'alpha': invalid parameter: expected a numeric parameter value, got string "
            "\"big\"");
}

// Every trial refused for a non-finite fit leaves no score to report: each strategy gives the winning
// trial's refusal, although the refit on every row would train. Some trials refused: the search goes
// on and the best unrefused trial wins.
TEST(AutoTuner, EveryTrialRefusedGivesTheWinnersRefusalOnEveryStrategy) {
  const RegressionTask task = small_regression();
  // k = 0 trains a ridge; any other k refuses every fold, as "refused k".
  const auto build = std::make_shared<const ConfiguredLearnerFn>([&](const Configuration& c) -> Result<LearnerPtr> {
    const auto k = c.at("k").int_value();
    if (k == 0) return LearnerPtr(std::make_unique<Ridge>());
    return LearnerPtr(std::make_unique<FoldRefusingLearner>(task.n_rows(), "refused " + std::to_string(k)));
  });
  // A k = 1 learner trains on the full task, so its refusals come only from the smaller fold
  // tasks.
  ASSERT_TRUE((*build)({{"k", i(1)}}).value()->train_regress(task).ok());
  auto tuner = [&](TunerSpec spec, std::unique_ptr<Measure> measure) {
    return AutoTuner(std::move(spec), build, std::make_unique<CrossValidation>(4, 3), std::move(measure), 42);
  };
  auto strategies = [](std::vector<ParamValue> ks) {
    const SearchSpace space{{"k", ChoiceList{ks}}};
    // The same single-parameter space is given to grid, random, hyperband and bayesian specs.
    return std::vector<std::pair<std::string, TunerSpec>>{{"grid", {TunerSpec::Grid{{{"k", ks}}}}},
                                                          {"random", {TunerSpec::Random{6, space}}},
                                                          {"hyperband", {TunerSpec::Hyperband{4, 2, space}}},
                                                          {"bayesian", {TunerSpec::Bayesian{6, 2, space}}}};
  };
  // With only k = 1 every trial scores NaN, and each strategy returns the winning trial's
  // non-finite refusal instead of a refit.
  for (auto& [name, spec] : strategies({i(1)})) {
    const auto fitted = tuner(std::move(spec), std::make_unique<Rmse>()).fit_regress(task);
    // The streamed message is built only when the assertion fails, that is, when fitted holds a
    // value.
    ASSERT_FALSE(fitted.ok()) << name << " best score " << fitted.value()->best_score;
    EXPECT_TRUE(fitted.error().is_non_finite_fit()) << name;
    EXPECT_EQ(fitted.error().text(), "refused 1") << name;
  }
  // The winner among NaNs: the first when minimising, the last when maximising.
  const ParamGrid both{{"k", {i(1), i(2)}}};
  // Both trials score NaN, so the tie rule decides: RMSE minimises and keeps the first (k = 1),
  // while R² maximises and keeps the last (k = 2).
  EXPECT_EQ(tuner({TunerSpec::Grid{both}}, std::make_unique<Rmse>()).fit_regress(task).error().text(), "refused 1");
  EXPECT_EQ(tuner({TunerSpec::Grid{both}}, std::make_unique<RSquared>()).fit_regress(task).error().text(),
            "refused 2");

  // The score k = 0 gets alone, used as the baseline for the mixed searches below.
  const double alone =
      tuner({TunerSpec::Grid{{{"k", {i(0)}}}}}, std::make_unique<Rmse>()).fit_regress(task).value()->best_score;
  // With k = 0 available, every strategy picks it with a finite score despite the refused trials.
  for (auto& [name, spec] : strategies({i(1), i(0)})) {
    const auto fitted = tuner(std::move(spec), std::make_unique<Rmse>()).fit_regress(task);
    ASSERT_TRUE(fitted.ok()) << name << ": " << fitted.error().display();
    EXPECT_EQ(fitted.value()->best_params.at("k"), i(0)) << name;
    EXPECT_FALSE(std::isnan(fitted.value()->best_score)) << name;
    if (name != "hyperband") {
      EXPECT_EQ(fitted.value()->best_score, alone) << name;  // the same four folds
    }
  }
}
