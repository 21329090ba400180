// The "QuantileForest" model-file record: its fields, writer, reader and load-time rules. A node is
// {"Leaf": {"values": [...]}} or {"Split": {"feature", "threshold", "left", "right"}}.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "learner/quantile_forest/quantile_forest.hpp"
#include "serialize/binary_tree_writer.hpp"
#include "serialize/json_writer.hpp"

namespace torvo {

namespace {

// The variant's position is what read_node tests: 0 is Leaf, 1 is Split.
constexpr std::string_view kNodeVariants[] = {"Leaf", "Split"};
constexpr JsonField kLeafFields[] = {{"values"}};
constexpr JsonField kSplitFields[] = {{"feature"}, {"threshold"}, {"left"}, {"right"}};

// Writes a tree from its root, node 0. The callback returns a split's children so they are written
// nested inside it; a leaf returns nullopt and ends its branch.
void write_tree(JsonWriter& w, const QRFTree& tree) {
  write_binary_tree(w, 0, 2, [&](std::size_t at) -> std::optional<SplitChildren> {
    const QRFTree::Node& n = tree.nodes[at];
    w.begin_object();
    if (n.is_leaf) {
      w.key("Leaf");
      w.begin_object();
      w.key("values");
      // Writes the leaf's targets in stored order, not from sorted_values, which is never saved
      // and is rebuilt when the tree is read.
      w.write_f64_list(tree.leaf_values(n));
      w.end_object();
      w.end_object();
      return std::nullopt;
    }
    return write_axis_split(w, n.feature, "threshold", n.threshold, n.left, n.right);
  });
}

// Reads one node and its subtree into `tree` (the reader's nesting limit bounds the recursion);
// answers its position. Children always come after their parent.
Result<std::uint32_t> read_node(JsonReader& r, QRFTree& tree) {
  // The node takes its slot before any child is read, so its id is below every id in its subtree.
  // Recursion appends to `nodes`, so the code indexes tree.nodes[id] afresh rather than holding a
  // reference across the calls.
  const auto id = static_cast<std::uint32_t>(tree.nodes.size());
  tree.nodes.emplace_back();
  TORVO_TRY(r.read_variant("enum QRFNode", kNodeVariants, [&](std::size_t variant) -> Status {
    if (variant == 0) {
      return r.read_struct("struct variant QRFNode::Leaf", kLeafFields, [&](std::size_t) -> Status {
        // The leaf's targets are appended to the tree's shared `values`, and the node records its
        // range. An empty list is accepted here and refused later by check().
        TORVO_TRY_ASSIGN(std::vector<double> values, r.read_f64_list());
        QRFTree::Node& leaf = tree.nodes[id];
        leaf.is_leaf = true;
        leaf.values_begin = tree.values.size();
        leaf.values_count = values.size();
        tree.values.insert(tree.values.end(), values.begin(), values.end());
        return ok_status();
      });
    }
    tree.nodes[id].is_leaf = false;
    return r.read_struct("struct variant QRFNode::Split", kSplitFields, [&](std::size_t field) -> Status {
      switch (field) {
        case 0: {
          TORVO_TRY_ASSIGN(tree.nodes[id].feature, r.read_u64());
          return ok_status();
        }
        case 1: {
          TORVO_TRY_ASSIGN(tree.nodes[id].threshold, r.read_f64());
          return ok_status();
        }
        case 2: {
          // The whole left subtree is appended before the right child is read, so ids come out in
          // the same pre-order that training produces.
          TORVO_TRY_ASSIGN(std::uint32_t child, read_node(r, tree));
          tree.nodes[id].left = child;
          return ok_status();
        }
        default: {
          TORVO_TRY_ASSIGN(std::uint32_t child, read_node(r, tree));
          tree.nodes[id].right = child;
          return ok_status();
        }
      }
    });
  }));
  return id;
}

}  // namespace

// Field order matches kFields in read_quantile_forest_record.
void TrainedQuantileForest::write_fields(JsonWriter& w) const {
  w.key("trees");
  w.begin_array();
  for (const QRFTree& tree : trees) write_tree(w, tree);
  w.end_array();
  w.key("n_features");
  w.write_u64(n_features);
  w.key("feature_names");
  w.write_string_list(feature_names);
  w.key("feature_importances");
  w.write_f64_list(feature_importances);
}

// The range check on leaf values keeps leaf_values() and the quantile pool inside `values`.
// Children-after-parent keeps leaf_for from looping or leaving `nodes`.
Status TrainedQuantileForest::check() const {
  if (trees.empty()) return record_fault(model_type(), "the forest has no trees");
  for (std::size_t t = 0; t < trees.size(); ++t) {
    const QRFTree& tree = trees[t];
    auto fault = [&](const std::string& why) {
      return record_fault(model_type(), "tree " + std::to_string(t) + ": " + why);
    };
    if (tree.nodes.empty()) return fault("the tree has no nodes");
    for (std::size_t i = 0; i < tree.nodes.size(); ++i) {
      const QRFTree::Node& n = tree.nodes[i];
      if (n.is_leaf) {
        // A leaf with no values would add nothing to a row's pool.
        if (n.values_count == 0) return fault("a leaf holds no values");
        if (n.values_begin > tree.values.size() || n.values_count > tree.values.size() - n.values_begin)
          return fault("a leaf refers to values that do not exist");
        continue;
      }
      if (n.feature >= n_features) {
        return fault("a split uses feature " + std::to_string(n.feature) + " but n_features is " +
                     std::to_string(n_features));
      }
      if (n.left <= i || n.right <= i || n.left >= tree.nodes.size() || n.right >= tree.nodes.size())
        return fault("a split refers to a child that does not exist");
    }
  }
  return ok_status();
}

Result<std::unique_ptr<SerializableModel>> read_quantile_forest_record(JsonReader& r) {
  static constexpr JsonField kFields[] = {
      {"trees"}, {"n_features"}, {"feature_names", true}, {"feature_importances", true}};
  auto model = std::make_unique<TrainedQuantileForest>();
  TORVO_TRY(r.read_struct("struct TrainedQuantileForest", kFields, [&](std::size_t field) -> Status {
    switch (field) {
      case 0: {
        // Clearing first means the model holds only the trees of the list just read.
        model->trees.clear();
        return r.read_list([&]() -> Status {
          QRFTree tree;
          TORVO_TRY(read_node(r, tree));
          // Sorting once at load lets predict_quantiles use sorted_values directly instead of
          // sorting a copy on every call.
          tree.sort_leaves();
          model->trees.push_back(std::move(tree));
          return ok_status();
        });
      }
      case 1: {
        TORVO_TRY_ASSIGN(model->n_features, r.read_u64());
        return ok_status();
      }
      case 2: {
        TORVO_TRY_ASSIGN(model->feature_names, r.read_string_list());
        return ok_status();
      }
      default: {
        TORVO_TRY_ASSIGN(model->feature_importances, r.read_f64_list());
        return ok_status();
      }
    }
  }));
  return std::unique_ptr<SerializableModel>(std::move(model));
}

}  // namespace torvo
