/*
 * Checks the tuning strategies against hand-worked expectations: the Hyperband rung schedule, the
 * trials a Hyperband run records and their scores, the order of its refusals, score ranking with
 * NaN and ties, the TPE bandwidth rule and proposal draws, and the AutoTuner arms. Most tests
 * replay the tuner's random stream by hand from the same seed with sample_param_space, so they
 * depend on the exact order in which each strategy consumes draws. Several rerun a tuning inside a
 * one-thread task_arena and require identical results, so trial order and scores must not depend
 * on thread scheduling.
 */
#include <gtest/gtest.h>

#include <tbb/task_arena.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "learner/linear/regularized.hpp"
#include "measure/measure.hpp"
#include "resample/resample.hpp"
#include "tuning/auto_tuner.hpp"
#include "tuning/bayesian.hpp"
#include "tuning/hyperband.hpp"
#include "tuning/learner_factories.hpp"
#include "tuning_task.hpp"

using namespace torvo;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

ParamValue f(double v) { return ParamValue::from_float(v); }
ParamValue s(std::string v) { return ParamValue::from_str(std::move(v)); }

// Wraps the "ridge" factory as a ConfiguredLearnerFn that builds a ridge learner for the
// configuration it is given, looking the factory up again on each call.
ConfiguredLearnerFn ridge_factory() { return [](const Configuration& c) { return (**make_learner_factory("ridge"))(c); }; }

// One log-uniform parameter, alpha in [1e-3, 100], shared by every test that actually fits ridge.
const SearchSpace kAlphaSpace{{"alpha", LogUniformRange{1e-3, 100.0}}};

}  // namespace

// Each case lists the rungs as (configurations, folds) pairs, flattened across brackets with the
// most aggressive bracket first; for R = 5, eta = 3 that is 3 configurations at 2 folds, the best
// 1 at 5, then a fresh bracket of 2 at 5. R = 0 yields the same single rung as R = 1, so the fold
// count never drops below 2.
TEST(Hyperband, ScheduleFollowsTheWorkedTable) {
  struct Case {
    std::uint64_t r, eta;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> rungs;
  };
  const std::vector<Case> cases = {
      {5, 3, {{3, 2}, {1, 5}, {2, 5}}},
      {10, 3, {{9, 2}, {3, 6}, {1, 10}, {5, 3}, {1, 9}, {3, 10}}},
      {1, 2, {{1, 2}}},
      {0, 2, {{1, 2}}},
      {100, 3, {{81, 2}, {27, 6}, {9, 18}, {3, 54}, {1, 100}, {34, 3}, {11, 9}, {3, 27}, {1, 81}, {15, 11},
                {5, 33}, {1, 99}, {8, 33}, {2, 99}, {5, 100}}},
  };
  for (const auto& c : cases) {
    // No factory and an empty space suffice here, since the schedule depends only on R and eta.
    Hyperband hb{nullptr, {}, c.r, c.eta, 42};
    std::vector<std::pair<std::uint64_t, std::uint64_t>> got;
    for (const auto& rung : hb.schedule()) got.emplace_back(rung.configurations, rung.folds);
    EXPECT_EQ(got, c.rungs) << c.r << " " << c.eta;
  }
}

