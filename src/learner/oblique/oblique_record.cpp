// The "ObliqueTree" and "ObliqueForest" model-file records. A node is
// {"Split": {"projection": [[feature, ±1.0], ...], "threshold", "left", "right"}} or
// {"Leaf": {"Class": [label, [probabilities]]}} / {"Leaf": {"Value": v}}.
#include <memory>
#include <string>
#include <string_view>

#include "learner/oblique/oblique.hpp"
#include "serialize/binary_tree_writer.hpp"
#include "serialize/leaf_record.hpp"
#include "serialize/json_writer.hpp"
#include "task/task.hpp"

namespace torvo {

namespace {

using Kind = ObliqueTreeNodes::Kind;

// Variants are numbered by position here, so read_node treats 0 as a leaf and every other number
// as a split; the two must stay in this order.
constexpr std::string_view kNodeVariants[] = {"Leaf", "Split"};
// Field numbers follow this order: 0 is the projection, 1 the threshold, 2 the left child, and any
// later number is taken as the right child.
constexpr JsonField kSplitFields[] = {{"projection"}, {"threshold"}, {"left"}, {"right"}};

void write_leaf(JsonWriter& w, const ObliqueTreeNodes& tree, const ObliqueTreeNodes::Node& n) {
  if (n.kind == Kind::ClassLeaf) {
    write_class_leaf(w, n.label, tree.class_probabilities(n));
  } else {
    write_value_leaf(w, n.value);
  }
}

void write_tree(JsonWriter& w, const ObliqueTreeNodes& tree) {
  // For a split, the callback writes the "Split" object, its projection and its threshold, then
  // stops after the "left" key and returns both child positions. Nothing in this callback writes
  // the children, the "right" key or the closing of the two objects it opens.
  write_binary_tree(w, 0, 2, [&](std::size_t at) -> std::optional<SplitChildren> {
    const ObliqueTreeNodes::Node& n = tree.nodes[at];
    if (n.kind != Kind::Split) {
      write_leaf(w, tree, n);
      return std::nullopt;
    }
    w.begin_object();
    w.key("Split");
    w.begin_object();
    w.key("projection");
    w.begin_array();
    // Each term is written as a two-element array [feature, weight], the shape read_projection
    // reads back.
    for (const ProjectionTerm& t : tree.projection(n)) {
      w.begin_array();
      w.write_u64(t.feature);
      w.write_f64(t.weight);
      w.end_array();
    }
    w.end_array();
    w.key("threshold");
    w.write_f64(n.threshold);
    w.key("left");
    return SplitChildren{n.left, n.right};
  });
}

// A class leaf's probabilities are appended to the tree's shared probabilities arena, and the node
// keeps only their start and count.
Status read_leaf(JsonReader& r, ObliqueTreeNodes& tree, std::size_t at) {
  TORVO_TRY_ASSIGN(LeafRecord leaf, read_leaf_record(r, "enum ObliqueLeaf", "tuple variant ObliqueLeaf::Class"));
  ObliqueTreeNodes::Node& node = tree.nodes[at];
  if (!leaf.is_class) {
    node.kind = Kind::ValueLeaf;
    node.value = leaf.value;
    return ok_status();
  }
  node.kind = Kind::ClassLeaf;
  node.label = leaf.label;
  node.begin = tree.probabilities.size();
  node.count = leaf.probabilities.size();
  tree.probabilities.insert(tree.probabilities.end(), leaf.probabilities.begin(), leaf.probabilities.end());
  return ok_status();
}

Status read_projection(JsonReader& r, ObliqueTreeNodes& tree, std::size_t at) {
  // The node's begin and count are set only after the whole list has been read. If a read fails,
  // the terms already pushed stay in the arena and the error is returned.
  const std::size_t begin = tree.terms.size();
  TORVO_TRY(r.read_list([&]() -> Status {
    ProjectionTerm term;
    // Element 0 of each pair is the feature index, and any other element is the weight.
    TORVO_TRY(r.read_tuple_of_size(2, [&](std::size_t element) -> Status {
      if (element == 0) {
        TORVO_TRY_ASSIGN(term.feature, r.read_u64());
      } else {
        TORVO_TRY_ASSIGN(term.weight, r.read_f64());
      }
      return ok_status();
    }));
    tree.terms.push_back(term);
    return ok_status();
  }));
  tree.nodes[at].begin = begin;
  tree.nodes[at].count = tree.terms.size() - begin;
  return ok_status();
}

// Reads one node and its subtree into the arena (the reader's nesting limit bounds the recursion);
// answers its position. Children always come after their parent.
Result<std::size_t> read_node(JsonReader& r, ObliqueTreeNodes& tree) {
  // The slot is reserved before the node's contents are read, so a parent always gets a lower
  // position than any of its children, which tree_fault requires. For example, a split whose two
  // children are leaves, with left written first, takes 0, its left leaf 1 and its right leaf 2.
  const std::size_t at = tree.nodes.size();
  tree.nodes.emplace_back();
  TORVO_TRY(r.read_variant("enum ObliqueNode", kNodeVariants, [&](std::size_t variant) -> Status {
    if (variant == 0) return read_leaf(r, tree, at);
    // The node is always reached again through tree.nodes[at] rather than held by reference,
    // because the recursive read_node calls below append to tree.nodes and may move its storage.
    tree.nodes[at].kind = Kind::Split;
    return r.read_struct("struct variant ObliqueNode::Split", kSplitFields, [&](std::size_t field) -> Status {
      switch (field) {
        case 0:
          return read_projection(r, tree, at);
        case 1: {
          TORVO_TRY_ASSIGN(tree.nodes[at].threshold, r.read_f64());
          return ok_status();
        }
        case 2: {
          TORVO_TRY_ASSIGN(std::size_t child, read_node(r, tree));
          tree.nodes[at].left = child;
          return ok_status();
        }
        default: {
          TORVO_TRY_ASSIGN(std::size_t child, read_node(r, tree));
          tree.nodes[at].right = child;
          return ok_status();
        }
      }
    });
  }));
  return at;
}

// The root is the first node read, so it sits at position 0, where write_tree starts.
Result<ObliqueTreeNodes> read_tree(JsonReader& r) {
  ObliqueTreeNodes tree;
  TORVO_TRY(read_node(r, tree));
  return tree;
}

void write_info(JsonWriter& w, const ObliqueModelInfo& info) {
  w.key("feature_names");
  w.write_string_list(info.feature_names);
  w.key("feature_importances");
  w.write_f64_list(info.feature_importances);
  w.key("n_classes");
  // A missing class count is written as null, and read_info turns null back into an empty
  // n_classes.
  if (info.n_classes) {
    w.write_u64(*info.n_classes);
  } else {
    w.write_null();
  }
  w.key("is_classifier");
  w.write_bool(info.is_classifier);
}

// Reads field `field` of the shared fields (feature_names, feature_importances, n_classes,
// is_classifier), numbered from 0.
Status read_info(JsonReader& r, ObliqueModelInfo& info, std::size_t field) {
  // Callers pass their struct's field number less one, since field 0 of both records is the tree
  // data.
  switch (field) {
    case 0: {
      TORVO_TRY_ASSIGN(info.feature_names, r.read_string_list());
      return ok_status();
    }
    case 1: {
      TORVO_TRY_ASSIGN(info.feature_importances, r.read_f64_list());
      return ok_status();
    }
    case 2: {
      TORVO_TRY_ASSIGN(bool is_null, r.read_null_if_present());
      if (is_null) {
        info.n_classes.reset();
      } else {
        TORVO_TRY_ASSIGN(std::uint64_t n, r.read_u64());
        info.n_classes = n;
      }
      return ok_status();
    }
    default: {
      TORVO_TRY_ASSIGN(info.is_classifier, r.read_bool());
      return ok_status();
    }
  }
}

constexpr JsonField kTreeFields[] = {
    {"root"}, {"feature_names"}, {"feature_importances"}, {"n_classes", true}, {"is_classifier"}};
constexpr JsonField kForestFields[] = {
    {"trees"}, {"feature_names"}, {"feature_importances"}, {"n_classes", true}, {"is_classifier"}};

// What prediction relies on: the column count it checks is the name count, so every projection
// feature must lie below it; a class leaf adds into n_classes slots.
std::optional<std::string> info_fault(const ObliqueModelInfo& info) {
  // A class count above the largest label plus one is refused. A missing count passes this test
  // and is judged only by the classifier rule below.
  if (info.n_classes && *info.n_classes > kMaxClassLabel + 1)
    return "n_classes " + std::to_string(*info.n_classes) + " is above " + std::to_string(kMaxClassLabel + 1);
  // Because of value_or(0), a missing count and an explicit 0 fail alike for a classifier.
  if (info.is_classifier && info.n_classes.value_or(0) == 0) return std::string("a classifier needs n_classes >= 1");
  return std::nullopt;
}

std::optional<std::string> tree_fault(const ObliqueTreeNodes& tree, const ObliqueModelInfo& info) {
  if (tree.nodes.empty()) return std::string("a tree has no nodes");
  // Without n_classes the width is 0, so any class leaf holding one or more probabilities is
  // refused.
  const std::uint64_t width = info.n_classes.value_or(0);
  const std::size_t n_names = info.feature_names.size();
  for (std::size_t i = 0; i < tree.nodes.size(); ++i) {
    const ObliqueTreeNodes::Node& n = tree.nodes[i];
    if (n.kind == Kind::ClassLeaf && n.count > width) {
      return "a Class leaf holds " + std::to_string(n.count) + " probabilities but n_classes is " +
             std::to_string(width);
    }
    if (n.kind != Kind::Split) continue;
    // Each child index must be greater than its parent's and inside the node list. Following
    // children from node 0 therefore always ends, and no node can be its own descendant.
    if (n.left <= i || n.right <= i || n.left >= tree.nodes.size() || n.right >= tree.nodes.size())
      return std::string("a split refers to a child that does not exist");
    // Each term's feature must lie below the number of feature names; with 3 names, for example,
    // feature 3 is refused.
    for (const ProjectionTerm& t : tree.projection(n)) {
      if (t.feature >= n_names) {
        return "a projection uses feature " + std::to_string(t.feature) + " but there are " +
               std::to_string(n_names) + " feature names";
      }
    }
  }
  return std::nullopt;
}

}  // namespace

void TrainedObliqueTree::write_fields(JsonWriter& w) const {
  w.key("root");
  write_tree(w, root);
  write_info(w, *this);
}

void TrainedObliqueForest::write_fields(JsonWriter& w) const {
  w.key("trees");
  w.begin_array();
  for (const ObliqueTreeNodes& tree : trees) {
    if (w.fault()) break;  // the file will not be written
    write_tree(w, tree);
  }
  w.end_array();
  write_info(w, *this);
}

Status TrainedObliqueTree::check() const {
  // The shared info is checked before the tree, so a bad n_classes is reported even when the tree
  // also has faults.
  if (auto why = info_fault(*this)) return record_fault(model_type(), *why);
  if (auto why = tree_fault(root, *this)) return record_fault(model_type(), *why);
  return ok_status();
}

Status TrainedObliqueForest::check() const {
  if (auto why = info_fault(*this)) return record_fault(model_type(), *why);
  if (trees.empty()) return record_fault(model_type(), "the forest has no trees");
  for (std::size_t i = 0; i < trees.size(); ++i) {
    // Only the first faulty tree is reported, with its index put in front of the reason.
    if (auto why = tree_fault(trees[i], *this)) return record_fault(model_type(), "tree " + std::to_string(i) + ": " + *why);
  }
  return ok_status();
}

// Nothing here calls check(), so the returned model may still hold faults that check() would
// refuse.
Result<std::unique_ptr<SerializableModel>> read_oblique_tree_record(JsonReader& r) {
  auto model = std::make_unique<TrainedObliqueTree>();
  TORVO_TRY(r.read_struct("struct TrainedObliqueTree", kTreeFields, [&](std::size_t field) -> Status {
    if (field == 0) {
      // The root is read whole, subtree included, before any later field is handled.
      TORVO_TRY_ASSIGN(model->root, read_tree(r));
      return ok_status();
    }
    // The remaining fields shift down by one to match read_info's numbering.
    return read_info(r, *model, field - 1);
  }));
  return std::unique_ptr<SerializableModel>(std::move(model));
}

Result<std::unique_ptr<SerializableModel>> read_oblique_forest_record(JsonReader& r) {
  auto model = std::make_unique<TrainedObliqueForest>();
  TORVO_TRY(r.read_struct("struct TrainedObliqueForest", kForestFields, [&](std::size_t field) -> Status {
    if (field == 0) {
      // Clearing first means that a "trees" field read a second time replaces the trees instead of
      // adding to them.
      model->trees.clear();
      return r.read_list([&]() -> Status {
        TORVO_TRY_ASSIGN(ObliqueTreeNodes tree, read_tree(r));
        model->trees.push_back(std::move(tree));
        return ok_status();
      });
    }
    return read_info(r, *model, field - 1);
  }));
  return std::unique_ptr<SerializableModel>(std::move(model));
}

}  // namespace torvo
