// The "QuantileGB" model-file record: its fields, writer, reader and load-time rules.
#include <memory>
#include <string>

#include "learner/quantile/quantile_gb.hpp"
#include "learner/tree/node_json.hpp"
#include "serialize/json_writer.hpp"

namespace torvo {

// Writes the fields in the same order as kFields in read_quantile_gb_record, whose switch maps
// each field's position to a member, so a change to one list must be made in the other.
void TrainedQuantileGB::write_fields(JsonWriter& w) const {
  w.key("trees");
  write_tree_list(w, trees);
  w.key("initial");
  w.write_f64(initial);
  w.key("learning_rate");
  w.write_f64(learning_rate);
  w.key("n_features");
  w.write_u64(n_features);
}

// Refuses only what routing a row would trip over: a tree with no root, a split feature outside
// the row, or a child index that is out of range or not after its parent.
Status TrainedQuantileGB::check() const {
  // A Class leaf is allowed (it adds nothing); only what routing relies on is checked.
  for (std::size_t t = 0; t < trees.size(); ++t) {
    const Tree& tree = trees[t];
    auto fault = [&](const std::string& why) {
      return record_fault(model_type(), "tree " + std::to_string(t) + ": " + why);
    };
    // Routing starts at node 0, so an empty tree has nowhere to begin.
    if (tree.empty()) return fault("the tree has no nodes");
    for (std::size_t i = 0; i < tree.size(); ++i) {
      const Node& node = tree.node(i);
      if (node.kind != NodeKind::Split) continue;
      if (node.feature >= n_features) {
        return fault("a split uses feature " + std::to_string(node.feature) + " but n_features is " +
                     std::to_string(n_features));
      }
      // Every child lies strictly after its parent, so a walk from the root only moves forward and
      // ends within tree.size() steps.
      if (node.left <= i || node.right <= i || node.left >= tree.size() || node.right >= tree.size()) {
        return fault("a split refers to a child that does not exist");
      }
    }
  }
  return ok_status();
}

std::unique_ptr<SerializableModel> TrainedQuantileGB::to_serializable() const {
  // The trained model is already its own record, so serializing copy-constructs it, trees
  // included.
  return std::make_unique<TrainedQuantileGB>(*this);
}

Result<std::unique_ptr<SerializableModel>> read_quantile_gb_record(JsonReader& r) {
  static constexpr JsonField kFields[] = {{"trees"}, {"initial"}, {"learning_rate"}, {"n_features"}};
  auto model = std::make_unique<TrainedQuantileGB>();
  // The callback receives the position in kFields of each field read; the default case handles
  // position 3, n_features.
  TORVO_TRY(r.read_struct("struct TrainedQuantileGB", kFields, [&](std::size_t field) -> Status {
    switch (field) {
      case 0: {
        TORVO_TRY_ASSIGN(model->trees, read_tree_list(r));
        return ok_status();
      }
      case 1: {
        TORVO_TRY_ASSIGN(model->initial, r.read_f64());
        return ok_status();
      }
      case 2: {
        TORVO_TRY_ASSIGN(model->learning_rate, r.read_f64());
        return ok_status();
      }
      default: {
        TORVO_TRY_ASSIGN(model->n_features, r.read_u64());
        return ok_status();
      }
    }
  }, kSurplusInSequence));
  return std::unique_ptr<SerializableModel>(std::move(model));
}

}  // namespace torvo
