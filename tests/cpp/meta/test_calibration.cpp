// Calibrators on fixed scores, and the calibrated rows and labels, which Python reaches only through
// whatever probabilities a real base learner happens to give.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "meta/calibration.hpp"
#include "meta/holdout_wrapper.hpp"
#include "registry/learner_factory.hpp"
#include "platform/random_stream.hpp"
#include "score_model.hpp"

using namespace torvo;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

Calibrator isotonic(std::vector<double> scores, std::vector<std::uint64_t> labels, std::uint64_t c = 1) {
  return Calibrator{fit_isotonic(scores, labels, c)};
}

// A calibrated model over ScoreModel with the given calibrators.
TrainedCalibratedClassifier calibrated(std::vector<Calibrator> calibrators, std::size_t n_classes) {
  TrainedCalibratedClassifier m;
  m.calibrators = std::move(calibrators);
  m.model = std::make_unique<ScoreModel>();
  m.n_classes = n_classes;
  m.is_binary = n_classes == 2;
  return m;
}

ClassificationPrediction predict(const TrainedCalibratedClassifier& m, const Matrix& x) {
  auto p = m.predict(x);
  EXPECT_TRUE(p.ok());
  return std::get<ClassificationPrediction>(std::move(p).value());
}

}  // namespace

TEST(IsotonicCalibration, TiedScoresTakeTheShareOfTheirRows) {
  struct Case {
    std::vector<double> scores;
    std::vector<std::uint64_t> labels;
    std::vector<double> thresholds, values;
  };
  const double third = 1.0 / 3.0, two_thirds = 4.0 / 6.0;
  for (const Case& c : {
           // One score for every row: its value is the rows' share, not the last row's pooled value.
           Case{{0.4, 0.4, 0.4}, {0, 1, 0}, {0.4}, {third}},
           Case{{0.4, 0.4, 0.4}, {1, 0, 0}, {0.4}, {third}},
           Case{{0.4, 0.4, 0.4}, {0, 0, 1}, {0.4}, {third}},
           // Ties that violate the order pool by their weights: 3 of 4, then 1 of 2, make 4 of 6.
           Case{{0.2, 0.2, 0.2, 0.2, 0.6, 0.6}, {1, 1, 1, 0, 0, 1}, {0.2, 0.6}, {two_thirds, two_thirds}},
           Case{{0.6, 0.2, 0.2, 0.6, 0.2, 0.2}, {1, 0, 1, 0, 1, 1}, {0.2, 0.6}, {two_thirds, two_thirds}},
           // Scores within 2^-52 of a step's first score are its rows too.
           Case{{0.0, 1e-20, 0.5}, {0, 1, 1}, {0.0, 0.5}, {0.5, 1.0}},
           Case{{1e-20, 0.5, 0.0, 1e-20}, {0, 1, 1, 1}, {0.0, 0.5}, {2.0 / 3.0, 1.0}},
       }) {
    const auto fit = fit_isotonic(c.scores, c.labels, 1);
    EXPECT_EQ(fit.thresholds, c.thresholds) << c.scores.size();
    ASSERT_EQ(fit.values.size(), c.values.size());
    for (std::size_t k = 0; k < c.values.size(); ++k) EXPECT_DOUBLE_EQ(fit.values[k], c.values[k]) << k;
  }
  const auto none = fit_isotonic(std::vector<double>{}, std::vector<std::uint64_t>{}, 1);
  EXPECT_EQ(none.thresholds, (std::vector<double>{0.0}));
  EXPECT_EQ(none.values, (std::vector<double>{0.5}));
}

TEST(IsotonicCalibration, TheRowOrderOfTiesDoesNotChangeABit) {
  RandomStream rng = RandomStream::seeded(5);
  const std::vector<double> levels{0.0, 1e-20, 0.1, 0.3, 0.3, 0.55, 0.8, 1.0};
  for (int trial = 0; trial < 40; ++trial) {
    std::vector<double> scores(60);
    std::vector<std::uint64_t> labels(60);
    for (std::size_t i = 0; i < scores.size(); ++i) {
      scores[i] = levels[static_cast<std::size_t>(rng.unit_double() * static_cast<double>(levels.size()))];
      labels[i] = rng.unit_double() < 0.2 + 0.6 * scores[i];
    }
    const auto fit = fit_isotonic(scores, labels, 1);
    for (int shuffle = 0; shuffle < 5; ++shuffle) {
      for (std::size_t i = scores.size() - 1; i > 0; --i) {
        const auto j = static_cast<std::size_t>(rng.unit_double() * static_cast<double>(i + 1));
        std::swap(scores[i], scores[j]);
        std::swap(labels[i], labels[j]);
      }
      const auto again = fit_isotonic(scores, labels, 1);
      EXPECT_EQ(again.thresholds, fit.thresholds) << trial;
      EXPECT_EQ(again.values, fit.values) << trial;
    }
  }
}

