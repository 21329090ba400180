// Threshold tuning: the candidates, the counting sweep against the literal walk, and the decision
// rule on fixed probabilities.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "registry/learner_factory.hpp"
#include "meta/threshold.hpp"
#include "platform/random_stream.hpp"
#include "score_model.hpp"

using namespace torvo;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

std::vector<std::unique_ptr<Measure>> label_measures() {
  std::vector<std::unique_ptr<Measure>> out;
  out.push_back(std::make_unique<F1Score>());
  out.push_back(std::make_unique<BalancedAccuracy>());
  out.push_back(std::make_unique<Accuracy>());
  out.push_back(std::make_unique<Precision>());
  out.push_back(std::make_unique<Recall>());
  out.push_back(std::make_unique<Mcc>());
  out.push_back(std::make_unique<CohensKappa>());
  return out;
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The measure's score of the labels threshold t gives the rows.
double score_at(const std::vector<double>& p, const std::vector<std::uint64_t>& truth, const Measure& m, double t) {
  ClassificationPrediction out;
  for (double q : p) out.predicted.push_back(q >= t ? 1 : 0);
  out.truth = truth;
  out.probabilities = Matrix(p.size(), 2);
  for (std::size_t i = 0; i < p.size(); ++i) {
    (*out.probabilities)(i, 0) = 1.0 - p[i];
    (*out.probabilities)(i, 1) = p[i];
  }
  return m.score(Prediction(std::move(out))).value();
}

}  // namespace

TEST(ThresholdCandidates, AreSortedDeduplicatedAndBracketed) {
  EXPECT_EQ(threshold_candidates(std::vector<double>{0.2, 0.2, 0.9}), (std::vector<double>{0.0, 0.2, 0.9, 1.9}));
  EXPECT_EQ(threshold_candidates(std::vector<double>{}), (std::vector<double>{0.0, 1.0}));
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(threshold_candidates(std::vector<double>{0.5, inf}), (std::vector<double>{0.0, 0.5, 1.0, inf}));
  // Within 2^-52 of the last kept candidate: the first of the run stays.
  EXPECT_EQ(threshold_candidates(std::vector<double>{1e-17, 0.3}), (std::vector<double>{0.0, 0.3, 1.3}));
  const auto nans = threshold_candidates(std::vector<double>{kNaN, 0.4, kNaN});
  ASSERT_EQ(nans.size(), 5u);
  EXPECT_EQ(nans[0], 0.0);
  EXPECT_EQ(nans[1], 0.4);
  EXPECT_EQ(nans[2], 1.4);
  EXPECT_TRUE(std::isnan(nans[3]) && std::isnan(nans[4]));
}

TEST(ThresholdTuning, APerfectRankingAppliesTheMidpointBelowTheSmallestSeparatingCandidate) {
  const std::vector<double> p{0.1, 0.35, 0.4, 0.8, 0.9};
  const std::vector<std::uint64_t> truth{0, 0, 1, 1, 1};
  for (const auto& m : label_measures()) {
    EXPECT_EQ(tune_threshold(p, truth, *m).value(), 0.375) << m->id();
    EXPECT_EQ(tune_threshold_literal(p, truth, *m).value(), 0.375) << m->id();
  }
}