TEST(Hyperband, RunsTheRungsAndKeepsEveryTrial) {
  const RegressionTask task = small_regression();
  const Rmse measure;
  const Hyperband hb{ridge_factory(), kAlphaSpace, 5, 3, 9};
  const TuneResult result = hb.tune_regress(task, measure).value();
  ASSERT_EQ(result.all_results.size(), 6u);
  // Bracket 1: three draws with 2 folds, the best of them again with 5; bracket 0: two new draws with 5.
  RandomStream stream = RandomStream::seeded(9);
  // Five sequential draws from seed 9: the tuner takes three for bracket 1 and then two for
  // bracket 0, and promoting the best of three draws nothing.
  std::vector<Configuration> drawn;
  for (int k = 0; k < 5; ++k) drawn.push_back(sample_param_space(kAlphaSpace, stream));
  // Uses the same seed 9 for the folds as the tuner does, so the recomputed scores must equal the
  // recorded ones exactly, not just closely.
  const auto score = [&](const Configuration& c, std::size_t folds) {
    return score_configuration(hb.factory, c, task, CrossValidation(folds, 9), measure).value();
  };
  // Rmse is lower-is-better; the strict < keeps the earliest of tied scores, which is the trial
  // the tuner must promote.
  std::size_t best_of_three = 0;
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(result.all_results[k].first, drawn[k]);
    EXPECT_EQ(result.all_results[k].second, score(drawn[k], 2));
    if (result.all_results[k].second < result.all_results[best_of_three].second) best_of_three = k;
  }
  EXPECT_EQ(result.all_results[3].first, drawn[best_of_three]);
  EXPECT_EQ(result.all_results[3].second, score(drawn[best_of_three], 5));
  EXPECT_EQ(result.all_results[4].first, drawn[3]);
  EXPECT_EQ(result.all_results[5].second, score(drawn[4], 5));
  // The same tuning on a single thread must record the same trials in the same order with
  // bit-equal scores.
  TuneResult one_thread;
  tbb::task_arena(1).execute([&] { one_thread = hb.tune_regress(task, measure).value(); });
  EXPECT_EQ(one_thread.all_results, result.all_results);
}

TEST(Hyperband, RefusalsComeBeforeAnyDraw) {
  const RegressionTask task = small_regression();
  const Rmse measure;
  const SearchSpace bad{{"alpha", UniformRange{1.0, 0.0}}};
  // Both eta and the space are bad, and the eta refusal wins, so parameters are checked before the
  // space; display() carries the "invalid parameter:" prefix.
  EXPECT_EQ(Hyperband({ridge_factory(), bad, 5, 1, 1}).tune_regress(task, measure).error().display(),
            "invalid parameter: Hyperband eta must be >= 2, got 1");
  EXPECT_EQ(Hyperband({ridge_factory(), bad, 5, 3, 1}).tune_regress(task, measure).error().text(),
            "param 'alpha': Uniform bounds must be finite with low <= high, got (1, 0)");
  // R = 50 on 40 rows: the fourth rung of the first bracket needs 50 folds.
  EXPECT_EQ(Hyperband({ridge_factory(), kAlphaSpace, 50, 3, 1}).tune_regress(task, measure).error().text(),
            "CrossValidation with 50 folds requires at least 50 samples, got 40");
  // A huge R fails at once instead of drawing its huge first bracket.
  EXPECT_FALSE(Hyperband({ridge_factory(), kAlphaSpace, 1000000000, 3, 1}).tune_regress(task, measure).ok());
}

TEST(Hyperband, RankingPutsNaNLastAndKeepsTies) {
  const std::vector<double> scores = {0.5, kNaN, 0.7, 0.1, 0.7, kNaN};
  // true sorts high scores first, false low scores first; either way the two NaN entries go last
  // and ties (the two 0.7s, indices 2 and 4) keep index order.
  EXPECT_EQ(rank_scores(scores, true), (std::vector<std::size_t>{2, 4, 0, 3, 1, 5}));
  EXPECT_EQ(rank_scores(scores, false), (std::vector<std::size_t>{3, 0, 2, 4, 1, 5}));
  std::vector<double> many;
  // Sixty scores with a NaN at every seventh index and the rest in 0..10, giving many ties to
  // exercise the stable order.
  for (int k = 0; k < 60; ++k) many.push_back(k % 7 == 0 ? kNaN : static_cast<double>((k * 37) % 11));
  const auto order = rank_scores(many, true);
  for (std::size_t k = 1; k < order.size(); ++k) {
    const double a = many[order[k - 1]], b = many[order[k]];
    // Each adjacent pair must be descending, tied in index order, or have a NaN in second place,
    // and a NaN may never precede a number.
    EXPECT_TRUE(std::isnan(b) || (!std::isnan(a) && (a > b || (a == b && order[k - 1] < order[k]))));
  }
}

