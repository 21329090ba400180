// Core-only behaviour of the measures: identifiers, refusals of the wrong prediction kind, lists of
// unequal length and rows too short to read. Values are covered from Python.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "measure/class_tables.hpp"
#include "measure/measure.hpp"
#include "measure/measure_values.hpp"

using namespace torvo;

namespace {

// Builds a classification prediction from predicted labels, optional truth and an optional
// probability matrix.
ClassificationPrediction classif(std::vector<std::uint64_t> predicted, std::optional<std::vector<std::uint64_t>> truth,
                                 std::optional<Matrix> proba = std::nullopt) {
  return {std::move(predicted), std::move(truth), std::move(proba)};
}

RegressionPrediction regress(std::vector<double> predicted, std::optional<std::vector<double>> truth) {
  return {std::move(predicted), std::move(truth)};
}

// Fails the test if scoring succeeded; otherwise it checks the error kind and returns the bare
// text, without the prefix that display() adds.
std::string error_text(const Result<double>& r) {
  EXPECT_FALSE(r.ok());
  if (r.ok()) return "";
  EXPECT_EQ(r.error().kind(), TorvoError::Kind::IncompatiblePrediction);
  return r.error().text();
}

// Holds one row per measure: its identifier, direction, prediction kind, whether it needs
// probabilities, and its two refusal texts. short_text is empty for measures that need no
// probabilities.
struct MeasureCase {
  std::shared_ptr<Measure> measure;
  const char* id;
  bool maximize;
  bool classification;
  bool needs_proba;
  const char* long_text;
  const char* short_text;
};

std::vector<MeasureCase> all_measures() {
  return {
      {std::make_shared<Accuracy>(), "classif.accuracy", true, true, false,
       "Accuracy requires classification prediction with truth", ""},
      {std::make_shared<Precision>(), "classif.precision", true, true, false,
       "Precision requires classification prediction with truth", ""},
      {std::make_shared<Recall>(), "classif.recall", true, true, false,
       "Recall requires classification prediction with truth", ""},
      {std::make_shared<F1Score>(), "classif.f1", true, true, false, "F1 requires classification prediction with truth",
       ""},
      {std::make_shared<LogLoss>(), "classif.logloss", false, true, true,
       "LogLoss requires classification prediction with truth and probabilities", "LogLoss requires probabilities"},
      {std::make_shared<AucRoc>(), "classif.auc", true, true, true,
       "AUC-ROC requires classification prediction with truth and probabilities", "AUC-ROC requires probabilities"},
      {std::make_shared<BalancedAccuracy>(), "classif.balanced_accuracy", true, true, false,
       "BalancedAccuracy requires classification prediction with truth", ""},
      {std::make_shared<CohensKappa>(), "classif.kappa", true, true, false,
       "CohensKappa requires classification prediction with truth", ""},
      {std::make_shared<Mcc>(), "classif.mcc", true, true, false, "MCC requires classification prediction with truth",
       ""},
      {std::make_shared<Brier>(), "classif.brier", false, true, true,
       "Brier requires classification prediction with truth and probabilities", "Brier requires probabilities"},
      {std::make_shared<Mae>(), "regr.mae", false, false, false, "MAE requires regression prediction with truth", ""},
      {std::make_shared<Rmse>(), "regr.rmse", false, false, false, "RMSE requires regression prediction with truth", ""},
      {std::make_shared<RSquared>(), "regr.rsq", true, false, false, "R\u00b2 requires regression prediction with truth",
       ""},
      {std::make_shared<Mape>(), "regr.mape", false, false, false, "MAPE requires regression prediction with truth", ""},
  };
}

}  // namespace

TEST(Measures, IdentifiersDirectionsAndRefusals) {
  const Matrix proba(2, 2, 0.5);
  for (const auto& c : all_measures()) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(c.measure->id(), c.id);
    EXPECT_EQ(c.measure->maximize(), c.maximize);
    if (c.classification) {
      // A classification measure given a regression prediction refuses with the long text.
      EXPECT_EQ(error_text(c.measure->score(regress({1.0}, std::vector<double>{1.0}))), c.long_text);
      if (c.needs_proba) {
        // Without probabilities the short text wins, truth or not; probabilities without truth: long text.
        EXPECT_EQ(error_text(c.measure->score(classif({0, 1}, std::vector<std::uint64_t>{0, 1}))), c.short_text);
        EXPECT_EQ(error_text(c.measure->score(classif({0, 1}, std::nullopt))), c.short_text);
        EXPECT_EQ(error_text(c.measure->score(classif({0, 1}, std::nullopt, proba))), c.long_text);
        EXPECT_TRUE(c.measure->score(classif({0, 1}, std::vector<std::uint64_t>{0, 1}, proba)).ok());
      } else {
        // Without truth a label-only measure refuses with the long text; with truth it scores.
        EXPECT_EQ(error_text(c.measure->score(classif({0, 1}, std::nullopt))), c.long_text);
        EXPECT_TRUE(c.measure->score(classif({0, 1}, std::vector<std::uint64_t>{0, 1})).ok());
      }
    } else {
      // Regression measures refuse both a classification prediction and a regression prediction
      // without truth.
      EXPECT_EQ(error_text(c.measure->score(classif({0}, std::vector<std::uint64_t>{0}))), c.long_text);
      EXPECT_EQ(error_text(c.measure->score(regress({1.0}, std::nullopt))), c.long_text);
      EXPECT_TRUE(c.measure->score(regress({1.0, 2.0}, std::vector<double>{1.0, 3.0})).ok());
    }
  }
  // display() puts the kind in front of the text, and the refusal holds even for empty lists.
  const auto display = Accuracy().score(regress({}, std::nullopt)).error().display();
  EXPECT_EQ(display, "incompatible prediction: Accuracy requires classification prediction with truth");
}

