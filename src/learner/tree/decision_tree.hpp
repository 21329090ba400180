// The single CART tree learner and its trained model (record kind "DecisionTree").
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "learner/learner.hpp"
#include "learner/tree/forest_router.hpp"
#include "learner/tree/node.hpp"
#include "serialize/json_reader.hpp"
#include "serialize/serializable_model.hpp"

namespace torvo {

// One tree over all rows, every feature searched at every node, exhaustive thresholds. Callers fill
// all three settings.
class DecisionTree : public Learner {
 public:
  std::optional<std::uint64_t> max_depth;
  std::uint64_t min_samples_split = 2;
  std::uint64_t min_samples_leaf = 1;

  std::string_view id() const override { return "decision_tree"; }
  Result<TrainedModelPtr> train_classif(const ClassificationTask& task) const override;
  Result<TrainedModelPtr> train_regress(const RegressionTask& task) const override;
  LearnerCapabilities properties() const override { return capabilities(); }
  static LearnerCapabilities capabilities();
};

class TrainedDecisionTree : public SerializableModel {
 public:
  TrainedDecisionTree(Tree root, std::vector<std::string> feature_names, std::vector<double> feature_importances,
                      bool is_classifier);

  Result<Prediction> predict(const Matrix& x) const override;
  Result<Prediction> predict_labels(const Matrix& x) const override;
  std::optional<FeatureImportanceList> feature_importance() const override;
  std::unique_ptr<SerializableModel> to_serializable() const override;
  std::string_view model_type() const override { return "DecisionTree"; }
  void write_fields(JsonWriter& w) const override;
  Status check() const override;

  const Tree& root() const { return root_; }
  const std::vector<std::string>& feature_names() const { return feature_names_; }
  const std::vector<double>& feature_importances() const { return feature_importances_; }
  bool is_classifier() const { return is_classifier_; }

  // Why a record read from a file cannot predict (a split beyond the feature count, leaves of the
  // wrong kind, ragged class lists); nothing when it is sound.
  std::optional<std::string> problem() const;

 private:
  Tree root_;
  ForestRouter router_;  // compact copy of root_ for prediction
  std::vector<std::string> feature_names_;
  std::vector<double> feature_importances_;
  bool is_classifier_ = false;
};

// The "DecisionTree" record: "root", "feature_names", "feature_importances", "is_classifier".
Result<std::unique_ptr<SerializableModel>> read_decision_tree_record(JsonReader& r);

// Shares of the raw importances (pairs up to the shorter of the two lists); none when the list is
// empty or sums to 0. Shared by the CART models.
std::optional<FeatureImportanceList> importance_shares(const std::vector<std::string>& names,
                                                       const std::vector<double>& raw);

// Routes every row through one tree (`router` is its compact copy), blocks of rows in parallel:
// labels with copied probability rows (unless `output` leaves them out), or values. Each row's
// result depends on that row only.
Prediction predict_with_tree(const Tree& tree, const ForestRouter& router, const Matrix& x, bool is_classifier,
                             ClassOutput output = ClassOutput::LabelsAndProbabilities);

}  // namespace torvo