TEST(Tpe, BandwidthRule) {
  // Fewer than two values give bandwidth 1; for two values the factor is 2^-0.2, the spread of {1,
  // 3} counts as 1, and a zero spread is floored to 1e-10.
  EXPECT_EQ(tpe_bandwidth({}), 1.0);
  EXPECT_EQ(tpe_bandwidth({3.0}), 1.0);
  EXPECT_EQ(tpe_bandwidth({1.0, 3.0}), std::pow(2.0, -0.2));
  EXPECT_EQ(tpe_bandwidth({5.0, 5.0}), 1e-10 * std::pow(2.0, -0.2));
}

TEST(Tpe, FirstFourTrialsAreRandomWhateverNInitial) {
  const RegressionTask task = small_regression();
  const Rmse measure;
  const CrossValidation cv(3, 5);
  for (std::uint64_t n_initial : {0u, 2u, 4u, 9u}) {
    // The arguments after the space are the trial count 4, n_initial, 0.25, 24 candidates and seed
    // 17; even with n_initial 0 all four trials must equal plain draws from seed 17.
    const BayesianOptimizer bo{ridge_factory(), kAlphaSpace, 4, n_initial, 0.25, 24, 17};
    const TuneResult r = bo.tune_regress(task, cv, measure).value();
    RandomStream stream = RandomStream::seeded(17);
    for (const auto& trial : r.all_results) EXPECT_EQ(trial.first, sample_param_space(kAlphaSpace, stream));
  }
  // Twelve trials, so TPE proposals beyond the random start are also compared across thread
  // counts.
  const BayesianOptimizer bo{ridge_factory(), kAlphaSpace, 12, 2, 0.25, 24, 17};
  const TuneResult a = bo.tune_regress(task, cv, measure).value();
  EXPECT_EQ(a.all_results.size(), 12u);
  TuneResult b;
  tbb::task_arena(1).execute([&] { b = bo.tune_regress(task, cv, measure).value(); });
  EXPECT_EQ(a.all_results, b.all_results);
  // Zero iterations yield no trials, and the tuner refuses rather than returning an empty best.
  EXPECT_EQ(BayesianOptimizer({ridge_factory(), kAlphaSpace, 0, 2, 0.25, 24, 17}).tune_regress(task, cv, measure)
                .error()
                .text(),
            "tuning produced no candidates to select from (n_iter=0 or an empty grid?)");
}

TEST(Tpe, ProposalDrawsAndChoiceWeights) {
  const SearchSpace space{{"c", ChoiceList{{s("x"), s("y"), s("z")}}}};
  // Four trials all at "x": the good trial gives weights (2, 1, 1), the three bad ones (4, 1, 1), so
  // "y" and "z" score alike and beat "x"; the first of them drawn wins.
  std::vector<TrialResult> history;
  for (double score : {1.0, 2.0, 3.0, 4.0}) history.push_back({{{"c", s("x")}}, score});
  // No factory is needed, because sample_tpe only proposes from the history.
  const BayesianOptimizer bo{nullptr, space, 10, 0, 0.25, 24, 1};
  for (std::uint64_t seed = 0; seed < 20; ++seed) {
    RandomStream stream = RandomStream::seeded(seed);
    const Configuration got = bo.sample_tpe(history, true, stream);
    RandomStream manual = RandomStream::seeded(seed);
    Configuration expected = sample_param_space(space, manual);  // the fallback comes first
    bool found = false;
    // Replays the 24 candidates: each takes an index draw the test requires to be 0, then u in [0,
    // 4) over the good-side weights (2, 1, 1).
    for (int c = 0; c < 24; ++c) {
      EXPECT_EQ(manual.index_in(0, 1), 0u);
      double u = manual.double_in(0.0, 4.0);
      // Walks the cumulative weights: u = 2.5 leaves 0.5 after "x" and -0.5 after "y", so it picks
      // "y".
      const char* pick = (u -= 2.0) <= 0.0 ? "x" : (u -= 1.0) <= 0.0 ? "y" : "z";
      // "y" and "z" score alike and both beat "x", so the first candidate that is not "x" is the
      // answer.
      if (!found && std::string(pick) != "x") {
        expected = {{"c", s(pick)}};
        found = true;
      }
    }
    // If all 24 candidates land on "x", the answer is "x".
    if (!found) expected = {{"c", s("x")}};
    EXPECT_EQ(got, expected);
    // The proposal must consume exactly the fallback draw plus 24 candidate draws, no more and no
    // fewer.
    EXPECT_EQ(stream.next_u64(), manual.next_u64());
  }
  // Without candidates the fallback draw is the answer.
  const BayesianOptimizer none{nullptr, kAlphaSpace, 10, 0, 0.25, 0, 1};
  std::vector<TrialResult> numeric;
  for (double a : {0.5, 1.0, 2.0, 4.0}) numeric.push_back({{{"alpha", f(a)}}, a});
  RandomStream stream = RandomStream::seeded(3), manual = RandomStream::seeded(3);
  EXPECT_EQ(none.sample_tpe(numeric, false, stream), sample_param_space(kAlphaSpace, manual));
}