TEST(Measures, UnequalLengthsCompareOnlyPairsWithFixedDivisors) {
  const std::vector<std::uint64_t> predicted{0, 1}, truth{0};
  // Only the first pair is compared, and it matches. The divisor is the predicted count of 2,
  // giving 0.5; with the lists swapped it is 1 / 1.
  EXPECT_DOUBLE_EQ(accuracy_value(predicted, truth), 0.5);  // divisor: predicted labels
  EXPECT_DOUBLE_EQ(accuracy_value(truth, predicted), 1.0);
  // The class range spans the whole lists: class 1 exists but occurs in no compared pair.
  EXPECT_DOUBLE_EQ(*precision_value(predicted, truth), 1.0);
  const std::vector<double> p{1.0, 5.0}, t{2.0};
  // MAE is |1 − 2| over 2 predictions, which is 0.5. MAPE is |1 − 2| / 2 over the single truth
  // value, which is also 0.5.
  EXPECT_DOUBLE_EQ(mae_value(p, t), 0.5);
  EXPECT_DOUBLE_EQ(mape_value(p, t), 0.5);
  EXPECT_DOUBLE_EQ(mape_value(std::vector<double>{3.0}, std::vector<double>{2.0, 5.0}), 0.25);  // divisor: truth
}

TEST(Measures, ClassTables) {
  const std::vector<std::uint64_t> predicted{0, 2, 1, 1}, truth{0, 0, 1, 2};
  // Each entry is {true positives, false positives, false negatives} for one class. Class 1 is hit
  // at pair 2 and wrongly predicted at pair 3, which gives {1, 1, 0}.
  const auto counts = class_counts(predicted, truth, 3);
  EXPECT_EQ(counts, (std::vector<ClassCount>{{1, 0, 1}, {1, 1, 0}, {0, 1, 1}}));
  // Rows are true classes and columns are predicted classes: truth 0 was predicted as 0 once and
  // as 2 once.
  const auto cm = confusion_matrix(predicted, truth, 3);
  EXPECT_EQ(cm, (std::vector<std::vector<std::uint64_t>>{{1, 0, 1}, {0, 1, 0}, {0, 1, 0}}));
  // A label at or above the stated class count throws an internal failure rather than returning an
  // error.
  EXPECT_THROW((void)class_counts(predicted, truth, 2), InternalFailure);
}

// Each measure that builds per-class tables refuses a label above 65535 before building anything.
TEST(Measures, HugeLabelIsRefusedBeforeAnyTable) {
  const std::vector<std::uint64_t> predicted{0, std::numeric_limits<std::uint64_t>::max()}, truth{0, 1};
  for (auto r : {precision_value(predicted, truth), recall_value(predicted, truth), f1_value(predicted, truth),
                 balanced_accuracy_value(predicted, truth), kappa_value(predicted, truth), mcc_value(predicted, truth)}) {
    EXPECT_EQ(error_text(r), "class label 18446744073709551615 exceeds the largest supported label 65535");
  }
  EXPECT_DOUBLE_EQ(accuracy_value(predicted, truth), 0.5);  // needs no table
}