// The winner labels the rows 1 from its own probability up; the threshold applied sits halfway down
// the gap to the next lower candidate, so no row changes its label, wherever that gap lies.
TEST(ThresholdTuning, TheAppliedThresholdIsTheMidpointOfTheGapBelowTheWinner) {
  const double inf = std::numeric_limits<double>::infinity();
  const double above_two = std::nextafter(2.0, 3.0);
  struct Case {
    const char* what;
    std::vector<double> p;
    std::vector<std::uint64_t> truth;
    double applied;
  };
  const std::vector<Case> cases = {
      {"the lowest candidate wins", {0.2, 0.7, 0.9}, {1, 1, 0}, 0.0},
      {"the candidate above all wins", {0.2, 0.7, 0.9}, {1, 0, 0}, 1.4},
      // The gap ends at 0.5 + 2^-52, dropped as a near-duplicate of 0.5; halfway to 0.5 would label it 1.
      {"a dropped near-duplicate ends the gap", {0.5, 0.5 + 0x1p-52, 0.5 + 0x3p-53}, {0, 0, 1}, 0.5 + 0x3p-53},
      {"adjacent doubles leave no midpoint", {2.0, above_two}, {0, 1}, above_two},
      {"no midpoint above minus infinity", {-inf, 0.5}, {0, 1}, 0.0},
      {"an infinite winner stays", {2.0, inf}, {0, 1}, inf},
      {"huge ends do not overflow", {1e308, 1.7e308}, {0, 1}, 1.35e308},
  };
  Accuracy accuracy;
  for (const auto& c : cases) {
    EXPECT_TRUE(same_bits(tune_threshold(c.p, c.truth, accuracy).value(), c.applied))
        << c.what << ": " << tune_threshold(c.p, c.truth, accuracy).value();
    EXPECT_TRUE(same_bits(tune_threshold_literal(c.p, c.truth, accuracy).value(), c.applied)) << c.what;
  }
  // Only a NaN candidate labels every row 0 here; it wins and is applied as it is.
  EXPECT_TRUE(std::isnan(tune_threshold(std::vector<double>{inf, kNaN}, std::vector<std::uint64_t>{0, 1}, accuracy)
                             .value()));
}

TEST(ThresholdTuning, TheSweepEqualsTheLiteralWalkBitForBit) {
  RandomStream rng = RandomStream::seeded(17);
  const double inf = std::numeric_limits<double>::infinity();
  for (int trial = 0; trial < 60; ++trial) {
    const std::size_t n = static_cast<std::size_t>(rng.unit_double() * 40.0);
    std::vector<double> p(n);
    std::vector<std::uint64_t> truth(n);
    const bool wide_truth = trial % 5 == 4;  // labels 2 and 3 as well
    for (std::size_t i = 0; i < n; ++i) {
      const double u = rng.unit_double();
      // Ties (coarse grid), near-duplicates within 2^-52, NaN and infinities.
      p[i] = u < 0.1 ? kNaN : u < 0.13 ? inf : u < 0.15 ? -inf : u < 0.3 ? 0.5 + 1e-17 * i
                                                               : std::round(u * 6.0) / 6.0;
      truth[i] = wide_truth ? static_cast<std::uint64_t>(rng.unit_double() * 4.0)
                            : static_cast<std::uint64_t>(rng.unit_double() < (trial % 3 == 0 ? 0.0 : 0.4));
    }
    for (const auto& m : label_measures()) {
      const auto fast = tune_threshold(p, truth, *m);
      const auto literal = tune_threshold_literal(p, truth, *m);
      ASSERT_TRUE(fast.ok() && literal.ok()) << m->id();
      EXPECT_TRUE(same_bits(fast.value(), literal.value()))
          << m->id() << " trial " << trial << ": " << fast.value() << " vs " << literal.value();
      // The threshold applied scores exactly as the best candidate does, or is 0.5 when the rows
      // cannot tell the candidates apart.
      double best = -inf;
      bool differ = false;
      const auto candidates = threshold_candidates(p);
      for (double t : candidates) {
        const double score = score_at(p, truth, *m, t);
        differ = differ || score != score_at(p, truth, *m, candidates[0]);
        if (score > best) best = score;
      }
      const bool one_class = std::count(truth.begin(), truth.end(), truth.empty() ? 0 : truth[0]) ==
                             static_cast<std::ptrdiff_t>(truth.size());
      if (one_class || !differ) {
        EXPECT_EQ(fast.value(), 0.5) << m->id() << " trial " << trial;
      } else {
        EXPECT_TRUE(same_bits(score_at(p, truth, *m, fast.value()), best)) << m->id() << " trial " << trial;
      }
    }
  }
}

