// The fitted CatBoost model: oblivious trees over the category-encoded matrix, initial scores,
// shrinkage, task mode, and per output the category tables and the prior of an unseen category.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "error.hpp"
#include "learner/catboost/category_table.hpp"
#include "learner/catboost/oblivious_tree.hpp"
#include "learner/learner.hpp"
#include "platform/matrix.hpp"
#include "serialize/gb_mode.hpp"
#include "serialize/serializable_model.hpp"

namespace torvo {

class JsonReader;
class JsonWriter;

using CBMode = GBMode;

// The fitted model is also its own model-file record, kind "CatBoost".
class TrainedCatBoost : public SerializableModel {
 public:
  std::vector<ObliviousTree> trees;  // MultiClassif: round r, class k at r * n_classes + k
  std::vector<double> initial;
  double learning_rate = 0.0;
  CBMode mode;
  std::vector<std::string> feature_names;
  std::vector<std::uint64_t> cat_features;  // kept for the record; prediction reads the tables
  std::vector<OutputTable> cat_encodings;   // per output
  std::vector<double> prior;                // per output

  Result<Prediction> predict(const Matrix& x) const override;
  std::optional<FeatureImportanceList> feature_importance() const override;
  std::unique_ptr<SerializableModel> to_serializable() const override;

  std::string_view model_type() const override { return "CatBoost"; }
  void write_fields(JsonWriter& w) const override;
  // Whatever prediction relies on: split features and table columns below the feature-name count,
  // 2^levels leaf weights, at most 16 levels, an initial score per output, a class count in
  // 1..=65,536.
  Status check() const override;
  std::string_view size_settings() const override { return "depth, n_estimators"; }

  TrainedCatBoost clone() const { return *this; }
  // x with output k's categorical columns encoded by its tables (an unseen category takes the
  // output's prior, 0.0 without one); an unchanged copy when the output has no tables.
  Matrix encode_for_output(const Matrix& x, std::size_t k) const;

 private:
  // x itself when output k encodes nothing, else `scratch` filled with the encoding.
  const Matrix& encoded(const Matrix& x, std::size_t k, Matrix& scratch) const;
};

// Reads a "CatBoost" record (object or positional form); the model file checks it after.
Result<std::unique_ptr<SerializableModel>> read_catboost_record(JsonReader& r);

// x with every column of `table` encoded: a NaN cell stays NaN, a category in the column's table
// takes its value, any other `fallback`. Other columns are copied.
Matrix encode_with_table(const Matrix& x, const OutputTable& table, double fallback);
// Encodes `out` (a copy of x) in place.
void encode_in_place(Matrix& out, const OutputTable& table, double fallback);

}  // namespace torvo
