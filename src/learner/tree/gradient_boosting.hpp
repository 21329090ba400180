// Gradient boosting over CART regression trees: squared error for regression, log loss for two
// classes, softmax log loss otherwise; classification leaves get a Newton step after growing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "learner/learner.hpp"
#include "learner/tree/boosting_loop.hpp"
#include "learner/tree/node.hpp"
#include "platform/matrix.hpp"
#include "platform/random_stream.hpp"
#include "serialize/gb_mode.hpp"
#include "serialize/serializable_model.hpp"

namespace torvo {

class JsonReader;
class JsonWriter;

// Settings only; every caller fills all seven fields.
class GradientBoosting : public Learner, public BoostingSettings {
 public:
  std::string_view id() const override { return "gradient_boosting"; }
  Result<TrainedModelPtr> train_classif(const ClassificationTask& task) const override;
  Result<TrainedModelPtr> train_regress(const RegressionTask& task) const override;
  LearnerCapabilities properties() const override;
  bool supports_weights() const override { return true; }
};

// The trained model is also its own model-file record, kind "GradientBoosting".
class TrainedGradientBoosting : public SerializableModel {
 public:
  std::vector<double> initial;  // one score, or one per class for MultiClassif
  std::vector<Tree> trees;      // MultiClassif: tree of round r and class k at r * K + k
  double learning_rate = 0.0;
  std::vector<std::string> feature_names;
  std::vector<double> feature_importances;  // raw sums over all trees
  GBMode mode;

  Result<Prediction> predict(const Matrix& x) const override;
  std::optional<FeatureImportanceList> feature_importance() const override;
  std::unique_ptr<SerializableModel> to_serializable() const override;

  std::string_view model_type() const override { return "GradientBoosting"; }
  void write_fields(JsonWriter& w) const override;
  Status check() const override;

  TrainedGradientBoosting clone() const;
  // Row-major scores of every row of x, k_count per row.
  std::vector<double> scores_of(const Matrix& x, std::size_t k_count) const;
  // Why a record read from a file cannot predict (sizes, mode, tree shapes); nothing when sound.
  std::optional<std::string> problem() const;
};

// Reads a "GradientBoosting" record (object or positional form); the model file checks it after.
Result<std::unique_ptr<SerializableModel>> read_gradient_boosting_record(JsonReader& r);

// The rows of one boosting round: all rows in order when fraction >= 1, otherwise the first
// ceil(fraction * n) entries of a shuffled 0..n-1.
std::vector<std::size_t> subsample_indices(std::size_t n, RandomStream& stream, double fraction);

// Replaces every Value leaf reached by the listed rows with sum(num) / sum(den) over its rows,
// unless that denominator is at most 1e-12 (the grown mean is kept then).
void refit_leaf_newton(Tree& tree, const Matrix& x, std::span<const std::size_t> rows, std::span<const double> num,
                       std::span<const double> den);

}  // namespace torvo
