/*
 * Tests recursive feature elimination. A scripted learner ranks columns by input index and can
 * give one column a NaN share. The file checks which column each step drops, how training or
 * factory errors end a fit, and which names the learner factory table accepts. The smallest-share
 * scan is checked on its own first.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "rfe/rfe.hpp"

namespace torvo {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Ties keep the earliest position, and -0.0 equals 0.0. A NaN compares false both ways, so a NaN
// at position 0 is never replaced, while a later NaN is skipped.
TEST(Rfe, SmallestShareScanKeepsTheEarliestAndIgnoresNaN) {
  struct Case {
    std::vector<double> shares;
    std::size_t expected;
  };
  const std::vector<Case> cases = {
      {{0.2}, 0},          {{1.0, 0.5, 0.5}, 1}, {{kNaN, 1.0, 0.5}, 0},
      {{1.0, kNaN, 0.5}, 2}, {{-0.0, 0.0}, 0},   {{0.3, 0.3, 0.3}, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(smallest_share_position(c.shares), c.expected);
}

// A model whose shares are the input column indices of its task's columns, scaled; column `nan_at`
// (an input index) gets NaN. It records the feature names of every task it was trained on.
struct Script {
  std::vector<std::vector<std::string>> names_seen;
  std::size_t nan_at = 99;
};

// Returns the shares it was built with; predict is never reached by these tests and only returns
// an error.
class ScriptedModel : public TrainedModel {
 public:
  explicit ScriptedModel(FeatureImportanceList shares) : shares_(std::move(shares)) {}
  Result<Prediction> predict(const Matrix&) const override { return TorvoError::other("unused"); }
  std::optional<FeatureImportanceList> feature_importance() const override { return shares_; }

 private:
  FeatureImportanceList shares_;
};

class ScriptedLearner : public Learner {
 public:
  explicit ScriptedLearner(Script* script) : script_(script) {}
  std::string_view id() const override { return "scripted"; }
  LearnerCapabilities properties() const override { return {}; }
  // Each call records the task's current feature names, then builds one share per column from the
  // index in the column's name.
  Result<TrainedModelPtr> train_regress(const RegressionTask& task) const override {
    script_->names_seen.push_back(task.feature_names());
    FeatureImportanceList shares;
    for (const std::string& name : task.feature_names()) {
      // Names are read as one leading character followed by the input index, so "f3" gives 3.
      const std::size_t input = std::stoul(name.substr(1));
      // Larger input index, larger share: the lowest remaining index goes first, unless NaN.
      shares.emplace_back(name, input == script_->nan_at ? kNaN : 1.0 + static_cast<double>(input));
    }
    return TrainedModelPtr(std::make_unique<ScriptedModel>(std::move(shares)));
  }

 private:
  Script* script_;
};

// The factory captures the Script by reference, so the Script must outlive every RFE built from
// it.
LearnerFactory scripted(Script& script) {
  return [&script]() -> Result<LearnerPtr> { return LearnerPtr(std::make_unique<ScriptedLearner>(&script)); };
}

// Four columns and a target of one kept column take three trainings, on 4, 3 and 2 columns.
// Surviving columns keep their original "f<index>" names and are not renumbered.
TEST(Rfe, StepsNameColumnsByInputIndexAndNaNSharesAreNeverChosenOverAnEarlierOne) {
  Script script;
  script.nan_at = 0;
  const Matrix x(4, 4, 1.0);
  const std::vector<double> y = {1.0, 2.0, 3.0, 4.0};
  RFE selector(scripted(script), 1, false);
  ASSERT_TRUE(selector.fit(x, y).ok());
  // Column 0 (NaN) sits first, so the scan never moves off it: it is dropped at the first step.
  ASSERT_EQ(script.names_seen.size(), 3u);
  EXPECT_EQ(script.names_seen[0], (std::vector<std::string>{"f0", "f1", "f2", "f3"}));
  EXPECT_EQ(script.names_seen[1], (std::vector<std::string>{"f1", "f2", "f3"}));
  EXPECT_EQ(script.names_seen[2], (std::vector<std::string>{"f2", "f3"}));
  EXPECT_EQ(*selector.kept_indices(), (std::vector<std::size_t>{3}));
  EXPECT_EQ(*selector.n_input_columns(), 4u);
}

// A factory error is returned verbatim and leaves kept_indices empty. A classification fit with a
// regression-only learner is refused with the learner's id in the message.
TEST(Rfe, AFactoryOrTrainingErrorEndsTheFitWithoutKeptColumns) {
  const Matrix x(3, 2, 0.5);
  const std::vector<double> y = {0.0, 1.0, 0.0};
  RFE failing([]() -> Result<LearnerPtr> { return TorvoError::other("no learner"); }, 1, false);
  const Status status = failing.fit(x, y);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().display(), "no learner");
  EXPECT_FALSE(failing.kept_indices().has_value());

  Script script;
  RFE classifying(scripted(script), 1, true);  // the scripted learner only regresses
  const Status refused = classifying.fit(x, y);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(), "invalid parameter: scripted does not support classification");
}

TEST(Rfe, FactoryTableKnowsExactlyTheFiveNames) {
  for (const char* name : {"decision_tree", "random_forest", "extra_trees", "xgboost", "ridge"}) {
    const auto factory = make_rfe_factory(name);
    ASSERT_TRUE(factory.has_value()) << name;
    const Result<LearnerPtr> learner = (*factory)();
    ASSERT_TRUE(learner.ok());
    EXPECT_EQ((*learner)->id(), name);
  }
  // Lookup is exact: case, a trailing space and the empty string all miss.
  for (const char* name : {"", "Ridge", "lasso", "decision_tree "}) EXPECT_FALSE(make_rfe_factory(name).has_value());
}

}  // namespace
}  // namespace torvo
