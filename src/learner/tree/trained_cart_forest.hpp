// The trained model both CART forests share (RandomForest, ExtraTrees): it predicts through a compact
// copy of its trees and its record is the forest's fields. Each forest names its own record kind.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "learner/learner.hpp"
#include "learner/tree/forest_model.hpp"
#include "learner/tree/forest_record.hpp"
#include "learner/tree/forest_router.hpp"
#include "serialize/json_reader.hpp"
#include "serialize/serializable_model.hpp"

namespace torvo {

class TrainedCartForest : public SerializableModel, public ForestFields {
 public:
  // The fields are not changed afterwards: prediction routes through a compact copy of the trees.
  explicit TrainedCartForest(ForestFields fields) : ForestFields(std::move(fields)), router_(trees) {}

  Result<Prediction> predict(const Matrix& x) const override;
  Result<Prediction> predict_labels(const Matrix& x) const override;
  std::optional<FeatureImportanceList> feature_importance() const override;
  void write_fields(JsonWriter& w) const override;
  Status check() const override;

 private:
  ForestRouter router_;
};

// Reads a forest record into a `Trained` (checked later by the model file through check());
// `expected` names the record in the reader's messages, e.g. "struct TrainedRandomForest".
template <class Trained>
Result<std::unique_ptr<SerializableModel>> read_cart_forest_record(JsonReader& r, std::string_view expected) {
  TORVO_TRY_ASSIGN(ForestFields forest, read_forest_fields(r, expected));
  return std::unique_ptr<SerializableModel>(std::make_unique<Trained>(std::move(forest)));
}

}  // namespace torvo
