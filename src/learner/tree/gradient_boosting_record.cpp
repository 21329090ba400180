// The "GradientBoosting" model-file record: its fields, writer, reader and load-time rules.
#include <memory>
#include <string>

#include "learner/tree/gradient_boosting.hpp"
#include "learner/tree/node_json.hpp"
#include "serialize/json_reader.hpp"
#include "serialize/json_writer.hpp"

namespace torvo {

// Writes the six fields in the same order as the reader's kFields table. The reader picks a field
// by its index in that table, so adding or reordering a field means changing both lists together.
void TrainedGradientBoosting::write_fields(JsonWriter& w) const {
  w.key("initial");
  w.write_f64_list(initial);
  w.key("trees");
  write_tree_list(w, trees);
  w.key("learning_rate");
  w.write_f64(learning_rate);
  w.key("feature_names");
  w.write_string_list(feature_names);
  w.key("feature_importances");
  w.write_f64_list(feature_importances);
  w.key("mode");
  write_gb_mode(w, mode);
}

// Checks run in a fixed order and stop at the first failure, so only one reason is given. The
// score count comes from the mode: a MultiClassif mode with 3 classes needs exactly 3 initial
// values.
std::optional<std::string> TrainedGradientBoosting::problem() const {
  const std::uint64_t scores = mode.n_scores();
  if (scores == 0) return std::string("mode MultiClassif needs n_classes of at least 1");
  if (initial.size() != scores) {
    return "initial has " + std::to_string(initial.size()) + " score(s) but the mode needs " +
           std::to_string(scores);
  }
  if (feature_importances.size() != feature_names.size()) {
    return "feature_importances has " + std::to_string(feature_importances.size()) +
           " entries but feature_names has " + std::to_string(feature_names.size());
  }
  // Each tree is checked against feature_names.size(), which is the column count predict demands
  // of its input. The failing tree's position leads the message.
  for (std::size_t t = 0; t < trees.size(); ++t) {
    if (auto why = trees[t].problem(feature_names.size(), NodeKind::ValueLeaf)) {
      return "tree " + std::to_string(t) + ": " + *why;
    }
  }
  return std::nullopt;
}

// Wraps the first problem found into a record fault under "GradientBoosting". No problem means ok.
Status TrainedGradientBoosting::check() const {
  if (auto why = problem()) return record_fault(model_type(), *why);
  return ok_status();
}

// Built from clone(), which copies every tree through Tree::clone.
std::unique_ptr<SerializableModel> TrainedGradientBoosting::to_serializable() const {
  return std::make_unique<TrainedGradientBoosting>(clone());
}

Result<std::unique_ptr<SerializableModel>> read_gradient_boosting_record(JsonReader& r) {
  static constexpr JsonField kFields[] = {{"initial"},       {"trees"},
                                          {"learning_rate"}, {"feature_names"},
                                          {"feature_importances"}, {"mode"}};
  auto model = std::make_unique<TrainedGradientBoosting>();
  // read_struct calls the lambda with each field's index in kFields. Index 5, "mode", falls to the
  // default branch. Nothing is validated here: the loaded record still needs check() before
  // predict can rely on its sizes.
  TORVO_TRY(r.read_struct("struct TrainedGradientBoosting", kFields, [&](std::size_t field) -> Status {
    switch (field) {
      case 0: {
        TORVO_TRY_ASSIGN(model->initial, r.read_f64_list());
        return ok_status();
      }
      case 1: {
        TORVO_TRY_ASSIGN(model->trees, read_tree_list(r));
        return ok_status();
      }
      case 2: {
        TORVO_TRY_ASSIGN(model->learning_rate, r.read_f64());
        return ok_status();
      }
      case 3: {
        TORVO_TRY_ASSIGN(model->feature_names, r.read_string_list());
        return ok_status();
      }
      case 4: {
        TORVO_TRY_ASSIGN(model->feature_importances, r.read_f64_list());
        return ok_status();
      }
      default: {
        TORVO_TRY_ASSIGN(model->mode, read_gb_mode(r, kGBModeForm));
        return ok_status();
      }
    }
  }));
  return std::unique_ptr<SerializableModel>(std::move(model));
}

}  // namespace torvo
