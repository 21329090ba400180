// Learners with plain-number parameters refuse a fit whose parameters would not be finite. The
// refusal lives in the core learner, so anything that builds them through the registry (the
// composites) gets it through its bases.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "learner/finite_fit.hpp"
#include "registry/registry.hpp"

namespace torvo {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// 12 rows × 3 columns of small varied values, with -inf at row 7, column 2 and +inf at row 9, column 0.
Matrix data_with_infinities() {
  Matrix x(12, 3);
  for (std::size_t i = 0; i < 12; ++i)
    for (std::size_t j = 0; j < 3; ++j) x(i, j) = static_cast<double>((i * 7 + j * 5) % 11) - 5.0;
  x(7, 2) = -kInf;
  x(9, 0) = kInf;
  return x;
}

std::vector<std::uint64_t> labels() {
  std::vector<std::uint64_t> y(12);
  // Labels alternate 0, 1, so both classes are present.
  for (std::size_t i = 0; i < y.size(); ++i) y[i] = i % 2;
  return y;
}

std::vector<double> targets() {
  std::vector<double> y(12);
  // Targets run from -1.0 in steps of 0.5 up to 4.5.
  for (std::size_t i = 0; i < y.size(); ++i) y[i] = static_cast<double>(i) * 0.5 - 1.0;
  return y;
}

TEST(FiniteFit, RegistryLearnersRefuseAnInfiniteCellNamingTheFirst) {
  struct Case {
    const char* id;
    bool classify;
    const char* parameters;
  };
  const Case cases[] = {
      {"linear_regression", false, "coefficients"}, {"ridge", false, "coefficients"},
      {"lasso", false, "coefficients"},             {"elastic_net", false, "coefficients"},
      {"logistic_regression", true, "coefficients"}, {"linear_svm", true, "coefficients"},
      {"elm", true, "output weights"},              {"elm", false, "output weights"},
      {"gaussian_nb", true, "per-class statistics"},
  };
  // Both infinities are present, but row 7, column 2 comes before row 9, column 0 in a row-by-row
  // scan, so it is the one the message must name.
  for (const Case& c : cases) {
    auto learner = learner_from_id(c.id);
    ASSERT_TRUE(learner.ok()) << c.id;
    Result<TrainedModelPtr> fit =
        c.classify ? (*learner)->train_classif(*ClassificationTask::create("t", data_with_infinities(), labels()))
                   : (*learner)->train_regress(*RegressionTask::create("t", data_with_infinities(), targets()));
    ASSERT_FALSE(fit.ok()) << c.id;
    EXPECT_EQ(fit.error().kind(), TorvoError::Kind::InvalidParameter) << c.id;
    // Only the name of the parameters varies between learners; the row and column part is the same
    // for all.
    EXPECT_EQ(fit.error().text(), std::string("infinite value found at row 7, column 2; the model's ") +
                                      c.parameters + " would not be finite")
        << c.id;
  }
}

TEST(FiniteFit, WithoutAnInfiniteCellTheFirstSettingAtFaultIsNamedElseTheOverflow) {
  Matrix x(2, 1);
  x(0, 0) = 1.0;
  x(1, 0) = 2.0;
  const RegressionTask task = *RegressionTask::create("t", x, {1.0, 2.0});
  // alpha is finite and listed first, yet only l1_ratio, the setting that is not finite, is named.
  EXPECT_EQ(non_finite_fit("elastic_net", task, "coefficients",
                           {finite_setting("alpha", 1.0), finite_setting("l1_ratio", kInf)})
                .text(),
            "elastic_net l1_ratio is inf; the model's coefficients would not be finite");
  // With every setting finite and no infinite cell, the message blames overflow and lists every
  // setting's name to change.
  EXPECT_EQ(non_finite_fit("elastic_net", task, "coefficients",
                           {finite_setting("alpha", 1.0), finite_setting("l1_ratio", 0.5)})
                .text(),
            "the model's coefficients would not be finite: training overflows on these values; rescale x and y or "
            "change alpha, l1_ratio");
  const ClassificationTask classes = *ClassificationTask::create("t", x, {0, 1});
  // With no settings to list, the advice ends at rescaling x.
  EXPECT_EQ(non_finite_fit("gaussian_nb", classes, "per-class statistics").text(),
            "the model's per-class statistics would not be finite: training overflows on these values; rescale x");
}

TEST(FiniteFit, BoostedScoresAreFiniteWhenInitialPlusScaledLargestLeavesIs) {
  constexpr double kBig = 1e308;
  const double one[] = {1.0};
  const double leaves[] = {2.0, 3.0};
  // The initial score plus the scale times the leaves: 1 + 0.5 × (2 + 3) = 3.5.
  EXPECT_TRUE(boosted_scores_finite(one, leaves, 0.5, false));
  // Finite leaves whose scaled sum passes the limit.
  const double huge_leaves[] = {kBig, kBig};
  // 1 + 1.0 × (1e308 + 1e308) overflows, while at scale 0.5 the sum is 1 + 0.5e308 + 0.5e308,
  // about 1e308, which is finite.
  EXPECT_FALSE(boosted_scores_finite(one, huge_leaves, 1.0, false));
  EXPECT_TRUE(boosted_scores_finite(one, huge_leaves, 0.5, false));
  const double nan_leaf[] = {2.0, std::numeric_limits<double>::quiet_NaN()};
  // A NaN leaf fails even with the last flag set.
  EXPECT_FALSE(boosted_scores_finite(one, nan_leaf, 0.1, true));
  // Each output bounds its own trees (tree t serves output t % 2): 1e308 once per output is finite.
  const double two[] = {0.0, 0.0};
  EXPECT_TRUE(boosted_scores_finite(two, huge_leaves, 1.0, false));
  // A class no row holds starts at -inf and stays there (probability 0); a regression mean cannot.
  const double absent[] = {-kInf};
  // The same -inf start is accepted with the last flag true and refused with it false.
  EXPECT_TRUE(boosted_scores_finite(absent, leaves, 0.3, true));
  EXPECT_FALSE(boosted_scores_finite(absent, leaves, 0.3, false));
}

TEST(FiniteFit, PredictionsThatWouldNotBeFiniteNameTheSettingAtFaultElseTheTargetsScale) {
  Matrix x(2, 1);
  x(0, 0) = 1.0;
  x(1, 0) = 2.0;
  // The target -1.5e308 is reported by its size, 1.5e+308, when no setting is at fault.
  const RegressionTask task = *RegressionTask::create("t", x, {-1.5e308, 2.0});
  EXPECT_EQ(non_finite_predictions("xgboost", task, {l2_setting("lambda_", -1.0), learning_rate_setting(0.3)}).text(),
            "xgboost lambda_ is -1; the model's predictions would not be finite");
  EXPECT_EQ(non_finite_predictions("xgboost", task, {l2_setting("lambda_", 1.0), learning_rate_setting(2.0)}).text(),
            "xgboost learning_rate is 2; the model's predictions would not be finite");
  // lambda_ 0 and learning_rate 1 are not named as faults, so the message falls back to the
  // targets' scale and lists both settings.
  EXPECT_EQ(non_finite_predictions("xgboost", task, {l2_setting("lambda_", 0.0), learning_rate_setting(1.0)}).text(),
            "the model's predictions would not be finite: training overflows on targets as large as 1.5e+308; "
            "rescale y or change lambda_, learning_rate");
  // With no settings given, the advice is only to rescale y.
  EXPECT_EQ(non_finite_predictions("decision_tree", task).text(),
            "the model's predictions would not be finite: training overflows on targets as large as 1.5e+308; "
            "rescale y");
  const ClassificationTask classes = *ClassificationTask::create("t", x, {0, 1});
  // For classification no target scale is quoted; the message only names the setting to change.
  EXPECT_EQ(non_finite_predictions("catboost", classes, {learning_rate_setting(0.5)}).text(),
            "the model's predictions would not be finite: training overflows; change learning_rate");
  // The refusal is marked as a non-finite fit.
  EXPECT_TRUE(non_finite_predictions("catboost", classes, {learning_rate_setting(0.5)}).is_non_finite_fit());
}

}  // namespace
}  // namespace torvo