TEST(IsotonicCalibration, DistinctScoresPoolRowByRowToTheBit) {
  // Thirty distinct scores pool into one block whose running mean rounds to one unit above 1/2: the
  // row-by-row pooling is kept as it was when no two scores share a step.
  const std::vector<std::uint64_t> labels{1, 1, 1, 0, 1, 1, 1, 0, 0, 1, 1, 0, 0, 0, 1,
                                          1, 1, 1, 1, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
  std::vector<double> scores;
  for (std::size_t i = 0; i < labels.size(); ++i) scores.push_back(static_cast<double>(i + 1) / 32.0);
  const auto fit = fit_isotonic(scores, labels, 1);
  EXPECT_EQ(fit.thresholds, scores);
  EXPECT_EQ(fit.values, std::vector<double>(labels.size(), 0x1.0000000000001p-1));
}

TEST(IsotonicCalibration, PoolsViolatorsAndInterpolatesBetweenSteps) {
  const Calibrator cal = isotonic({0.4, 0.3, 0.2, 0.1}, {1, 0, 1, 0});
  const auto& fit = std::get<IsotonicCalibrator>(cal.fit);
  EXPECT_EQ(fit.thresholds, (std::vector<double>{0.1, 0.2, 0.3, 0.4}));
  EXPECT_EQ(fit.values, (std::vector<double>{0.0, 0.5, 0.5, 1.0}));
  struct Case {
    double score, expected;
  };
  for (const Case& c : {Case{-5.0, 0.0}, Case{0.1, 0.0}, Case{0.15, 0.25}, Case{0.2, 0.5}, Case{0.25, 0.5},
                        Case{0.35, 0.75}, Case{0.4, 1.0}, Case{7.0, 1.0}, Case{kNaN, 1.0}})
    EXPECT_DOUBLE_EQ(cal.apply(c.score), c.expected) << c.score;
}

TEST(IsotonicCalibration, NaNScoresSortLastAndApplyStaysInBounds) {
  const Calibrator cal = isotonic({kNaN, 0.2, kNaN, 0.1}, {1, 0, 1, 0});
  const auto& fit = std::get<IsotonicCalibrator>(cal.fit);
  ASSERT_EQ(fit.thresholds.size(), 4u);
  EXPECT_EQ(fit.thresholds[0], 0.1);
  EXPECT_EQ(fit.thresholds[1], 0.2);
  EXPECT_TRUE(std::isnan(fit.thresholds[2]) && std::isnan(fit.thresholds[3]));
  EXPECT_EQ(fit.values, (std::vector<double>{0.0, 0.0, 1.0, 1.0}));
  EXPECT_EQ(cal.apply(0.15), 0.0);
  EXPECT_EQ(cal.apply(0.3), 0.0);  // past the last finite threshold: constant
  EXPECT_EQ(cal.apply(kNaN), 1.0);

  // Any mix of scores, NaN and infinities gives a calibrator whose answers lie in [0, 1].
  RandomStream rng = RandomStream::seeded(11);
  const double inf = std::numeric_limits<double>::infinity();
  for (int trial = 0; trial < 50; ++trial) {
    std::vector<double> scores(20);
    std::vector<std::uint64_t> labels(20);
    for (std::size_t i = 0; i < scores.size(); ++i) {
      const double u = rng.unit_double();
      scores[i] = u < 0.2 ? kNaN : u < 0.25 ? inf : u < 0.3 ? -inf : std::round(u * 8.0) / 8.0;
      labels[i] = rng.unit_double() < 0.5;
    }
    const Calibrator c = isotonic(scores, labels);
    for (double s : {-inf, -1.0, 0.0, 0.3, 0.55, 1.0, inf, kNaN}) {
      const double v = c.apply(s);
      EXPECT_TRUE(v >= 0.0 && v <= 1.0) << trial << " " << s << " " << v;
    }
  }
}

TEST(PlattCalibration, AClassNoLabelEqualsMapsToTheSmoothedPrior) {
  std::vector<double> scores{0.1, 0.7, 0.3, 0.9, 0.5};
  std::vector<std::uint64_t> labels(scores.size(), 0);
  const Calibrator cal{fit_platt(scores, labels, 1)};
  for (double s : {0.0, 0.4, 1.0}) EXPECT_NEAR(cal.apply(s), 1.0 / 7.0, 1e-12);
  EXPECT_TRUE(std::isnan(cal.apply(kNaN)));
  const auto empty = fit_platt(std::vector<double>{}, std::vector<std::uint64_t>{}, 1);
  EXPECT_EQ(empty.a, 0.0);
  EXPECT_EQ(empty.b, 0.0);
}

TEST(PlattCalibration, IsMonotoneInTheScoreEitherWay) {
  RandomStream rng = RandomStream::seeded(3);
  for (bool flipped : {false, true}) {
    std::vector<double> scores(200);
    std::vector<std::uint64_t> labels(200);
    for (std::size_t i = 0; i < scores.size(); ++i) {
      scores[i] = rng.unit_double();
      labels[i] = (rng.unit_double() < scores[i]) != flipped;
    }
    const Calibrator cal{fit_platt(scores, labels, 1)};
    double previous = cal.apply(0.0);
    for (int k = 1; k <= 20; ++k) {
      const double v = cal.apply(k / 20.0);
      EXPECT_TRUE(flipped ? v <= previous : v >= previous) << flipped << " " << k;
      previous = v;
    }
    EXPECT_NE(cal.apply(0.0), cal.apply(1.0));
  }
}

// Scores of exactly 0 and 1, as a fully grown tree gives: `zero` rows at score 0 of which `zero_pos` are
// of class 1, and likewise at score 1.
struct TwoScores {
  int zero, zero_pos, one, one_pos;
  std::vector<double> scores() const {
    std::vector<double> s(zero, 0.0);
    s.resize(zero + one, 1.0);
    return s;
  }
  std::vector<std::uint64_t> labels() const {
    std::vector<std::uint64_t> l;
    for (int i = 0; i < zero; ++i) l.push_back(i < zero_pos);
    for (int i = 0; i < one; ++i) l.push_back(i < one_pos);
    return l;
  }
};

TEST(PlattCalibration, ScoresAtZeroAndOneReachTheMeanTargetOfEachScore) {
  // A plain Newton step overshoots on each of these, and the passes ran off to |a| of 1e4 to 1e12.
  for (const TwoScores& d : {TwoScores{20, 0, 1, 1}, TwoScores{5, 0, 40, 40}, TwoScores{6, 1, 41, 40},
                             TwoScores{52, 2, 5, 3}, TwoScores{400, 0, 40, 40}, TwoScores{400, 0, 4, 3}}) {
    const auto fit = fit_platt(d.scores(), d.labels(), 1);
    ASSERT_TRUE(std::isfinite(fit.a) && std::isfinite(fit.b)) << d.zero << " " << d.one;
    // With two distinct scores the optimum maps each to the mean of its rows' targets.
    const double n_pos = d.zero_pos + d.one_pos, n_neg = d.zero + d.one - n_pos;
    const double t_pos = (n_pos + 1.0) / (n_pos + 2.0), t_neg = 1.0 / (n_neg + 2.0);
    const auto mean_target = [&](int rows, int pos) { return (pos * t_pos + (rows - pos) * t_neg) / rows; };
    const Calibrator cal{fit};
    EXPECT_NEAR(cal.apply(0.0), mean_target(d.zero, d.zero_pos), 1e-9) << d.zero << " " << d.one;
    EXPECT_NEAR(cal.apply(1.0), mean_target(d.one, d.one_pos), 1e-9) << d.zero << " " << d.one;
  }
}

TEST(PlattCalibration, FullStepsThatDoNotRaiseTheLossKeepThePlainNewtonAnswerToTheBit) {
  // Plain full Newton steps converge on both; on the first the fifth step raises the computed loss by
  // its rounding alone (7.9887927567529555 after 7.988792756752953), which must not count as a rise.
  struct Case {
    std::vector<double> scores;
    std::vector<std::uint64_t> labels;
    double a, b;
  };
  const TwoScores rounding{21, 1, 5, 5};
  std::vector<double> spread;
  for (int i = 1; i < 20; ++i) spread.push_back(i / 20.0);
  for (const Case& c : {Case{rounding.scores(), rounding.labels(), -0x1.14a7c462372c6p+2, 0x1.303bf352db861p+1},
                        Case{spread, {0, 0, 1, 0, 0, 0, 1, 0, 1, 0, 1, 1, 0, 1, 1, 0, 1, 1, 1},
                             -0x1.9d62dc79ac739p+1, 0x1.7e4f102f492e8p+0}}) {
    const auto fit = fit_platt(c.scores, c.labels, 1);
    EXPECT_EQ(fit.a, c.a);
    EXPECT_EQ(fit.b, c.b);
  }
}

TEST(PlattCalibration, FlatOrUnusableScoresEndWithFiniteValues) {
  const std::vector<std::uint64_t> labels{0, 1, 1, 0, 1, 0, 0, 1, 1, 1};
  const double t_pos = 7.0 / 8.0, t_neg = 1.0 / 6.0, mean_target = (6 * t_pos + 4 * t_neg) / 10.0;
  // One score for every row: the loss is flat along a valley, the Hessian singular but for its ridge.
  for (double s : {0.0, 0.5, 1.0}) {
    const auto fit = fit_platt(std::vector<double>(labels.size(), s), labels, 1);
    ASSERT_TRUE(std::isfinite(fit.a) && std::isfinite(fit.b)) << s;
    EXPECT_NEAR(Calibrator{fit}.apply(s), mean_target, 1e-9) << s;
  }
  // Scores far beyond a probability's range, and NaN: finite values and answers within [0, 1].
  const double inf = std::numeric_limits<double>::infinity();
  for (const std::vector<double>& scores :
       {std::vector<double>{1e300, -1e300, 1e300, 0, 1e300, -1e300, 0, 1e300, 1e300, 1e300},
        std::vector<double>{1e-300, 0, 1e-300, 0, 1e-300, 0, 0, 1e-300, 1e-300, 0},
        std::vector<double>{kNaN, 0.2, 0.9, 0.1, 0.8, 0.3, 0.2, 0.7, 0.9, 0.6},
        std::vector<double>{inf, 0.2, 0.9, 0.1, 0.8, 0.3, 0.2, 0.7, 0.9, 0.6}}) {
    const auto fit = fit_platt(scores, labels, 1);
    ASSERT_TRUE(std::isfinite(fit.a) && std::isfinite(fit.b)) << scores[0];
    for (double s : {0.0, 0.5, 1.0}) {
      const double p = Calibrator{fit}.apply(s);
      EXPECT_TRUE(p >= 0.0 && p <= 1.0) << scores[0] << " " << s << " " << p;
    }
  }
}

TEST(CalibratedPrediction, BinaryRowsAreOneMinusQAndQ) {
  const auto m = calibrated({isotonic({0.1, 0.2, 0.3, 0.4}, {0, 1, 0, 1})}, 2);
  Matrix x(3, 2);
  for (std::size_t r = 0; r < 3; ++r) x(r, 1) = std::vector<double>{0.15, 0.4, 0.2}[r];
  const auto p = predict(m, x);
  const Matrix& rows = *p.probabilities;
  EXPECT_DOUBLE_EQ(rows(0, 1), 0.25);
  EXPECT_EQ(rows(0, 0), 1.0 - rows(0, 1));
  EXPECT_EQ(rows(1, 1), 1.0);
  // q = 0.5 ties, and ties go to the higher class.
  EXPECT_EQ(p.predicted, (std::vector<std::uint64_t>{0, 1, 1}));
  // A row without entry 1 is scored 0.
  const auto short_rows = predict(m, Matrix(1, 1));
  EXPECT_EQ((*short_rows.probabilities)(0, 1), 0.0);
}

TEST(CalibratedPrediction, OneClassGivesRowsOfOneAndManyClassesRenormalise) {
  const auto one = calibrated({isotonic({0.5}, {0}, 0)}, 1);
  const auto p1 = predict(one, Matrix(2, 1, 0.3));
  EXPECT_EQ(p1.probabilities->cols(), 1u);
  EXPECT_EQ((*p1.probabilities)(0, 0), 1.0);
  EXPECT_EQ(p1.predicted, (std::vector<std::uint64_t>{0, 0}));

  // Three classes: calibrator c maps its score to itself through a 0..1 line, except class 2's,
  // which is 0 everywhere; rows are renormalised, and an all-zero row becomes uniform.
  std::vector<Calibrator> cals{isotonic({0.0, 1.0}, {0, 1}), isotonic({0.0, 1.0}, {0, 1}),
                               isotonic({0.0, 1.0}, {0, 0})};
  const auto three = calibrated(std::move(cals), 3);
  Matrix x(2, 3);
  x(0, 0) = 0.2, x(0, 1) = 0.6, x(0, 2) = 0.2;
  const auto p3 = predict(three, x);
  const Matrix& rows = *p3.probabilities;
  EXPECT_DOUBLE_EQ(rows(0, 0), 0.25);
  EXPECT_DOUBLE_EQ(rows(0, 1), 0.75);
  EXPECT_EQ(rows(0, 2), 0.0);
  for (std::size_t c = 0; c < 3; ++c) EXPECT_EQ(rows(1, c), 1.0 / 3.0);
  EXPECT_EQ(p3.predicted, (std::vector<std::uint64_t>{1, 2}));
}

TEST(CalibratedPrediction, ABaseWithoutProbabilitiesIsRefusedWithTheShortText) {
  auto m = calibrated({isotonic({0.5}, {1})}, 2);
  auto base = std::make_unique<ScoreModel>();
  base->with_probabilities = false;
  m.model = std::move(base);
  EXPECT_EQ(m.predict(Matrix(1, 2)).error().display(),
            "incompatible prediction: CalibratedClassifier requires a base learner that produces probabilities");
}

TEST(CalibratedTraining, SplitsSevenToThreeAndCalibratesOneClassWhenBinary) {
  Matrix x(10, 1);
  std::vector<std::uint64_t> y(10);
  for (std::size_t r = 0; r < 10; ++r) {
    x(r, 0) = static_cast<double>(r);
    y[r] = r >= 5;
  }
  CalibratedClassifier learner;
  learner.base = factory_from_id("gaussian_nb", "validated in CalibratedClassifier::new");
  learner.method = CalibrationMethod::Isotonic;
  auto trained = learner.train_classif(ClassificationTask::create("py", x, y).value());
  ASSERT_TRUE(trained.ok()) << trained.error().display();
  const auto& m = dynamic_cast<const TrainedCalibratedClassifier&>(*trained.value());
  ASSERT_EQ(m.calibrators.size(), 1u);
  EXPECT_TRUE(m.is_binary);
  // Three calibration rows give at most three steps.
  EXPECT_LE(std::get<IsotonicCalibrator>(m.calibrators[0].fit).thresholds.size(), 3u);
}

TEST(CalibratedTraining, ABaseWithOneScoreForEveryRowCalibratesToTheHeldOutShare) {
  // The base answers every row with the same probabilities; labels are a seeded mix of three classes.
  const std::size_t n = 200;
  RandomStream rng = RandomStream::seeded(9);
  std::vector<std::uint64_t> y(n);
  for (auto& label : y) label = rng.unit_double() < 0.3 ? 1 : rng.unit_double() < 0.5 ? 2 : 0;
  const Split split = held_out_split(n, 0.3, 42, "CalibratedClassifier", "calibration", "").value();
  const auto held_share = [&](std::uint64_t c) {
    const auto hits = std::count_if(split.test.begin(), split.test.end(), [&](std::size_t r) { return y[r] == c; });
    return static_cast<double>(hits) / static_cast<double>(split.test.size());
  };
  for (std::size_t classes : {2, 3}) {
    std::vector<std::uint64_t> labels = y;
    if (classes == 2)
      for (auto& label : labels) label = label == 1;
    Matrix x(n, classes, 1.0 / static_cast<double>(classes));
    CalibratedClassifier learner;
    learner.base = score_factory(ScoreModel{});
    learner.method = CalibrationMethod::Isotonic;
    auto trained = learner.train_classif(ClassificationTask::create("py", x, labels).value());
    ASSERT_TRUE(trained.ok()) << trained.error().display();
    const auto p = predict(dynamic_cast<const TrainedCalibratedClassifier&>(*trained.value()), Matrix(3, classes, 0.5));
    for (std::size_t r = 0; r < 3; ++r)
      for (std::size_t c = classes == 2 ? 1 : 0; c < classes; ++c)
        EXPECT_NEAR((*p.probabilities)(r, c), held_share(c), 1e-15) << classes << " " << c;
  }
}

TEST(CalibratedTraining, BasesWithoutClassProbabilitiesAreRefusedWithTheLongText) {
  auto task = ClassificationTask::create("py", Matrix(10, 2), {0, 1, 0, 1, 0, 1, 0, 1, 0, 1}).value();
  CalibratedClassifier learner;
  ScoreModel quiet;
  quiet.with_probabilities = false;
  learner.base = score_factory(quiet);
  EXPECT_EQ(learner.train_classif(task).error().display(),
            "incompatible prediction: CalibratedClassifier requires a base learner that produces probabilities (e.g. "
            "logistic_regression, random_forest, decision_tree, gaussian_nb)");
  ScoreModel values;
  values.regression = true;
  learner.base = score_factory(values);
  EXPECT_EQ(learner.train_classif(task).error().display(),
            "incompatible prediction: CalibratedClassifier requires classification predictions");
}
