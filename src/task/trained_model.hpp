// The fitted model every learner returns and every model-file record is: it predicts a task's rows
// and may name its feature importances and its record. It sits below the learners so that the
// model-file layer can derive its records from it without knowing any learner.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "error.hpp"
#include "platform/matrix.hpp"
#include "task/prediction.hpp"

namespace torvo {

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

}  // namespace torvo