// Rows that cannot tell the candidates apart leave the base's own rule, 0.5, in place of the
// lowest candidate (every row 1) or the one above them all (every row 0) that won by default.
TEST(ThresholdTuning, RowsThatCannotTellTheCandidatesApartKeepTheBaseRule) {
  struct Case {
    const char* what;
    std::vector<double> p;
    std::vector<std::uint64_t> truth;
  };
  const std::vector<Case> cases = {
      {"every row of class 0", {0.1, 0.3, 0.6, 0.8}, {0, 0, 0, 0}},
      {"every row of class 1", {0.1, 0.3, 0.6, 0.8}, {1, 1, 1, 1}},
      {"one row", {0.7}, {0}},
      {"one class of another label", {0.2, 0.9}, {3, 3}},
      {"no rows", {}, {}},
      // Every row the same probability: every candidate labels the rows all 1 or all 0, which the
      // measures `alike` names score alike.
      {"one probability for every row", {0.3, 0.3, 0.3, 0.3}, {0, 1, 0, 0}},
      {"no probability at all", {kNaN, kNaN, kNaN}, {0, 1, 0}},
  };
  const auto measures = label_measures();
  // The measures that score "all 1" and "all 0" alike when both classes occur.
  const auto alike = [](const Measure& m) {
    return m.id() == "classif.balanced_accuracy" || m.id() == "classif.recall" || m.id() == "classif.mcc" ||
           m.id() == "classif.kappa";
  };
  for (const auto& c : cases) {
    const bool one_probability = std::string(c.what) == "one probability for every row";
    for (const auto& m : measures) {
      if (one_probability && !alike(*m)) continue;
      EXPECT_TRUE(same_bits(tune_threshold(c.p, c.truth, *m).value(), 0.5)) << c.what << ", " << m->id();
      EXPECT_TRUE(same_bits(tune_threshold_literal(c.p, c.truth, *m).value(), 0.5)) << c.what << ", " << m->id();
    }
  }
  // One probability for every row under F1: "all 0" scores better here, and stays the choice, halfway
  // above the probability.
  F1Score f1;
  EXPECT_EQ(tune_threshold(std::vector<double>{0.3, 0.3, 0.3, 0.3}, std::vector<std::uint64_t>{0, 1, 0, 0}, f1)
                .value(),
            0.8);
  // Two classes, and the scores differ only by one candidate: the holdout tells, and the winner stays.
  EXPECT_EQ(tune_threshold(std::vector<double>{0.2, 0.6}, std::vector<std::uint64_t>{0, 1}, f1).value(), 0.4);
}

// A measure whose score does not follow the labels (one of the probabilities alone) scores every
// candidate alike; NaN scores are left aside. A stand-in gives fixed scores in candidate order.
TEST(ThresholdTuning, ScoresThatNeverDifferOrAreNaNKeepTheBaseRule) {
  struct Fixed final : Measure {
    std::vector<double> scores;
    mutable std::size_t next = 0;
    std::string_view id() const override { return "fixed"; }
    bool maximize() const override { return true; }
    Result<double> score(const Prediction&) const override { return scores[next++ % scores.size()]; }
  };
  const std::vector<double> p{0.2, 0.6, 0.9};  // candidates 0.0, 0.2, 0.6, 0.9, 1.9
  const std::vector<std::uint64_t> truth{0, 1, 1};
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* what;
    std::vector<double> scores;
    double applied;
  };
  const std::vector<Case> cases = {
      {"all equal", {0.7, 0.7, 0.7, 0.7, 0.7}, 0.5},
      {"zero and minus zero", {0.0, -0.0, 0.0, -0.0, 0.0}, 0.5},
      {"equal but for NaN", {kNaN, 0.7, kNaN, 0.7, 0.7}, 0.5},
      {"all NaN", {kNaN, kNaN, kNaN, kNaN, kNaN}, 0.5},
      {"all minus infinity", {-inf, -inf, -inf, -inf, -inf}, 0.5},
      {"one differs", {0.7, 0.7, 0.8, 0.7, 0.7}, 0.4},
      {"one differs after NaN", {kNaN, 0.7, 0.7, 0.8, 0.7}, 0.75},
      {"the lowest is best", {0.9, 0.7, 0.7, 0.7, 0.7}, 0.0},
  };
  for (const auto& c : cases) {
    Fixed m;
    m.scores = c.scores;
    EXPECT_TRUE(same_bits(tune_threshold(p, truth, m).value(), c.applied)) << c.what;
    EXPECT_EQ(m.next, 5u) << c.what;  // every candidate is scored
  }
}