TEST(Tpe, UniformCandidatesStayInRangeAndNaNTrialsAreNeverGood) {
  const SearchSpace space{{"a", UniformRange{0.0, 10.0}}};
  std::vector<TrialResult> history;
  // The NaN trial sits at a far corner: were it counted good, candidates would crowd around 10.
  history.push_back({{{"a", f(10.0)}}, kNaN});
  // Scores equal the parameter, and with lower-is-better the good trials are the smallest, 1.0 and
  // 1.5.
  for (double a : {1.0, 1.5, 2.0, 8.0, 9.0}) history.push_back({{{"a", f(a)}}, a});
  const BayesianOptimizer bo{nullptr, space, 10, 0, 0.25, 24, 1};
  for (std::uint64_t seed = 0; seed < 30; ++seed) {
    RandomStream stream = RandomStream::seeded(seed);
    const double a = bo.sample_tpe(history, false, stream).at("a").float_value();
    // Candidates drawn around the trials must still be clipped to the Uniform bounds [0, 10].
    EXPECT_GE(a, 0.0);
    EXPECT_LE(a, 10.0);
    EXPECT_LT(a, 5.0);  // near the good trials 1.0 and 1.5
  }
}

TEST(AutoTuner, HyperbandAndBayesianArmsTuneAndRefit) {
  const RegressionTask task = small_regression();
  auto make = [](TunerSpec spec) {
    return AutoTuner(std::move(spec), *make_learner_factory("ridge"), std::make_unique<CrossValidation>(4, 3),
                     std::make_unique<Rmse>(), 42);
  };
  // Hyperband with R = 5 and eta = 3 records the same six trials as its schedule, 3 + 1 + 2.
  const auto hb = make({TunerSpec::Hyperband{5, 3, kAlphaSpace}}).fit_regress(task).value();
  EXPECT_EQ(hb->all_results.size(), 6u);
  // The first Bayesian field is the trial count, so seven trials are recorded.
  const auto bo = make({TunerSpec::Bayesian{7, 2, kAlphaSpace}}).fit_regress(task).value();
  EXPECT_EQ(bo->all_results.size(), 7u);
  // Each tuned model must predict exactly what ridge fitted on the whole task with the best alpha
  // predicts, so the tuner refits on all rows after the search.
  for (const auto* tuned : {hb.get(), bo.get()}) {
    Ridge direct;
    direct.alpha = tuned->best_params.at("alpha").float_value();
    EXPECT_EQ(std::get<RegressionPrediction>(tuned->predict(task.x()).value()).predicted,
              std::get<RegressionPrediction>(direct.train_regress(task).value()->predict(task.x()).value()).predicted);
  }
  // text() returns the bare message without the "invalid parameter:" prefix that display() adds.
  EXPECT_EQ(make({TunerSpec::Hyperband{5, 0, kAlphaSpace}}).fit_regress(task).error().text(),
            "Hyperband eta must be >= 2, got 0");
}
