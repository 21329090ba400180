// The "EBM" model-file record: its fields, writer, reader and load-time rules.
#include <memory>
#include <string>

#include "learner/ebm/ebm.hpp"
#include "learner/tree/node_json.hpp"
#include "serialize/json_writer.hpp"

namespace torvo {

// Writes the six fields in the order read_ebm_record's kFields lists them; each feature's trees go
// out as one nested list through write_tree_list, so shape_trees becomes a list of lists, one per
// feature.
void TrainedEBM::write_fields(JsonWriter& w) const {
  w.key("shape_trees");
  w.begin_array();
  for (const auto& trees : shape_trees) write_tree_list(w, trees);
  w.end_array();
  w.key("intercept");
  w.write_f64(intercept);  // -inf (no positive row) cannot be read back: save refuses it
  w.key("learning_rate");
  w.write_f64(learning_rate);
  w.key("feature_names");
  w.write_string_list(feature_names);
  w.key("is_classifier");
  w.write_bool(is_classifier);
  w.key("n_classes");
  w.write_u64(n_classes);
}

// The first faulty tree found ends the check, and its message names both the feature index and the
// tree index within that feature.
Status TrainedEBM::check() const {
  if (shape_trees.size() != feature_names.size()) {
    return record_fault(model_type(), "shape_trees has " + std::to_string(shape_trees.size()) +
                                          " tree list(s) but feature_names has " +
                                          std::to_string(feature_names.size()) + " name(s)");
  }
  // Each tree reads its own feature's value, so every split names column 0 of that one-column view.
  for (std::size_t j = 0; j < shape_trees.size(); ++j) {
    for (std::size_t t = 0; t < shape_trees[j].size(); ++t) {
      const Tree& tree = shape_trees[j][t];
      std::optional<std::string> why;
      // Once why is set, the node loop below does not run, so an empty tree reports only this
      // reason.
      if (tree.empty()) why = "the tree has no nodes";
      // Children must lie strictly after their parent and inside the node array, so every descent
      // moves to higher indices: a walk can neither loop nor read past the last node.
      for (std::size_t i = 0; !why && i < tree.size(); ++i) {
        const Node& node = tree.node(i);
        if (node.kind != NodeKind::Split) continue;
        if (node.feature != 0) why = "a split uses feature " + std::to_string(node.feature) + " instead of 0";
        else if (node.left <= i || node.right <= i || node.left >= tree.size() || node.right >= tree.size())
          why = "a split refers to a child that does not exist";
      }
      if (why) return record_fault(model_type(), "feature " + std::to_string(j) + ", tree " + std::to_string(t) + ": " + *why);
    }
  }
  return ok_status();
}

std::unique_ptr<SerializableModel> TrainedEBM::to_serializable() const {
  // Built from the EBMFields part alone, so the copy starts with its own unbuilt step tables and a
  // fresh once_flag.
  return std::make_unique<TrainedEBM>(static_cast<const EBMFields&>(*this));
}

Result<std::unique_ptr<SerializableModel>> read_ebm_record(JsonReader& r) {
  static constexpr JsonField kFields[] = {{"shape_trees"},   {"intercept"},     {"learning_rate"},
                                          {"feature_names"}, {"is_classifier"}, {"n_classes"}};
  auto model = std::make_unique<TrainedEBM>();
  TORVO_TRY(r.read_struct("struct TrainedEBM", kFields, [&](std::size_t field) -> Status {
    switch (field) {
      case 0:
        // Cleared before appending, so shape_trees holds only the lists of the last shape_trees
        // value read.
        model->shape_trees.clear();
        return r.read_list([&]() -> Status {
          TORVO_TRY_ASSIGN(auto trees, read_tree_list(r));
          model->shape_trees.push_back(std::move(trees));
          return ok_status();
        });
      case 1: {
        TORVO_TRY_ASSIGN(model->intercept, r.read_f64());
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
        TORVO_TRY_ASSIGN(model->is_classifier, r.read_bool());
        return ok_status();
      }
      // Field index 5, n_classes; read_struct passes indices into kFields.
      default: {
        TORVO_TRY_ASSIGN(model->n_classes, r.read_u64());
        return ok_status();
      }
    }
  }, kSurplusInSequence));
  return std::unique_ptr<SerializableModel>(std::move(model));
}

}  // namespace torvo
