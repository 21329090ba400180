// The trained model every linear regressor shares: one coefficient per feature in column order,
// the intercept last. Predictions and importances are the same for every kind; each record kind
// adds its name and any fields of its own.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "error.hpp"
#include "learner/learner.hpp"
#include "serialize/json_reader.hpp"
#include "serialize/serializable_model.hpp"

namespace torvo {

class LinearRegressorModel : public SerializableModel {
 public:
  std::vector<double> weights;  // p feature coefficients, then the intercept
  std::vector<std::string> feature_names;

  // v = intercept, then v = v + x_j·w_j in column order, row by row.
  Result<Prediction> predict(const Matrix& x) const override;
  // |w_j| / Σ|w_j| over the features; absent without features or when the sum is 0.
  std::optional<FeatureImportanceList> feature_importance() const override;
  // One weight per feature name plus the intercept.
  Status check() const override;

  // The record's first two fields, "weights" and "feature_names": written in that order, read by
  // field number (0 or 1).
  void write_coefficients(JsonWriter& w) const;
  Status read_coefficient_field(JsonReader& r, std::size_t field);
};

}  // namespace torvo
