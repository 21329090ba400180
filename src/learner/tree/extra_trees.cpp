/*
 * Trains extremely randomised trees through the shared forest trainers with ForestStyle::Extra and
 * wraps the resulting ForestFields in TrainedExtraTrees. Records are read through the shared CART
 * forest reader under the "struct TrainedExtraTrees" name.
 */
#include "learner/tree/extra_trees.hpp"

namespace torvo {

Result<TrainedModelPtr> ExtraTrees::train_classif(const ClassificationTask& task) const {
  // TORVO_TRY_ASSIGN returns the trainer's error before any model is built.
  TORVO_TRY_ASSIGN(ForestFields forest, train_forest_classif(*this, ForestStyle::Extra, task));
  return TrainedModelPtr(std::make_unique<TrainedExtraTrees>(std::move(forest)));
}

Result<TrainedModelPtr> ExtraTrees::train_regress(const RegressionTask& task) const {
  TORVO_TRY_ASSIGN(ForestFields forest, train_forest_regress(*this, ForestStyle::Extra, task));
  return TrainedModelPtr(std::make_unique<TrainedExtraTrees>(std::move(forest)));
}

LearnerCapabilities ExtraTrees::properties() const { return forest_capabilities(); }

std::unique_ptr<SerializableModel> TrainedExtraTrees::to_serializable() const {
  // Casting to the ForestFields base builds the copy from the forest data alone.
  return std::make_unique<TrainedExtraTrees>(static_cast<const ForestFields&>(*this));
}

Result<std::unique_ptr<SerializableModel>> read_extra_trees_record(JsonReader& r) {
  return read_cart_forest_record<TrainedExtraTrees>(r, "struct TrainedExtraTrees");
}

}  // namespace torvo
