/*
 * Trains bagged CART forests for classification and regression by passing the task to the shared
 * forest routines with ForestStyle::Bagged and wrapping the returned fields in a
 * TrainedRandomForest, while serialization copies those fields into a new model and reading goes
 * through the shared CART forest record reader.
 */
#include "learner/tree/random_forest.hpp"

namespace torvo {

Result<TrainedModelPtr> RandomForest::train_classif(const ClassificationTask& task) const {
  TORVO_TRY_ASSIGN(ForestFields forest, train_forest_classif(*this, ForestStyle::Bagged, task));
  return TrainedModelPtr(std::make_unique<TrainedRandomForest>(std::move(forest)));
}

Result<TrainedModelPtr> RandomForest::train_regress(const RegressionTask& task) const {
  TORVO_TRY_ASSIGN(ForestFields forest, train_forest_regress(*this, ForestStyle::Bagged, task));
  return TrainedModelPtr(std::make_unique<TrainedRandomForest>(std::move(forest)));
}

LearnerCapabilities RandomForest::properties() const { return forest_capabilities(); }

std::unique_ptr<SerializableModel> TrainedRandomForest::to_serializable() const {
  // The cast picks the ForestFields base, so the new model is built from the forest's fields
  // alone.
  return std::make_unique<TrainedRandomForest>(static_cast<const ForestFields&>(*this));
}

Result<std::unique_ptr<SerializableModel>> read_random_forest_record(JsonReader& r) {
  return read_cart_forest_record<TrainedRandomForest>(r, "struct TrainedRandomForest");
}

}  // namespace torvo
