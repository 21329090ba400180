// The "LightGBM" model-file record: the XGBoost record's fields without "transform", the split's
// missing-value flag under "nan_left".
#include <memory>
#include <utility>

#include "learner/hist/lgb_model.hpp"
#include "learner/hist/xgb_tree_json.hpp"
#include "serialize/json_reader.hpp"
#include "serialize/json_writer.hpp"

namespace torvo {

void TrainedLightGBM::write_fields(JsonWriter& w) const { write_boost_fields(w, kLGBTreeForm, *this); }

Status TrainedLightGBM::check() const {
  if (auto why = problem()) return record_fault(model_type(), *why);
  // Without a depth limit a tree can be as deep as its leaf budget allows.
  return check_depths("train with max_depth at most 61 or num_leaves at most 62");
}

Result<std::unique_ptr<SerializableModel>> read_lightgbm_record(JsonReader& r) {
  static constexpr JsonField kFields[] = {{"trees"},         {"initial"},       {"learning_rate"},
                                          {"mode"},          {"feature_names"}, {"feature_importances"}};
  auto model = std::make_unique<TrainedLightGBM>();
  TORVO_TRY(read_boost_fields(r, "struct TrainedLightGBM", kLGBTreeForm, kLGBModeForm, kFields, *model,
                              [](std::size_t) -> Status { return ok_status(); }));
  return std::unique_ptr<SerializableModel>(std::move(model));
}

}  // namespace torvo
