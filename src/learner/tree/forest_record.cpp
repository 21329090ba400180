/*
 * Writes and reads the five forest keys in one fixed order, and turns forest_problem's verdict
 * into a record fault. The reader starts from a default ForestFields and fills each field as
 * read_struct reports it, so a forest read here still needs check_forest_record before it
 * predicts.
 */
#include "learner/tree/forest_record.hpp"

#include "learner/tree/node_json.hpp"
#include "serialize/json_reader.hpp"
#include "serialize/json_writer.hpp"
#include "serialize/serializable_model.hpp"

namespace torvo {

void write_forest_fields(JsonWriter& w, const ForestFields& forest) {
  w.key("trees");
  write_tree_list(w, forest.trees);
  w.key("feature_names");
  w.write_string_list(forest.feature_names);
  w.key("feature_importances");
  w.write_f64_list(forest.feature_importances);
  w.key("n_classes");
  // The key is always written, with null standing for an absent class count.
  if (forest.n_classes) {
    w.write_u64(*forest.n_classes);
  } else {
    w.write_null();
  }
  w.key("is_classifier");
  w.write_bool(forest.is_classifier);
}

Result<ForestFields> read_forest_fields(JsonReader& r, std::string_view expected) {
  static constexpr JsonField kFields[] = {
      {"trees"}, {"feature_names"}, {"feature_importances"}, {"n_classes", true}, {"is_classifier"}};
  ForestFields forest;
  TORVO_TRY(r.read_struct(expected, kFields, [&](std::size_t field) -> Status {
    switch (field) {
      case 0: {
        TORVO_TRY_ASSIGN(forest.trees, read_tree_list(r));
        return ok_status();
      }
      case 1: {
        TORVO_TRY_ASSIGN(forest.feature_names, r.read_string_list());
        return ok_status();
      }
      case 2: {
        TORVO_TRY_ASSIGN(forest.feature_importances, r.read_f64_list());
        return ok_status();
      }
      case 3: {
        // A null leaves n_classes empty, so class_count_of falls back to the trees' class counts.
        TORVO_TRY_ASSIGN(const bool absent, r.read_null_if_present());
        if (absent) return ok_status();
        TORVO_TRY_ASSIGN(const std::uint64_t k, r.read_u64());
        forest.n_classes = k;
        return ok_status();
      }
      // Index 4, "is_classifier", is handled by the default case.
      default: {
        TORVO_TRY_ASSIGN(forest.is_classifier, r.read_bool());
        return ok_status();
      }
    }
  }));
  return forest;
}

Status check_forest_record(std::string_view model_type, const ForestFields& forest) {
  // forest_problem's text becomes a fault that names the record's model type.
  if (auto problem = forest_problem(forest)) return record_fault(model_type, *problem);
  return ok_status();
}

}  // namespace torvo
