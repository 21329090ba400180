/*
 * Converts CART trees to and from their JSON form. Writing hands write_binary_tree a callback that
 * emits a leaf or opens a split object and returns its children, so no recursion is used. Reading
 * recurses once per nesting level and appends each node as it is met. A split's fields are filled
 * in once they have all arrived, and the finished tree is then rebuilt in pre-order.
 */
#include "learner/tree/node_json.hpp"

#include <optional>
#include <string>
#include <string_view>

#include "serialize/binary_tree_writer.hpp"
#include "serialize/leaf_record.hpp"

namespace torvo {

namespace {

constexpr std::string_view kNodeVariants[] = {"Leaf", "Split"};
constexpr JsonField kSplitFields[] = {{"feature"}, {"threshold"}, {"left"}, {"right"}};
constexpr std::string_view kClassExpected = "tuple variant LeafValue::Class";

void write_leaf(JsonWriter& w, const Tree& tree, const Node& n) {
  if (n.kind == NodeKind::ClassLeaf) {
    write_class_leaf(w, n.class_index, tree.probabilities(n));
  } else {
    write_value_leaf(w, n.value);
  }
}

// Reads one node into `tree`; answers its position.
Result<std::uint32_t> read_node(JsonReader& r, Tree& tree) {
  std::uint32_t id = 0;
  TORVO_TRY(r.read_variant("enum Node", kNodeVariants, [&](std::size_t variant) -> Status {
    if (variant == 0) {
      TORVO_TRY_ASSIGN(LeafRecord leaf, read_leaf_record(r, "enum LeafValue", kClassExpected));
      id = leaf.is_class ? tree.add_class_leaf(leaf.label, leaf.probabilities) : tree.add_value_leaf(leaf.value);
      return ok_status();
    }
    // The split is appended before its fields are read, so its position is known when its children
    // are linked to it. Feature and threshold are set only after the whole object has been read,
    // since the file may list them after the children.
    id = tree.add_split(0, 0.0);
    std::uint64_t feature = 0;
    double threshold = 0.0;
    TORVO_TRY(r.read_struct("struct variant Node::Split", kSplitFields, [&](std::size_t field) -> Status {
      switch (field) {
        case 0: {
          TORVO_TRY_ASSIGN(feature, r.read_u64());
          return ok_status();
        }
        case 1: {
          TORVO_TRY_ASSIGN(threshold, r.read_f64());
          return ok_status();
        }
        case 2: {
          // A child's subtree is appended where it is read, so a file listing right before left
          // gives a tree out of pre-order, which read_tree then reorders.
          TORVO_TRY_ASSIGN(std::uint32_t child, read_node(r, tree));
          tree.set_left(id, child);
          return ok_status();
        }
        default: {
          TORVO_TRY_ASSIGN(std::uint32_t child, read_node(r, tree));
          tree.set_right(id, child);
          return ok_status();
        }
      }
    }));
    tree.set_split(id, feature, threshold);
    return ok_status();
  }));
  return id;
}

}  // namespace

void write_tree(JsonWriter& w, const Tree& tree) {
  write_binary_tree(w, 0, 2, [&](std::size_t at) -> std::optional<SplitChildren> {
    const Node& n = tree.node(static_cast<std::uint32_t>(at));
    if (n.is_leaf()) {
      write_leaf(w, tree, n);
      return std::nullopt;
    }
    w.begin_object();
    return write_axis_split(w, n.feature, "threshold", n.threshold, n.left, n.right);
  });
}

void write_tree_list(JsonWriter& w, std::span<const Tree> trees) {
  w.begin_array();
  for (const Tree& t : trees) write_tree(w, t);
  w.end_array();
}

Result<Tree> read_tree(JsonReader& r) {
  Tree tree;
  TORVO_TRY(read_node(r, tree));
  // Only the position is needed from the root; any nesting or field error has already returned
  // through TORVO_TRY.
  return tree.in_preorder();
}

Result<std::vector<Tree>> read_tree_list(JsonReader& r) {
  std::vector<Tree> trees;
  TORVO_TRY(r.read_list([&]() -> Status {
    TORVO_TRY_ASSIGN(Tree t, read_tree(r));
    trees.push_back(std::move(t));
    return ok_status();
  }));
  return trees;
}

}  // namespace torvo
