// The two interfaces every learner is used through: Learner (configured, untrained) and
// TrainedModel (fitted), with their capability flags and predictions.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "error.hpp"
#include "platform/matrix.hpp"
#include "task/task.hpp"

namespace torvo {

struct LearnerCapabilities {
  bool supports_classification = false;
  bool supports_regression = false;
  bool supports_weights = false;
  bool supports_proba = false;
  bool supports_nan = false;
  bool supports_categorical = false;
  bool provides_feature_importance = false;
  bool serializable = false;
  bool operator==(const LearnerCapabilities&) const = default;
};

// The flags of a registry learner by identifier; nothing for an unknown identifier.
std::optional<LearnerCapabilities> capabilities_for(std::string_view id);
// The 27 registry identifiers in their fixed order.
std::span<const std::string_view> registry_learner_ids();

struct ClassificationPrediction {
  std::vector<std::uint64_t> predicted;
  std::optional<std::vector<std::uint64_t>> truth;
  // One row per sample, one column per class (class 0 first).
  std::optional<Matrix> probabilities;
};

struct RegressionPrediction {
  std::vector<double> predicted;
  std::optional<std::vector<double>> truth;
};

using Prediction = std::variant<ClassificationPrediction, RegressionPrediction>;

inline bool is_classification(const Prediction& p) { return p.index() == 0; }

using FeatureImportanceList = std::vector<std::pair<std::string, double>>;

class SerializableModel;

class TrainedModel {
 public:
  virtual ~TrainedModel() = default;
  // One entry per row; a column count other than the training one is refused.
  virtual Result<Prediction> predict(const Matrix& x) const = 0;
  // The same where the caller needs the labels or values only: a classification model may leave
  // its probabilities out when that saves filling an n x k matrix.
  virtual Result<Prediction> predict_labels(const Matrix& x) const { return predict(x); }
  // (feature name, share) pairs in column order, shares summing to 1; absent when none.
  virtual std::optional<FeatureImportanceList> feature_importance() const { return std::nullopt; }
  // The model-file record; absent for composite models.
  virtual std::unique_ptr<SerializableModel> to_serializable() const;
};

using TrainedModelPtr = std::unique_ptr<TrainedModel>;

class Learner {
 public:
  virtual ~Learner() = default;
  virtual std::string_view id() const = 0;
  virtual Result<TrainedModelPtr> train_classif(const ClassificationTask& task) const;
  virtual Result<TrainedModelPtr> train_regress(const RegressionTask& task) const;
  virtual LearnerCapabilities properties() const = 0;
  virtual bool supports_weights() const { return properties().supports_weights; }
};

// The refusal of a learner without weight support, when the task carries weights.
// `type_name` is the learner's type name (its Python class name), not its identifier.
std::optional<TorvoError> reject_sample_weights(std::string_view type_name, const Task& task);

// Normalises raw importances to shares; absent when empty or summing to 0.
std::optional<FeatureImportanceList> normalized_importance(const std::vector<std::string>& names,
                                                           std::span<const double> raw);

std::vector<double> softmax(std::span<const double> scores);

}  // namespace torvo
