// The fitted depth-wise booster: trees of flat nodes, base scores, shrinkage, task mode and output
// transform. It is also its own model-file record, kind "XGBoost".
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "learner/learner.hpp"
#include "platform/matrix.hpp"
#include "serialize/gb_mode.hpp"
#include "serialize/serializable_model.hpp"

namespace torvo {

class JsonReader;
class JsonWriter;

using XGBMode = GBMode;

enum class PredTransform : std::uint8_t { Identity, Exp };

// One node of a flat tree. A split sends a value strictly below its threshold left (a value equal to
// the threshold goes right), a category whose code is in its left list left, and a missing value
// where `nan_goes_left` says.
struct XGBNode {
  enum class Kind : std::uint8_t { Leaf, Split, CatSplit };
  Kind kind = Kind::Leaf;
  bool nan_goes_left = false;
  std::uint32_t left = 0;   // child indices in the tree's node list
  std::uint32_t right = 0;
  std::uint32_t cats_begin = 0;  // CatSplit: its codes in the tree's code list
  std::uint32_t cats_size = 0;
  std::uint64_t feature = 0;
  double value = 0.0;  // Leaf: weight (unshrunk); Split: threshold

  bool operator==(const XGBNode&) const = default;
};

// A tree as a node list, root first; no node is shared and no walk recurses.
struct XGBTree {
  std::vector<XGBNode> nodes;
  std::vector<std::uint16_t> cats;  // the ascending left lists of the CatSplit nodes, back to back

  // The weight of the leaf the row reaches.
  double find_leaf(const double* row) const;
  // Levels of splits above the deepest leaf (0 for a single leaf).
  std::size_t depth() const;
  bool operator==(const XGBTree&) const = default;
};

// Bisection over an ascending code list, as prediction and training route categories.
bool contains_code(const std::uint16_t* codes, std::size_t n, std::uint16_t code);

// What the two histogram boosters' fitted models hold in common, in their records' field order.
struct HistBoostModel {
  std::vector<XGBTree> trees;  // MultiClassif: round r, class k at r * n_classes + k
  std::vector<double> initial;
  double learning_rate = 0.0;
  GBMode mode;
  std::vector<std::string> feature_names;
  std::vector<double> feature_importances;  // raw gain sums, one per column

  // Shrunken leaves added in tree order to `initial`, then the mode's link; `transform` applies to
  // regression scores.
  Result<Prediction> predict_scores(const Matrix& x, PredTransform transform) const;
  std::optional<FeatureImportanceList> normalised_importance() const;
  // Whether no row's score can leave the finite range: refused at fit, since such a score predicts
  // NaN or infinity.
  bool scores_finite() const;
  // The columns its category splits read, ascending: the columns it treats as categorical.
  std::vector<std::size_t> categorical_columns() const;
  // Why this model cannot predict (sizes, class count, feature indices); nothing when sound.
  std::optional<std::string> problem() const;
  // A Json error for a tree deeper than the model file holds; `advice` names the settings to change.
  Status check_depths(std::string_view advice) const;
};

class TrainedXGBoost : public SerializableModel, public HistBoostModel {
 public:
  PredTransform transform = PredTransform::Identity;

  Result<Prediction> predict(const Matrix& x) const override { return predict_scores(x, transform); }
  std::optional<FeatureImportanceList> feature_importance() const override { return normalised_importance(); }
  std::unique_ptr<SerializableModel> to_serializable() const override;

  std::string_view model_type() const override { return "XGBoost"; }
  void write_fields(JsonWriter& w) const override;
  Status check() const override;
  std::string_view size_settings() const override { return "n_estimators, max_depth"; }

  TrainedXGBoost clone() const { return *this; }
};

// Reads an "XGBoost" record (object or positional form); the model file checks it after.
Result<std::unique_ptr<SerializableModel>> read_xgboost_record(JsonReader& r);

}  // namespace torvo
