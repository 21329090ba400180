/*
 * Forwards each model operation to the shared forest helpers. Both predictions route rows in
 * parallel through router_, built from the trees at construction; the label form asks only for
 * labels.
 */
#include "learner/tree/trained_cart_forest.hpp"

namespace torvo {

Result<Prediction> TrainedCartForest::predict(const Matrix& x) const {
  return predict_forest(*this, router_, x, RowSchedule::Parallel);
}

Result<Prediction> TrainedCartForest::predict_labels(const Matrix& x) const {
  return predict_forest(*this, router_, x, RowSchedule::Parallel, ClassOutput::LabelsOnly);
}

std::optional<FeatureImportanceList> TrainedCartForest::feature_importance() const {
  return forest_feature_importance(*this);
}

void TrainedCartForest::write_fields(JsonWriter& w) const { write_forest_fields(w, *this); }

Status TrainedCartForest::check() const { return check_forest_record(model_type(), *this); }

}  // namespace torvo
