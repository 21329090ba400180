#include "learner/tree/random_forest.hpp"

#include "learner/tree/forest_record.hpp"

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

Result<Prediction> TrainedRandomForest::predict(const Matrix& x) const {
  return predict_forest(*this, router_, x, RowSchedule::Parallel);
}

Result<Prediction> TrainedRandomForest::predict_labels(const Matrix& x) const {
  return predict_forest(*this, router_, x, RowSchedule::Parallel, ClassOutput::LabelsOnly);
}

std::optional<FeatureImportanceList> TrainedRandomForest::feature_importance() const {
  return forest_feature_importance(*this);
}

std::unique_ptr<SerializableModel> TrainedRandomForest::to_serializable() const {
  return std::make_unique<TrainedRandomForest>(static_cast<const ForestFields&>(*this));
}

void TrainedRandomForest::write_fields(JsonWriter& w) const { write_forest_fields(w, *this); }

Status TrainedRandomForest::check() const { return check_forest_record(model_type(), *this); }

Result<std::unique_ptr<SerializableModel>> read_random_forest_record(JsonReader& r) {
  TORVO_TRY_ASSIGN(ForestFields forest, read_forest_fields(r, "struct TrainedRandomForest"));
  return std::unique_ptr<SerializableModel>(std::make_unique<TrainedRandomForest>(std::move(forest)));
}

}  // namespace torvo
