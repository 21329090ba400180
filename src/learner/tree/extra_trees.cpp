#include "learner/tree/extra_trees.hpp"

#include "learner/tree/forest_record.hpp"

namespace torvo {

Result<TrainedModelPtr> ExtraTrees::train_classif(const ClassificationTask& task) const {
  TORVO_TRY_ASSIGN(ForestFields forest, train_forest_classif(*this, ForestStyle::Extra, task));
  return TrainedModelPtr(std::make_unique<TrainedExtraTrees>(std::move(forest)));
}

Result<TrainedModelPtr> ExtraTrees::train_regress(const RegressionTask& task) const {
  TORVO_TRY_ASSIGN(ForestFields forest, train_forest_regress(*this, ForestStyle::Extra, task));
  return TrainedModelPtr(std::make_unique<TrainedExtraTrees>(std::move(forest)));
}

LearnerCapabilities ExtraTrees::properties() const { return forest_capabilities(); }

Result<Prediction> TrainedExtraTrees::predict(const Matrix& x) const {
  return predict_forest(*this, router_, x, RowSchedule::Parallel);
}

Result<Prediction> TrainedExtraTrees::predict_labels(const Matrix& x) const {
  return predict_forest(*this, router_, x, RowSchedule::Parallel, ClassOutput::LabelsOnly);
}

std::optional<FeatureImportanceList> TrainedExtraTrees::feature_importance() const {
  return forest_feature_importance(*this);
}

std::unique_ptr<SerializableModel> TrainedExtraTrees::to_serializable() const {
  return std::make_unique<TrainedExtraTrees>(static_cast<const ForestFields&>(*this));
}

void TrainedExtraTrees::write_fields(JsonWriter& w) const { write_forest_fields(w, *this); }

Status TrainedExtraTrees::check() const { return check_forest_record(model_type(), *this); }

Result<std::unique_ptr<SerializableModel>> read_extra_trees_record(JsonReader& r) {
  TORVO_TRY_ASSIGN(ForestFields forest, read_forest_fields(r, "struct TrainedExtraTrees"));
  return std::unique_ptr<SerializableModel>(std::make_unique<TrainedExtraTrees>(std::move(forest)));
}

}  // namespace torvo
