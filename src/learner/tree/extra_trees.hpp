// Extremely randomised trees: every tree sees every row once and tries one random threshold per
// candidate feature; trees trained in parallel, rows predicted in parallel.
#pragma once

#include <memory>
#include <string_view>

#include "learner/learner.hpp"
#include "learner/tree/forest_model.hpp"
#include "learner/tree/forest_training.hpp"
#include "learner/tree/trained_cart_forest.hpp"
#include "serialize/json_reader.hpp"
#include "serialize/serializable_model.hpp"

namespace torvo {

class ExtraTrees final : public Learner, public ForestSettings {
 public:
  std::string_view id() const override { return "extra_trees"; }
  Result<TrainedModelPtr> train_classif(const ClassificationTask& task) const override;
  Result<TrainedModelPtr> train_regress(const RegressionTask& task) const override;
  LearnerCapabilities properties() const override;
};

class TrainedExtraTrees final : public TrainedCartForest {
 public:
  using TrainedCartForest::TrainedCartForest;
  std::string_view model_type() const override { return "ExtraTrees"; }
  std::unique_ptr<SerializableModel> to_serializable() const override;
};

// Reads a "ExtraTrees" record (checked later by the model file through check()).
Result<std::unique_ptr<SerializableModel>> read_extra_trees_record(JsonReader& r);

}  // namespace torvo