TEST(ThresholdTuning, AMeasureErrorIsReturnedAsTheLiteralWalkReturnsIt) {
  const std::vector<double> p{0.2, 0.7};
  const std::vector<std::uint64_t> truth{0, kMaxClassLabel + 1};
  F1Score f1;
  EXPECT_EQ(tune_threshold(p, truth, f1).error().display(), tune_threshold_literal(p, truth, f1).error().display());
  // Probabilities and truth of different lengths are scored as the measure scores them.
  const std::vector<std::uint64_t> longer{0, 1, 1};
  for (const auto& m : label_measures())
    EXPECT_TRUE(same_bits(tune_threshold(p, longer, *m).value(), tune_threshold_literal(p, longer, *m).value()));
}

TEST(ThresholdPrediction, LabelsOneFromTheThresholdUpAndKeepsTheProbabilities) {
  TrainedThresholdedClassifier m;
  m.model = std::make_unique<ScoreModel>();
  m.threshold = 0.4;
  Matrix x(4, 2);
  const std::vector<double> q{0.39, 0.4, kNaN, 0.9};
  for (std::size_t r = 0; r < 4; ++r) x(r, 1) = q[r];
  auto p = std::get<ClassificationPrediction>(m.predict(x).value());
  EXPECT_EQ(p.predicted, (std::vector<std::uint64_t>{0, 1, 0, 1}));
  EXPECT_EQ((*p.probabilities)(3, 1), 0.9);
  m.threshold = -1.0;  // a one-entry row reads as probability 0
  EXPECT_EQ(std::get<ClassificationPrediction>(m.predict(Matrix(2, 1)).value()).predicted,
            (std::vector<std::uint64_t>{1, 1}));
  auto quiet = std::make_unique<ScoreModel>();
  quiet->with_probabilities = false;
  m.model = std::move(quiet);
  EXPECT_EQ(m.predict(x).error().display(),
            "incompatible prediction: ThresholdedClassifier requires a base learner that produces probabilities");
}

TEST(ThresholdTraining, TuningOnSeparableDataPredictsTheLabelsBack) {
  Matrix x(40, 1);
  std::vector<std::uint64_t> y(40);
  for (std::size_t r = 0; r < 40; ++r) {
    x(r, 0) = static_cast<double>(r);
    y[r] = r >= 25;
  }
  ThresholdedClassifier wrapper;
  wrapper.base = factory_from_id("decision_tree", "validated in ThresholdedClassifier::new");
  auto trained = wrapper.fit_classif(ClassificationTask::create("py", x, y).value());
  ASSERT_TRUE(trained.ok()) << trained.error().display();
  // The tree gives the held-out rows probabilities 0 and 1; the winner 1 is applied halfway down.
  EXPECT_EQ(trained.value()->threshold, 0.5);
  auto p = std::get<ClassificationPrediction>(trained.value()->predict(x).value());
  EXPECT_EQ(p.predicted, y);
}

TEST(ThresholdTraining, BasesWithoutClassProbabilitiesAreRefusedFixedOrTuned) {
  auto task = ClassificationTask::create("py", Matrix(10, 2), {0, 1, 0, 1, 0, 1, 0, 1, 0, 1}).value();
  ScoreModel quiet;
  quiet.with_probabilities = false;
  ScoreModel values;
  values.regression = true;
  for (bool fixed : {false, true}) {
    ThresholdedClassifier wrapper;
    if (fixed) wrapper = with_threshold(std::move(wrapper), 0.5);
    wrapper.base = score_factory(quiet);
    EXPECT_EQ(wrapper.fit_classif(task).error().display(),
              "incompatible prediction: ThresholdedClassifier requires a base learner that produces probabilities "
              "(e.g. logistic_regression, random_forest, decision_tree, gaussian_nb)");
    wrapper.base = score_factory(values);
    EXPECT_EQ(wrapper.fit_classif(task).error().display(),
              "incompatible prediction: ThresholdedClassifier requires classification predictions");
  }
}
