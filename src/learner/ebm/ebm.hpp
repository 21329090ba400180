// The explainable boosting machine: an additive model with one shape function per feature, each the
// sum of small regression trees grown on that feature's column alone, cycling over the features in
// every round (regression, or binary classification through the logistic link).
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "learner/learner.hpp"
#include "learner/tree/node.hpp"
#include "serialize/json_reader.hpp"
#include "serialize/serializable_model.hpp"

namespace torvo {

class EBM final : public Learner {
 public:
  std::optional<std::uint64_t> max_depth = 3;  // absent: unlimited; 0: every tree one leaf
  std::uint64_t n_rounds = 100;
  double learning_rate = 0.01;
  std::uint64_t min_samples_leaf = 2;
  std::uint64_t seed = 42;  // reaches the tree builds, which draw nothing from it

  std::string_view id() const override { return "ebm"; }
  Result<TrainedModelPtr> train_classif(const ClassificationTask& task) const override;
  Result<TrainedModelPtr> train_regress(const RegressionTask& task) const override;
  LearnerCapabilities properties() const override;
};

struct EBMFields {
  std::vector<std::vector<Tree>> shape_trees;  // per feature, in growth order
  double intercept = 0.0;
  double learning_rate = 0.0;
  std::vector<std::string> feature_names;
  bool is_classifier = false;
  std::uint64_t n_classes = 0;  // 1 or 2 for a classifier, 0 for a regressor
};

class TrainedEBM final : public SerializableModel, public EBMFields {
 public:
  TrainedEBM() = default;
  explicit TrainedEBM(EBMFields fields) : EBMFields(std::move(fields)) {}

  std::string_view model_type() const override { return "EBM"; }
  Result<Prediction> predict(const Matrix& x) const override;
  std::optional<FeatureImportanceList> feature_importance() const override;
  std::unique_ptr<SerializableModel> to_serializable() const override;
  void write_fields(JsonWriter& w) const override;
  Status check() const override;
  std::string_view size_settings() const override { return "n_rounds, max_depth"; }

 private:
  // One feature's trees as step functions over the feature's split thresholds: between two neighbouring
  // thresholds every tree sends a value to the same leaf, so `steps` holds, per tree and per interval,
  // the shrunk leaf value that tree adds (-0.0, the additive identity, for a leaf that adds nothing).
  // Prediction then adds the same numbers in the same order as walking the trees, without the walks.
  struct StepTable {
    bool usable = false;
    std::vector<double> thresholds;  // ascending, distinct
    std::vector<double> steps;       // tree-major: steps[t * (thresholds.size() + 1) + interval]
  };

  const std::vector<StepTable>& step_tables() const;
  // Adds feature j's trees to the scores of rows [begin, end), walking each tree.
  void add_by_walking(const Matrix& x, std::size_t j, std::size_t begin, std::size_t end, double* out) const;
  void add_by_table(const StepTable& table, const Matrix& x, std::size_t j, std::size_t begin, std::size_t end,
                    double* out) const;

  mutable std::once_flag tables_built_;
  mutable std::vector<StepTable> tables_;
};

// The sum of the absolute leaf values of a tree (class leaves count 0), each split adding its left
// subtree's mass to its right subtree's.
double leaf_mass(const Tree& tree);

Result<std::unique_ptr<SerializableModel>> read_ebm_record(JsonReader& r);

}  // namespace torvo
