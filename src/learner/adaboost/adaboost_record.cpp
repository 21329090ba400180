// The "AdaBoost" model-file record: its fields, writer, reader and load-time rules.
#include <algorithm>
#include <memory>
#include <string>

#include "learner/adaboost/adaboost.hpp"
#include "serialize/json_writer.hpp"

namespace torvo {

namespace {

// Writes the four stump fields as one JSON object in the same order as kFields in read_stump, so a
// written stump reads back field for field.
void write_stump(JsonWriter& w, const TrainedStump& s) {
  w.begin_object();
  w.key("feature");
  w.write_u64(s.feature);
  w.key("threshold");
  w.write_f64(s.threshold);
  w.key("left_class");
  w.write_u64(s.left_class);
  w.key("right_class");
  w.write_u64(s.right_class);
  w.end_object();
}

Result<TrainedStump> read_stump(JsonReader& r) {
  // The callback receives a field's position in this table; the switch maps 0, 1 and 2 and treats
  // any other index as right_class, so a new field needs its own case before default.
  static constexpr JsonField kFields[] = {{"feature"}, {"threshold"}, {"left_class"}, {"right_class"}};
  TrainedStump s;
  TORVO_TRY(r.read_struct("struct TrainedStump", kFields, [&](std::size_t field) -> Status {
    switch (field) {
      case 0: {
        TORVO_TRY_ASSIGN(s.feature, r.read_u64());
        return ok_status();
      }
      case 1: {
        TORVO_TRY_ASSIGN(s.threshold, r.read_f64());
        return ok_status();
      }
      case 2: {
        TORVO_TRY_ASSIGN(s.left_class, r.read_u64());
        return ok_status();
      }
      default: {
        TORVO_TRY_ASSIGN(s.right_class, r.read_u64());
        return ok_status();
      }
    }
  }, kSurplusInSequence));
  return s;
}

}  // namespace

// Writes the fields in the order read_adaboost_record lists them. The alphas list is written as it
// stands, with no comparison against the number of stumps.
void TrainedAdaBoost::write_fields(JsonWriter& w) const {
  w.key("stumps");
  w.begin_array();
  for (const TrainedStump& s : stumps) write_stump(w, s);
  w.end_array();
  w.key("alphas");
  w.write_f64_list(alphas);
  w.key("n_classes");
  w.write_u64(n_classes);
  w.key("feature_names");
  w.write_string_list(feature_names);
}

Status TrainedAdaBoost::check() const {
  // Prediction sizes every score row by n_classes and indexes it by the stump classes.
  constexpr std::uint64_t kMaxClasses = kMaxClassLabel + 1;
  // kMaxClasses is kMaxClassLabel + 1. This refuses a zero count, and any count that would size
  // score rows past the largest label.
  if (n_classes == 0 || n_classes > kMaxClasses) {
    return record_fault(model_type(), "n_classes must be between 1 and " + std::to_string(kMaxClasses) + ", got " +
                                          std::to_string(n_classes));
  }
  for (std::size_t t = 0; t < stumps.size(); ++t) {
    const TrainedStump& s = stumps[t];
    auto fault = [&](const std::string& why) {
      return record_fault(model_type(), "stump " + std::to_string(t) + ": " + why);
    };
    // A stump on feature 3 needs at least four feature names, since prediction reads that column
    // of the input.
    if (s.feature >= feature_names.size()) {
      return fault("feature " + std::to_string(s.feature) + " but the model has " +
                   std::to_string(feature_names.size()) + " features");
    }
    // The message names the larger class, which is always out of range here. For example, left 1,
    // right 5 and n_classes 3 gives "votes for class 5 but n_classes is 3".
    if (s.left_class >= n_classes || s.right_class >= n_classes) {
      return fault("votes for class " + std::to_string(std::max(s.left_class, s.right_class)) + " but n_classes is " +
                   std::to_string(n_classes));
    }
  }
  return ok_status();
}

std::unique_ptr<SerializableModel> TrainedAdaBoost::to_serializable() const {
  // Copies the whole model, so the record stays independent of later changes to this object.
  return std::make_unique<TrainedAdaBoost>(*this);
}

Result<std::unique_ptr<SerializableModel>> read_adaboost_record(JsonReader& r) {
  static constexpr JsonField kFields[] = {{"stumps"}, {"alphas"}, {"n_classes"}, {"feature_names"}};
  auto model = std::make_unique<TrainedAdaBoost>();
  TORVO_TRY(r.read_struct("struct TrainedAdaBoost", kFields, [&](std::size_t field) -> Status {
    switch (field) {
      case 0: {
        // Clearing makes a repeated "stumps" key replace the list rather than extend it.
        model->stumps.clear();
        return r.read_list([&]() -> Status {
          TORVO_TRY_ASSIGN(TrainedStump s, read_stump(r));
          model->stumps.push_back(s);
          return ok_status();
        });
      }
      case 1: {
        // Alphas are read as a plain list. Nothing here or in check ties its length to the stumps.
        TORVO_TRY_ASSIGN(model->alphas, r.read_f64_list());
        return ok_status();
      }
      case 2: {
        TORVO_TRY_ASSIGN(model->n_classes, r.read_u64());
        return ok_status();
      }
      default: {
        TORVO_TRY_ASSIGN(model->feature_names, r.read_string_list());
        return ok_status();
      }
    }
  }, kSurplusInSequence));
  return std::unique_ptr<SerializableModel>(std::move(model));
}

}  // namespace torvo
