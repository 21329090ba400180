// The fitted leaf-wise booster: flat trees, base scores, shrinkage and task mode (no output
// transform). It is also its own model-file record, kind "LightGBM".
#pragma once

#include <memory>
#include <string_view>

#include "error.hpp"
#include "learner/hist/xgb_model.hpp"

namespace torvo {

using LGBMode = GBMode;

class TrainedLightGBM : public SerializableModel, public HistBoostModel {
 public:
  Result<Prediction> predict(const Matrix& x) const override { return predict_scores(x, PredTransform::Identity); }
  std::optional<FeatureImportanceList> feature_importance() const override { return normalised_importance(); }
  std::unique_ptr<SerializableModel> to_serializable() const override {
    return std::make_unique<TrainedLightGBM>(clone());
  }

  std::string_view model_type() const override { return "LightGBM"; }
  void write_fields(JsonWriter& w) const override;
  Status check() const override;
  std::string_view size_settings() const override { return "n_estimators, num_leaves"; }

  TrainedLightGBM clone() const { return *this; }
};

// Reads a "LightGBM" record (object or positional form); the model file checks it after.
Result<std::unique_ptr<SerializableModel>> read_lightgbm_record(JsonReader& r);

}  // namespace torvo
