// The interface every learner is used through: Learner (configured, untrained), with its capability
// flags. What it trains, TrainedModel and its predictions, is declared on the task's floor
// (task/trained_model.hpp), so that measures and model files need no learner.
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
#include "task/trained_model.hpp"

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
// The registry identifiers in their fixed order (the rows of learner/capability_rows.hpp).
std::span<const std::string_view> registry_learner_ids();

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
