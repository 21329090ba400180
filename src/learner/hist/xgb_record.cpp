// The "XGBoost" model-file record: its writer, reader and load-time rules.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "learner/hist/xgb_model.hpp"
#include "learner/hist/xgb_tree_json.hpp"
#include "serialize/json_reader.hpp"
#include "serialize/json_writer.hpp"

namespace torvo {

// The shared fields come first and the transform last, as in the reader's field list.
void TrainedXGBoost::write_fields(JsonWriter& w) const {
  write_boost_fields(w, kXGBTreeForm, *this);
  w.key("transform");
  w.write_string(transform == PredTransform::Exp ? "Exp" : "Identity");
}


namespace {

// The position is the variant index: 0 is Identity and 1 is Exp.
constexpr std::string_view kTransformNames[] = {"Identity", "Exp"};

// "Identity" or "Exp", or a one-key object whose value is null or {}.
Result<PredTransform> read_transform(JsonReader& r) {
  // Accepts a bare name such as "Exp" or a one-key object such as {"Exp": null}; any other kind is
  // a type error.
  TORVO_TRY_ASSIGN(JsonKind kind, r.peek());
  std::size_t index = 0;
  if (kind == JsonKind::String) {
    TORVO_TRY_ASSIGN(std::string name, r.read_string());
    TORVO_TRY_ASSIGN(index, r.variant_index(name, kTransformNames));
    return index == 0 ? PredTransform::Identity : PredTransform::Exp;
  }
  if (kind != JsonKind::Object) return r.invalid_type("string or map");
  TORVO_TRY(r.begin_object("string or map"));
  TORVO_TRY_ASSIGN(auto key, r.next_key());
  // An empty object is reported at the offset just before the reader's position.
  if (!key) return r.error_at(r.offset() - 1, "invalid value: map, expected map with a single key");
  TORVO_TRY_ASSIGN(index, r.variant_index(*key, kTransformNames));
  TORVO_TRY(r.read_unit_value());
  // Taken before the next key is read, so an extra key is reported where it begins.
  const std::size_t after = r.offset();
  TORVO_TRY_ASSIGN(auto more, r.next_key());
  if (more) return r.error_at(after, "invalid value: map, expected map with a single key");
  return index == 0 ? PredTransform::Identity : PredTransform::Exp;
}

}  // namespace

Result<std::unique_ptr<SerializableModel>> read_xgboost_record(JsonReader& r) {
  static constexpr JsonField kFields[] = {{"trees"},         {"initial"},
                                          {"learning_rate"}, {"mode"},
                                          {"feature_names"}, {"feature_importances"},
                                          {"transform", true}};
  auto model = std::make_unique<TrainedXGBoost>();
  // The callback ignores its index and reads the transform into the model being filled.
  TORVO_TRY(read_boost_fields(r, "struct TrainedXGBoost", kXGBTreeForm, kXGBModeForm, kFields, *model,
                              [&](std::size_t) -> Status {
                                TORVO_TRY_ASSIGN(model->transform, read_transform(r));
                                return ok_status();
                              }));
  return std::unique_ptr<SerializableModel>(std::move(model));
}

}  // namespace torvo