TEST(Measures, ShortProbabilityRowsAreRefusedNotRead) {
  const Matrix one_column(2, 1, 0.5);
  const std::vector<std::uint64_t> truth{0, 1};
  // AUC needs a class-1 entry in every row, so it stops at row 0. LogLoss needs the true class's
  // entry, so it stops at row 1, whose label is 1.
  EXPECT_EQ(error_text(AucRoc().score(classif({0, 0}, truth, one_column))),
            "AUC-ROC probability row 0 has 1 entries, too few for class label 1");
  EXPECT_EQ(error_text(LogLoss().score(classif({0, 0}, truth, one_column))),
            "LogLoss probability row 1 has 1 entries, too few for class label 1");
  // Brier reads only the row's own entries: the true class beyond the row adds nothing of its own.
  EXPECT_DOUBLE_EQ(*Brier().score(classif({0, 0}, truth, one_column)), (0.25 + 0.25) / 2);
  // Multiclass: every row needs an entry per class, even where its own label fits.
  const std::vector<double> values{0.2, 0.8, 0.1, 0.1, 0.8};
  // The rows are ragged: row 0 holds entries 0 to 1 and row 1 holds entries 2 to 4, so row 0 has
  // two entries while label 2 needs three.
  const std::vector<std::size_t> offsets{0, 2, 5};
  EXPECT_EQ(error_text(auc_roc_value(ProbaRows(values, offsets), std::vector<std::uint64_t>{0, 2})),
            "AUC-ROC probability row 0 has 2 entries, too few for class label 2");
}

TEST(Measures, AucWalksOnlyPairedEntries) {
  const std::vector<double> scores{0.9, 0.8, 0.8, 0.1, 0.95, 0.05};
  const bool flags[] = {true, true, false, false};
  // Only the first four scores pair with the four flags. Positives 0.9 and 0.8 against negatives
  // 0.8 and 0.1 win 3 pairs and tie 1, giving 3.5 / 4.
  EXPECT_DOUBLE_EQ(auc_binary(scores, flags), 0.875);
  const bool long_flags[] = {true, true, false, false, true, true, false};
  // The shorter of the two lists sets the length, whichever one it is.
  EXPECT_DOUBLE_EQ(auc_binary(std::span(scores).first(4), long_flags), 0.875);
  // More probability rows than true labels: the extra rows take no part.
  Matrix proba(5, 2);
  const double p1[] = {0.1, 0.9, 0.2, 0.8, 0.99};
  for (std::size_t i = 0; i < 5; ++i) {
    proba(i, 0) = 1 - p1[i];
    proba(i, 1) = p1[i];
  }
  // The four labelled rows rank positives 0.9 and 0.8 above negatives 0.1 and 0.2, and the fifth
  // row is ignored, so the result is a perfect 1.0.
  EXPECT_DOUBLE_EQ(*AucRoc().score(classif({0, 1, 0, 1}, std::vector<std::uint64_t>{0, 1, 0, 1}, proba)), 1.0);
}

TEST(Measures, AucNonFiniteScoresFormRunsOfOne) {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  const std::vector<double> scores{nan, 0.5, inf, nan, 0.2};
  const bool flags[] = {false, true, true, true, false};
  const double auc = auc_binary(scores, flags);
  EXPECT_TRUE(std::isfinite(auc));
  EXPECT_GE(auc, 0.0);
  EXPECT_LE(auc, 1.0);
  // NaN ranks last, each NaN its own run: inf(+) 0.5(+) 0.2(-) NaN(-) NaN(+) earns 2 + 2 of 3 * 2.
  EXPECT_DOUBLE_EQ(auc, 4.0 / 6.0);
}

TEST(Measures, AucLargeInputMatchesPairCounting) {
  // The radix path (many rows) against the definition: P(score+ > score-) + 0.5 P(tie).
  std::vector<double> scores;
  std::vector<char> flag_bytes;
  for (int i = 0; i < 3000; ++i) {
    scores.push_back(((i * 7919) % 101) / 100.0 - 0.5);  // ties, negatives, -0.0 and 0.0
    flag_bytes.push_back(((i * 31) % 7) < 3);
  }
  // One score is set to −0.0. The pair count treats −0.0 == 0.0 as a tie, so the fast path must
  // tie them too.
  scores[5] = -0.0;
  // std::vector<bool> is packed and cannot back a span of bool, so the flags are copied into a
  // plain bool array.
  std::unique_ptr<bool[]> flags(new bool[scores.size()]);
  for (std::size_t i = 0; i < scores.size(); ++i) flags[i] = flag_bytes[i] != 0;
  double wins = 0, pos = 0, neg = 0;
  for (std::size_t i = 0; i < scores.size(); ++i) {
    if (!flags[i]) continue;
    ++pos;
    for (std::size_t j = 0; j < scores.size(); ++j) {
      if (flags[j]) continue;
      // Each positive-negative pair scores 1 for a win and 0.5 for a tie, and the total is divided
      // by pos·neg.
      wins += scores[i] > scores[j] ? 1.0 : scores[i] == scores[j] ? 0.5 : 0.0;
    }
  }
  neg = static_cast<double>(scores.size()) - pos;
  EXPECT_NEAR(auc_binary(scores, std::span<const bool>(flags.get(), scores.size())), wins / (pos * neg), 1e-12);
}
